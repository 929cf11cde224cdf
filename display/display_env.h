// The display thread's environment. main fills it before the thread starts;
// afterwards the display-mode setters, the capture reset, the remote commands
// and playback write the words that choose what the display shows, and the
// overlay reads the standards, so every word that more than one thread
// touches is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "display/display_mode.h"
#include "platform/dmai/dmai.h"

struct ParamBlock;
struct PlaybackEnv;

struct DisplayEnv {
  const char* name = nullptr;  // "display_hd"
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  std::atomic<int32_t> mode{kDisplayPassthru};
  ParamBlock* params = nullptr;
  std::atomic<int32_t> output{0};    // VIDIOC_S_OUTPUT index: 0 composite, 1-2 digital
  std::atomic<int32_t> standard{0};  // the requested VideoStd (videoStd); 0: the capture input decides
  std::atomic<int32_t> colorSpace{2};  // non-passthrough modes: 2 UYVY, 0 NV12
  std::atomic<int32_t> width{0};     // scaled passthrough size (0: the standard's)
  std::atomic<int32_t> height{0};
  std::atomic<int32_t> scaleFlags{0};  // bit 0 three-halves width, bit 1 double width, bit 2 double height
  std::atomic<int32_t> captureStd{0};
  std::atomic<int32_t> passthruColorSpace{0};  // 2 UYVY (stream B), 0 NV12 (stream A)
  Fifo_Handle hFifo[4] = {};  // filled, capture, free and spare FIFOs (display FIFOs 1 to 4)
  std::atomic<int32_t> error{0};  // -1 after a failed set-up
  PlaybackEnv* playback = nullptr;
};

// The display thread. Its argument is the DisplayEnv.
void* displayThrFxn(void* arg);
