#include "ui/ui_keys.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "core/log.h"

namespace {
constexpr size_t kHistoryMax = 64;
std::atomic<uint32_t> g_last_key{0};
std::atomic<int> g_key_count{0};
std::mutex g_history_lock;
std::deque<uint32_t> g_history;
}  // namespace

// Placeholder until the user interface's key slot exists: the code is only
// remembered (and logged, so a running board shows its keys).
void dvr_post_key(uint32_t key) {
  g_last_key.store(key);
  g_key_count.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(g_history_lock);
    g_history.push_back(key);
    if (g_history.size() > kHistoryMax)
      g_history.pop_front();
  }
  if (key != 0)
    log_printf("key code 0x%x posted\n", key);
}

uint32_t dvr_post_key_last() { return g_last_key.load(); }
int dvr_post_key_count() { return g_key_count.load(); }

std::vector<uint32_t> dvr_post_key_history() {
  std::lock_guard<std::mutex> lock(g_history_lock);
  return {g_history.begin(), g_history.end()};
}

void dvr_post_key_history_clear() {
  std::lock_guard<std::mutex> lock(g_history_lock);
  g_history.clear();
}
