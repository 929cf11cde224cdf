// The whole program on a board whose codec engine will not open for the
// encoder channels (the sound threads open it too, in any order): both
// channels say so and idle, boot and shutdown still complete.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>

#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

TEST(EncoderProgram, BootsAndShutsDownWithoutACodecEngine) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramOptions opt;
  opt.env.push_back("DVR_CODEC_FAULT=engine_open@video:0:2");
  ProgramRun run(tb.root(), opt);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("videoB: channel unavailable, idle until quit")) << run.output();
  ASSERT_EQ(0, run.signal(SIGTERM));
  const int st = run.wait_exit();
  const std::string out = run.output();
  EXPECT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << out;
  EXPECT_EQ(2u, count(out, "Failed to open codec engine encode")) << out;
  EXPECT_EQ(1u, count(out, "myRendezvousCleanup: videoA\n")) << out;
  EXPECT_EQ(1u, count(out, "myRendezvousCleanup: videoB\n")) << out;
  EXPECT_NE(std::string::npos, out.find("main cleanup rendezvous met")) << out;
}

}  // namespace
