/*
 * Keeps three things. Named thread slots in board.threads, which threadNameById searches by id. A
 * mutex-guarded table of up to 10 per-thread CPU clocks, whose growth thread_stats_report turns
 * into shares of the monotonic time since the previous report or registration. Wrappers for the
 * start and cleanup rendezvous. thread_stats_register must run on the thread it records, because
 * it reads the calling thread's own CPU clock.
 */
#include "core/threads.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/quit.h"
#include "platform/clock.h"

namespace {

constexpr int kMaxStats = 10;

struct ThreadStats {
  std::mutex lock;
  struct Entry {
    clockid_t clock;
    const char* name;
    int64_t last_cpu_ns;
  } entries[kMaxStats];
  int count = 0;
  int64_t last_mono_ns = 0;  // the previous report (CLOCK_MONOTONIC)
};
ThreadStats g_stats;

// Returns -1 on failure so callers can tell it from a reading; e.g. 2 s and 5000 ns give
// 2000005000.
int64_t clock_ns(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0)
    return -1;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void myRendezvousMeet(Rendezvous_Handle r, const char* name) {
  if (r)
    Rendezvous_meet(r);
}

void myRendezvousCleanup(Rendezvous_Handle r, const char* name) {
  log_printf("%s: %s\n", "myRendezvousCleanup", name);
  if (r)
    Rendezvous_meet(r);
}

void board_thread_set(BoardThread which, pthread_t id, const char* env_name) {
  BoardThreadSlot& s = board.threads[which];
  // valid is stored last, so threadNameById only matches a slot whose id and name are already in
  // place.
  s.env_name.store(env_name);
  s.id.store(id);
  s.valid.store(true);
}

// Only valid is dropped; the old id and name stay but the lookup skips the slot.
void board_thread_clear(BoardThread which) { board.threads[which].valid.store(false); }

const char* threadNameById(pthread_t id) {
  // Only the first kThreadNamedCount slots are searched; the first valid slot with an equal id
  // wins, and a null name reads "unknown".
  for (int i = 0; i < kThreadNamedCount; i++) {
    const BoardThreadSlot& s = board.threads[i];
    if (s.valid.load() && pthread_equal(s.id.load(), id)) {
      const char* name = s.env_name.load();
      return name ? name : "unknown";
    }
  }
  return "unknown";
}

const char* threadNameSelf() { return threadNameById(pthread_self()); }

void thread_stats_register(const char* name) {
  clockid_t cid;
  int err = pthread_getcpuclockid(pthread_self(), &cid);
  if (err != 0) {
    log_printf("pthread_getcpuclockid: %s\n", std::strerror(err));
    return;
  }
  int64_t cpu = clock_ns(cid);
  if (cpu < 0) {
    log_printf("clock_gettime: %s\n", std::strerror(errno));
    return;
  }
  std::lock_guard<std::mutex> lock(g_stats.lock);
  // Beyond 10 entries a thread is not recorded, yet the report period below still restarts.
  if (g_stats.count < kMaxStats)
    g_stats.entries[g_stats.count++] = {cid, name, cpu};
  g_stats.last_mono_ns = clock_mono_ns();
}

int64_t thread_cpu_time_us(pthread_t thread) {
  clockid_t cid;
  if (pthread_getcpuclockid(thread, &cid) != 0)
    return -1;
  int64_t ns = clock_ns(cid);
  return ns < 0 ? -1 : ns / 1000;
}

void print_thread_cpu_time(pthread_t thread, const char* name) {
  int64_t us = thread_cpu_time_us(thread);
  if (us < 0)
    return;
  // Splits microseconds into seconds and milliseconds; e.g. 1234567 us prints "name: 1.234".
  log_printf("%s: %ld.%03ld\n", name, long(us / 1000000), long(us / 1000 % 1000));
}

void thread_stats_report() {
  std::lock_guard<std::mutex> lock(g_stats.lock);
  // The period runs on the monotonic clock: setting the time must not skew the shares.
  int64_t now = clock_mono_ns();
  int64_t span = now - g_stats.last_mono_ns;
  char line[256];
  size_t len = 0;
  line[0] = 0;
  for (int i = 0; i < g_stats.count; i++) {
    auto& e = g_stats.entries[i];
    int64_t cpu = clock_ns(e.clock);
    if (cpu < 0)
      continue;
    // CPU nanoseconds since the entry's last reading over monotonic nanoseconds since the last
    // report; e.g. 50 ms of CPU over a 1 s span gives 5.00. A span of zero or less gives 0.
    double pct = span > 0 ? 100.0 * double(cpu - e.last_cpu_ns) / double(span) : 0.0;
    e.last_cpu_ns = cpu;
    // snprintf returns the length it wanted, so once the line is full len reaches the buffer size
    // and later entries are left out.
    if (len < sizeof line)
      len += size_t(std::snprintf(line + len, sizeof line - len, "%s:%.2f ", e.name, pct));
  }
  g_stats.last_mono_ns = now;
  log_printf("%s\n", line);
}

const char* traceBegin(const char* name) { return name; }
const char* traceEnd(const char* name) { return name; }

void* env_thread_idle(const char* name, Rendezvous_Handle init, Rendezvous_Handle cleanup) {
  myRendezvousMeet(init, name);
  // Checks the quit code every 100 ms; any value other than kQuitRunning ends the wait.
  while (quit_code_wait_ms(100) == kQuitRunning) {
  }
  myRendezvousCleanup(cleanup, name);
  return nullptr;
}
