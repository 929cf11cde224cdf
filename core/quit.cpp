/*
 * Holds one process-wide quit code. Setters store it under the mutex and wake every waiter.
 * Waiters sleep on the condition variable until the code leaves kQuitRunning. Peek reads the
 * atomic without taking the lock.
 */
#include "core/quit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct QuitState {
  std::atomic<int32_t> code{kQuitRunning};  // written under the lock
  std::mutex lock;
  std::condition_variable cond;  // waits on the steady (monotonic) clock
};
QuitState g_quit;

}  // namespace

int32_t quit_code_get() {
  std::lock_guard<std::mutex> lock(g_quit.lock);
  return g_quit.code;
}

int32_t quit_code_peek() { return g_quit.code.load(); }

void quit_code_set(int32_t code) {
  std::lock_guard<std::mutex> lock(g_quit.lock);
  g_quit.code = code;
  g_quit.cond.notify_all();
}

int32_t quit_code_wait() {
  std::unique_lock<std::mutex> lock(g_quit.lock);
  g_quit.cond.wait(lock, [] { return g_quit.code != kQuitRunning; });
  return g_quit.code;
}

int32_t quit_code_wait_ms(int64_t ms) {
  std::unique_lock<std::mutex> lock(g_quit.lock);
  // On time-out the predicate is still false, so the code read is kQuitRunning. A zero or negative
  // ms tests the predicate once and returns at once.
  g_quit.cond.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_quit.code != kQuitRunning; });
  return g_quit.code;
}
