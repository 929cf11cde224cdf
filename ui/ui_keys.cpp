#include "ui/ui_keys.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_last_key{0};
std::atomic<int> g_key_count{0};
}  // namespace

// Placeholder until the user interface's key slot exists: the code is only remembered.
void dvr_post_key(uint32_t key) {
  g_last_key.store(key);
  g_key_count.fetch_add(1);
}

uint32_t dvr_post_key_last() { return g_last_key.load(); }
int dvr_post_key_count() { return g_key_count.load(); }
