// The whole program on a board: the video output answers the control
// channel and writes its screenshots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sim/board_settings.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// The value of a field of the display's status line ("frames", "output", ...).
long display_status_field(ProgramRun& run, const std::string& name) {
  const std::string s = run.ctl("display status");
  const size_t at = s.find(" " + name + "=");
  return at == std::string::npos ? -1 : std::strtol(s.c_str() + at + name.size() + 2, nullptr, 10);
}

// Waits until the output has shown n more pictures.
bool shows_pictures(ProgramRun& run, long n) {
  const long from = display_status_field(run, "frames");
  for (int i = 0; i < 3000 && run.running(); i++) {
    if (display_status_field(run, "frames") >= from + n)
      return true;
    usleep(20000);
  }
  return false;
}

// Whether the output is streaming pictures now.
bool output_streams(ProgramRun& run) { return display_status_field(run, "streaming") == 1; }

// A screenshot's mode text (DIR/sim/NAME.txt).
std::string screen_mode(ProgramRun& run, const TestBoard& tb, const std::string& name) {
  EXPECT_EQ("ok", run.ctl("screenshot " + name));
  return host_file_text(tb.host("/sim/" + name + ".txt"));
}

}  // namespace

TEST(DisplayProgram, ScreenshotsAndDisplayControls) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("screenshot_period", "2"));  // a test board's is off
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  EXPECT_EQ("ok", run.ctl("screenshot first"));
  const ToolResult r = run_tool({"pngcheck", tb.host("/sim/first.png")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, host_file_text(tb.host("/sim/first.txt")).find("output="));
  EXPECT_EQ(0u, run.ctl("screenshot ../../etc/passwd").rfind("error:", 0));
  EXPECT_EQ("ok", run.ctl("display fail QBUF 3"));
  EXPECT_EQ(0u, run.ctl("display fail QBUF -1").rfind("error:", 0));
  EXPECT_EQ("ok", run.ctl("display clear"));
  // A fault that lasts keeps the output down (the passthrough closes it and
  // makes it again a second later, and STREAMON needs every buffer queued);
  // cleared, the live picture comes back by itself.
  ASSERT_TRUE(eventually([&] { return output_streams(run); })) << run.output();
  const size_t from = run.output().size();
  EXPECT_EQ("ok", run.ctl("display fail QBUF always"));
  ASSERT_TRUE(run.wait_for("passthru: the output is made again", from)) << run.output();
  EXPECT_EQ(0u, run.ctl("display status").rfind("ok streaming=0", 0));
  EXPECT_EQ("ok", run.ctl("display clear"));
  ASSERT_TRUE(eventually([&] { return output_streams(run); })) << run.output();
  EXPECT_TRUE(shows_pictures(run, 5)) << run.output();
  // The periodic screenshot of the running board (every two seconds).
  EXPECT_TRUE(run.wait_for("updateDisplayFromParams: std=")) << run.output();
  EXPECT_TRUE(eventually([&] { return !host_file_text(tb.host("/sim/screen.txt")).empty(); })) << run.output();
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
  EXPECT_NE(std::string::npos, run.output().find("myRendezvousCleanup: display_hd"));
  const ToolResult periodic = run_tool({"pngcheck", tb.host("/sim/screen.png")});
  EXPECT_EQ(0, periodic.status) << periodic.out << periodic.err;
}
// The default board shows its composite picture whole while the first
// recording runs and after it: the recording takes the 1080p input at its
// own size from the capture output the display does not use.
TEST(DisplayProgram, TheFirstRecordingLeavesTheLiveViewWhole) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  for (const char* line : {"main: rendezvous 13", "/media/mmc bsize=", "main capture loop running:"})
    ASSERT_TRUE(run.wait_for(line)) << line << "\n" << run.output();
  ASSERT_TRUE(shows_pictures(run, 10)) << run.output();
  const std::string live = screen_mode(run, tb, "live");
  for (const char* field : {"standard=NTSC", "output=0\n", "active=720x480i", " 720x480 pitch=",
                            "window=640x480 zoom=1"})
    ASSERT_NE(live.find(field), std::string::npos) << field << "\n" << live;

  EXPECT_EQ("ok", run.ctl("key press 0"));  // Record/Pause
  ASSERT_TRUE(run.wait_for("with 1 pictures")) << run.output();
  ASSERT_TRUE(shows_pictures(run, 30)) << run.output();
  EXPECT_EQ(screen_mode(run, tb, "recording"), live) << "while recording";
  const size_t from = run.output().size();
  EXPECT_EQ("ok", run.ctl("key press 1"));  // Stop/Back
  ASSERT_TRUE(run.wait_for("stopped record stream", from)) << run.output();
  ASSERT_TRUE(shows_pictures(run, 30)) << run.output();
  EXPECT_EQ(screen_mode(run, tb, "stopped"), live) << "after the stop";

  std::string name;
  for (const auto& e : std::filesystem::directory_iterator(tb.host("/sim/card/DCIM")))
    name = e.path().string();
  const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "stream=width,height", "-of", "csv=p=0:s=x", name});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out, "1920x1080\n") << name;
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}
