// The capture thread's own records: its two outputs with their stream rings
// and hand-over records, and the thread state that lives across rebuilds.
// Shared by the pipeline build (capture_thread.cpp) and the frame loop
// (capture_loop.cpp) only.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "capture/capture_media.h"
#include "capture/capture_mode.h"
#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct CaptureEnv;
struct CaptureOutput;
struct Worker;

constexpr int kMaxCaptureBufs = 16;
// Records for repeated and substitute frames (never a driver buffer's record).
constexpr int kCapturePoolTasks = 4;
constexpr uint32_t kRingSizeA = 41472000;
constexpr uint32_t kRingSizeB = 4423680;
constexpr uint32_t kOsdImageSize = 4147200;

// What a task hands to the worker.
constexpr int kTaskDriverFrame = 0;  // a frame in a driver buffer
constexpr int kTaskSubstitute = 1;   // a frame made in a free ring slot, never a driver buffer
constexpr int kTaskRepeat = 2;       // the frame published last once more (the worker finds its slot)

// One frame handed to the worker.
struct CaptureTask {
  CaptureOutput* out = nullptr;
  uint8_t* addr = nullptr;  // inside the ring
  uint32_t length = 0;
  uint32_t timestamp = 0;
  int substitute = 0;       // kTaskDriverFrame, kTaskSubstitute or kTaskRepeat
  uint32_t field = 0;       // kEntryTopField or kEntryBottomField: a driver field of a field-by-field capture
  bool busy = false;        // pool records: in use until the worker is done (pending-task mutex)
};

// One resizer output.
struct CaptureOutput {
  int index = 0;                     // 0 A, 1 B
  std::atomic<bool> enabled{false};  // read by the worker
  uint32_t flip = 0;                 // bits 0-1 latched at the build
  uint32_t slice_lines = 0;
  uint32_t slice_progress = 0;
  uint32_t frame_size = 0;
  StreamControl control = {};
  StreamQueue queue = {};
  CaptureEntity* node = nullptr;
  v4l2_format* fmt = nullptr;
  uint32_t announced_rate = 0;
  uint32_t user_offset = 0;
  uint32_t last_ts = 0;
  std::atomic<uint8_t> blank_countdown{0};  // read by the worker
  uint8_t reset_request = 0;
  CaptureTask tasks[kMaxCaptureBufs];
  CaptureTask pool[kCapturePoolTasks];
  Worker* worker = nullptr;
  Buffer_Handle ring = nullptr;
  uint8_t* ring_base = nullptr;
  uint32_t ring_phys = 0;
  uint32_t ring_size = 0;
  int pending = 0;                  // frames with the worker (pending-task mutex)
  uint8_t* last_addr = nullptr;     // last frame dequeued in this build
  // The driver buffers of the frames published last, oldest first, kept
  // back from the driver so that their entries stay whole for the readers
  // behind: half of the node's buffers (capture_frames_kept), the rest
  // with the driver. The newest is what a time-out's repeat publishes
  // again. A buffer goes back to the driver only after its entries were
  // retired (pending-task mutex; a node with fewer than three buffers
  // keeps none back).
  uint8_t* held[kMaxCaptureBufs] = {};
  uint32_t held_count = 0;
  // The field bit of the newest (a field-by-field capture): a repeat of it
  // is that field again, which the encoder's weave knows for a repeat of
  // the frame it completed, never a whole picture of its own.
  uint32_t held_field = 0;
  std::atomic<uint64_t> dropped{0}; // frames dropped with more than two pending
  int64_t drop_log_ns = 0;          // last drop report (worker only)
};

// The pending-task mutex shared by the capture thread and the worker.
std::mutex& capture_pending_lock();

// Frame hand-over (capture_loop.cpp). field: the entry's field bit when the
// buffer is one field of a field-by-field capture (substitute frames stand
// for whole pictures and carry none; a repeat carries the repeated field's).
int stream_queue_buf(CaptureOutput* out, uint8_t* addr, uint32_t length, uint32_t timestamp, int index,
                     int substitute, uint32_t field = 0);
void* osdTaskFunc(void* arg);
int capture_qbuf(CaptureOutput* out, int index, uint8_t* addr);
// The buffer index, -1 on failure, -2 for a buffer that is not one of ours
// (the pipeline must be rebuilt to get every buffer back).
int capture_dequeue(CaptureOutput* out, int interlaced);
// Takes the frames the driver has filled and not handed over yet from a node
// about to be closed, and counts them as dropped (a build drops them with its
// buffers; the ones filled since the input changed are no picture of it).
// The number dropped.
int capture_drop_filled(CaptureOutput* out);
void capture_blank_fill(uint8_t* virt, uint32_t phys, const v4l2_format* fmt);
// A frame is black when every sample of its diagonal is (see the blank check).
bool capture_frame_is_black(const uint8_t* frame, uint32_t frame_size, const v4l2_format* fmt);
// The whole frames still with the worker for either output.
int capture_pending_total(CaptureOutput* outs);
// Publishes the output's last frame again, stamped timestamp (the worker
// drops it when no frame was published since the build).
int capture_queue_repeat(CaptureOutput* out, uint32_t timestamp);
// Forgets the kept-back buffers (the driver has all of them again, or the
// pipeline is rebuilt and has none).
void capture_release_held(CaptureOutput* out);
// The published frames an output with buf_count driver buffers keeps back.
uint32_t capture_keep_count(uint32_t buf_count);
void capture_queue_hook(StreamQueue* queue);
// Whether an output's frame size fits its ring (substitute frames and buffers need it).
bool capture_output_valid(const CaptureOutput* out);
