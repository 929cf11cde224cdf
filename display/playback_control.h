// The playback control: one record shared by the file reader (output_hd), the
// decoders on the display thread, the menus and the remote commands. Its
// words are atomic: the menus and the remote handlers write them while the
// reader and the decoders read them, without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/codec/engine.h"
#include "platform/dmai/dmai.h"

struct OutputEnv;

// Pause states.
enum PlaybackPause : int32_t {
  kPlaybackPlaying = 0,
  kPlaybackPaused = 1,
  kPlaybackEndOfFile = 2,
  kPlaybackStopped = 3,      // stopped, or a failure
  kPlaybackUnsupported = 4,  // the display cannot show the picture size
};

// Seek requests besides a relative jump in 90 kHz ticks.
constexpr int32_t kPlaybackSeekNone = 0;
constexpr int32_t kPlaybackFastForward = 1;
constexpr int32_t kPlaybackFastRewind = -1;

struct PlaybackControl {
  std::atomic<uint64_t> probe_time{0};  // 90 kHz time of the last video sample probed
  std::atomic<uint32_t> count25{0};     // probed intervals in the 25 fps band
  std::atomic<uint32_t> count30{0};     // ... and in the 30 fps band
  FILE* file = nullptr;                 // the open file (output_hd's own)
  OutputEnv* env = nullptr;
  void* reader = nullptr;               // the container's file reader while its file plays
  std::atomic<uint32_t> loading{0};     // deliver a picture while paused
  std::atomic<int32_t> pause{kPlaybackPlaying};
  std::atomic<uint64_t> position{0};    // 90 kHz time of the last picture delivered
  Engine_Handle engine = nullptr;
  Buffer_Handle output_buffer = nullptr;  // the decoded pictures' contiguous buffer
  std::atomic<uint8_t> playing{0};      // 1 while a reader runs
  std::atomic<int32_t> seek{kPlaybackSeekNone};
  char decoder_version[256] = {};
};

// The one playback control of the program.
PlaybackControl& playback_control();

// The file to play ("" none): a path of any length, as the browser lists names
// up to the longest a file system holds.
void playback_set_file(std::string_view path);
std::string playback_file();
// 90 kHz time stamp of the last video picture delivered; 0 none (cleared
// before a splash). The menus show the playing time from it.
uint32_t playback_last_picture_ts();
void playback_set_last_picture_ts(uint32_t ts);
// The pause word of the control record.
int playback_pause_state();
void playback_set_pause_state(int state);
