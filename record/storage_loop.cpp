#include "record/storage_loop.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/param_block.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/threads.h"
#include "platform/clock.h"
#include "record/filesys.h"
#include "ui/ui_storage.h"

namespace {
constexpr int64_t kTickNs = 1000000000;
std::atomic<int> g_ticks{0};
std::atomic<ParamBlock*> g_params{nullptr};

// Without a stream output chosen ("Serial.StreamID" below 2), the serial
// port serves the command processor from the start (in memory only).
void serial_commands_by_default(ParamBlock* params) {
  if (!params || std::atomic_ref<uint8_t>(params->serial_stream_id).load() >= 2)
    return;
  // Atomic stores: the board's control thread may already change them.
  std::atomic_ref<uint8_t>(params->serial_stream_id).store(7);
  std::atomic_ref<uint8_t>(params->serial_start_mode).store(1);
  auto* baud = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params) + offsetof(ParamBlock, serial_baud_rate));
  std::atomic_ref<uint32_t>(*baud).store(115200);
}

}  // namespace

// Placeholder until the storage loop exists: meets the start rendezvous and
// then ticks once a second (on the monotonic clock) until the quit code is set.
int filesys_mmc_dvr(Rendezvous_Handle init, ParamBlock* params) {
  g_params.store(params);
  serial_commands_by_default(params);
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

void storage_tick() {
  g_ticks.fetch_add(1);
  ParamBlock* p = g_params.load();
  if (!p)
    p = get_params();
  if (p)
    fileSysTick(p);
}

int storage_tick_count() { return g_ticks.load(); }
