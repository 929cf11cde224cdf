// Placeholder until the playback issue builds the playback control: the words
// are only stored, and nothing plays.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "display/playback_control.h"

namespace {
std::mutex g_lock;
char g_file[256] = {};
std::atomic<uint32_t> g_last_ts{0};
std::atomic<int> g_pause{0};
}  // namespace

void playback_set_file(const char* path) {
  std::lock_guard<std::mutex> g(g_lock);
  std::snprintf(g_file, sizeof g_file, "%s", path ? path : "");
}

void playback_get_file(char* out, int size) {
  std::lock_guard<std::mutex> g(g_lock);
  std::snprintf(out, size_t(size), "%s", g_file);
}

uint32_t playback_last_picture_ts() { return g_last_ts.load(); }
void playback_set_last_picture_ts(uint32_t ts) { g_last_ts.store(ts); }
int playback_pause_state() { return g_pause.load(); }
void playback_set_pause_state(int state) { g_pause.store(state); }
