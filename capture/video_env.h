// An encoder channel thread's environment ("videoA" channel 0, "videoB"
// channel 1), filled by main before the thread starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

struct ParamBlock;

struct VideoEnv {
  const char* name = nullptr;
  ParamBlock* params = nullptr;
  int32_t channel = 0;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  Fifo_Handle hInFifo = nullptr;      // capture FIFO A (videoA) or B (videoB)
  Fifo_Handle hSecondFifo = nullptr;  // capture FIFO C (videoA) or D (videoB)
  const char* engineName = nullptr;   // "encode"
  // Pause flag: set by setVideoPause on any thread, read by the channel once per frame.
  std::atomic<uint8_t> pause{0};
  // Set by the capture thread's video-processing reset: the channel deletes
  // its codec before its next start.
  std::atomic<int32_t> restart{0};
};

// An encoder channel thread. Its argument is the VideoEnv.
void* videoThrFxn(void* arg);
