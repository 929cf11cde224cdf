// The capture thread's environment, filled by main before the thread starts.
// The capture code adds its own fields after these.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

struct DisplayEnv;

// The AHD input decoder was found ("tp2825 1-0044" as first sub-device): set
// by start-up before the threads, read by the capture thread.
extern std::atomic<int> ahd_enabled;
struct ParamBlock;
struct VideoEnv;
struct Worker;

struct CaptureEnv {
  const char* name = nullptr;  // "capture_hd"
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  VideoEnv* videoA = nullptr;
  Fifo_Handle hFifoC = nullptr;  // to videoA, second FIFO
  Fifo_Handle hFifoA = nullptr;  // to videoA, input FIFO
  VideoEnv* videoB = nullptr;
  Fifo_Handle hFifoD = nullptr;  // to videoB, second FIFO
  Fifo_Handle hFifoB = nullptr;  // to videoB, input FIFO
  DisplayEnv* display = nullptr;
  Fifo_Handle hDisplayFifo2 = nullptr;
  Fifo_Handle hDisplayFifo1 = nullptr;
  Worker* worker = nullptr;
  ParamBlock* params = nullptr;
  // The capture thread's own: -1 when it gave up (a set-up failure).
  std::atomic<int32_t> errorState{0};
};

// The capture thread. Its argument is the CaptureEnv.
void* captureThrFxn(void* arg);
