// The capture thread inside the booted program: the input signal through the
// board's control channel, and a capture set-up failure that still lets the
// program shut down normally.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

TEST(CaptureProgram, SignalThroughTheControlChannel) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("DVI, 1920x1080p30000 lock=1")) << run.output();
  ASSERT_TRUE(run.wait_for("main capture loop running"));
  size_t from = run.output().size();
  EXPECT_EQ(run.ctl("signal off").rfind("ok", 0), 0u);
  ASSERT_TRUE(run.wait_for("DVI, 720x480p59940 lock=0", from)) << run.output();
  from = run.output().size();
  EXPECT_EQ(run.ctl("signal on").rfind("ok", 0), 0u);
  ASSERT_TRUE(run.wait_for("DVI, 1920x1080p30000 lock=1", from)) << run.output();
  run.signal(SIGTERM);
  ASSERT_TRUE(run.wait_for("main cleanup rendezvous met")) << run.output();
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st)) << run.output();
}

TEST(CaptureProgram, GivingUpStillShutsDown) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main capture loop running")) << run.output();
  const size_t from = run.output().size();
  EXPECT_EQ(run.ctl("fault fail S_FMT always").rfind("ok", 0), 0u);
  // A format change rebuilds the pipeline, whose format set-up now fails.
  EXPECT_EQ(run.ctl("format 720p60").rfind("ok", 0), 0u);
  ASSERT_TRUE(run.wait_for("format setup rsza failed", from)) << run.output();
  run.signal(SIGTERM);
  ASSERT_TRUE(run.wait_for("main cleanup rendezvous met", from)) << run.output();
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st)) << run.output();
}

}  // namespace
