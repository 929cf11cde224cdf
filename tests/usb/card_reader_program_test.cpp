// The whole program exporting its SD card to a USB host while it records:
// the gadget starts without a medium, the card is named only once the
// recording's file is closed and the card read-only, and after the host the
// card is mounted afresh before anything writes it again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/usb_program_fixture.h"
#include "platform/sim/board_settings.h"
#include "platform/shell.h"
#include "platform/sim/usb_gadget.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/usb/usb_fixture.h"

namespace {

constexpr const char* kCardRemountRo = "mount -o remount,ro,usefree /dev/mmcblk0p1 /media/mmc";
constexpr const char* kCardRemountRw = "mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc";
constexpr const char* kCardMountRo = "mount -o ro,usefree /dev/mmcblk0p1 /media/mmc";

// The index of the first command at or after from that contains the text, or -1.
int command_at(const std::vector<std::string>& h, const std::string& text, int from = 0) {
  for (int i = std::max(0, from); i < int(h.size()); ++i)
    if (h[size_t(i)].find(text) != std::string::npos)
      return i;
  return -1;
}

int last_command(const std::vector<std::string>& h, const std::string& text) {
  for (int i = int(h.size()) - 1; i >= 0; --i)
    if (h[size_t(i)].find(text) != std::string::npos)
      return i;
  return -1;
}

std::vector<std::string> recordings(const TestBoard& b) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(b.host("/sim/card/DCIM"), ec))
    out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(UpdateDriveTest, TheCardIsExportedOnlyOnceTheRecordingHasClosedIt) {
  ASSERT_EQ(board_setting_set("test_controls", "1"), 0);
  ASSERT_EQ(board_setting_set("format", "720p30"), 0);
  ASSERT_EQ(save_settings_to_flash({{"Video[0].Width", "320"}, {"Video[0].Height", "180"}, {"Recording.Format", "0"}}),
            "");
  ProgramRun run(board_.root());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("/media/mmc bsize=")) << run.output();
  ASSERT_TRUE(eventually([] { return commands_with(kDriveLoaded) == 1; })) << run.output();

  // Recording while the update drive waits for a host.
  ASSERT_EQ(run.ctl("stream 13 1"), "ok");
  ASSERT_TRUE(run.wait_for("record starting main loop")) << run.output();
  ASSERT_TRUE(eventually([&] {
    const auto files = recordings(board_);
    return !files.empty() && std::filesystem::file_size(files[0]) > 20000;
  })) << run.output();

  // The host ejects the drive: the card reader comes next, with no medium until the recording is closed.
  EXPECT_EQ(run.ctl("usb-host attach"), "ok");
  ASSERT_TRUE(eventually([] { return commands_with("mount -t vfat -o ro /dev/loop0 /mnt/loop") >= 1; }));
  EXPECT_EQ(run.ctl("usb-host eject"), "ok");
  ASSERT_TRUE(eventually([&] { return host_file_text(board_.host(kSimGadgetLunFile)) == "/dev/mmcblk0p1\n"; }))
      << run.output();
  // The line comes after the medium is set: it may reach the test's reader a moment later.
  ASSERT_TRUE(run.wait_for("/dev/mmcblk0p1 exported over USB")) << run.output();
  const std::string out = run.output();
  const size_t closed = out.find("record files closed");
  const size_t read_only = out.find("safe to remove");
  const size_t exported = out.find("/dev/mmcblk0p1 exported over USB");
  ASSERT_NE(exported, std::string::npos) << out;
  EXPECT_LT(closed, exported) << out;
  EXPECT_LT(read_only, exported) << out;
  std::vector<std::string> h = shell_history();
  const int reader = last_command(h, kReaderLoaded);
  ASSERT_GE(reader, 0);
  EXPECT_NE(h[size_t(reader)].find("file= "), std::string::npos) << h[size_t(reader)];
  EXPECT_GT(command_at(h, kCardRemountRo, reader), reader) << "the card went read-only after the gadget was loaded empty";

  // The host writes onto the card, then ejects it.
  const std::string host_bytes = pattern(100000, 3);
  std::ofstream(board_.host("/sim/card/FROMHOST.BIN"), std::ios::binary) << host_bytes;
  const size_t before_eject = run.output().size();
  EXPECT_EQ(run.ctl("usb-host eject"), "ok");
  ASSERT_TRUE(run.wait_for("host ejected mmc device", before_eject)) << run.output();
  // Mounted afresh once its free space is known again.
  ASSERT_TRUE(run.wait_for("/media/mmc bsize=", before_eject)) << run.output();

  // Recording again: the fresh mount came before the card was made writable.
  const size_t from = run.output().size();
  ASSERT_EQ(run.ctl("stream 13 1"), "ok");
  ASSERT_TRUE(run.wait_for("record starting main loop", from)) << run.output();
  ASSERT_EQ(run.ctl("stream 13 0"), "ok");
  ASSERT_TRUE(run.wait_for("safe to remove", from)) << run.output();
  h = shell_history();
  const int r2 = last_command(h, kReaderLoaded);
  const int rmmod = command_at(h, "/sbin/rmmod -w g_mass_storage", r2);
  const int umount = command_at(h, "umount /media/mmc", rmmod);
  const int mount = command_at(h, kCardMountRo, umount);
  const int rw = command_at(h, kCardRemountRw, r2);
  EXPECT_GT(rmmod, r2);
  EXPECT_GT(umount, rmmod);
  EXPECT_GT(mount, umount);
  EXPECT_GT(rw, mount);

  ASSERT_EQ(run.signal(SIGTERM), 0);
  const int st = run.wait_exit();
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();

  // What the host wrote is there; the recording made before the export plays.
  EXPECT_EQ(host_file_text(board_.host("/sim/card/FROMHOST.BIN")), host_bytes);
  const auto files = recordings(board_);
  ASSERT_GE(files.size(), 1u);
  const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     "-count_frames", files[0]});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out << probe.err;
  EXPECT_TRUE(probe.err.empty()) << probe.err;
}

}  // namespace
