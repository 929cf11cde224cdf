#include "core/quit.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct QuitState {
  int32_t code = kQuitRunning;
  std::mutex lock;
  std::condition_variable cond;  // waits on the steady (monotonic) clock
};
QuitState g_quit;

}  // namespace

int32_t quit_code_get() {
  std::lock_guard<std::mutex> lock(g_quit.lock);
  return g_quit.code;
}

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
  g_quit.cond.wait_for(lock, std::chrono::milliseconds(ms), [] { return g_quit.code != kQuitRunning; });
  return g_quit.code;
}
