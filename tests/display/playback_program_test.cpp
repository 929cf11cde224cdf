// The whole program plays its splash picture through file playback at start:
// the picture reaches the output, which starts streaming with it, and the
// splash ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <vector>

#include "platform/sim/barcode.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/flash_settings.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

TEST(PlaybackProgram, TheSplashPictureShowsAndEnds) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  // A 720x480 4:2:0 JFIF picture: the default board's composite output takes it.
  TempDir dir;
  const int w = 720, h = 480;
  std::vector<uint8_t> raw(size_t(w) * h * 3 / 2, 128);
  sim_barcode_write(raw.data(), w, h, w, 77);
  ASSERT_TRUE(write_file(dir.file("s.yuv"), raw));
  const std::string splash = tb.host("/usr/html/images/splash.jpg");
  std::filesystem::create_directories(std::filesystem::path(splash).parent_path());
  const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuvj420p", "-s", "720x480",
                                 "-i", dir.file("s.yuv"), "-frames:v", "1", "-bitexact", "-vf", "setsar=1", splash});
  ASSERT_EQ(0, r.status) << r.err;
  ASSERT_EQ("", save_settings_to_flash({{"DVR.SplashScreenTime", "1"}}));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("output_filename=/usr/html/images/splash.jpg")) << run.output();
  const size_t started = run.output().find("output_filename=/usr/html/images/splash.jpg");
  ASSERT_TRUE(run.wait_for("jpeg frame 0 ", started)) << run.output();
  // The one picture is queued until the output has its three buffers.
  ASSERT_TRUE(run.wait_for("display streamon", started)) << run.output();
  // The splash ends: the reader stops and the display leaves Stream mode.
  ASSERT_TRUE(run.wait_for("playback_jpg: exiting", started)) << run.output();
  ASSERT_TRUE(run.wait_for("decodeMain: exit", started)) << run.output();
  const std::string out = run.output().substr(started);
  EXPECT_EQ(std::string::npos, out.find("IMGDEC1_process failed")) << out;
  EXPECT_EQ(std::string::npos, out.find("display_hd_put failed")) << out;
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}
