// Opcode 48 in process: a firmware image at the top of the SD card, made by
// mkimage, flashed through the update; refusals erase nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/flash.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "platform/sim/card.h"
#include "platform/sim/sim_flash.h"
#include "record/filesys.h"
#include "record/firmware.h"
#include "remote/cmd_status.h"
#include "tests/support/cmd_call.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"
#include "ui/ui_storage.h"

namespace {

// Each test starts with the card mounted, the flash open with its op log cleared and the quit code
// at running; TearDown waits for any update a test started before resetting the firmware state and
// closing the flash.
class RemoteUpdate : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    if (!tool_available("mkimage"))
      GTEST_SKIP() << "u-boot-tools (scripts/setup.sh)";
    gpio_close();
    gpio_open();
    ASSERT_EQ(0, mtd_open());
    firmware_reset_for_tests();
    quit_code_set(kQuitRunning);
    filesys_reset();
    ui_set_started(true);
    params_.recording_storage_device = kStorageMmc;
    // Mounting proceeds through file-system ticks, so up to three are given before the next line
    // requires the card to be mounted.
    for (int i = 0; i < 3 && !filesys_is_mounted(kSourceSdCard); ++i)
      fileSysTick(&params_);
    ASSERT_EQ(filesys_is_mounted(kSourceSdCard), 1);
    cmd_cleanup();
    flash_ = sim_flash_get();
    ASSERT_TRUE(flash_);
    // Only operations made by the test body then reach any_erase.
    flash_->clear_ops();
  }
  void TearDown() override {
    cmd_cleanup();
    // Waits for an update thread a test may have started, so the reset below does not run beside
    // it.
    firmware_join();
    firmware_reset_for_tests();
    quit_code_set(kQuitRunning);
    ui_set_started(false);
    filesys_reset();
    mtd_close();
    gpio_close();
  }
  // An image by mkimage at the top of the card: its bytes.
  std::string make_image(const std::string& name, size_t payload_size) {
    const std::string payload = board_.host("/payload.bin");
    std::string data(payload_size, '\0');
    // A nonzero, varying pattern, so a misplaced or shifted write shows in the flash comparison: i
    // = 1 gives (131 + 7) >> 3 = 17.
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = char((i * 131 + 7) >> 3);
    std::ofstream(payload, std::ios::binary) << data;
    const std::string out = sim_card_host_dir() + "/" + name;
    const ToolResult r = run_tool({"mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                                   "0x80008000", "-e", "0x80008000", "-n", "remote update", "-d", payload, out});
    EXPECT_EQ(r.status, 0) << r.err;
    // The card is rescanned so the command can find the file written straight into the host
    // directory.
    sim_card_rescan();
    return host_file_text(out);
  }
  std::string flash_at(uint32_t off, size_t n) {
    std::string out(n, '\0');
    // mtd_read returns the count of bytes it read, which must equal n.
    EXPECT_EQ(int(n), mtd_read(reinterpret_cast<uint8_t*>(out.data()), off, n));
    return out;
  }
  bool any_erase() const {
    for (const auto& op : flash_->ops())
      if (op.kind == 'e')
        return true;
    return false;
  }
  static CmdReply update(uint8_t storage, const std::string& name) {
    // Opcode 48 takes a storage byte, then the file name.
    return cmd_call(48, CmdArgs().u8(storage).str(name));
  }

  TestBoard board_;
  ParamBlock params_{};
  std::shared_ptr<SimFlash> flash_;
};

TEST_F(RemoteUpdate, RefusalsEraseNothing) {
  const std::string image = make_image("good.fw", 5000);
  std::string corrupt = image;
  // Byte 1000 lies past the 64-byte header that mkimage adds, in the payload, so the change is in
  // the data rather than the header.
  corrupt[1000] = char(corrupt[1000] ^ 0x40);
  std::ofstream(sim_card_host_dir() + "/bad.fw", std::ios::binary) << corrupt;
  ASSERT_EQ(::symlink("good.fw", (sim_card_host_dir() + "/link.fw").c_str()), 0);
  struct Case {
    uint8_t storage;
    std::string name;
    uint8_t status;
  };
  // Storage 0 and 3 are out of range; storage 1, and names on the card that are missing, a
  // symlink, or step through "..", are file errors.
  const Case cases[] = {
      {0, "good.fw", CMD_OUT_OF_RANGE}, {3, "good.fw", CMD_OUT_OF_RANGE}, {1, "good.fw", CMD_FILE_IO},
      {2, "missing.fw", CMD_FILE_IO},   {2, "link.fw", CMD_FILE_IO},      {2, "../good.fw", CMD_FILE_IO},
      {2, "DCIM/../good.fw", CMD_FILE_IO},
  };
  for (const Case& c : cases) {
    const CmdReply r = update(c.storage, c.name);
    EXPECT_EQ(r.status, c.status) << int(c.storage) << " " << c.name;
    // Refusals still return a 4-byte payload.
    EXPECT_EQ(r.payload.size(), 4u) << "S follows";
  }
  // A corrupt image is taken up and refused by the update itself.
  EXPECT_EQ(update(2, "bad.fw").status, CMD_OK);
  // Once the update has finished, a refused image must leave the flash unerased and no reboot
  // asked for.
  firmware_join();
  EXPECT_FALSE(any_erase());
  EXPECT_EQ(quit_code_get(), kQuitRunning);
  // While an upload holds an image: 4.
  ASSERT_EQ(firmware_upload_init(reinterpret_cast<const uint8_t*>(image.data()), 64), 0);
  const CmdReply busy = update(2, "good.fw");
  EXPECT_EQ(busy.status, CMD_UNAVAILABLE);
  EXPECT_EQ(busy.payload.size(), 4u);
  // Ends the upload; the refused command must not have erased anything either.
  upload_finish();
  EXPECT_FALSE(any_erase());
}

TEST_F(RemoteUpdate, AnImageOnTheCardIsFlashedAndAsksForAReboot) {
  const std::string image = make_image("update.fw", 70000);
  // 70000 payload bytes plus the 64-byte header give 70064.
  ASSERT_EQ(image.size(), 70064u);
  const CmdReply r = update(2, "update.fw");
  ASSERT_EQ(r.status, CMD_OK);
  EXPECT_EQ(r.payload.size(), 4u);
  firmware_join();
  // The whole file, header included, lands at the firmware offset byte for byte.
  EXPECT_EQ(flash_at(kFirmwareFlashOffset, image.size()), image);
  EXPECT_EQ(quit_code_get(), kQuitReboot);
}

}  // namespace
