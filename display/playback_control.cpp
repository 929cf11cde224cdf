// The playback control record and the words beside it.
#include "display/playback_control.h"

#include <cstdio>
#include <mutex>

namespace {

struct PlaybackWords {
  PlaybackControl control;
  std::mutex file_lock;  // the file name is a text, written whole
  char file[256] = {};
  std::atomic<uint32_t> last_ts{0};
};

PlaybackWords g_words;

}  // namespace

PlaybackControl& playback_control() { return g_words.control; }

void playback_set_file(const char* path) {
  std::lock_guard<std::mutex> g(g_words.file_lock);
  std::snprintf(g_words.file, sizeof g_words.file, "%s", path ? path : "");
}

void playback_get_file(char* out, int size) {
  if (!out || size <= 0) return;
  std::lock_guard<std::mutex> g(g_words.file_lock);
  std::snprintf(out, size_t(size), "%s", g_words.file);
}

uint32_t playback_last_picture_ts() { return g_words.last_ts.load(); }
void playback_set_last_picture_ts(uint32_t ts) { g_words.last_ts.store(ts); }
int playback_pause_state() { return g_words.control.pause.load(); }
void playback_set_pause_state(int state) { g_words.control.pause.store(state); }
