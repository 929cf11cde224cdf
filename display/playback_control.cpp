// The playback control record and the words beside it.
#include "display/playback_control.h"

#include <mutex>
#include <string>

namespace {

struct PlaybackWords {
  PlaybackControl control;
  std::mutex file_lock;  // the file name is a text, written whole
  std::string file;
  std::atomic<uint32_t> last_ts{0};
};

PlaybackWords g_words;

}  // namespace

PlaybackControl& playback_control() { return g_words.control; }

void playback_set_file(std::string_view path) {
  std::lock_guard<std::mutex> g(g_words.file_lock);
  g_words.file.assign(path);
}

std::string playback_file() {
  std::lock_guard<std::mutex> g(g_words.file_lock);
  return g_words.file;
}

uint32_t playback_last_picture_ts() { return g_words.last_ts.load(); }
void playback_set_last_picture_ts(uint32_t ts) { g_words.last_ts.store(ts); }
int playback_pause_state() { return g_words.control.pause.load(); }
void playback_set_pause_state(int state) { g_words.control.pause.store(state); }
