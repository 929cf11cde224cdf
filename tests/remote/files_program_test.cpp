// The file, storage and metadata commands on a booted board, driven by the
// independent Python client on the serial port: the card's files listed,
// read, written, renamed and deleted, refused names and a link out of the
// card, the log saved and read back, and a firmware update from the card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/shell.h"
#include "tests/support/python_client.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"
#include "tests/support/usb_program_fixture.h"

namespace {

// Runs one scenario of the client against the board: its output (PASS or FAIL lines).
void host_write(const std::string& path, const std::string& data) {
  // Creates any missing parent directories, then writes data in binary, replacing any existing
  // file.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Deterministic bytes from a linear congruential sequence, taking bits 16 to 23 of each state. The
// same n and seed always give the same bytes, so a file can be checked against a regenerated
// pattern.
std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return out;
}

// A negative value means the wait failed; otherwise the process must have exited normally with
// status 0.
bool exited_zero(int st) { return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

class FilesProgram : public ::testing::Test {
protected:
  void SetUp() override {
    if (!python_client::available())
      GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(tb_.ok());
  }
  // Maps a path on the simulated card to its path on the host.
  std::string card(const std::string& rel) const { return tb_.host("/sim/card/" + rel); }
  void boot() {
    run_ = std::make_unique<ProgramRun>(tb_.root());
    // The client talks over the serial port, so it may start only after the bridge server reports
    // that it has started.
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  }

  TestBoard tb_;
  std::unique_ptr<ProgramRun> run_;
};

// The card holds recordings with mixed-case extensions, a text file, a directory named like a
// recording, and a top-level file. A relative link in DCIM points outside the card, to a canary.
// After the client runs, the canary, the link and b.TS must be unchanged, and moved.mp4 must not
// exist.
TEST_F(FilesProgram, AControllerWorksTheCardsFilesAndNothingOutsideIt) {
  host_write(card("DCIM/20200101-000.mp4"), pattern(3000, 1));
  host_write(card("DCIM/b.TS"), pattern(10, 2));
  host_write(card("DCIM/c.Jpg"), pattern(600, 3));
  host_write(card("DCIM/notes.txt"), "not a recording");
  std::filesystem::create_directories(card("DCIM/sub.mp4"));
  host_write(card("top.bin"), pattern(500, 4));
  const std::string canary = tb_.host("/canary.txt");
  host_write(canary, "canary");
  const std::filesystem::path rel = std::filesystem::relative(canary, card("DCIM"));
  ASSERT_EQ(::symlink(rel.c_str(), card("DCIM/link.mp4").c_str()), 0);
  boot();

  const ToolResult r = python_client::dvr_client(tb_.root(), "files");
  EXPECT_NE(r.out.find("PASS files"), std::string::npos) << r.out << r.err << run_->output();
  EXPECT_EQ(host_file_text(canary), "canary");
  EXPECT_TRUE(std::filesystem::is_symlink(card("DCIM/link.mp4")));
  EXPECT_EQ(host_file_text(card("DCIM/b.TS")), pattern(10, 2));
  EXPECT_FALSE(std::filesystem::exists(card("DCIM/moved.mp4")));
  EXPECT_NE(host_file_text(card("log.txt")).find("CMD_WRITE_FILE: ret=240 rc=0"), std::string::npos);

  run_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(run_->wait_exit())) << run_->output();
  // Opening the link fails with the ELOOP message, so the link is not followed.
  EXPECT_NE(run_->output().find("cmd_open_file: DCIM/link.mp4 w=0 Too many levels of symbolic links"),
            std::string::npos);
}

// mkimage adds its 64-byte header, so the 200000-byte payload becomes 200064. The image must be
// found in /dev/mtd0 at 0x860000, and the last shell command must be reboot.
TEST_F(FilesProgram, AFirmwareImageOnTheCardIsFlashedAndTheRecorderRestarts) {
  if (!tool_available("mkimage"))
    GTEST_SKIP() << "u-boot-tools (scripts/setup.sh)";
  const std::string payload = tb_.host("/payload.bin");
  host_write(payload, pattern(200000, 5));
  const ToolResult made = run_tool({"mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                                    "0x80008000", "-e", "0x80008000", "-n", "remote update", "-d", payload,
                                    card("update.fw")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string image = host_file_text(card("update.fw"));
  ASSERT_EQ(image.size(), 200064u);
  boot();

  const ToolResult r = python_client::dvr_client(tb_.root(), "update", {"update.fw"});
  EXPECT_NE(r.out.find("PASS update"), std::string::npos) << r.out << r.err << run_->output();
  const int st = run_->wait_exit();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << run_->output();
  EXPECT_NE(run_->output().find("fw_status=Restarting"), std::string::npos) << run_->output();
  const std::string flash = host_file_text(tb_.host("/dev/mtd0"));
  ASSERT_GE(flash.size(), 0x860000u + image.size());
  EXPECT_EQ(flash.substr(0x860000, image.size()), image);
  const auto h = shell_history();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back(), "reboot");
}

}  // namespace

namespace {

// Lists DCIM file names whose extension matches exactly, case included, in sorted order. A missing
// directory sets ec and gives an empty list.
std::vector<std::string> card_names(const TestBoard& tb, const std::string& ext) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tb.host("/sim/card/DCIM"), ec))
    if (e.path().extension() == ext)
      out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FilesProgramRecording : public FilesProgram {
protected:
  // These settings are written before boot so the recorder starts with them. The wait for the
  // mount line ensures the card is ready.
  void boot_recorder() {
    ASSERT_EQ(board_setting_set("test_controls", "1"), 0);
    ASSERT_EQ(board_setting_set("format", "720p30"), 0);
    ASSERT_EQ(save_settings_to_flash({{"Video[0].Width", "320"},
                                      {"Video[0].Height", "180"},
                                      {"Video[1].Width", "256"},
                                      {"Video[1].Height", "144"},
                                      {"Recording.Format", "0"}}),
              "");
    boot();
    ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
  }
};

TEST_F(FilesProgramRecording, LoadedMetadataReachesRecordingsAndSnapshotsAndTheRecordingIsNeverOverwritten) {
  boot_recorder();
  const std::string rec_meta = "recording block of controller 7";
  const std::string snap_meta = "snapshot block of controller 7";
  ToolResult r = python_client::dvr_client(tb_.root(), "metadata", {rec_meta, snap_meta});
  ASSERT_NE(r.out.find("PASS metadata"), std::string::npos) << r.out << r.err;

  // Remembers the output length, so the following waits match only lines printed after this point.
  size_t from = run_->output().size();
  ASSERT_EQ(run_->ctl("stream 13 1"), "ok");
  ASSERT_TRUE(run_->wait_for("record starting main loop", from)) << run_->output();
  std::vector<std::string> mp4;
  // Waits until exactly one recording exists and has grown past 10000 bytes.
  ASSERT_TRUE(eventually([&] {
    mp4 = card_names(tb_, ".mp4");
    return mp4.size() == 1 && std::filesystem::file_size(card("DCIM/" + mp4[0])) > 10000;
  })) << run_->output();
  r = python_client::dvr_client(tb_.root(), "open_write", {"DCIM/" + mp4[0], "4"});
  EXPECT_NE(r.out.find("PASS open_write"), std::string::npos) << r.out << r.err;
  ASSERT_EQ(run_->ctl("stream 13 0"), "ok");
  ASSERT_TRUE(run_->wait_for("safe to remove", from)) << run_->output();
  from = run_->output().size();
  ASSERT_EQ(run_->ctl("stream 14 1"), "ok");
  ASSERT_TRUE(run_->wait_for("stopping jpeg stream", from)) << run_->output();
  ASSERT_TRUE(run_->wait_for("safe to remove", from)) << run_->output();
  run_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(run_->wait_exit())) << run_->output();

  // The recording plays and holds the block; the snapshot decodes and holds it just before its end marker.
  const std::string movie = host_file_text(card("DCIM/" + mp4[0]));
  EXPECT_NE(movie.find(rec_meta), std::string::npos);
  if (tool_available("ffprobe")) {
    const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                       "csv=p=0", card("DCIM/" + mp4[0])});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  }
  const std::vector<std::string> jpg = card_names(tb_, ".jpg");
  ASSERT_EQ(jpg.size(), 1u);
  const std::string picture = host_file_text(card("DCIM/" + jpg[0]));
  ASSERT_GT(picture.size(), snap_meta.size() + 2);
  // The block must sit just before the JPEG end marker FF D9. 256 144 is the Video[1] size set in
  // boot_recorder.
  EXPECT_EQ(picture.substr(picture.size() - 2 - snap_meta.size()), snap_meta + "\xFF\xD9");
  if (tool_available("djpeg")) {
    // The block stands between the scan and its end marker: a decoder warns of it (status 2) and decodes.
    const ToolResult dj = run_tool({"djpeg", "-outfile", tb_.host("/snapshot.ppm"), card("DCIM/" + jpg[0])});
    EXPECT_TRUE(dj.status == 0 || dj.status == 2) << dj.err;
    EXPECT_EQ(host_file_text(tb_.host("/snapshot.ppm")).substr(0, 11), "P6\n256 144\n");
  }
}

// Holds a file open for writing, then sends the card to a USB host. The close must be logged
// before the export, and the file must keep its bytes.
TEST_F(FilesProgramRecording, AnOpenRemoteFileIsClosedBeforeTheCardGoesToAUsbHost) {
  boot_recorder();
  // Waits until the command naming this product has run exactly once.
  ASSERT_TRUE(eventually([] { return commands_with("iProduct=\"Model 7206 Firmware Upload\"") == 1; }))
      << run_->output();
  const ToolResult r = python_client::dvr_client(tb_.root(), "open_write", {"held.bin", "0", "held bytes"});
  ASSERT_NE(r.out.find("PASS open_write"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(run_->ctl("usb-host attach"), "ok");
  // Waits until the card image has been mounted read-only at least once.
  ASSERT_TRUE(eventually([] { return commands_with("mount -t vfat -o ro /dev/loop0 /mnt/loop") >= 1; }));
  EXPECT_EQ(run_->ctl("usb-host eject"), "ok");
  ASSERT_TRUE(run_->wait_for("/dev/mmcblk0p1 exported over USB")) << run_->output();
  const std::string out = run_->output();
  EXPECT_LT(out.find("cmd_close_file: wrote 10 bytes"), out.find("/dev/mmcblk0p1 exported over USB"));
  EXPECT_EQ(out.find("still written, not exported"), std::string::npos);
  EXPECT_EQ(host_file_text(card("held.bin")), "held bytes");
  run_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(run_->wait_exit())) << run_->output();
}

}  // namespace
