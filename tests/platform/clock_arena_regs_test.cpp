#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <set>
#include <thread>

#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/regs.h"
#include "platform/sim/regs_sim.h"
#include "platform/sim/board.h"
#include "tests/support/test_board.h"

TEST(Clock, SettingTheWallClockLeavesTheHostAlone) {
  // Readings are compared within a minute: whatever the scheduler does between
  // two calls, a clock that was not set is years (or an hour) away.
  constexpr long long kSlack = 60;
  const time_t host_before = time(nullptr);
  clock_wall_set(1000000000);  // 2001
  EXPECT_LE(std::llabs(static_cast<long long>(clock_wall_time()) - 1000000000LL), kSlack);
  EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr) - host_before)), kSlack);
  clock_wall_set(host_before - 3600);
  EXPECT_LE(std::llabs(static_cast<long long>(clock_wall_time() - (host_before - 3600))), kSlack);
  clock_wall_set(time(nullptr));
}

// The battery-backed clock runs on while nothing reads it, and the board's
// start-up takes the wall clock from it; a board without one keeps its clock.
TEST(Clock, BatteryClockRunsOnAndSetsTheWallClockAtStartUp) {
  constexpr long long kSlack = 60;
  TestBoard board;
  ASSERT_TRUE(board.ok());
  const long long host = static_cast<long long>(time(nullptr));
  EXPECT_EQ(-1, clock_rtc_read());
  const long long before = static_cast<long long>(clock_wall_time());
  sim_board_install();
  EXPECT_LE(std::llabs(static_cast<long long>(clock_wall_time()) - before), kSlack) << "no time, no change";
  const auto write_rtc = [&](const std::string& text) {
    std::ofstream(board.host("/sim/rtc"), std::ios::trunc) << text;
  };
  const struct {
    std::string file;
    long long now;  // -1: none
  } cases[] = {
      {"1893456000 " + std::to_string(host - 3600) + "\n", 1893456000LL + 3600},  // stored an hour ago
      {"1893456000\n", 1893456000LL},                                             // a time alone
      {"junk\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_rtc(c.file);
    if (c.now < 0) {
      EXPECT_EQ(-1, clock_rtc_read());
      continue;
    }
    EXPECT_LE(std::llabs(static_cast<long long>(clock_rtc_read()) - c.now), kSlack);
    sim_board_install();
    EXPECT_LE(std::llabs(static_cast<long long>(clock_wall_time()) - c.now), kSlack);
  }
  // What "hwclock -w" stores reads back as the wall clock.
  clock_wall_set(2000000000);
  ASSERT_EQ(0, clock_rtc_store());
  EXPECT_LE(std::llabs(static_cast<long long>(clock_rtc_read()) - 2000000000LL), kSlack);
  EXPECT_LE(std::llabs(static_cast<long long>(time(nullptr)) - host), kSlack) << "the host's clock is untouched";
  clock_wall_set(time(nullptr));
}

TEST(Clock, CounterSetAndWrap) {
  // Set 10 ms before the wrap; however long the scheduler keeps this thread
  // away, at least 20 ms (1800 ticks) pass before the second reading.
  constexpr uint32_t kStart = 0xFFFFFFFFu - 900;
  clock_90k_set(kStart);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t b = clock_90k();
  // The counter wrapped past zero, and modular distance is what counts.
  EXPECT_LT(b, kStart);
  EXPECT_GE(uint32_t(b - kStart), 1800u);
}

TEST(Clock, MonotonicConditionTimesOut) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c;
  ASSERT_EQ(cond_init_monotonic(&c), 0);
  pthread_mutex_lock(&m);
  const int64_t t0 = clock_mono_ms();
  EXPECT_EQ(cond_wait_ms(&c, &m, 30), ETIMEDOUT);
  EXPECT_GE(clock_mono_ms() - t0, 29);
  pthread_mutex_unlock(&m);
  pthread_cond_destroy(&c);
}

TEST(Arena, AddressesAre32BitAndRoundTrip) {
  ASSERT_EQ(arena_init(64 << 20), 0);
  std::set<uint32_t> seen;
  std::vector<void*> pieces;
  for (size_t size : {100u, 4096u, 1u << 20, 33u, 7u << 20}) {
    uint32_t phys = 0;
    void* v = arena_alloc(size, 4096, &phys);
    ASSERT_NE(v, nullptr);
    EXPECT_GE(phys, kArenaPhysBase);
    EXPECT_EQ(phys % 4096, 0u);
    EXPECT_EQ(arena_phys(v), phys);
    EXPECT_EQ(arena_virt(phys), v);
    EXPECT_TRUE(arena_range_ok(phys, size));
    EXPECT_FALSE(arena_range_ok(phys, size + 4096 * 2048));
    EXPECT_TRUE(seen.insert(phys).second);
    pieces.push_back(v);
  }
  int local = 0;
  EXPECT_EQ(arena_phys(&local), 0u);
  EXPECT_EQ(arena_virt(0x1000), nullptr);
  EXPECT_FALSE(arena_range_ok(0x01C00000, 4));
  for (void* p : pieces)
    arena_free(p);
  // A size beyond the arena is refused (rounding it up would wrap to nothing).
  EXPECT_EQ(arena_alloc(SIZE_MAX - 8, 32, nullptr), nullptr);
  EXPECT_EQ(arena_alloc(arena_size() + 1, 32, nullptr), nullptr);
  // Freed pieces coalesce: a piece as large as everything freed fits again.
  uint32_t phys = 0;
  void* big = arena_alloc(40 << 20, 32, &phys);
  EXPECT_NE(big, nullptr);
  arena_free(big);
}

TEST(Registers, WindowsLiveRegistersAndOutsideAddresses) {
  regs_write(0x01C70004, 0x12345678);
  EXPECT_EQ(regs_read(0x01C70004), 0x12345678u);
  regs_write(0x00017FF8, 0xB004);
  EXPECT_EQ(regs_read(0x00017FF8), 0xB004u);
  EXPECT_EQ(regs_read(0x02000000), 0xDEADBEEFu);
  regs_write(0x02000000, 1);
  EXPECT_EQ(regs_read(0x02000000), 0xDEADBEEFu);
  EXPECT_EQ(regs_read(0x01C41128) & 1, 0u);  // PSC transitions are done
  // Writing the counter sets it: each reading lies just after what was written
  // (within a minute, however slow the scheduler).
  for (uint32_t v : {5000u, 0x80001388u}) {
    regs_write(0x01C20810, v);
    EXPECT_LT(uint32_t(regs_read(0x01C20810) - v), 60u * 90000u) << v;
  }
  EXPECT_TRUE(regs_window_ok(0x01C00000, 4u << 20));
  EXPECT_FALSE(regs_window_ok(0x01C00000, (4u << 20) + 4));
  static uint32_t last_written = 0;
  regs_hook(0x01C7E000, [](uint32_t, void*) -> uint32_t { return 42; },
            [](uint32_t, uint32_t v, void*) { last_written = v; }, nullptr);
  EXPECT_EQ(regs_read(0x01C7E000), 42u);
  regs_write(0x01C7E000, 7);
  EXPECT_EQ(last_written, 7u);
  regs_hook(0x01C7E000, nullptr, nullptr, nullptr);
}
