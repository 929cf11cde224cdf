// The file playback reader's environment ("output_hd").
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct DisplayEnv;
struct ParamBlock;
struct PlaybackEnv;

struct OutputEnv {
  const char* name = nullptr;
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  Pause_Handle hPause = nullptr;  // the playback environment's
  const char* engineName = nullptr;
  int32_t word = 0;  // 1
  std::atomic<int32_t> error{0};  // -1 after a failed set-up
  std::atomic<uint8_t> streamMode{StreamMode_H264_AAC_MP4};  // of the file being played
  StreamControl control{};  // OUTPUT_STREAM (stream id 3)
  PlaybackEnv* playback = nullptr;
  DisplayEnv* display = nullptr;
};

// The file playback reader thread. Its argument is the OutputEnv.
void* playback_file(void* arg);
