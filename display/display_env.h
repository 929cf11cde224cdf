// The display thread's environment. main fills it before the thread starts;
// the display-mode setters change the standard, mode and output afterwards
// from any thread, so those are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

struct ParamBlock;
struct PlaybackEnv;

// Display modes.
enum DisplayMode : int32_t {
  kDisplayIdle = 0,
  kDisplayPassthru = 1,
  kDisplayColorbars = 2,
  kDisplayPowerOff = 8,
};

struct DisplayEnv {
  const char* name = nullptr;  // "display_hd"
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  std::atomic<int32_t> mode{kDisplayPassthru};
  ParamBlock* params = nullptr;
  int32_t colorSpace = 2;
  Fifo_Handle hFifo[4] = {};  // display FIFOs 1 to 4
  PlaybackEnv* playback = nullptr;
  std::atomic<int32_t> standard{0};
  std::atomic<int32_t> output{0};
};

// The display thread. Its argument is the DisplayEnv.
void* displayThrFxn(void* arg);
