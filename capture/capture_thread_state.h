// The capture thread's state record and the steps its files share: the
// pipeline build (capture_thread.cpp), input detection (capture_detect.cpp),
// the substitute-frame loops (capture_substitute.cpp) and the frame loop
// (capture_frame_loop.cpp).
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <ctime>

#include "capture/capture_internal.h"
#include "capture/capture_thread.h"
#include "core/param_block.h"
#include "platform/v4l2_board.h"

namespace capture_thread {

// How a step of the thread ends.
enum class Next {
  kContinue,  // go on
  kAgain,     // a new pass of the rebuild sequence
  kQuit,      // quit requested: exit sequence
  kFatal,     // set-up failed: error state, exit sequence
};

inline int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The thread's state record.
struct CaptureThread {
  const CaptureThreadArgs* args = nullptr;
  ParamBlock* params = nullptr;
  const char* name = "capture_hd";
  bool ahd = false;
  uint8_t i2c = kAdv7842I2cAddr;

  CaptureEntity dec, ccdc, prev, rsz, node[2];
  v4l2_format fmt[2] = {};
  CaptureOutput* out = nullptr;  // two
  Fifo_Handle fifo = nullptr;
  int fifo_fd = -1;
  Buffer_Handle osd_image = nullptr;

  int cur_input = -1;
  int cur_std = 255;
  uint64_t comp_std = 0;
  uint8_t input_changed = 0;
  MbusFormat fe;
  CaptureCrop crop_req[2], crop[2];
  uint32_t latched_flip[2] = {};
  uint16_t latched_crop[2][4] = {};
  v4l2_input input_rec = {};

  // The values this thread published last.
  int in_w = 0, in_h = 0, interlaced = -1, rate = 59940;
  CaptureTimings timings;
  v4l2_bt_timings bt_in_use = {};

  int stuck = 0;
  // Rebuilds per output after its node failed, since its last good frame.
  int failed_builds[2] = {};
  uint32_t last_check = 0;
  PictureControls controls;
  bool black_armed = true;
  int disarmed_input = -1;  // the settings when the black-start reset was disarmed
  int disarmed_std = -1;
  bool input_1to7_logged = false;
};


// Settings read while other threads may write them.
uint8_t p8(const uint8_t& f);
uint16_t crop_word(const ParamBlock* p, int ch, int i);
void set_audio_rate(ParamBlock* p, uint32_t rate);
// The V4L2 input index of an input setting (input 5 is index 0).
int v4l2_index(int input);
const char* input_name(const CaptureThread& t, int input);
// Publishes the input values the thread holds.
void publish(CaptureThread& t);
void check_stream_fps(CaptureThread& t, CaptureOutput& o);
// Reads the current input record. 0 or -1.
int enum_current_input(CaptureThread& t);
bool input_has_signal(const CaptureThread& t);
// The AHD forced mode of the selected input.
uint8_t forced_mode(const CaptureThread& t);

// Input detection: pad format, interlace, rate and timings (locks held; the
// out-of-range path releases them and ends in a new pass).
Next detect_input(CaptureThread& t);
// The substitute-frame paths (locks held on entry, released).
Next ahd_no_lock(CaptureThread& t);
Next out_of_range(CaptureThread& t, const v4l2_dv_timings& dv);
// The frame loop between two builds.
Next frame_loop(CaptureThread& t);
// Whether the output's format is the mode's (its rate aside: the resizer
// passes every picture).
bool capture_output_in_mode(const CaptureOutput& o, const CaptureMode& m);
// One output's buffers queued and streaming on (pair lock held).
bool capture_start_output(CaptureThread& t, int i);
// The loop's status line: which outputs it runs now (after a build, and
// after an output stopped for want of readers streams again).
void capture_log_running(const CaptureThread& t);

}  // namespace capture_thread
