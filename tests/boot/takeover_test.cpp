// A second instance booted on the same board takes it over: the first one
// ends, and the board's control channel then belongs to the second.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "platform/board_settings.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

TEST(Takeover, TheControlChannelFollowsTheNewInstance) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ProgramRun first(tb.root());
  ASSERT_TRUE(first.wait_for("main: rendezvous 13")) << first.output();
  ASSERT_EQ("ok 0", first.ctl("stream 13"));

  ProgramRun second(tb.root());
  ASSERT_TRUE(second.wait_for("main: rendezvous 13")) << second.output();
  EXPECT_NE(std::string::npos, second.output().find("killing pid " + std::to_string(first.pid())))
      << second.output();
  const int st = first.wait_exit();
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << first.output();

  // The first instance is gone: only the second can answer, and it is the
  // one that quits when told to.
  EXPECT_EQ("ok 0", second.ctl("stream 13"));
  ASSERT_EQ("ok", second.ctl("quit 1"));
  const int st2 = second.wait_exit();
  EXPECT_TRUE(st2 != -1 && WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << second.output();
  // Its shutdown took its own socket with it.
  struct stat sb {};
  EXPECT_NE(0, lstat((tb.root() + "/sim/ctl").c_str(), &sb));
}

}  // namespace
