// The capture thread: start-up, the pipeline build it repeats whenever
// something changes, input detection, the substitute-frame loops and the
// frame loop between two builds.
#include "capture/capture_thread.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <cinttypes>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "capture/capture_internal.h"
#include "capture/capture_log.h"
#include "capture/osd_burnin.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/threads.h"
#include "core/util.h"
#include "display/display_wakeup.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace {

constexpr int32_t kDisplayReset = 7;

// How a step of the thread ends.
enum class Next {
  kContinue,  // go on
  kAgain,     // a new pass of the rebuild sequence
  kQuit,      // quit requested: exit sequence
  kFatal,     // set-up failed: error state, exit sequence
};

std::atomic<int32_t> g_error_state{0};
std::atomic<bool> g_controls_read{false};

int64_t mono_ns() {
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
  uint32_t last_check = 0;
  PictureControls controls;
  bool black_armed = true;
  int disarmed_input = -1;  // the settings when the black-start reset was disarmed
  int disarmed_std = -1;
  bool input_1to7_logged = false;
};

uint8_t p8(const uint8_t& f) { return capture_param_u8(f); }

uint16_t crop_word(const ParamBlock* p, int ch, int i) {
  const size_t off = offsetof(ParamBlock, video) + size_t(ch) * sizeof(ChannelParams) +
                     offsetof(ChannelParams, crop_x) + size_t(i) * 2;
  return capture_param_u16(p, off);
}

void set_audio_rate(ParamBlock* p, uint32_t rate) {
  auto* w = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(p) + offsetof(ParamBlock, audio_sample_rate));
  std::atomic_ref<uint32_t>(*w).store(rate, std::memory_order_relaxed);
}

int v4l2_index(int input) { return input == 5 ? 0 : input; }

const char* input_name(const CaptureThread& t, int input) {
  if (t.ahd)
    return input == 0 ? "AHD1" : input == 1 ? "AHD2" : "???";
  static const char* const names[] = {"DVI", "CVideo", "SVideo", "Comp", "VGA"};
  return input >= 0 && input <= 4 ? names[input] : "???";
}

const char* v4l2_field_name(uint32_t f) {
  static const char* const names[] = {"V4L2_FIELD_ANY",        "V4L2_FIELD_NONE",          "V4L2_FIELD_TOP",
                                      "V4L2_FIELD_BOTTOM",     "V4L2_FIELD_INTERLACED",    "V4L2_FIELD_SEQ_TB",
                                      "V4L2_FIELD_SEQ_BT",     "V4L2_FIELD_ALTERNATE",     "V4L2_FIELD_INTERLACED_TB",
                                      "V4L2_FIELD_INTERLACED_BT"};
  return f <= 9 ? names[f] : "?";
}

void publish(CaptureThread& t) { capture_publish_input(t.in_w, t.in_h, t.interlaced, t.rate, t.timings); }

// Announces an output's frame rate on its stream when it changed.
void check_stream_fps(CaptureThread& t, CaptureOutput& o) {
  if (!o.enabled.load())
    return;
  const uint32_t rate = uint32_t(t.interlaced == 1 ? t.rate / 2 : t.rate);
  if (rate == o.announced_rate)
    return;
  log_printf("%s: stream %d fps %d\n", "check_stream_fps", o.index, int(rate));
  o.announced_rate = rate;
  ringbuffer_commit(&o.queue, 0, 0, 0);
}

// Copies a changed capture mode into the output's format record.
void capture_sync_mode(CaptureOutput& o, const CaptureMode& m) {
  v4l2_pix_format& p = o.fmt->fmt.pix;
  if (p.width == m.width && p.height == m.height && p.bytesperline == m.pitch && p.pixelformat == m.pixfmt &&
      p.field == m.field && o.slice_lines == m.slice_lines)
    return;
  p.width = m.width;
  p.height = m.height;
  p.bytesperline = m.pitch;
  p.pixelformat = m.pixfmt;
  p.field = m.field;
  o.slice_lines = m.slice_lines;
  osdSetFrameFormat(o.index, int(m.width), int(m.height), m.pixfmt == kFourccUyvy ? 2 : 0, int(m.pitch));
  ringbuffer_commit(&o.queue, 0, 0, 0);
  uint64_t size = uint64_t(m.pitch) * m.height;
  if (m.pixfmt == kFourccNv12)
    size = size * 3 / 2;
  o.frame_size = size >= o.ring_size ? 0 : uint32_t(size);
  p.sizeimage = o.frame_size;
}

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

// One substitute-frame period: 1 when the caller must rebuild.
int capture_fake_tick(CaptureThread& t, int64_t* deadline, int64_t interval_ns, const char* caption) {
  const int64_t wait_ns = *deadline - mono_ns();
  const int r = capture_wait_event(t, wait_ns > 0 ? int(wait_ns / 1000000) : 0);
  if (r >= 0)
    return r;
  const uint32_t now = timestamp_now();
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
    if (stream_queue_buf(&o, slot, o.frame_size, now, index, 1) < 0)
      o.enabled.store(false);
  }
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

int enum_current_input(CaptureThread& t) {
  v4l2_input in = {};
  in.index = uint32_t(v4l2_index(t.cur_input));
  if (dev_ioctl(t.node[0].fd, VIDIOC_ENUMINPUT, &in) < 0) {
    log_printf("Failed to enumerate current input: %d\n", t.cur_input);
    return -1;
  }
  t.input_rec = in;
  return 0;
}

bool input_has_signal(const CaptureThread& t) { return !(t.input_rec.status & V4L2_IN_ST_NO_SIGNAL); }

uint8_t forced_mode(const CaptureThread& t) {
  return p8(t.params->capture_input) == 0 ? p8(t.params->capture_force_input_mode)
                                          : p8(t.params->capture_force_input_mode2);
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

// The video-processing reset.
void vpss_reset_sequence(CaptureThread& t) {
  log_printf("%s: ==========================================\n", t.name);
  log_printf("%s: ==========  resetting VPSS  ==============\n", t.name);
  log_printf("%s: ==========================================\n", t.name);
  {
    static std::mutex no_codec_lock;
    std::lock_guard<std::mutex> codec(t.args->codec_lock ? *t.args->codec_lock : no_codec_lock);
    std::lock_guard<std::mutex> dma(Framecopy_dmaLock());
    vpss_reset();
    for (auto* restart : t.args->encoder_restart)
      if (restart)
        restart->store(1);
    if (t.args->display_mode)
      t.args->display_mode->store(kDisplayReset);
  }
  displayWakeup();
  msleep(20);
}

void close_node(CaptureEntity* e, const char* what) {
  if (capture_node_close(e) < 0)
    capture_perror(what);
}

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

// Input detection by kind: pad format, interlace, rate and timings.
Next detect_input(CaptureThread& t) {
  const int in = t.cur_input;
  const bool digital = in == 0 || in == 3 || in == 4 || in == 5 || (t.ahd && in == 1);
  const bool composite = !t.ahd && (in == 1 || in == 2);
  if (digital) {
    v4l2_dv_timings dv = {};
    bool have = false;
    if (input_has_signal(t) && dev_ioctl(t.dec.fd, VIDIOC_QUERY_DV_TIMINGS, &dv) == 0 &&
        dv.type == V4L2_DV_BT_656_1120)
      have = true;
    int rate = 59940;
    if (have) {
      const v4l2_bt_timings& bt = dv.bt;
      if (bt.pixelclock > 120000000)
        return out_of_range(t, dv);
      rate = decoder_update_fps(t.dec.fd, bt.interlaced ? 1 : 0, 59940);
      t.timings = CaptureTimings{bt.hbackporch, bt.hsync, bt.hfrontporch, bt.vbackporch, bt.vsync, bt.vfrontporch};
      const uint32_t tw = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
      uint32_t th = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
      if (bt.interlaced)
        th += bt.il_vfrontporch + bt.il_vsync + bt.il_vbackporch + 1;
      log_printf("dv timings: width=%d height=%d interlaced=%d (%dx%d) fps=%g \n", int(bt.width), int(bt.height),
                 int(bt.interlaced), int(tw), int(th), rate / 1000.0);
      log_printf("dv timings: h_fp=%d h_bp=%d hs=%d v_fp=%d v_bp=%d vs=%d pclk=%llu\n", int(bt.hfrontporch),
                 int(bt.hbackporch), int(bt.hsync), int(bt.vfrontporch), int(bt.vbackporch), int(bt.vsync),
                 static_cast<unsigned long long>(bt.pixelclock));
      if (bt.interlaced)
        log_printf("dv timings:            interlaced v_fp=%d v_bp=%d vs=%d\n", int(bt.il_vfrontporch),
                   int(bt.il_vbackporch), int(bt.il_vsync));
    } else {
      dv = v4l2_dv_timings{};
      dv.type = V4L2_DV_BT_656_1120;
      dv.bt.width = 720;
      dv.bt.height = 480;
      dv.bt.pixelclock = 27000000;
      dv.bt.hfrontporch = 16;
      dv.bt.hbackporch = 60;
      dv.bt.hsync = 62;
      dv.bt.vfrontporch = 9;
      dv.bt.vbackporch = 30;
      dv.bt.vsync = 6;
      const int reg = decoder_read_reg(t.dec.fd, t.i2c, 0x12);
      dv.bt.interlaced = reg >= 0 && (reg & 0x08) ? 1 : 0;
      t.timings = CaptureTimings{};
    }
    t.rate = rate;
    t.bt_in_use = dv.bt;
    t.interlaced = dv.bt.interlaced ? 1 : 0;
    t.fe.width = dv.bt.width;
    t.fe.height = dv.bt.height;
    t.fe.field = dv.bt.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    if (dev_ioctl(t.dec.fd, VIDIOC_S_DV_TIMINGS, &dv) < 0)
      capture_perror("VIDIOC_S_DV_TIMINGS");
    if ((in == 0 || in == 5) && p8(t.params->audio_input) == 2) {
      set_audio_rate(t.params, 48000);
      log_printf("digital audio rate %d\n", 48000);
    }
    return Next::kContinue;
  }
  if (composite) {
    if (input_has_signal(t)) {
      v4l2_std_id code = 0;
      if (dev_ioctl(t.dec.fd, VIDIOC_QUERYSTD, &code) < 0)
        capture_perror("VIDIOC_QUERYSTD");
      else
        t.comp_std = code;
    }
    // A code with neither 525- nor 625-line bits takes the NTSC pair.
    const bool is625 = t.comp_std & 0xFF06FF;
    const bool is525 = t.comp_std & 0xF900;
    const uint32_t height = is625 ? 576 : 480;
    t.rate = is525 || !is625 ? 59940 : 50000;
    log_printf("composite std = %llx, %dx%d\n", static_cast<unsigned long long>(t.comp_std), 720, int(height));
    v4l2_std_id code = t.comp_std;
    if (code && dev_ioctl(t.dec.fd, VIDIOC_S_STD, &code) < 0)
      capture_perror("VIDIOC_S_STD");
    t.interlaced = 1;
    t.timings = CaptureTimings{};
    t.fe.width = 720;
    t.fe.height = height;
    t.fe.field = V4L2_FIELD_INTERLACED;
    return Next::kContinue;
  }
  log_printf("Invalid input %d\n", in);
  return Next::kContinue;
}

// Builds the pipeline. kContinue: run the frame loop.
Next rebuild(CaptureThread& t) {
  // 1. No frame may be with the worker while the nodes change.
  while (capture_pending_total(t.out) != 0)
    msleep(10);
  // 2.
  for (int i = 0; i < 2; i++)
    t.out[i].enabled.store(stream_queue_readers(&t.out[i].queue) > 0);
  // 3.
  capture_lock_pair();
  CaptureMode modes[2];
  capture_mode_take(modes);
  // 4.
  close_node(&t.node[0], "RSZA close");
  close_node(&t.node[1], "RSZB close");
  close_node(&t.rsz, "RSZ close");
  close_node(&t.prev, "PREV close");
  for (int i = 0; i < 2; i++)
    t.out[i].last_addr = nullptr;
  // 5.
  if (t.cur_input != 0 && t.dec.fd >= 0 && t.ccdc.fd >= 0) {
    capture_publish_decoder(-1, t.i2c);
    capture_node_close(&t.dec);
    capture_node_close(&t.ccdc);
  }
  // 6.
  if (capture_quit_requested()) {
    capture_unlock_pair();
    return Next::kQuit;
  }
  // 7.
  if (t.cur_input == -2) {
    vpss_reset_sequence(t);
    t.cur_input = -1;
  }
  // 8. The board is being suspended: wait with the nodes closed.
  if (gpio_sleep_requested()) {
    capture_unlock_pair();
    msleep(1000);
    return Next::kAgain;
  }
  // 9.
  if (media_setup_chain(&t.node[0]) < 0) {
    log_printf("media setup resize A failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  capture_publish_decoder(t.dec.fd, t.i2c);
  // 10.
  if (t.ahd) {
    v4l2_dv_preset preset = {};
    preset.preset = forced_mode(t);
    if (dev_ioctl(t.dec.fd, VIDIOC_S_DV_PRESET, &preset) < 0)
      capture_perror("viddec VIDIOC_S_DV_PRESET");
  } else if (t.dec.fd >= 0) {
    static const char* const what[] = {"VIDIOC_SUBSCRIBE_EVENT 1", "VIDIOC_SUBSCRIBE_EVENT 2",
                                       "VIDIOC_SUBSCRIBE_EVENT 3"};
    for (uint32_t i = 0; i < 3; i++) {
      v4l2_event_subscription sub = {};
      sub.type = V4L2_EVENT_PRIVATE_START + 1 + i;
      if (dev_ioctl(t.dec.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0)
        capture_perror(what[i]);
    }
  }
  // 11.
  if (media_setup_chain(&t.node[1]) < 0) {
    log_printf("media setup resize B failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  // 12.
  const int want_input = p8(t.params->capture_input);
  const int want_std = p8(t.params->capture_standard);
  if (!t.black_armed && (want_input != t.disarmed_input || want_std != t.disarmed_std))
    t.black_armed = true;
  if (t.cur_input != want_input || t.cur_std != want_std) {
    log_printf("input %d -> %d, standard %d -> %d\n", t.cur_input, want_input, t.cur_std, want_std);
    if (t.cur_input != -1)
      t.input_changed = 4;
    t.cur_input = want_input;
    t.cur_std = want_std;
    t.input_1to7_logged = false;
    t.comp_std = want_std == 0 ? 0 : want_std == 5 ? 0xB000 : 0xFF;
    for (;;) {
      uint64_t code = t.comp_std;
      if (video_input_setup(t.node[0].fd, v4l2_index(t.cur_input), &code) == 0) {
        t.comp_std = code;
        break;
      }
      log_printf("video setup failed\n");
      if (capture_quit_requested()) {
        capture_unlock_pair();
        return Next::kQuit;
      }
      msleep(100);
    }
  }
  // 13.
  if (!t.ahd)
    decoder_write_reg(t.dec.fd, t.i2c, 0x5DD, want_input == 7 ? 0xBF : 0xBC);
  // 14.
  capture_sync_mode(t.out[0], modes[0]);
  capture_sync_mode(t.out[1], modes[1]);
  // 15.
  t.latched_flip[0] = p8(t.params->video[0].flip) & 3;
  t.latched_flip[1] = p8(t.params->video[1].flip) & 3;
  t.out[0].flip = t.latched_flip[0];
  t.out[1].flip = t.latched_flip[1];
  // 16.
  msleep(30);
  enum_current_input(t);
  // 17.
  if (t.ahd && !input_has_signal(t))
    return ahd_no_lock(t);
  // 18.
  const Next d = detect_input(t);
  if (d != Next::kContinue)
    return d;
  // 19.
  t.fe.code = kMbusYuyv8_1x16;
  t.fe.colorspace = 1;
  t.in_w = int(t.fe.width);
  t.in_h = int(t.fe.height);
  const bool sd960 = t.ahd && t.fe.width == 1984 && t.interlaced == 1 && (t.fe.height == 576 || t.fe.height == 480);
  if (sd960)
    t.in_w = 720;
  publish(t);
  // 20.
  captureSetVideoStatus(capture_status_from_input(t.input_rec.status));
  // 21.
  for (int i = 0; i < 2; i++) {
    for (int k = 0; k < 4; k++)
      t.latched_crop[i][k] = crop_word(t.params, i, k);
    capture_clamp_crop(&t.crop_req[i], &t.crop[i], t.latched_crop[i][0], t.latched_crop[i][1],
                       t.latched_crop[i][2], t.latched_crop[i][3], t.in_w, t.in_h, t.interlaced == 1);
    if (sd960) {
      t.crop[i].x = t.crop[i].x * 1984 / 720;
      t.crop[i].width = t.crop[i].width * 1984 / 720;
    }
  }
  // 22.
  for (int i = 0; i < 2; i++) {
    v4l2_pix_format& p = t.fmt[i].fmt.pix;
    p.bytesperline = 0;
    if (t.interlaced != 1)
      p.field = V4L2_FIELD_NONE;
    else if (p.field == V4L2_FIELD_NONE || p.field == V4L2_FIELD_INTERLACED)
      p.field = (t.out[i].flip & 1) ? V4L2_FIELD_INTERLACED_BT : V4L2_FIELD_INTERLACED_TB;
    check_stream_fps(t, t.out[i]);
  }
  // 23.
  if (rsz_setup(t.rsz.fd, &t.fmt[0], &t.fmt[1], t.out[0].flip, t.out[1].flip, t.crop[0], t.crop[1]) < 0) {
    log_printf("rsz setup failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  if (prv_setup(t.prev.fd) < 0) {
    log_printf("prv setup failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  // 24.
  int zero = 0;
  if (dev_ioctl(t.rsz.fd, VIDIOC_S_INPUT, &zero) < 0)
    capture_perror("RSZ VIDIOC_S_INPUT");
  // 25.
  for (int i = 0; i < 2; i++) {
    if (!t.out[i].enabled.load() || !t.out[i].slice_lines)
      continue;
    v4l2_event_subscription sub = {};
    sub.type = i == 0 ? kRszEventOutputA : kRszEventOutputB;
    sub.id = t.out[i].slice_lines;
    if (dev_ioctl(t.rsz.fd, VIDIOC_SUBSCRIBE_EVENT, &sub) < 0)
      capture_perror(i == 0 ? "VIDIOC_SUBSCRIBE_EVENT RSZ_INT_CYC_RZA_EVENT"
                            : "VIDIOC_SUBSCRIBE_EVENT RSZ_INT_CYC_RZB_EVENT");
  }
  // 26.
  {
    const uint32_t status = captureGetVideoStatus();
    const char* std_suffix = "";
    if (t.cur_input == 1)
      std_suffix = t.comp_std == 0xFF ? ", PAL" : t.comp_std == 0xB000 ? ", NTSC" : ", other";
    static const char* const types[] = {"", " AHD", " TVI", " CVI"};
    auto fmt_name = [&](int i) {
      return !t.out[i].enabled.load() ? "OFF" : t.fmt[i].fmt.pix.pixelformat == kFourccNv12 ? "NV12" : "UYVY";
    };
    log_printf("%s%s, %dx%d%c%d%s lock=%d A:%dx%d(%d) %s %d B:%dx%d(%d) %s %d\n", input_name(t, t.cur_input),
               std_suffix, t.in_w, t.in_h, t.interlaced == 1 ? 'i' : 'p', t.rate, types[(status >> 1) & 3],
               int(status), int(t.fmt[0].fmt.pix.width), int(t.fmt[0].fmt.pix.height),
               int(t.fmt[0].fmt.pix.bytesperline), fmt_name(0), int(t.fmt[0].fmt.pix.field),
               int(t.fmt[1].fmt.pix.width), int(t.fmt[1].fmt.pix.height), int(t.fmt[1].fmt.pix.bytesperline),
               fmt_name(1), int(t.fmt[1].fmt.pix.field));
  }
  // 27.
  {
    MbusFormat f = t.fe;
    if (subdev_set_pad_format(&t.ccdc, &f, &f) < 0) {
      log_printf("subdev setup ccdc failed\n");
      capture_unlock_pair();
      return Next::kFatal;
    }
    f.code = kMbusYuyv8_2x8;
    if (subdev_set_pad_format(&t.prev, &f, &f) < 0) {
      log_printf("subdev setup prev failed\n");
      capture_unlock_pair();
      return Next::kFatal;
    }
    if (subdev_set_pad_format(&t.rsz, &f, &f) < 0) {
      log_printf("subdev setup rsz failed\n");
      capture_unlock_pair();
      return Next::kFatal;
    }
  }
  // 28.
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    const char lc = char('a' + i), uc = char('A' + i);
    v4l2_pix_format& p = t.fmt[i].fmt.pix;
    if (!(p.width && p.height && p.field)) {
      log_printf("invalid settings for rsz%c: width=%u height=%u field=%s\n", lc, p.width, p.height,
                 v4l2_field_name(p.field));
      o.enabled.store(false);
      continue;
    }
    MbusFormat src;
    src.width = p.width;
    src.height = p.height;
    src.code = p.pixelformat == kFourccNv12 ? kMbusNv12_1x20 : kMbusYuyv8_2x8;
    src.field = p.field;
    src.colorspace = 1;
    if (subdev_set_pad_format(&t.node[i], nullptr, &src) < 0) {
      log_printf("subdev setup rsz%c failed\n", lc);
      capture_unlock_pair();
      return Next::kFatal;
    }
    if (format_setup(&t.node[i], p.width, p.height, p.pixelformat, p.bytesperline, p.field) < 0) {
      log_printf("format setup rsz%c failed\n", lc);
      capture_unlock_pair();
      return Next::kFatal;
    }
    o.frame_size = t.node[i].frame_size;
    if (!capture_output_valid(&o)) {
      log_printf("invalid settings for rsz%c: width=%u height=%u field=%s\n", lc, p.width, p.height,
                 v4l2_field_name(p.field));
      o.frame_size = 0;
      o.enabled.store(false);
      continue;
    }
    uint32_t count = o.ring_size / o.frame_size;
    if (count >= kMaxCaptureBufs) {
      count = kMaxCaptureBufs;
      log_printf("capture%c buf_count=%d\n", uc, int(count));
    } else {
      log_printf("capture bufs:%d set to %d\n", i, int(count));
    }
    if (buffer_setup(&t.node[i], count) < 0) {
      log_printf("buffer setup rsz%c failed\n", lc);
      capture_unlock_pair();
      return Next::kFatal;
    }
    o.blank_countdown.store(t.black_armed ? 4 : 0);
    o.reset_request = 0;
  }
  // 29.
  for (int i = 0; i < 2; i++) {
    CaptureOutput& o = t.out[i];
    if (!o.enabled.load())
      continue;
    // The slots are written before any frame is committed there: no reader may still take them.
    ringbuffer_retire_range(&o.queue, 0, t.node[i].buf_count * o.frame_size);
    for (uint32_t b = 0; b < t.node[i].buf_count; b++) {
      uint8_t* slot = o.ring_base + size_t(b) * o.frame_size;
      capture_blank_fill(slot, o.ring_phys + b * o.frame_size, o.fmt);
      if (capture_qbuf(&o, int(b), slot) < 0) {
        capture_perror(i == 0 ? "rsza VIDIOC_QBUF" : "rszb VIDIOC_QBUF");
        capture_unlock_pair();
        msleep(1000);
        return Next::kAgain;
      }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev_ioctl(t.node[i].fd, VIDIOC_STREAMON, &type) < 0) {
      capture_perror(i == 0 ? "rsza VIDIOC_STREAMON" : "rszb VIDIOC_STREAMON");
      t.cur_input = -1;
      capture_unlock_pair();
      msleep(1000);
      return Next::kAgain;
    }
    t.node[i].flags |= kEntityStreaming;
  }
  // 30.
  capture_unlock_pair();
  if (!g_controls_read.exchange(true))
    capture_read_picture_controls(t.node[0].fd, &t.controls);
  // 31.
  log_printf("main capture loop running: %d %d, changelock=%d\n", int(t.out[0].enabled.load()),
             int(t.out[1].enabled.load()), 0);
  t.stuck = 0;
  return Next::kContinue;
}

// A resizer line-count event: one slice of a frame committed at its offset.
void capture_slice_event(CaptureThread& t, CaptureOutput& o, const v4l2_event& ev) {
  RszSliceEventData d;
  memcpy(&d, ev.u.data, sizeof(d));
  const uint32_t pitch = o.fmt->fmt.pix.bytesperline;
  const uint32_t height = o.fmt->fmt.pix.height;
  if (!o.slice_lines || !o.frame_size || d.buffer_index >= t.node[o.index].buf_count || d.line_count == 0 ||
      d.line_count > height) {
    log_printf("capture%c: bad slice event index=%u lines=%u\n", 'A' + o.index, d.buffer_index, d.line_count);
    return;
  }
  if (d.line_count == o.slice_lines || d.line_count <= o.slice_progress)
    o.slice_progress = 0;  // a new frame (or its first slice was lost)
  const uint32_t progress = o.slice_progress;
  const uint32_t offset = progress * pitch + d.buffer_index * o.frame_size;
  const uint64_t length = uint64_t(d.line_count - progress) * pitch * 3 / 2;
  uint32_t flags = 0x2;
  if (progress == 0)
    flags |= 0x1;
  if (d.end_of_frame)
    flags |= 0x4;
  // The first slice of a frame retires what the slot held before; the later
  // ones (whose spans reach into each other's) keep the frame's earlier slices.
  if (offset + length <= o.ring_size)
    ringbuffer_commit_at_mode(&o.queue, offset, uint32_t(length), d.time_90k, flags, progress == 0);
  o.slice_progress = d.line_count;
}

// The frame loop. Returns when a rebuild (kAgain) or the end (kQuit) is due.
Next frame_loop(CaptureThread& t) {
  for (;;) {
    // 1.
    if (capture_quit_requested())
      return Next::kQuit;
    // 2.
    pollfd pfd[5] = {};
    pfd[0] = {t.out[0].enabled.load() ? t.node[0].fd : -1, POLLIN, 0};
    pfd[1] = {t.out[1].enabled.load() ? t.node[1].fd : -1, POLLIN, 0};
    pfd[2] = {t.fifo_fd, POLLIN, 0};
    pfd[3] = {t.rsz.fd, POLLPRI, 0};
    pfd[4] = {t.ahd ? -1 : t.dec.fd, POLLPRI, 0};
    // 3.
    capture_apply_picture_controls(t.dec.fd, &t.controls, t.params, t.ahd);
    // 4.
    {
      uint32_t flip[2];
      uint16_t crop[2][4];
      bool changed = false;
      for (int i = 0; i < 2; i++) {
        flip[i] = p8(t.params->video[i].flip) & 3;
        changed |= flip[i] != t.latched_flip[i];
        for (int k = 0; k < 4; k++) {
          crop[i][k] = crop_word(t.params, i, k);
          changed |= crop[i][k] != t.latched_crop[i][k];
        }
      }
      if (changed) {
        for (int i = 0; i < 2; i++)
          log_printf("  flip%c %d->%d  crop%c %d,%d %dx%d  %d,%d %dx%d\n", 'A' + i, int(t.latched_flip[i]),
                     int(flip[i]), 'A' + i, t.latched_crop[i][0], t.latched_crop[i][1], t.latched_crop[i][2],
                     t.latched_crop[i][3], crop[i][0], crop[i][1], crop[i][2], crop[i][3]);
        if (((flip[0] ^ t.latched_flip[0]) & 1) || ((flip[1] ^ t.latched_flip[1]) & 1))
          t.input_changed = 10;
        return Next::kAgain;
      }
    }
    // 5.
    const int want_std = p8(t.params->capture_standard);
    if (want_std != t.cur_std) {
      log_printf("standard changed to %s\n", want_std == 5 ? "NTSC" : "PAL");
      return Next::kAgain;
    }
    const int want_input = p8(t.params->capture_input);
    if (want_input != t.cur_input) {
      if (t.cur_input == 1 && want_input == 7) {
        if (!t.input_1to7_logged)
          log_printf("video input changed from %d to %d\n", t.cur_input, want_input);
        t.input_1to7_logged = true;
      } else {
        log_printf("video input changed from %d to %d\n", t.cur_input, want_input);
        return Next::kAgain;
      }
    }
    // 6.
    const uint32_t now = timestamp_now();
    if (uint32_t(now - t.last_check) > 90000) {
      t.last_check = now;
      if (!t.ahd) {
        if (t.cur_input == 1 || t.cur_input == 2) {
          v4l2_std_id code = 0;
          if (dev_ioctl(t.dec.fd, VIDIOC_QUERYSTD, &code) < 0) {
            capture_perror("VIDIOC_QUERYSTD");
          } else if (code != t.comp_std) {
            t.cur_input = -1;
            return Next::kAgain;
          }
        }
        if (p8(t.params->audio_input) == 2)
          set_audio_rate(t.params, 48000);
      } else if (enum_current_input(t) == 0) {
        if (!input_has_signal(t)) {
          log_printf("AHD reported no signal  force=%d\n", forced_mode(t));
          captureSetVideoStatus(0);
        } else {
          captureSetVideoStatus(1 | ((t.input_rec.status & kInputStatusTypeMask) >> 11));
        }
      }
    }
    // 7.
    const int n = dev_poll(pfd, 5, 250);
    if (n > 0) {
      // 8.1 decoder events
      if (pfd[4].revents & POLLPRI) {
        bool rebuild_due = false;
        for (;;) {
          pollfd one = {t.dec.fd, POLLPRI, 0};
          if (dev_poll(&one, 1, 0) <= 0 || !(one.revents & POLLPRI))
            break;
          v4l2_event ev = {};
          if (dev_ioctl(t.dec.fd, VIDIOC_DQEVENT, &ev) < 0) {
            capture_perror("VIDIOC_DQEVENT");
            break;
          }
          if (ev.type == kDecoderEventSourceChange) {
            v4l2_dv_timings dv = {};
            const bool digital = t.cur_input == 0 || t.cur_input == 3 || t.cur_input == 4;
            if (captureGetVideoStatus() != 0 && digital && dev_ioctl(t.dec.fd, VIDIOC_QUERY_DV_TIMINGS, &dv) == 0 &&
                memcmp(&dv.bt, &t.bt_in_use, sizeof(dv.bt)) == 0)
              log_printf("timings didn't change\n");
            else
              rebuild_due = true;
          } else if (ev.type == kDecoderEventAudioRate) {
            if (p8(t.params->audio_input) == 2)
              set_audio_rate(t.params, 48000);
          } else if (ev.type != kDecoderEventHotplug) {
            log_printf("event type=%x pending=%u\n", ev.type, ev.pending);
          }
        }
        if (rebuild_due)
          return Next::kAgain;
      }
      // 8.2 resizer events
      if (pfd[3].revents & POLLPRI) {
        for (;;) {
          pollfd one = {t.rsz.fd, POLLPRI, 0};
          if (dev_poll(&one, 1, 0) <= 0 || !(one.revents & POLLPRI))
            break;
          v4l2_event ev = {};
          if (dev_ioctl(t.rsz.fd, VIDIOC_DQEVENT, &ev) < 0) {
            capture_perror("VIDIOC_DQEVENT");
            break;
          }
          if (ev.type == kRszEventOutputA)
            capture_slice_event(t, t.out[0], ev);
          else if (ev.type == kRszEventOutputB)
            capture_slice_event(t, t.out[1], ev);
        }
      }
      // 8.3 frames
      for (int i = 0; i < 2; i++) {
        CaptureOutput& o = t.out[i];
        const short re = pfd[i].revents;
        if (re & POLLIN) {
          const int r = capture_dequeue(&o, t.interlaced == 1);
          if (r == -2)
            return Next::kAgain;
          if (r < 0) {
            if (o.enabled.load())
              log_printf("disable stream%c POLLIN\n", 'A' + i);
            o.enabled.store(false);
          }
          if (o.reset_request) {
            o.reset_request = 0;
            t.black_armed = false;
            t.disarmed_input = p8(t.params->capture_input);
            t.disarmed_std = p8(t.params->capture_standard);
            t.cur_input = -2;
            return Next::kAgain;
          }
        } else if (re & POLLERR) {
          int pending;
          {
            std::lock_guard<std::mutex> g(capture_pending_lock());
            pending = o.pending;
          }
          if (pending < 2) {
            if (o.enabled.load())
              log_printf("disable Stream%c POLLERR\n", 'A' + i);
            o.enabled.store(false);
          } else {
            msleep(10);
          }
        }
      }
      // A frame that is not black re-arms the black-start reset.
      if (!t.black_armed && t.out[0].blank_countdown.load() == 0 && t.out[1].blank_countdown.load() == 0 &&
          (t.out[0].last_addr || t.out[1].last_addr)) {
        for (int i = 0; i < 2; i++)
          if (t.out[i].last_addr && !capture_frame_is_black(t.out[i].last_addr, t.out[i].frame_size, t.out[i].fmt))
            t.black_armed = true;
      }
      // 8.4 the event FIFO
      if (pfd[2].revents & POLLIN) {
        void* msg = nullptr;
        if (Fifo_get_nonblocking(t.fifo, &msg) != 0 || !msg)
          continue;
        bool handled = false;
        for (int i = 0; i < 2; i++) {
          CaptureOutput& o = t.out[i];
          if (msg != &o.queue)
            continue;
          handled = true;
          const int readers = stream_queue_readers(&o.queue);
          log_printf("stream%c attached %d\n", 'A' + i, readers);
          if ((!o.enabled.load() || capture_mode_changed()) && readers > 0)
            return Next::kAgain;
          if (o.enabled.load() && readers == 0) {
            o.enabled.store(false);
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (dev_ioctl(t.node[i].fd, VIDIOC_STREAMOFF, &type) < 0)
              capture_perror(i == 0 ? "stream A VIDIOC_STREAMOFF" : "stream B VIDIOC_STREAMOFF");
          }
        }
        if (!handled) {
          if (msg == capture_settings_marker()) {
            log_printf("capture settings changed\n");
            return Next::kAgain;
          }
          log_printf("Capture event fifo: unexpected %p\n", msg);
        }
      }
      continue;
    }
    // 9. time-out
    if (gpio_sleep_requested())
      return Next::kAgain;
    if (!t.out[0].enabled.load() && !t.out[1].enabled.load())
      continue;
    log_printf("capture timeout %d, streams enabled %d %d, changelock=%d input_changed=%d\n", t.stuck,
               int(t.out[0].enabled.load()), int(t.out[1].enabled.load()), 0, int(t.input_changed));
    if (t.input_changed) {
      t.input_changed--;
      t.cur_input = -1;
      return Next::kAgain;
    }
    const uint32_t ts = timestamp_now();
    for (int i = 0; i < 2; i++) {
      CaptureOutput& o = t.out[i];
      if (!o.enabled.load() || !o.last_addr)
        continue;
      o.last_ts = ts;
      stream_queue_buf(&o, o.last_addr, o.frame_size, ts, 0, 1);
    }
    if (captureGetVideoStatus() != 0) {
      t.stuck++;
      if (t.ahd && t.stuck == 4) {
        log_printf("Capture appears stuck, reinit\n");
        t.cur_input = -2;
        return Next::kAgain;
      }
      if (!t.ahd && t.stuck == 8)
        return Next::kAgain;
    }
  }
}

bool alloc_ring(CaptureThread& t, CaptureOutput& o, uint32_t size, const char* which) {
  Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
  attrs.align = 32;
  o.ring = Buffer_create(int32_t(size), &attrs);
  if (!o.ring) {
    log_printf("%s %d: Failed to allocate capture stream %s ring buffer\n", t.name, __LINE__, which);
    log_printf("size %d\n", int(size));
    return false;
  }
  o.ring_base = Buffer_getUserPtr(o.ring);
  o.ring_phys = Buffer_getPhysicalPtr(o.ring);
  o.ring_size = size;
  ringbuffer_init_mem(&o.queue, std::span<uint8_t>(o.ring_base, size), o.ring_phys, 16, 32);
  o.queue.reader_hook = capture_queue_hook;
  log_printf("capture%s: buffer size %d\n", which, int(o.queue.size));
  return true;
}

void exit_sequence(CaptureThread& t) {
  while (capture_pending_total(t.out) != 0)
    msleep(10);
  capture_lock_pair();
  capture_publish_decoder(-1, t.i2c);
  capture_node_close(&t.node[0]);
  capture_node_close(&t.node[1]);
  capture_node_close(&t.ccdc);
  capture_node_close(&t.prev);
  capture_node_close(&t.rsz);
  capture_node_close(&t.dec);
  capture_unlock_pair();
}

}  // namespace

int capture_error_state() { return g_error_state.load(); }

void* capture_thread_run(const CaptureThreadArgs& args) {
  // The thread's records live as long as the process: the streams stay registered.
  static CaptureOutput outputs[2];
  static CaptureThread state;
  state.~CaptureThread();
  new (&state) CaptureThread();
  CaptureThread& t = state;
  t.args = &args;
  t.params = args.params;
  t.name = args.name ? args.name : "capture_hd";
  t.out = outputs;
  g_error_state.store(0);

  // 1. The chain and the outputs.
  t.dec.name = "adv7842 1-0020";
  t.ccdc.name = "DAVINCI CCDC";
  t.ccdc.upstream = &t.dec;
  t.prev.name = "DAVINCI PREVIEWER";
  t.prev.upstream = &t.ccdc;
  t.rsz.name = "DAVINCI RESIZER";
  t.rsz.upstream = &t.prev;
  static const char* const out_names[2] = {"DAVINCI VIDEO RSZ output", "DAVINCI VIDEO RSZB output"};
  for (int i = 0; i < 2; i++) {
    t.node[i].name = out_names[i];
    t.node[i].upstream = &t.rsz;
    t.fmt[i].type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    t.node[i].fmt = &t.fmt[i];
    CaptureOutput& o = outputs[i];
    stream_unregister(i == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2);
    ringbuffer_free(&o.queue);
    if (o.ring)
      Buffer_delete(o.ring);
    o.~CaptureOutput();
    new (&o) CaptureOutput();
    o.index = i;
    o.node = &t.node[i];
    o.fmt = &t.fmt[i];
    o.worker = args.worker;
  }
  // 2.
  captureSetMode(0, 1920, 1080, 3840, kFourccUyvy, 0, V4L2_FIELD_NONE, 0);
  captureSetMode(1, 640, 480, 1280, kFourccUyvy, 0, V4L2_FIELD_NONE, 0);
  // 3.
  stream_register(&outputs[0].control, &outputs[0].queue, CAPTURE_STREAM1);
  stream_register(&outputs[1].control, &outputs[1].queue, CAPTURE_STREAM2);
  // 4.
  t.fifo = Fifo_create(&Fifo_Attrs_DEFAULT);
  t.fifo_fd = t.fifo ? Fifo_getFd(t.fifo) : -1;
  capture_set_event_fifo(t.fifo);
  // 5., 6.
  bool ok = t.fifo && alloc_ring(t, outputs[0], kRingSizeA, "A") && alloc_ring(t, outputs[1], kRingSizeB, "B");
  if (ok) {
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    t.osd_image = Buffer_create(int32_t(kOsdImageSize), &attrs);
    if (!t.osd_image) {
      log_printf("%s %d: Failed to allocate capture stream A OSD buffer\n", t.name, __LINE__);
      log_printf("size %d\n", int(kOsdImageSize));
      ok = false;
    } else {
      osdSetDMA(0, Buffer_getUserPtr(t.osd_image), Buffer_getPhysicalPtr(t.osd_image));
    }
  }
  // 7.
  myRendezvousMeet(args.init, t.name);
  if (!ok) {
    // Without its buffers the thread cannot capture: the rest of the program runs on.
    g_error_state.store(-1);
    if (args.error_state)
      args.error_state->store(-1);
    quit_code_wait();
  } else {
    // 8.
    t.ahd = args.ahd;
    if (t.ahd) {
      t.i2c = kTp2825I2cAddr;
      t.dec.name = "tp2825 1-0044";
    }
    // 9.
    thread_stats_register(t.name);
    t.cur_input = -1;
    t.cur_std = 255;
    t.input_changed = 0;
    for (;;) {
      Next n = rebuild(t);
      if (n == Next::kContinue)
        n = frame_loop(t);
      if (n == Next::kQuit)
        break;
      if (n == Next::kFatal) {
        g_error_state.store(-1);
        if (args.error_state)
          args.error_state->store(-1);
        break;
      }
    }
  }
  // The exit sequence.
  exit_sequence(t);
  myRendezvousCleanup(args.cleanup, t.name);
  capture_delete_event_fifo();
  t.fifo = nullptr;
  if (t.osd_image) {
    osdSetDMA(0, nullptr, 0);
    Buffer_delete(t.osd_image);
    t.osd_image = nullptr;
  }
  print_thread_cpu_time(pthread_self(), t.name);
  return nullptr;
}
