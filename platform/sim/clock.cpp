// Clock service of the simulated board. The wall clock and the 90 kHz media
// counter are settable offsets over the host clocks, so setting the time, the
// RTC or the counter never changes the host.
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/sim/board_root.h"
#include "platform/fileio.h"

namespace {

// Keeps the simulated clocks as offsets over the host's CLOCK_REALTIME and CLOCK_MONOTONIC in one
// shared state, so each read adds an offset to a fresh host reading. Setting the wall clock stores
// both a new offset and the held instant; a hold only switches whether reads return that instant.
// The battery-backed clock is a text file in the board root that adds the host time passed since
// it was stored. The 90 kHz counter and the condition waits run on CLOCK_MONOTONIC, so deadlines
// from clock_mono_deadline_ms suit conds made by cond_init_monotonic.
struct ClockState {
  std::atomic<int64_t> wall_offset_ns{0};   // simulated wall minus host CLOCK_REALTIME
  std::atomic<uint32_t> counter_offset{0};  // simulated 90 kHz counter minus the host-derived one
  std::atomic<bool> held{false};            // tests: the wall clock stands at held_ns
  std::atomic<int64_t> held_ns{0};
};
ClockState g_clock;

int64_t host_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

int64_t clock_wall_ns() {
  // The acquire load pairs with the release store in clock_wall_hold, so a reader that sees the
  // hold also sees the instant stored before it.
  if (g_clock.held.load(std::memory_order_acquire))
    return g_clock.held_ns.load(std::memory_order_relaxed);
  return host_ns(CLOCK_REALTIME) + g_clock.wall_offset_ns.load(std::memory_order_relaxed);
}

time_t clock_wall_time() { return time_t(clock_wall_ns() / 1000000000); }

void clock_wall_timeval(struct timeval* tv) {
  const int64_t ns = clock_wall_ns();
  tv->tv_sec = time_t(ns / 1000000000);
  // For ns 1500000123, tv_sec is 1 and tv_usec 500000; the last 123 ns are dropped.
  tv->tv_usec = suseconds_t((ns % 1000000000) / 1000);
}

void clock_wall_timespec(struct timespec* ts) {
  const int64_t ns = clock_wall_ns();
  ts->tv_sec = time_t(ns / 1000000000);
  ts->tv_nsec = long(ns % 1000000000);
}

namespace {

void wall_set_ns(int64_t ns) {
  // Both fields change, so a held clock jumps to the new instant and a running one continues from
  // it.
  g_clock.wall_offset_ns.store(ns - host_ns(CLOCK_REALTIME));
  g_clock.held_ns.store(ns);
}

}  // namespace

int clock_wall_set(time_t seconds) {
  wall_set_ns(int64_t(seconds) * 1000000000);
  return 0;
}

int clock_wall_set_us(int64_t seconds, int64_t microseconds) {
  // Seconds up to INT32_MAX keep the nanosecond product far below INT64_MAX.
  if (seconds < 0 || seconds > INT32_MAX || microseconds < 0 || microseconds > 999999) {
    errno = EINVAL;
    return -1;
  }
  wall_set_ns(seconds * 1000000000 + microseconds * 1000);
  return 0;
}

void clock_wall_hold(const struct timeval* instant) {
  if (!instant) {
    g_clock.held.store(false, std::memory_order_release);
    return;
  }
  g_clock.held_ns.store(int64_t(instant->tv_sec) * 1000000000 + int64_t(instant->tv_usec) * 1000);
  g_clock.held.store(true, std::memory_order_release);
}

// The battery-backed clock keeps running while the board is off: its file
// holds the time stored and the host's time then ("SECONDS HOST_SECONDS").
int clock_rtc_store() {
  const std::string path = board_sim_path("rtc");
  if (path.empty())
    return -1;
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f)
    return -1;
  std::fprintf(f, "%lld %lld\n", static_cast<long long>(clock_wall_time()),
               static_cast<long long>(host_ns(CLOCK_REALTIME) / 1000000000));
  return std::fclose(f) == 0 ? 0 : -1;
}

int64_t clock_rtc_read() {
  const std::string path = board_sim_path("rtc");
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
  if (!f)
    return -1;
  long long v = -1, host = -1;
  const int n = std::fscanf(f, "%lld %lld", &v, &host);
  std::fclose(f);
  if (n < 1 || v < 0)
    return -1;
  const long long now = host_ns(CLOCK_REALTIME) / 1000000000;
  // A file with only the stored seconds gives them unchanged; with both fields the host seconds
  // passed are added, e.g. stored 1000 at host 5000, read at host 5060, gives 1060. A host clock
  // that went back adds nothing.
  return n == 2 && host >= 0 && now > host ? v + (now - host) : v;
}

int clock_wall_from_rtc() {
  const int64_t t = clock_rtc_read();
  // The file holds whole seconds, so microseconds are zero; no stored time leaves the wall clock
  // as it is.
  return t < 0 ? -1 : clock_wall_set_us(t, 0);
}

int64_t clock_mono_ns() { return host_ns(CLOCK_MONOTONIC); }

int64_t clock_mono_ms() { return clock_mono_ns() / 1000000; }

struct timespec clock_mono_deadline_ms(int64_t ms) {
  const int64_t ns = clock_mono_ns() + ms * 1000000;
  timespec ts{};
  ts.tv_sec = time_t(ns / 1000000000);
  ts.tv_nsec = long(ns % 1000000000);
  return ts;
}

void clock_sleep_until_ns(int64_t mono_ns) {
  timespec ts{};
  ts.tv_sec = time_t(mono_ns / 1000000000);
  ts.tv_nsec = long(mono_ns % 1000000000);
  // An absolute deadline, so a wait interrupted by a signal resumes toward the same instant rather
  // than restarting.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The counter runs from the host's monotonic clock: 90 000 ticks a second,
// wrapping at 32 bits.
static uint32_t counter_at(int64_t ns) {
  // The 128-bit product keeps ns times 90000 from overflowing; one second gives 90000 ticks, and
  // the 32-bit cast wraps after about 13.25 hours.
  const unsigned __int128 ticks = static_cast<unsigned __int128>(ns) * 90000u / 1000000000u;
  return static_cast<uint32_t>(ticks);
}

static uint32_t counter_raw() { return counter_at(clock_mono_ns()); }

uint32_t clock_90k() { return counter_raw() + g_clock.counter_offset.load(std::memory_order_relaxed); }

uint32_t clock_90k_at(int64_t mono_ns) {
  return counter_at(mono_ns) + g_clock.counter_offset.load(std::memory_order_relaxed);
}

// Unsigned subtraction wraps, so the offset fits any value; the next clock_90k returns value plus
// the ticks since.
void clock_90k_set(uint32_t value) { g_clock.counter_offset.store(value - counter_raw()); }

int cond_init_monotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Timed waits on this cond measure against CLOCK_MONOTONIC, the clock the deadlines here are
  // built on; a default cond would take them as CLOCK_REALTIME.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const int r = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return r;
}

int cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& mono_deadline) {
  return pthread_cond_timedwait(cond, mutex, &mono_deadline);
}

int cond_wait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t ms) {
  const timespec deadline = clock_mono_deadline_ms(ms);
  return pthread_cond_timedwait(cond, mutex, &deadline);
}
