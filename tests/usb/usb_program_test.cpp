// The whole program with a USB host on its device port: the update drive it
// fills and serves (read with mtools and fsck.fat), what a host drops on it,
// the card reader between update-drive sessions, disconnects; a new program
// installed in developer mode.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/usb_program_fixture.h"
#include "platform/sim/board_settings.h"
#include "platform/shell.h"
#include "platform/sim/usb_gadget.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/program.h"
#include "tests/usb/usb_fixture.h"

namespace {

constexpr const char* kScanMount = "mount -t vfat -o ro /dev/loop0 /mnt/loop";

const char* const kReadme =
    "Instructions for updating device firmware\r\n"
    "-----------------------------------------------------------\r\n\r\n"
    "This device is ready to accept a firmware update.  Please\r\n"
    "copy the firmware file into the folder containing this file.\r\n"
    "When the firmware is accepted, the red light will flash.\r\n"
    "Do not unplug the device while the red light is flashing!\r\n"
    "After the update is complete, the device will reload as\r\n"
    "USB Video Class device.  If updating is not desired at this\r\n"
    "time, eject the drive and the video device will reload.\r\n\r\n"
    "Product: Kestrany Model 7206\r\n"
    "Manufacturer: Kestrany\r\n"
    "Model no.: 7206 (0)\r\n"
    "Serial no.: 100001\r\n"
    "Firmware ver: 1677\r\n"
    "Bootloader ver: 1.2.3\r\n";

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

std::string lun_file(const TestBoard& b) { return host_file_text(b.host(kSimGadgetLunFile)); }

bool exited_zero(int st) { return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

class UsbProgramTest : public UpdateDriveTest {
protected:
  // Waits until the drive has been scanned n more times than now.
  bool scans_more(int n) {
    const int target = commands_with(kScanMount) + n;
    return eventually([&] { return commands_with(kScanMount) >= target; });
  }
};

TEST_F(UsbProgramTest, AHostSessionOnTheUpdateDriveAndTheCardReader) {
  ProgramRun run(board_.root());
  ASSERT_TRUE(run.started());
  // No host: the card reader is tried and given up, then the drive is filled and offered.
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 1; })) << run.output();
  EXPECT_EQ(commands_with(kReaderLoaded), 1);
  EXPECT_EQ(commands_with("/sbin/modprobe g_mass_storage file= stall=n"), 1) << "the card reader starts with no medium";
  EXPECT_EQ(read_back("README.txt"), kReadme);
  EXPECT_NE(read_back("dmesg.txt").find("Linux version"), std::string::npos);
  EXPECT_FALSE(read_back("debuglog.txt").empty());
  EXPECT_NE(read_back("config.txt").find("Recording.Directory = "), std::string::npos);
  const ToolResult check = fsck();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_NE(mtool("mlabel", {"-s", "::"}).out.find("Update7206"), std::string::npos);
  EXPECT_EQ(lun_file(board_), "/mnt/image\n");
  // The card was mounted by the storage loop's first tick, before the USB device modes were looked at.
  const std::vector<std::string> history = shell_history();
  const auto first = [&](const std::string& text) {
    return std::find_if(history.begin(), history.end(),
                        [&](const std::string& c) { return c.find(text) != std::string::npos; }) -
           history.begin();
  };
  EXPECT_LT(first("/dev/mmcblk0p1 /media/mmc"), first(kReaderLoaded)) << testing::PrintToString(history);

  // A host comes: the drive is scanned once a second; the device's own configuration is not read back.
  EXPECT_EQ(run.ctl("usb-host attach"), "ok");
  ASSERT_TRUE(scans_more(2)) << run.output();
  EXPECT_EQ(count(run.output(), "loading params"), 0u);

  // A configuration dropped by the host is applied once, and again after a touch.
  const time_t t1 = time(nullptr) - 100;
  drop("config.txt", "Recording.Directory=USBTEST\n", t1);
  ASSERT_TRUE(run.wait_for("loading params /mnt/loop/config.txt")) << run.output();
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "loading params"), 1u);
  drop("config.txt", "Recording.Directory=USBTEST\n", t1 + 10);
  ASSERT_TRUE(eventually([&] { return count(run.output(), "loading params") == 2; })) << run.output();
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "loading params"), 2u);

  // A clock file sets the clock to its FAT time as UTC, once.
  const time_t clock_at = utc(2030, 1, 2, 3, 4, 6);
  drop("clock.txt", "", clock_at);
  ASSERT_TRUE(run.wait_for("Setting " + std::to_string(clock_at) + "\n")) << run.output();
  ASSERT_TRUE(run.wait_for("UTC 2030")) << run.output();
  EXPECT_GE(commands_with("hwclock -w -f /dev/rtc1"), 1);
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "found new"), 1u);

  // A new program without developer mode: refused, logged once, left alone.
  drop("d7206", "not a program");
  ASSERT_TRUE(run.wait_for("refused: DeveloperMode is not set")) << run.output();
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "refused: DeveloperMode is not set"), 1u);
  EXPECT_FALSE(std::filesystem::exists(board_.host("/usr/bin/d7206")));
  EXPECT_EQ(count(run.output(), "got file"), 0u);
  ASSERT_EQ(mtool("mdel", {"::d7206"}).status, 0);

  // "reload": the drive is refilled (its configuration now the applied one) and exported anew, once.
  const int rmmods = commands_with("/sbin/rmmod -w g_mass_storage");
  drop("reload", "");
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 2; })) << run.output();
  EXPECT_EQ(commands_with("/sbin/rmmod -w g_mass_storage"), rmmods + 1);
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(commands_with(kDriveLoaded), 2);
  EXPECT_EQ(read_back("README.txt"), kReadme);
  EXPECT_NE(read_back("config.txt").find("Recording.Directory = USBTEST\r\n"), std::string::npos);
  EXPECT_EQ(mtool("mdir", {"-b", "::"}).out.find("reload"), std::string::npos);
  EXPECT_EQ(count(run.output(), "loading params"), 2u);

  // The recorder's own configuration, copied off the drive and back, is taken whole: no line is refused.
  drop("config.txt", read_back("config.txt"), t1 + 20);
  ASSERT_TRUE(eventually([&] { return count(run.output(), "loading params") == 3; })) << run.output();
  EXPECT_EQ(count(run.output(), "can't set"), 0u) << run.output();

  // Eject alternates the modes: the card reader next, then the drive again.
  EXPECT_EQ(run.ctl("usb-host eject"), "ok");
  ASSERT_TRUE(run.wait_for("host ejected update device")) << run.output();
  ASSERT_TRUE(eventually([&] { return lun_file(board_) == "/dev/mmcblk0p1\n"; })) << run.output();
  EXPECT_EQ(commands_with(kReaderLoaded), 2);
  EXPECT_EQ(run.ctl("usb-host eject"), "ok");
  ASSERT_TRUE(run.wait_for("host ejected mmc device")) << run.output();
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 3; })) << run.output();
  ASSERT_TRUE(scans_more(1));

  // A disconnect ends the mode: the drive waits for a host again.
  EXPECT_EQ(run.ctl("usb-host detach"), "ok");
  ASSERT_TRUE(run.wait_for("usb disconnect in update mode")) << run.output();
  // ... and the card reader's: a host that goes while it has the card.
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 4; })) << run.output();
  EXPECT_EQ(run.ctl("usb-host attach"), "ok");
  ASSERT_TRUE(scans_more(1));
  EXPECT_EQ(run.ctl("usb-host eject"), "ok");
  ASSERT_TRUE(eventually([&] { return lun_file(board_) == "/dev/mmcblk0p1\n"; })) << run.output();
  EXPECT_EQ(run.ctl("usb-host detach"), "ok");
  ASSERT_TRUE(run.wait_for("usb disconnect in mmc mode")) << run.output();
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 5; })) << run.output();

  ASSERT_EQ(run.signal(SIGTERM), 0);
  const int st = run.wait_exit();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << run.output();
  EXPECT_FALSE(std::filesystem::exists(board_.host(kSimGadgetLunFile))) << "the gadget is unloaded on the way out";
}

TEST_F(UsbProgramTest, ANewProgramIsInstalledOnlyInDeveloperModeAndNothingElseRuns) {
  if (!tool_available("strace"))
    GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  ASSERT_EQ(save_settings_to_flash({{"DeveloperMode", "1"}}), "");
  ASSERT_EQ(board_setting_set("usb_host", "1"), 0);
  ASSERT_EQ(board_setting_set("card_present", "0"), 0);
  const std::string trace = board_.root() + "/sim/strace.txt";
  ProgramOptions opt;
  const char* asan = std::getenv("ASAN_OPTIONS");
  opt.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"};
  opt.prefix = {"strace", "-f", "-qq", "-e", "trace=execve", "-o", trace};
  ProgramRun run(board_.root(), opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([] { return commands_with(kScanMount) >= 1; })) << run.output();
  EXPECT_EQ(commands_with(kReaderLoaded), 0) << "no card: no card reader";
  const std::string program = pattern(300000, 7);
  drop("d7206", program);
  const int st = run.wait_exit();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << run.output();
  EXPECT_NE(run.output().find("got file /mnt/loop/d7206"), std::string::npos) << run.output();
  EXPECT_EQ(host_file_text(board_.host("/usr/bin/d7206")), program);
  EXPECT_FALSE(std::filesystem::exists(board_.host("/usr/bin/d7206.new")));
  EXPECT_EQ(commands_with("cp /mnt/loop/d7206 /usr/bin/d7206.new"), 1);
  // Only the program itself was executed: every command went to the board's router.
  const std::string text = host_file_text(trace);
  size_t execs = 0;
  for (size_t p = text.find("execve(\""); p != std::string::npos; p = text.find("execve(\"", p + 1)) {
    const size_t end = text.find('\n', p);
    const std::string line = text.substr(p, end - p);
    if (line.find("= -1") != std::string::npos)
      continue;
    execs++;
    EXPECT_NE(line.find("/d7206\""), std::string::npos) << line;
  }
  EXPECT_EQ(execs, 1u) << text;
}

TEST_F(UsbProgramTest, AProgramThatCannotBeCopiedWholeIsLoggedOnceAndNothingQuits) {
  ASSERT_EQ(save_settings_to_flash({{"DeveloperMode", "1"}}), "");
  ASSERT_EQ(board_setting_set("usb_host", "1"), 0);
  ASSERT_EQ(board_setting_set("card_present", "0"), 0);
  // The program's folder cannot be made: the copy fails.
  std::filesystem::remove_all(board_.host("/usr/bin"));
  std::filesystem::create_directories(board_.host("/usr"));
  std::ofstream(board_.host("/usr/bin")) << "not a folder";
  ProgramRun run(board_.root());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([] { return commands_with(kScanMount) >= 1; })) << run.output();
  drop("d7206", "new program");
  ASSERT_TRUE(run.wait_for("copying /mnt/loop/d7206 failed, /usr/bin/d7206 kept")) << run.output();
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "copying /mnt/loop/d7206 failed"), 1u);
  EXPECT_TRUE(run.running());
  // A changed file is tried again.
  drop("d7206", "newer program", time(nullptr) + 10);
  ASSERT_TRUE(eventually([&] { return count(run.output(), "copying /mnt/loop/d7206 failed") == 2; }))
      << run.output();
  EXPECT_TRUE(run.running());
  EXPECT_EQ(host_file_text(board_.host("/usr/bin")), "not a folder");
  ASSERT_EQ(run.signal(SIGTERM), 0);
  EXPECT_TRUE(exited_zero(run.wait_exit())) << run.output();
}

}  // namespace

namespace {

// An image made by mkimage over a payload, for the board's processor (ARM) or another: its bytes.
std::string make_firmware(const std::string& dir, size_t payload_size, const char* arch = "arm") {
  const std::string data = dir + "/payload.bin", out = dir + "/image.fw";
  std::ofstream(data, std::ios::binary | std::ios::trunc) << pattern(payload_size, 11);
  const ToolResult r = run_tool({"mkimage", "-A", arch, "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                                 "0x80008000", "-e", "0x80008000", "-n", "usb drive test", "-d", data, out});
  EXPECT_EQ(r.status, 0) << r.err;
  return host_file_text(out);
}

// Whether the OSD shows the text, read back from a screenshot of its attribute plane (the menu font's
// cell), waiting for it.
bool screen_shows(ProgramRun& run, const TestBoard& b, const std::string& text) {
  return eventually([&] {
    if (run.ctl("screenshot usb osd") == "ok" &&
        osd_find_text(osd_plane_from_dump(host_file_text(b.host("/sim/usb.attr"))), text, 9, 13))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return false;
  });
}

std::string flash_bytes(const TestBoard& b, size_t offset, size_t len) {
  const std::string all = host_file_text(b.host("/dev/mtd0"));
  return all.size() >= offset + len ? all.substr(offset, len) : std::string();
}

// Each refusal is told on the screen, once per change of the file: a file of
// 64 bytes or less, a corrupt image (left on the drive, it is not read and
// checked again until it changes) and an image for another processor; none
// erases anything. A good image then flashes and the recorder restarts.
TEST_F(UsbProgramTest, ADroppedFirmwareFlashesAndARefusedOneIsToldOnceAndLeftUntouched) {
  if (!tool_available("mkimage"))
    GTEST_SKIP() << "u-boot-tools (scripts/setup.sh)";
  ASSERT_EQ(board_setting_set("usb_host", "1"), 0);
  ASSERT_EQ(board_setting_set("card_present", "0"), 0);
  constexpr size_t kImageAt = 0x860000;
  const std::string foreign = make_firmware(scratch_, 300000, "x86");
  const std::string image = make_firmware(scratch_, 300000);
  ASSERT_EQ(image.size(), 300064u);
  std::string corrupt = image;
  corrupt[1000] = char(corrupt[1000] ^ 0x40);  // the data CRC no longer matches
  const std::string region_before = flash_bytes(board_, kImageAt, image.size());
  ASSERT_EQ(region_before.size(), image.size());

  ProgramRun run(board_.root());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(eventually([] { return commands_with(kScanMount) >= 1; })) << run.output();
  drop("tiny.fw", std::string(64, 'x'));
  ASSERT_TRUE(screen_shows(run, board_, "firmware file too small")) << run.output();

  drop("broken.fw", corrupt);
  ASSERT_TRUE(screen_shows(run, board_, "not a valid firmware file")) << run.output();
  ASSERT_TRUE(scans_more(2));
  EXPECT_EQ(count(run.output(), "found firmware: /mnt/loop/tiny.fw"), 1u) << run.output();
  EXPECT_EQ(count(run.output(), "found firmware: /mnt/loop/broken.fw"), 1u) << run.output();
  EXPECT_EQ(count(run.output(), "fw_status=Verifying firmware image"), 1u) << run.output();
  EXPECT_TRUE(screen_shows(run, board_, "not a valid firmware file")) << "the refusal stays shown";
  // Changed (a new time), it is checked again.
  drop("broken.fw", corrupt, time(nullptr) + 10);
  ASSERT_TRUE(eventually([&] { return count(run.output(), "found firmware: /mnt/loop/broken.fw") == 2; }))
      << run.output();

  // An image for another processor, sound otherwise: refused as well.
  drop("x86.fw", foreign);
  ASSERT_TRUE(run.wait_for("not this board's system image: os=5 arch=3 type=2 comp=0")) << run.output();
  ASSERT_TRUE(eventually([&] { return count(run.output(), "fw_status=not a valid firmware file") == 3; }))
      << run.output();
  EXPECT_EQ(flash_bytes(board_, kImageAt, image.size()), region_before) << "nothing erased";
  EXPECT_TRUE(run.running());
  for (const char* name : {"::tiny.fw", "::broken.fw", "::x86.fw"})
    ASSERT_EQ(mtool("mdel", {name}).status, 0) << name;

  drop("UPDATE.FW", image);
  const int st = run.wait_exit();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << run.output();
  EXPECT_NE(run.output().find("found firmware: /mnt/loop/UPDATE.FW"), std::string::npos) << run.output();
  EXPECT_NE(run.output().find("fw_status=Restarting"), std::string::npos) << run.output();
  EXPECT_EQ(flash_bytes(board_, kImageAt, image.size()), image);
  const auto h = shell_history();
  ASSERT_GE(h.size(), 2u);
  EXPECT_EQ(h.back(), "reboot") << "quit code 2";
}

}  // namespace
