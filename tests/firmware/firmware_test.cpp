// The firmware update on a fresh board: images made by mkimage, checked
// before they are read or anything is erased, written with the header last
// and checked by dumpimage as the flash holds them afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/message_text.h"
#include "core/quit.h"
#include "platform/sim/board_init.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/sim_flash.h"
#include "record/firmware.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

constexpr uint32_t kImageAt = kFirmwareFlashOffset;
// mkimage's header fields for the board's system image, as the README gives them.
const std::vector<std::string> kBoardFields = {"-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none"};

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return v;
}

void write_host(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Re-seals a header after a field was changed on purpose (so that only that field is wrong).
void reseal_header(std::vector<uint8_t>& img) {
  std::memset(img.data() + 4, 0, 4);
  store_be32(img.data() + 4, crc32_progress(img.data(), 64, nullptr));
}

class Firmware : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_TRUE(tool_available("mkimage") && tool_available("dumpimage")) << "u-boot-tools (scripts/setup.sh)";
    gpio_close();
    gpio_open();
    ASSERT_EQ(0, mtd_open());
    firmware_reset_for_tests();
    quit_code_set(kQuitRunning);
    ::mkdir(board_.host("/update").c_str(), 0755);
    flash_ = sim_flash_get();
    ASSERT_TRUE(flash_);
    flash_->clear_ops();
  }
  void TearDown() override {
    firmware_reset_for_tests();
    quit_code_set(kQuitRunning);
    mtd_close();
    gpio_close();
  }

  // An image made by mkimage over a payload of data_size bytes: its bytes (also left at /update/<name>).
  // Its header fields are the board's, as the README makes an image, unless others are given.
  std::vector<uint8_t> make_image(const std::string& name, size_t data_size, uint32_t seed = 1,
                                  const std::vector<std::string>& fields = kBoardFields) {
    const std::string payload = board_.host("/update/" + name + ".payload");
    write_host(payload, pattern(data_size, seed));
    const std::string out = board_.host("/update/" + name);
    std::vector<std::string> argv = {"mkimage"};
    argv.insert(argv.end(), fields.begin(), fields.end());
    for (const char* a : {"-a", "0x80008000", "-e", "0x80008000", "-n"})
      argv.push_back(a);
    argv.push_back("d7206 " + name);
    argv.insert(argv.end(), {"-d", payload, out});
    ToolResult r = run_tool(argv);
    EXPECT_EQ(0, r.status) << r.err;
    ::unlink(payload.c_str());
    return host_file_bytes(out);
  }
  void put(const std::string& name, const std::vector<uint8_t>& bytes) {
    write_host(board_.host("/update/" + name), bytes);
  }
  std::vector<uint8_t> flash_bytes(uint32_t off, size_t n) {
    std::vector<uint8_t> out(n);
    EXPECT_EQ(static_cast<int>(n), mtd_read(out.data(), off, n));
    return out;
  }
  bool header_erased() {
    auto h = flash_bytes(kImageAt, 64);
    return std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0xFF; });
  }
  bool any_erase() {
    for (const auto& op : flash_->ops())
      if (op.kind == 'e')
        return true;
    return false;
  }
  // The statuses set since the capture began, in order, as the log names them.
  static std::vector<std::string> statuses(LogCapture& log) {
    std::vector<std::string> out;
    const std::string& t = log.text();
    const std::string key = "set_status: fw_status=";
    for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
      size_t from = at + key.size();
      out.push_back(t.substr(from, t.find('\n', from) - from));
    }
    return out;
  }

  TestBoard board_;
  std::shared_ptr<SimFlash> flash_;
};

TEST_F(Firmware, FreshBoardHoldsAValidRecoveryImageAndNoImage) {
  auto h = flash_bytes(kRecoveryHeaderOffset, 64);
  const size_t length = 64 + load_be32(h.data() + 12);
  ASSERT_LT(length, 4096u);
  const std::string path = board_.host("/update/recovery.img");
  write_host(path, flash_bytes(kRecoveryHeaderOffset, length));
  ToolResult r = run_tool({"dumpimage", "-T", "kernel", "-l", path});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_TRUE(header_erased());
  EXPECT_EQ(static_cast<time_t>(kSimRecoveryTime), firmware_image_time());
}

TEST_F(Firmware, LargestImageIsWrittenWithItsHeaderLastAndDumpimageReadsItBack) {
  auto img = make_image("big.fw", kFirmwareMaxSize - 64);
  ASSERT_EQ(kFirmwareMaxSize, img.size());
  LogCapture log;
  ASSERT_EQ(0, firmware_update_from_file("/update/big.fw"));
  firmware_join();

  EXPECT_EQ((std::vector<std::string>{"Verifying image", message_text(113), message_text(115), message_text(119)}),
            statuses(log));
  EXPECT_EQ(kQuitReboot, quit_code_get());
  EXPECT_EQ(0, firmware_update_in_progress());
  EXPECT_EQ(img, flash_bytes(kImageAt, img.size()));
  EXPECT_EQ(std::vector<uint8_t>(4, 0xFF), flash_bytes(kFirmwareFlashOffset + kFirmwareMaxSize, 4));  // the branding block

  // The header is the last change, after every data block is erased and written.
  auto ops = flash_->ops();
  ASSERT_FALSE(ops.empty());
  EXPECT_EQ('w', ops.back().kind);
  EXPECT_EQ(kImageAt, ops.back().offset);
  EXPECT_EQ(64u, ops.back().len);
  size_t erases = 0;
  for (const auto& op : ops) {
    erases += op.kind == 'e';
    EXPECT_LE(op.len, op.kind == 'e' ? 0x20000u : 4096u);
  }
  EXPECT_EQ(kFirmwareMaxSize / 0x20000, erases);

  // dumpimage of exactly size + 64 bytes as read from the flash, with the type named (it then checks both CRCs).
  const std::string back = board_.host("/update/readback.img");
  write_host(back, flash_bytes(kImageAt, img.size()));
  ToolResult r = run_tool({"dumpimage", "-T", "kernel", "-l", back});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, r.out.find("d7206 big.fw")) << r.out;

  FirmwareImageHeader h;
  ASSERT_TRUE(firmware_header_parse(img, &h));
  EXPECT_EQ(static_cast<time_t>(h.time), firmware_image_time());
}

TEST_F(Firmware, SafeBootHaltsAndAsksForAPowerCycleElseReboots) {
  struct Case {
    int safe;
    int message;
    int32_t quit;
  } cases[] = {{0, 119, kQuitReboot}, {1, 118, kQuitHalt}};
  auto img = make_image("a.fw", 5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.safe);
    gpio_write(kGpioSafeBoot, c.safe ? 0 : 1);  // the input is active low
    gpio_open();
    ASSERT_EQ(c.safe, gpio_safe_boot());
    quit_code_set(kQuitRunning);
    LogCapture log;
    ASSERT_EQ(0, firmware_upload_file("/update/a.fw"));  // on this thread
    EXPECT_EQ(message_text(c.message), statuses(log).back());
    EXPECT_EQ(c.quit, quit_code_get());
    EXPECT_EQ(img, flash_bytes(kImageAt, img.size()));
  }
  // In safe boot the time shown is the recovery image's, even with a good image in flash.
  EXPECT_EQ(static_cast<time_t>(kSimRecoveryTime), firmware_image_time());
}

TEST_F(Firmware, RefusedImagesEraseNothing) {
  auto good = make_image("good.fw", 3000);
  auto too_large = make_image("huge.fw", kFirmwareMaxSize - 64 + 1);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* status;  // the same through both paths
  };
  std::vector<Case> cases;
  cases.push_back({"64 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 64), "firmware file too small"});
  cases.push_back({"empty", {}, "firmware file too small"});
  cases.push_back({"one byte too large", too_large, "Firmware file too large"});
  auto magic = good;
  magic[0] ^= 1;
  reseal_header(magic);
  cases.push_back({"magic", magic, message_text(114)});
  auto hcrc = good;
  hcrc[5] ^= 0x40;
  cases.push_back({"header crc", hcrc, message_text(114)});
  auto size = good;
  store_be32(size.data() + 12, load_be32(size.data() + 12) + 1);
  reseal_header(size);
  cases.push_back({"size", size, message_text(114)});
  auto dcrc = good;
  dcrc[64 + 1234] ^= 0x10;
  cases.push_back({"data crc", dcrc, message_text(114)});
  auto shorter = good;
  shorter.pop_back();
  cases.push_back({"a byte short", shorter, message_text(114)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put("bad.fw", c.bytes);
    for (int synchronous = 0; synchronous < 2; synchronous++) {
      SCOPED_TRACE(synchronous);
      firmware_take_status();
      flash_->clear_ops();
      if (synchronous) {
        EXPECT_EQ(0, firmware_upload_file("/update/bad.fw"));
      } else {
        EXPECT_EQ(0, firmware_update_from_file("/update/bad.fw"));
        firmware_join();
      }
      const char* st = firmware_take_status();
      EXPECT_STREQ(c.status, st ? st : "(none)");
      EXPECT_FALSE(any_erase());
      EXPECT_TRUE(flash_->ops().empty());
      EXPECT_EQ(kQuitRunning, quit_code_get());
      EXPECT_EQ(0, firmware_update_in_progress());
    }
  }
  // Each call checks the file it is given (the update drive asks once per change of the file).
  put("bad.fw", dcrc);
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(0, firmware_upload_file("/update/bad.fw"));
    EXPECT_STREQ(message_text(114), firmware_take_status());
  }
  EXPECT_EQ(-1, firmware_update_from_file("/update/missing.fw"));
  EXPECT_EQ(-1, firmware_upload_file("/update/missing.fw"));
}

// Only an image whose header describes this board's system image (Linux,
// ARM, a kernel, not compressed) is flashed: one for another processor,
// system or boot step, or compressed, is refused by every path before
// anything is erased, though magic, length and both CRCs are right (dumpimage
// reads each as a sound image).
TEST_F(Firmware, OnlyAnImageForThisBoardIsFlashed) {
  struct Case {
    const char* what;
    std::vector<std::string> fields;
  } const cases[] = {
      {"another processor", {"-A", "x86", "-O", "linux", "-T", "kernel", "-C", "none"}},
      {"64-bit ARM", {"-A", "arm64", "-O", "linux", "-T", "kernel", "-C", "none"}},
      {"another system", {"-A", "arm", "-O", "netbsd", "-T", "kernel", "-C", "none"}},
      {"the boot loader's own program", {"-A", "arm", "-O", "u-boot", "-T", "standalone", "-C", "none"}},
      {"a ram disk", {"-A", "arm", "-O", "linux", "-T", "ramdisk", "-C", "none"}},
      {"firmware of a device", {"-A", "arm", "-O", "linux", "-T", "firmware", "-C", "none"}},
      {"compressed", {"-A", "arm", "-O", "linux", "-T", "kernel", "-C", "gzip"}},
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
  for (const Case& c : cases) {
    images.emplace_back(c.what, make_image("other.fw", 5000, 3, c.fields));
    ToolResult r = run_tool({"dumpimage", "-l", board_.host("/update/other.fw")});
    EXPECT_EQ(0, r.status) << c.what << r.out << r.err;
  }
  // System 0, architecture 0 and type 0 over random data, sealed (no tool makes one).
  auto zeros = make_image("zeros.fw", 5000, 4);
  std::fill(zeros.begin() + 28, zeros.begin() + 32, uint8_t(0));
  reseal_header(zeros);
  images.emplace_back("system, architecture and type 0", zeros);

  for (const auto& [what, bytes] : images) {
    SCOPED_TRACE(what);
    put("other.fw", bytes);
    flash_->clear_ops();
    firmware_take_status();
    EXPECT_EQ(0, firmware_update_from_file("/update/other.fw"));
    firmware_join();
    EXPECT_STREQ(message_text(114), firmware_take_status());
    EXPECT_EQ(0, firmware_upload_file("/update/other.fw"));
    EXPECT_STREQ(message_text(114), firmware_take_status());
    EXPECT_EQ(-1, firmware_upload_init(bytes.data(), 64));
    EXPECT_STREQ(message_text(114), firmware_take_status());
    EXPECT_TRUE(flash_->ops().empty());
    EXPECT_EQ(kQuitRunning, quit_code_get());
    EXPECT_EQ(0, firmware_update_in_progress());
  }

  // Made as the README says: dumpimage names it an uncompressed ARM Linux kernel, and it is flashed.
  auto board_image = make_image("board.fw", 5000, 5);
  ToolResult r = run_tool({"dumpimage", "-l", board_.host("/update/board.fw")});
  EXPECT_NE(std::string::npos, r.out.find("Image Type:   ARM Linux Kernel Image (uncompressed)")) << r.out << r.err;
  EXPECT_EQ(0, firmware_upload_file("/update/board.fw"));
  EXPECT_EQ(kQuitReboot, quit_code_get());
  EXPECT_EQ(board_image, flash_bytes(kImageAt, board_image.size()));
}

TEST_F(Firmware, FlashFaultsLeaveNoHeaderAndTheFileFlashesOnceTheFaultIsGone) {
  auto img = make_image("a.fw", 0x50000);
  struct Case {
    const char* what;
    void (*inject)(SimFlash&);
    int message;
  } cases[] = {
      {"erase", [](SimFlash& f) { f.fail_erase_at(kImageAt + 0x20000); }, 116},
      {"write", [](SimFlash& f) { f.fail_write_at(kImageAt + 0x40000); }, 117},
      {"worn cell found on reading back", [](SimFlash& f) { f.wear_bits_at(kImageAt + 0x30001, 0xFF); }, 117},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    firmware_reset_for_tests();
    // A valid header left by an earlier image must go too.
    ASSERT_EQ(0, firmware_update_from_file("/update/a.fw"));
    firmware_join();
    quit_code_set(kQuitRunning);
    ASSERT_FALSE(header_erased());

    c.inject(*flash_);
    LogCapture log;
    EXPECT_EQ(0, firmware_upload_file("/update/a.fw"));
    EXPECT_EQ(message_text(c.message), statuses(log).back());
    EXPECT_TRUE(header_erased());
    EXPECT_EQ(kQuitRunning, quit_code_get());
    EXPECT_EQ(static_cast<time_t>(kSimRecoveryTime), firmware_image_time());

    // Asked again (the update drive asks once per change of the file), with the fault gone, it flashes.
    flash_->fail_erase_at(-1);
    flash_->fail_write_at(-1);
    flash_->wear_bits_at(-1, 0);
    EXPECT_EQ(0, firmware_upload_file("/update/a.fw"));
    EXPECT_EQ(kQuitReboot, quit_code_get());
    EXPECT_EQ(img, flash_bytes(kImageAt, img.size()));
    quit_code_set(kQuitRunning);
  }
  // Through the menus' path a failed file is simply tried again when asked.
  flash_->fail_erase_at(kImageAt);
  ASSERT_EQ(0, firmware_update_from_file("/update/a.fw"));
  firmware_join();
  flash_->clear_ops();
  ASSERT_EQ(0, firmware_update_from_file("/update/a.fw"));
  firmware_join();
  EXPECT_TRUE(any_erase());
}

TEST_F(Firmware, PowerCutDuringTheWriteLeavesTheRecoveryTime) {
  auto img = make_image("a.fw", 0x30000);
  FirmwareImageHeader h;
  ASSERT_TRUE(firmware_header_parse(img, &h));
  ASSERT_EQ(0, firmware_upload_file("/update/a.fw"));
  ASSERT_EQ(static_cast<time_t>(h.time), firmware_image_time());
  quit_code_set(kQuitRunning);

  flash_->cut_power_after_bytes(0x18000);
  EXPECT_EQ(0, firmware_upload_file("/update/a.fw"));
  flash_->restore_power();  // the next boot
  EXPECT_TRUE(header_erased());
  EXPECT_EQ(kQuitRunning, quit_code_get());
  EXPECT_EQ(static_cast<time_t>(kSimRecoveryTime), firmware_image_time());

  // The cut in the header's own write: a header whose CRC no longer matches is no image either.
  firmware_reset_for_tests();
  flash_->cut_power_after_bytes(0x30000 + 12);
  EXPECT_EQ(0, firmware_upload_file("/update/a.fw"));
  flash_->restore_power();
  EXPECT_FALSE(header_erased());
  EXPECT_EQ(static_cast<time_t>(kSimRecoveryTime), firmware_image_time());
  EXPECT_STREQ("2013 1206 1006", [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return firmware_date_text();
  }());

  // Both erased: unknown.
  ASSERT_EQ(0, mtd_erase_block(kRecoveryHeaderOffset, 0x20000));
  EXPECT_EQ(0, firmware_image_time());
}

TEST_F(Firmware, OneUpdateAtATime) {
  auto img = make_image("a.fw", 0x2000);
  ASSERT_EQ(0, firmware_upload_init(img.data(), 64));  // an upload now holds an image
  EXPECT_EQ(1, firmware_update_in_progress());
  LogCapture log;
  EXPECT_EQ(-1, firmware_update_from_file("/update/a.fw"));
  EXPECT_EQ(0, firmware_upload_file("/update/a.fw"));
  EXPECT_TRUE(log.has("firmware update already in progress"));
  EXPECT_EQ(-1, firmware_upload_init(img.data(), img.size()));
  EXPECT_TRUE(flash_->ops().empty());
  EXPECT_EQ(kQuitRunning, quit_code_get());
  upload_finish();
  EXPECT_STREQ("Firmware image truncated", firmware_take_status());
  EXPECT_EQ(0, firmware_update_in_progress());
  upload_finish();
  EXPECT_STREQ("Firmware upload failed", firmware_take_status());
}

TEST_F(Firmware, ChunkedUploadChecksClipsAndFlashes) {
  auto img = make_image("a.fw", 10000);
  std::vector<uint8_t> zeros(64, 0);
  auto big = img;
  store_be32(big.data() + 12, kFirmwareMaxSize - 64 + 1);
  reseal_header(big);
  struct Refusal {
    const char* what;
    const uint8_t* chunk;
    size_t size;
    const char* status;
  } refusals[] = {
      {"empty", img.data(), 0, "firmware file too small"},
      {"63 bytes", img.data(), 63, "firmware file too small"},
      {"wrong magic", zeros.data(), zeros.size(), message_text(114)},
      {"too large", big.data(), 64, "firmware file too large"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(-1, firmware_upload_init(r.chunk, r.size));
    EXPECT_STREQ(r.status, firmware_take_status());
    EXPECT_EQ(0, firmware_update_in_progress());
  }
  EXPECT_EQ(-1, firmware_upload_data(img.data(), 100));  // no upload started

  LogCapture log;
  ASSERT_EQ(0, firmware_upload_init(img.data(), 100));
  EXPECT_STREQ("uploading", firmware_take_status());
  auto padded = img;
  padded.resize(img.size() + 300, 0xEE);  // the last chunk runs past the announced size
  size_t sent = 0;
  while (sent < padded.size()) {
    const size_t n = std::min<size_t>(4000, padded.size() - sent);
    ASSERT_EQ(0, firmware_upload_data(padded.data() + sent, n));
    sent += n;
    if (sent >= img.size())
      break;
  }
  firmware_join();
  EXPECT_TRUE(log.has("oversized packet"));
  EXPECT_EQ(kQuitReboot, quit_code_get());
  EXPECT_EQ(img, flash_bytes(kImageAt, img.size()));
  EXPECT_EQ(0xFF, flash_bytes(kImageAt + static_cast<uint32_t>(img.size()), 1)[0]);
  EXPECT_EQ(-1, firmware_upload_data(img.data(), 10));  // done: nothing more is taken
}

TEST_F(Firmware, StatusPollingDuringAnUpdate) {
  make_image("a.fw", 0x80000);
  std::atomic<bool> stop{false};
  std::vector<std::string> seen;
  std::thread poller([&] {
    while (!stop.load()) {
      if (const char* t = firmware_take_status())
        seen.push_back(t);
      (void)firmware_update_in_progress();
      std::this_thread::yield();
    }
  });
  ASSERT_EQ(0, firmware_update_from_file("/update/a.fw"));
  firmware_join();
  stop.store(true);
  poller.join();
  if (const char* t = firmware_take_status())
    seen.push_back(t);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(message_text(119), seen.back());
  EXPECT_EQ(kQuitReboot, quit_code_get());
}

}  // namespace
