// The whole program on a board: the video output answers the control
// channel and writes its screenshots.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

TEST(DisplayProgram, ScreenshotsAndDisplayControls) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  EXPECT_EQ("ok", run.ctl("screenshot first"));
  const ToolResult r = run_tool({"pngcheck", tb.host("/sim/first.png")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_NE(std::string::npos, host_file_text(tb.host("/sim/first.txt")).find("output="));
  EXPECT_EQ(0u, run.ctl("screenshot ../../etc/passwd").rfind("error:", 0));
  EXPECT_EQ("ok", run.ctl("display fail QBUF 3"));
  EXPECT_EQ(0u, run.ctl("display fail QBUF -1").rfind("error:", 0));
  EXPECT_EQ("ok", run.ctl("display fail QBUF always"));
  EXPECT_EQ("ok", run.ctl("display clear"));
  EXPECT_EQ(0u, run.ctl("display status").rfind("ok streaming=0", 0));
  // The periodic screenshot of the running board (every two seconds).
  EXPECT_TRUE(run.wait_for("updateDisplayFromParams: std=")) << run.output();
  for (int i = 0; i < 200 && host_file_text(tb.host("/sim/screen.txt")).empty(); i++)
    usleep(50000);
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
  EXPECT_NE(std::string::npos, run.output().find("myRendezvousCleanup: display_hd"));
  const ToolResult periodic = run_tool({"pngcheck", tb.host("/sim/screen.png")});
  EXPECT_EQ(0, periodic.status) << periodic.out << periodic.err;
}
