// The board's control channel of a running program: a second instance
// booted on the same board takes it over (the first one ends, and the
// channel then belongs to the second), and the test controls refuse bad
// numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <string>

#include "platform/sim/board_settings.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

// Asks line until the reply is want (the record thread registers its stream
// while the program starts up); the last reply.
std::string reply_once_ready(ProgramRun& run, const std::string& line, const std::string& want) {
  std::string reply;
  for (int i = 0; i < 500 && run.running(); i++) {
    reply = run.ctl(line);
    if (reply == want)
      break;
    usleep(20000);
  }
  return reply;
}

TEST(Takeover, TheControlChannelFollowsTheNewInstance) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ProgramRun first(tb.root());
  ASSERT_TRUE(first.wait_for("main: rendezvous 13")) << first.output();
  ASSERT_EQ("ok 0", reply_once_ready(first, "stream 13", "ok 0"));

  ProgramRun second(tb.root());
  ASSERT_TRUE(second.wait_for("main: rendezvous 13")) << second.output();
  EXPECT_NE(std::string::npos, second.output().find("killing pid " + std::to_string(first.pid())))
      << second.output();
  const int st = first.wait_exit();
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << first.output();

  // The first instance is gone: only the second can answer, and it is the
  // one that quits when told to.
  EXPECT_EQ("ok 0", reply_once_ready(second, "stream 13", "ok 0"));
  ASSERT_EQ("ok", second.ctl("quit 1"));
  const int st2 = second.wait_exit();
  EXPECT_TRUE(st2 != -1 && WIFEXITED(st2) && WEXITSTATUS(st2) == 0) << second.output();
  // Its shutdown took its own socket with it.
  struct stat sb {};
  EXPECT_NE(0, lstat((tb.root() + "/sim/ctl").c_str(), &sb));
}

TEST(TestControls, BadNumbersAreRefusedAndChangeNothing) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_EQ("ok 0", reply_once_ready(run, "stream 13", "ok 0"));
  const struct {
    const char* line;
    const char* reply;
  } rows[] = {{"stream -1", "error: usage: stream ID [0|1]"},  {"stream abc", "error: usage: stream ID [0|1]"},
              {"stream +13", "error: usage: stream ID [0|1]"}, {"stream 100", "error: usage: stream ID [0|1]"},
              {"stream 13 2", "error: usage: stream ID [0|1]"}, {"stream 13 -1", "error: usage: stream ID [0|1]"},
              {"stream 13 1 1", "error: usage: stream ID [0|1]"}, {"stream 99", "error: no stream 99"},
              {"stream 99 1", "error: no stream 99"},           {"quit 0", "error: usage: quit 1|2|3"},
              {"quit -1", "error: usage: quit 1|2|3"},          {"quit 1 1", "error: usage: quit 1|2|3"},
              {"fault fail QBUF -1", "error: bad count \"-1\" (0-100000, or always)"}};
  for (const auto& r : rows)
    EXPECT_EQ(r.reply, run.ctl(r.line)) << r.line;
  // The recording never started and the program still runs until told to quit.
  EXPECT_EQ("ok 0", run.ctl("stream 13"));
  EXPECT_TRUE(run.running());
  ASSERT_EQ("ok", run.ctl("quit 1"));
  const int st = run.wait_exit();
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}

}  // namespace
