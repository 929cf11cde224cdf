// The whole program: the user interface starts, puts the display into live
// passthrough and shows its OSD planes on the default board.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

TEST(OsdProgram, DefaultBoardShowsNtscWithTheOsd) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("hOSD has 2 bufs, hAttr has 2 bufs")) << run.output();
  ASSERT_TRUE(run.wait_for("passthru start, ")) << run.output();
  std::string info;
  for (int i = 0; i < 600; i++) {
    EXPECT_EQ("ok", run.ctl("screenshot osd"));
    info = host_file_text(tb.host("/sim/osd.txt"));
    if (info.find("NTSC") != std::string::npos && info.find("osd=640x480") != std::string::npos)
      break;
    usleep(100000);
  }
  EXPECT_NE(std::string::npos, info.find("NTSC")) << info;
  EXPECT_NE(std::string::npos, info.find("osd=640x480 window=640x480 zoom=1")) << info;
  EXPECT_EQ("ok", run.ctl("key press 4"));  // Menu/Ok on the default keypad map opens the main menu
  bool menu = false;
  for (int i = 0; i < 600 && !menu; i++) {
    EXPECT_EQ("ok", run.ctl("screenshot osd osd"));
    menu = osd_find_text(osd_plane_from_dump(host_file_text(tb.host("/sim/osd.attr"))), "== Menu ==", 9, 13);
    if (!menu)
      usleep(100000);
  }
  EXPECT_TRUE(menu) << run.output();
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
  EXPECT_NE(std::string::npos, run.output().find("myRendezvousCleanup: overlay"));
}
