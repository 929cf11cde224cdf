/*
 * Keeps one process-wide wake-up state, a mutex with a monotonic condition, a pending flag and two
 * counters, which displayWakeup sets and display_wait_wakeup consumes. display_register hands the
 * capture side a hook pair, a pointer to the display's mode word and displayWakeup, then installs
 * the video-standard size rule. A wake sent while nobody waits stays pending until the next wait
 * or display_wake_clear. count and generation only grow, so generation can be compared without
 * taking the mutex.
 */
#include "display/display_wakeup.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "capture/capture_display.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "display/display_env.h"
#include "display/registration.h"
#include "display/test_access.h"
#include "display/videostd.h"
#include "platform/clock.h"

namespace {

// The display mutex and condition with the pending-wake flag they guard.
struct DisplayWake {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  bool pending = false;
  std::atomic<int> count{0};
  std::atomic<uint32_t> generation{0};
  // The condition runs on the monotonic clock so that deadlines from clock_mono_deadline_ms are
  // measured on the same clock.
  DisplayWake() { cond_init_monotonic(&cond); }
};

DisplayWake& wake() {
  static DisplayWake* w = new DisplayWake;  // never destroyed: threads may wake it at exit
  return *w;
}

// The capture's reset reaches the display through this and displayWakeup.
std::atomic<int32_t>* mode_word(DisplayEnv* display) { return &display->mode; }

}  // namespace

void display_register() {
  capture_set_display_hooks(CaptureDisplayHooks{mode_word, displayWakeup});
  videostd_install_size_rule();
}

void displayWakeup() {
  const ParamBlock* p = get_params();
  // Logs mode 0 when no parameter block exists yet.
  const int mode = p ? param_load(p->display_mode) : 0;
  log_printf("\n%s: mode=%d\n\n", "displayWakeup", mode);
  DisplayWake& w = wake();
  pthread_mutex_lock(&w.mutex);
  w.pending = true;
  // Both counters are bumped under the mutex together with the flag, so a waiter that sees pending
  // also sees the new generation.
  w.generation.fetch_add(1);
  w.count.fetch_add(1);
  pthread_cond_broadcast(&w.cond);
  pthread_mutex_unlock(&w.mutex);
}

int display_wakeup_count() { return wake().count.load(); }

uint32_t display_wake_generation() { return wake().generation.load(); }

void display_wake_clear() {
  DisplayWake& w = wake();
  pthread_mutex_lock(&w.mutex);
  w.pending = false;
  pthread_mutex_unlock(&w.mutex);
}

bool display_wait_wakeup(int64_t timeout_ms) {
  DisplayWake& w = wake();
  const timespec deadline = clock_mono_deadline_ms(timeout_ms);
  pthread_mutex_lock(&w.mutex);
  int rc = 0;
  // The loop absorbs spurious wake-ups and stops on a pending wake, on a nonzero wait result
  // (time-out or error), or on a quit request.
  while (!w.pending && rc == 0 && quit_code_peek() == 0)
    rc = cond_wait_until(&w.cond, &w.mutex, deadline);
  // A quit counts as woken even without a pending wake, so the caller does not mistake shutdown
  // for a time-out.
  const bool woken = w.pending || quit_code_peek() != 0;
  // Cleared in every case, so the wake that ended this wait does not also end the next one.
  w.pending = false;
  pthread_mutex_unlock(&w.mutex);
  return woken;
}
