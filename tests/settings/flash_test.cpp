// The simulated NOR flash behind "/dev/mtd0" and the flash access, board
// identity and boot-loader word on top of it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>
#include <vector>

#include "core/board_identity.h"
#include "core/flash.h"
#include "platform/dev.h"
#include "platform/sim/sim_flash.h"
#include "tests/support/test_board.h"

namespace {

// Reads bytes of the image file directly, as a power cut would leave them.
std::vector<uint8_t> image_bytes(const TestBoard& b, uint32_t off, size_t n) {
  // The buffer is sized to n and then shrunk to what fread returned, so a range running past the
  // end of the image gives fewer bytes. A missing image file gives an empty vector.
  std::vector<uint8_t> out(n);
  FILE* f = std::fopen(b.host("/dev/mtd0").c_str(), "rb");
  if (!f)
    return {};
  std::fseek(f, off, SEEK_SET);
  size_t got = std::fread(out.data(), 1, n, f);
  std::fclose(f);
  out.resize(got);
  return out;
}

// Writes straight into the host image file without going through the flash layer, so the bytes
// replace what is there instead of being ANDed with it as a NOR write would be.
void poke_image(const TestBoard& b, uint32_t off, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(b.host("/dev/mtd0").c_str(), "r+b");
  // An ASSERT inside a void helper ends only this helper on failure, not the calling test.
  ASSERT_NE(nullptr, f);
  std::fseek(f, off, SEEK_SET);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class Flash : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(board_.ok()); }
  // Closes the flash handle after every test, including tests that never opened it, so the next
  // test's mtd_open starts fresh.
  void TearDown() override { mtd_close(); }
  TestBoard board_;
};

TEST_F(Flash, NorWriteAndsEraseSetsBlockAndImageFollowsAtOnce) {
  int fd = dev_open("/dev/mtd0", O_RDWR);
  ASSERT_GE(fd, 0);
  mtd_info_user info{};
  ASSERT_EQ(0, dev_ioctl(fd, MEMGETINFO, &info));
  // A 16 MiB device with 128 KiB (0x20000) erase blocks gives 128 blocks, and the offsets below
  // are chosen against that block size.
  EXPECT_EQ(16u << 20, info.size);
  EXPECT_EQ(128u << 10, info.erasesize);

  // 0x100000 / 0x20000 = 8, so this is the start of block 8; adding 5 puts both bytes inside the
  // block rather than on its boundary.
  const uint32_t off = 0x100000 + 5;
  uint8_t a[2] = {0x0F, 0x3C};
  ASSERT_EQ(2, dev_pwrite(fd, a, 2, off));
  EXPECT_EQ((std::vector<uint8_t>{0x0F, 0x3C}), image_bytes(board_, off, 2));
  uint8_t b[2] = {0xF0, 0xFF};  // a write never sets a bit back to 1
  // The second write is ANDed with the first: 0x0F & 0xF0 = 0x00 and 0x3C & 0xFF = 0x3C, which the
  // read-back below checks.
  ASSERT_EQ(2, dev_pwrite(fd, b, 2, off));
  uint8_t back[2] = {};
  ASSERT_EQ(2, dev_pread(fd, back, 2, off));
  EXPECT_EQ(0x00, back[0]);
  EXPECT_EQ(0x3C, back[1]);

  erase_info_user bad{0x100000 + 1, 0x20000};
  // The raw ioctl refuses a start of 0x100001 because it is not a multiple of 0x20000; it does not
  // widen the range as mtd_erase_block does.
  EXPECT_EQ(-1, dev_ioctl(fd, MEMERASE, &bad));  // not on a block boundary
  erase_info_user e{0x100000, 0x20000};
  ASSERT_EQ(0, dev_ioctl(fd, MEMERASE, &e));
  EXPECT_EQ((std::vector<uint8_t>{0xFF, 0xFF}), image_bytes(board_, off, 2));
  dev_close(fd);
}

// mtd_erase_block widens any range to whole blocks. In the second case, 0x3FFF0 + 0x20 = 0x40010
// crosses into block 2, so blocks 1 and 2 are erased: start 0x20000, length 0x40000. A range that
// is already aligned stays as it is.
TEST_F(Flash, EraseIsWidenedToWholeBlocks) {
  ASSERT_EQ(0, mtd_open());
  auto flash = sim_flash_get();
  ASSERT_TRUE(flash);
  struct Case {
    uint32_t off, len, start, length;
  } cases[] = {
      {0x20000 + 100, 10, 0x20000, 0x20000},
      {0x3FFF0, 0x20, 0x20000, 0x40000},
      {0x40000, 0x20000, 0x40000, 0x20000},
  };
  for (const auto& c : cases) {
    flash->clear_ops();
    ASSERT_EQ(0, mtd_erase_block(c.off, c.len));
    auto ops = flash->ops();
    // Exactly one 'e' op is recorded, so the widened range is erased in one operation and not
    // block by block.
    ASSERT_EQ(1u, ops.size());
    EXPECT_EQ('e', ops[0].kind);
    EXPECT_EQ(c.start, ops[0].offset) << std::hex << c.off;
    EXPECT_EQ(c.length, ops[0].len) << std::hex << c.off;
  }
}

TEST_F(Flash, BootloaderWord) {
  ASSERT_EQ(0, mtd_open());
  EXPECT_EQ(0x00010203u, bootloader_version());
  mtd_close();
  poke_image(board_, 256, {0x00, 0xC0, 0xA0, 0xE3});  // 0xE3A0C000: the oldest boot loader
  ASSERT_EQ(0, mtd_open());
  EXPECT_EQ(0x00010000u, bootloader_version());
}

TEST_F(Flash, IdentityAndSerialNumberSetOnce) {
  ASSERT_EQ(0, mtd_open());
  BoardIdentity id{};
  ASSERT_EQ(0, identity_read(&id));
  EXPECT_EQ(7206u, id.model);
  EXPECT_EQ(7206, model_brd.load());
  EXPECT_EQ(100001u, id.serial);
  EXPECT_STREQ("Cannot change serial number", set_serial_number(5));

  // A board whose serial number was never programmed.
  poke_image(board_, 0x1FFFC, {0xFF, 0xFF, 0xFF, 0xFF});
  // The all-ones serial is read again through identity_read so that set_serial_number sees an
  // unprogrammed board.
  ASSERT_EQ(0, identity_read(&id));
  EXPECT_STREQ("Invalid serial number", set_serial_number(1000000));
  EXPECT_EQ(nullptr, set_serial_number(999999));
  // 999999 is 0x000F423F, stored least significant byte first at 0x1FFFC. Together with 1000000
  // being refused, this shows the largest accepted serial.
  EXPECT_EQ((std::vector<uint8_t>{0x3F, 0x42, 0x0F, 0x00}), image_bytes(board_, 0x1FFFC, 4));
  // Once the word is no longer all ones, a second attempt is refused just like the factory serial.
  EXPECT_STREQ("Cannot change serial number", set_serial_number(12));

  EXPECT_EQ(0u, identity_get_spare());
  ASSERT_EQ(0, identity_set_spare(0x1234));
  EXPECT_EQ(0x1234u, identity_get_spare());
}

TEST_F(Flash, InjectedFailuresAndPowerCut) {
  ASSERT_EQ(0, mtd_open());
  auto flash = sim_flash_get();
  ASSERT_TRUE(flash);
  std::vector<uint8_t> data(100, 0x00);

  // The failure point lies 10 bytes inside the write's range, yet the first byte is still erased,
  // so the write is checked as a whole before anything is stored.
  flash->fail_write_at(0x40000 + 10);
  EXPECT_LT(mtd_write(data.data(), 0x40000, data.size()), 0);
  EXPECT_EQ(0xFF, image_bytes(board_, 0x40000, 1)[0]);  // refused before any byte changed
  flash->fail_write_at(-1);
  flash->fail_erase_at(0x20000);
  EXPECT_LT(mtd_erase_block(0x20000, 0x20000), 0);
  flash->fail_erase_at(-1);

  // After 40 bytes the power goes: bytes 0 to 39 hold the written 0x00, and byte 40 onward keeps
  // the erased 0xFF.
  flash->cut_power_after_bytes(40);
  EXPECT_LT(mtd_write(data.data(), 0xA0000, data.size()), 0);
  auto img = image_bytes(board_, 0xA0000, 100);
  EXPECT_EQ(0x00, img[39]);
  EXPECT_EQ(0xFF, img[40]);
  EXPECT_TRUE(flash->power_lost());
  EXPECT_LT(mtd_write(data.data(), 0xB0000, 1), 0);  // nothing works until the power returns
  flash->restore_power();
  EXPECT_EQ(1, mtd_write(data.data(), 0xB0000, 1));

  // A cut in the middle of an erase leaves the block partly erased.
  ASSERT_EQ(static_cast<int>(data.size()), mtd_write(data.data(), 0x80000, data.size()));
  ASSERT_EQ(static_cast<int>(data.size()), mtd_write(data.data(), 0x90000, data.size()));
  // The erase of the block at 0x80000 stops after its first 0x10000 bytes, so 0x80000 reads 0xFF
  // while 0x90000 keeps the 0x00 written just before.
  flash->cut_power_during_erase(1, 0x10000);
  EXPECT_LT(mtd_erase_block(0x80000, 0x20000), 0);
  EXPECT_EQ(0xFF, image_bytes(board_, 0x80000, 1)[0]);
  EXPECT_EQ(0x00, image_bytes(board_, 0x90000, 1)[0]);
  flash->restore_power();

  auto ops = flash->ops();
  // At least the refused write, the refused erase, the cut write and the cut erase are logged, and
  // the last entry is the erase that stopped partway.
  ASSERT_GE(ops.size(), 4u);
  EXPECT_EQ('e', ops.back().kind);
  EXPECT_FALSE(ops.back().ok);
  EXPECT_EQ(0x10000u, ops.back().done);
}

}  // namespace
