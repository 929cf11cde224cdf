// The capture thread: builds the capture pipeline and runs its frame loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/dmai/dmai.h"

struct ParamBlock;
struct StreamQueue;
struct Worker;

// What the capture thread takes from its environment (main's CaptureEnv).
struct CaptureThreadArgs {
  const char* name = "capture_hd";
  Rendezvous_Handle init = nullptr;
  Rendezvous_Handle cleanup = nullptr;
  Worker* worker = nullptr;
  ParamBlock* params = nullptr;
  bool ahd = false;                                     // the board has the analog HD decoder
  std::mutex* codec_lock = nullptr;                     // the process-wide codec lock
  std::atomic<int32_t>* encoder_restart[2] = {};        // set by the video-processing reset
  std::atomic<int32_t>* display_mode = nullptr;         // set to "Reset" (7) by it
  std::atomic<int32_t>* error_state = nullptr;          // set to -1 when the thread gives up
};

// The thread's body: start-up, then builds and frame loops until quit.
void* capture_thread_run(const CaptureThreadArgs& args);

// Posts a message (a capture stream queue or the settings marker) into the
// capture thread's event FIFO; nothing while the thread has none.
void capture_post_event(void* msg);
// Publishes the thread's event FIFO / deletes it (capture thread).
void capture_set_event_fifo(Fifo_Handle fifo);
void capture_delete_event_fifo();
// How many pictures the capture keeps whole after it published one on this
// queue: the entry of the picture published n pictures before the newest
// lasts while n < capture_frames_kept (a reader taking it later finds it
// retired). 0 for a queue that is no capture output or does not stream.
uint32_t capture_frames_kept(const StreamQueue* queue);
// Changes each time the capture stores a new count of the pictures it keeps
// (it builds its outputs, or builds them anew): while it is the same,
// capture_frames_kept answers as before. Read it before the count.
uint32_t capture_kept_generation();
// Frames dropped by an output so far (the board's "losses" word, tests).
uint64_t capture_dropped(int output);
// Frames of an output repeated by the frame loop's time-out (no frame came
// for a while: the last one went out again, stamped with the time of its repeat).
uint64_t capture_repeated(int output);
