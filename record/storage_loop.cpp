#include "record/storage_loop.h"

#include <atomic>
#include <cstdint>

#include "core/quit.h"
#include "core/threads.h"
#include "platform/clock.h"

namespace {
constexpr int64_t kTickNs = 1000000000;
std::atomic<int> g_ticks{0};
}  // namespace

// Placeholder until the storage loop exists: meets the start rendezvous and
// then ticks once a second (on the monotonic clock) until the quit code is set.
int filesys_mmc_dvr(Rendezvous_Handle init, ParamBlock*) {
  myRendezvousMeet(init, "main");
  int64_t next = clock_mono_ns() + kTickNs;
  while (quit_code_get() == kQuitRunning) {
    int64_t now = clock_mono_ns();
    if (now < next) {
      if (quit_code_wait_ms((next - now + 999999) / 1000000) != kQuitRunning)
        break;
      continue;
    }
    storage_tick();
    next += kTickNs;
    if (next <= now)  // fell behind (a stopped process): start again from now
      next = now + kTickNs;
  }
  return 0;
}

// Placeholder until the storage layer's tick exists: the call is only counted.
void storage_tick() { g_ticks.fetch_add(1); }

int storage_tick_count() { return g_ticks.load(); }
