// The recorder, playback, display and menu commands on a booted board, driven
// by the independent Python client on the serial port; the recording and the
// snapshot they made are checked with ffprobe and djpeg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/sim/board_settings.h"
#include "tests/support/python_client.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// The word after "<tag> " in the client's output.
std::string tagged(const std::string& out, const std::string& tag) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(tag + " (\\S+)")) ? m[1].str() : "";
}

class RecorderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_client::available())
      GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(tb_.ok());
    ASSERT_EQ(0, board_setting_set("test_controls", "1"));
    run_ = std::make_unique<ProgramRun>(tb_.root());
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
    ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
    ASSERT_TRUE(run_->wait_for("main capture loop running:")) << run_->output();
  }

  void shut_down() {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  }

  std::string card(const std::string& name) const { return tb_.root() + "/sim/card/DCIM/" + name; }

  TestBoard tb_{input_480p()};
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(RecorderProgram, RecordSnapshotPlayAndViewThroughThePort) {
  ToolResult r = python_client::dvr_client(tb_.root(), "recorder");
  ASSERT_NE(std::string::npos, r.out.find("PASS recorder")) << r.out << r.err;
  const std::string video = tagged(r.out, "RECORDED"), snap = tagged(r.out, "SNAPSHOT"),
                    ts = tagged(r.out, "RECORDED_TS");
  ASSERT_FALSE(video.empty() || snap.empty() || ts.empty()) << r.out;

  // Names that must not reach the player: a link out of the card, a folder.
  ASSERT_EQ(0, symlink("/etc/hostname", card("link.mp4").c_str()));
  ASSERT_EQ(0, symlink("/etc/hostname", card("link.jpg").c_str()));
  ASSERT_EQ(0, mkdir(card("folder.mp4").c_str(), 0755));
  r = python_client::dvr_client(tb_.root(), "player", {video, snap});
  EXPECT_NE(std::string::npos, r.out.find("PASS player")) << r.out << r.err;
  const std::string log = run_->output();
  EXPECT_NE(std::string::npos, log.find("play_video_action: filename=/media/mmc/DCIM/" + video)) << log;
  EXPECT_NE(std::string::npos, log.find("view_snapshot_action: /media/mmc/DCIM/" + snap));
  EXPECT_NE(std::string::npos, log.find("snapshot_stop: *****"));
  shut_down();

  // Each file is the container its request asked for (format 0 MP4, 1 TS).
  for (const auto& [file, container] : {std::pair{video, "mov,mp4"}, std::pair{ts, "mpegts"}}) {
    const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=format_name:stream=codec_name",
                                       "-of", "default=nw=1", card(file)});
    EXPECT_EQ(0, probe.status) << file << " " << probe.err;
    EXPECT_NE(std::string::npos, probe.out.find("format_name=" + std::string(container))) << file << " " << probe.out;
    EXPECT_NE(std::string::npos, probe.out.find("codec_name=h264")) << file << " " << probe.out;
  }
  // The recording plays: H.264 pictures that ffprobe counts.
  const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                     "-show_entries", "stream=codec_name,nb_read_frames", "-of", "default=nw=1",
                                     card(video)});
  EXPECT_EQ(0, probe.status) << probe.err;
  EXPECT_NE(std::string::npos, probe.out.find("codec_name=h264")) << probe.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(probe.out, m, std::regex("nb_read_frames=(\\d+)"))) << probe.out;
  EXPECT_GT(std::stoi(m[1].str()), 10);
  // The snapshot is a JPEG that djpeg decodes without a warning.
  const ToolResult jpeg = run_tool({"djpeg", "-outfile", tb_.root() + "/snapshot.ppm", card(snap)});
  EXPECT_EQ(0, jpeg.status) << jpeg.err;
  EXPECT_EQ("", jpeg.err);
  EXPECT_GT(host_file_text(tb_.root() + "/snapshot.ppm").size(), 1000u);
}

TEST_F(RecorderProgram, DisplayModesAndAMenuThatIgnoresBack) {
  ToolResult r = python_client::dvr_client(tb_.root(), "display");
  EXPECT_NE(std::string::npos, r.out.find("PASS display")) << r.out << r.err;
  shut_down();
  // What the display thread was told, in order.
  const std::string log = run_->output();
  size_t at = 0;
  for (const char* mode : {"set_display_mode: 1", "set_display_mode: 2",
                           "set_display_mode: 3", "set_display_mode: 4", "set_display_mode: 0"}) {
    at = log.find(mode, at);
    EXPECT_NE(std::string::npos, at) << mode;
  }
}

}  // namespace
