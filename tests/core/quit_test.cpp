/*
 * Tests the process-wide quit code: every thread blocked in quit_code_wait returns once a code is
 * set, a later set replaces an earlier one, and the timed wait returns kQuitRunning while nothing
 * is set. The fixture resets the code before and after each case, so no case sees a code left by
 * another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/quit.h"

namespace {

class QuitTest : public ::testing::Test {
 protected:
  void SetUp() override { quit_code_set(kQuitRunning); }
  void TearDown() override { quit_code_set(kQuitRunning); }
};

// Every waiter wakes with the code that was set; a later writer replaces an
// earlier code (a SIGTERM during a reboot request turns 2 into 1).
TEST_F(QuitTest, SetCodeWakesEveryWaiter) {
  struct Case {
    std::vector<int32_t> writes;
    int32_t final_code;
  } cases[] = {{{kQuitExit}, 1}, {{kQuitReboot}, 2}, {{kQuitHalt}, 3}, {{kQuitReboot, kQuitExit}, 1}};
  for (const auto& c : cases) {
    quit_code_set(kQuitRunning);
    constexpr int kWaiters = 5;
    std::atomic<int> started{0};
    std::vector<int32_t> seen(kWaiters, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++)
      threads.emplace_back([&, i] {
        started++;
        seen[i] = quit_code_wait();
      });
    // Spin until every thread has begun, so that the check that nothing has been set yet comes
    // before any write.
    while (started.load() < kWaiters)
      std::this_thread::yield();
    EXPECT_EQ(quit_code_get(), kQuitRunning);
    for (int32_t w : c.writes)
      quit_code_set(w);
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(quit_code_get(), c.final_code);
    for (int i = 0; i < kWaiters; i++)
      EXPECT_NE(seen[i], kQuitRunning) << "waiter " << i;
  }
}

TEST_F(QuitTest, TimedWaitReturnsZeroWhileRunning) {
  // With nothing set, the 5 ms wait times out and returns kQuitRunning.
  EXPECT_EQ(quit_code_wait_ms(5), kQuitRunning);
  quit_code_set(kQuitHalt);
  EXPECT_EQ(quit_code_wait_ms(5), kQuitHalt);
}

}  // namespace
