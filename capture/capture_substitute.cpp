// Substitute frames: captioned black frames at the input's frame interval
// while no picture can arrive (no signal lock on the AHD decoder, or a
// digital input whose pixel clock is out of range).
#include <linux/videodev2.h>
#include <poll.h>

#include <cstddef>
#include <cstring>

#include "capture/capture_internal.h"
#include "capture/capture_log.h"
#include "capture/capture_thread_state.h"
#include "capture/burnin.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/util.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace capture_thread {

namespace {

// Waits for one FIFO message: -1 none, 1 a reader change or the settings
// marker, 0 anything else.
int capture_wait_event(CaptureThread& t, int timeout_ms) {
  pollfd pfd = {t.fifo_fd, POLLIN, 0};
  if (dev_poll(&pfd, 1, timeout_ms) <= 0 || !(pfd.revents & POLLIN))
    return -1;
  void* msg = nullptr;
  if (Fifo_get_nonblocking(t.fifo, &msg) != 0 || !msg)
    return 0;
  for (int i = 0; i < 2; i++) {
    if (msg == &t.out[i].queue) {
      t.out[i].enabled.store(stream_queue_readers(&t.out[i].queue) > 0);
      return 1;
    }
  }
  if (msg == capture_settings_marker())
    return 1;
  log_printf("Capture event fifo: unexpected %p\n", msg);
  return 0;
}

// Reserves a ring slot for a substitute frame; its driver-buffer index.
uint8_t* capture_fake_slot(CaptureOutput& o, int* index) {
  const auto off = ringbuffer_preallocate(&o.queue, o.frame_size);
  if (!off)
    return nullptr;
  int i = int(*off / o.frame_size);
  uint32_t at = *off;
  if (i >= kMaxCaptureBufs) {
    i = 0;
    at = 0;
  }
  *index = i;
  return o.ring_base + at;
}

// One substitute-frame period: 1 when the caller must rebuild (a reader
// change, the settings marker, or an output whose hand-over failed while a
// reader still waits for it).
int capture_fake_tick(CaptureThread& t, int64_t* deadline, int64_t interval_ns, const char* caption) {
  const int64_t wait_ns = *deadline - mono_ns();
  const int r = capture_wait_event(t, wait_ns > 0 ? int(wait_ns / 1000000) : 0);
  if (r >= 0)
    return r;
  const uint32_t now = timestamp_now();
  bool lost = false;
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    if (!o.enabled.load())
      continue;
    check_stream_fps(t, o);
    if (!capture_output_valid(&o)) {
      o.enabled.store(false);
      continue;
    }
    int index = 0;
    uint8_t* slot = capture_fake_slot(o, &index);
    if (!slot) {
      o.enabled.store(false);
      continue;
    }
    capture_blank_fill(slot, o.ring_phys + uint32_t(slot - o.ring_base), o.fmt);
    osdDrawString(o.index, slot, caption);
    if (stream_queue_buf(&o, slot, o.frame_size, now, index, 1) < 0) {
      o.enabled.store(false);
      lost = lost || stream_queue_readers(&o.queue) > 0;
    }
  }
  if (lost)
    return 1;
  // A late tick is not made up for with a burst of frames.
  *deadline += interval_ns;
  if (mono_ns() > *deadline + interval_ns)
    *deadline = mono_ns() + interval_ns;
  return 0;
}

// Substitute frames while keep_going holds; 1 when a message asks for a rebuild, else 0.
template <typename Pred>
int substitute_loop(CaptureThread& t, int64_t interval_ns, const char* caption, Pred keep_going) {
  int64_t deadline = mono_ns() + interval_ns;
  while (!capture_quit_requested() && keep_going()) {
    if (capture_fake_tick(t, &deadline, interval_ns, caption) == 1)
      return 1;
  }
  return 0;
}

int64_t fake_interval_ns(int rate, bool interlaced) {
  if (rate <= 0)
    rate = 30000;
  const int64_t ns = int64_t(1000000000000LL / rate);
  return interlaced ? ns * 2 : ns;
}

struct ForcedMode {
  int w, h;
  bool interlaced;
  int rate;
};

ForcedMode forced_mode_format(uint8_t mode) {
  static const ForcedMode table[] = {
      {1280, 720, false, 60000},  {720, 480, false, 59940},   {720, 576, false, 60000},   {1280, 720, false, 24000},
      {1280, 720, false, 25000},  {1280, 720, false, 30000},  {1280, 720, false, 50000},  {1280, 720, false, 59940},
      {1280, 720, false, 60000},  {1920, 1080, true, 29970},  {1920, 1080, true, 30000},  {1920, 1080, true, 25000},
      {1920, 1080, true, 50000},  {1920, 1080, true, 60000},  {1920, 1080, false, 24000}, {1920, 1080, false, 25000},
      {1920, 1080, false, 30000}, {1920, 1080, false, 50000}, {1920, 1080, false, 60000},
  };
  const int m = mode & 0x3F;
  return m >= 1 && m <= 18 ? table[m] : table[0];
}

}  // namespace

// The AHD no-signal path: "No video lock" frames until the signal comes.
Next ahd_no_lock(CaptureThread& t) {
  captureSetVideoStatus(0);
  const uint8_t mode = forced_mode(t);
  const ForcedMode f = forced_mode_format(mode);
  int rate = f.rate > 30000 ? f.rate / 2 : f.rate;
  t.in_w = f.w;
  t.in_h = f.h;
  t.interlaced = f.interlaced ? 1 : 0;
  t.rate = rate;
  t.timings = CaptureTimings{};
  publish(t);
  const int64_t interval = fake_interval_ns(rate, f.interlaced);
  log_printf("%s input has no signal lock %d %d\n", input_name(t, t.cur_input), int(t.out[0].enabled.load()),
             int(t.out[1].enabled.load()));
  log_printf("fake capture %dx%d @ %d, interval %d, interlace=%d\n", f.w, f.h, rate, int(interval),
             t.interlaced);
  log_printf(" streamA %dx%d  streamB %dx%d  msg=%d\n", int(t.fmt[0].fmt.pix.width), int(t.fmt[0].fmt.pix.height),
             int(t.fmt[1].fmt.pix.width), int(t.fmt[1].fmt.pix.height), 1);
  capture_unlock_pair();
  const int input_setting = p8(t.params->capture_input);
  int64_t next_check = mono_ns() + 500000000;
  bool signal = false;
  const int r = substitute_loop(t, interval, "No video lock", [&] {
    if (mono_ns() >= next_check) {
      next_check += 500000000;
      if (enum_current_input(t) == 0 && input_has_signal(t))
        signal = true;
    }
    return !signal && p8(t.params->capture_input) == input_setting;
  });
  if (capture_quit_requested())
    return Next::kQuit;
  if (signal && r == 0)
    log_printf("%s input has signal lock\n", input_name(t, t.cur_input));
  t.cur_input = -1;
  return Next::kAgain;
}

// A digital input whose pixel clock is out of range: "Out of range" frames.
// Locks are released meanwhile; kContinue with the locks taken again.
Next out_of_range(CaptureThread& t, const v4l2_dv_timings& dv) {
  captureSetVideoStatus(capture_status_from_input(t.input_rec.status));
  auto take = [&](const v4l2_bt_timings& bt) {
    t.in_w = int(bt.width);
    t.in_h = int(bt.height);
    if (bt.height > 1919) {
      t.in_w = 1920;
      t.in_h = 1080;
    }
    t.interlaced = bt.interlaced ? 1 : 0;
    int rate = decoder_update_fps(t.dec.fd, t.interlaced, 0);
    if (rate == 0) {
      rate = 30000;
      t.interlaced = 0;
    }
    if (rate > 30000)
      rate /= 2;
    t.rate = rate;
    t.timings = CaptureTimings{};
    publish(t);
  };
  take(dv.bt);
  const int64_t interval = fake_interval_ns(t.rate, t.interlaced == 1);
  log_printf("Pixel clock is out of range: %llu \n", static_cast<unsigned long long>(dv.bt.pixelclock));
  capture_unlock_pair();
  const int input_setting = p8(t.params->capture_input);
  const int r = substitute_loop(t, interval, "Out of range", [&] {
    v4l2_dv_timings now = {};
    if (dev_ioctl(t.dec.fd, VIDIOC_QUERY_DV_TIMINGS, &now) < 0 || now.bt.pixelclock <= 120000000)
      return false;
    if (p8(t.params->capture_input) != input_setting)
      return false;
    take(now.bt);
    return true;
  });
  if (capture_quit_requested())
    return Next::kQuit;
  (void)r;
  // The signal changed (or a reader or the settings did): the pipeline is
  // built again from a fresh detection rather than from the old timings.
  t.cur_input = -1;
  return Next::kAgain;
}

}  // namespace capture_thread
