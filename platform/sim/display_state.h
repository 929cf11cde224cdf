// Internal state of the simulated video output, shared by its devices, its
// scan-out thread and its screenshots. One record, one lock.
#pragma once

#include <linux/videodev2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/display_sim.h"
#include "platform/v4l2_board.h"

namespace dispsim {

constexpr uint32_t kRegEncoderOn = 0x01C71E00;  // bit 0: the video encoder runs
constexpr uint32_t kRegOsdScale = 0x01C71C04;
constexpr uint32_t kRegWindowCtl = 0x01C71CE4;
constexpr int kMaxBuffers = 32;  // VIDEO_MAX_FRAME
constexpr int32_t kMaxChromaOffset = 64 << 20;
constexpr int kOutputs = 3;

enum class Timing { kStd, kPreset, kDv };
enum class BufState { kUser, kQueued, kShown, kDone };

struct OutBuffer {
  BufState state = BufState::kUser;
  unsigned long userptr = 0;
  uint32_t length = 0;
};

struct FailRule {
  unsigned long request;
  int err;
  int count;  // -1 forever
};

struct Output {
  std::mutex lock;
  std::condition_variable cv;  // frames shown, stream stops, scan-out wake-ups
  bool installed = false;
  std::string encoder_name;
  std::string monitor;

  int output = 2;
  Timing timing = Timing::kPreset;
  v4l2_std_id std = 0xB000;
  uint32_t preset = 0;
  v4l2_dv_timings dv{};
  v4l2_pix_format fmt{};
  int32_t chroma_offset = 0;

  std::vector<OutBuffer> bufs;
  std::deque<int> queued, done;
  int shown = -1;
  bool streaming = false;
  int opens = 0;

  bool paced = true;
  uint64_t frames = 0;
  int preset_sets = 0;
  int edid_reads = 0;
  std::vector<FailRule> fails;
  std::function<void(const SimQueuedPicture&)> tap;

  int shot_period_s = 2;

  std::shared_ptr<SimDevice> video, subdev;
  std::thread scanout;
  std::thread shooter;  // the periodic screenshot
  int threads_running = 0;
  bool quit = false;
};

Output& output();

// The active picture and rate (millihertz) of the current timing (lock held).
void timing_picture(const Output& o, int* width, int* height, bool* interlaced);
uint32_t timing_rate(const Output& o);
// Bytes the output reads from a buffer: the picture, and for NV12 the chroma
// plane at its offset (lock held).
uint32_t scan_bytes(const Output& o);
// A text of mode, standard, output and timings (lock held).
std::string timing_text(const Output& o);

}  // namespace dispsim
