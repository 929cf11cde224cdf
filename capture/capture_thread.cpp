// The capture thread: start-up, the pipeline build it repeats whenever
// something changes, and the exit sequence.
#include "capture/capture_thread.h"

#include <atomic>

#include <linux/videodev2.h>
#include <poll.h>

#include <cstddef>
#include <cstring>

#include "capture/capture_display.h"
#include "capture/capture_internal.h"
#include "capture/test_access.h"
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
#include "core/threads.h"

namespace capture_thread {

namespace {

std::atomic<int32_t> g_error_state{0};
std::atomic<bool> g_controls_read{false};

}  // namespace

uint8_t p8(const uint8_t& f) { return capture_param_u8(f); }

uint16_t crop_word(const ParamBlock* p, int ch, int i) {
  const size_t off = offsetof(ParamBlock, video) + size_t(ch) * sizeof(ChannelParams) +
                     offsetof(ChannelParams, crop_x) + size_t(i) * 2;
  return capture_param_u16(p, off);
}

void set_audio_rate(ParamBlock* p, uint32_t rate) {
  capture_param_set_u32(p, offsetof(ParamBlock, audio_sample_rate), rate);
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

bool capture_output_in_mode(const CaptureOutput& o, const CaptureMode& m) {
  const v4l2_pix_format& p = o.fmt->fmt.pix;
  return p.width == m.width && p.height == m.height && p.bytesperline == m.pitch && p.pixelformat == m.pixfmt &&
         p.field == m.field && o.slice_lines == m.slice_lines;
}

// Copies a changed capture mode into the output's format record.
void capture_sync_mode(CaptureOutput& o, const CaptureMode& m) {
  if (capture_output_in_mode(o, m))
    return;
  v4l2_pix_format& p = o.fmt->fmt.pix;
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


namespace {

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
      t.args->display_mode->store(kCaptureDisplayReset);
  }
  capture_display_wakeup();
  msleep(20);
}

void close_node(CaptureEntity* e, const char* what) {
  if (capture_node_close(e) < 0)
    capture_perror(what);
}

// Steps of the pipeline build (rebuild). A step that returns Next ends the
// build with that result unless it is kContinue; the pair lock is released
// by the step that ends the build (or by the frame loop's own rules).

// No frame may be with the worker while the nodes change; an output takes
// part only while it has readers.
void quiesce_outputs(CaptureThread& t) {
  while (capture_pending_total(t.out) != 0)
    msleep(10);
  for (int i = 0; i < 2; i++)
    t.out[i].enabled.store(stream_queue_readers(&t.out[i].queue) > 0);
}

// The resizer, previewer and (for another input) decoder nodes are closed.
// Frames the driver filled and the loop has not taken go with them: counted.
void close_pipeline(CaptureThread& t) {
  for (int i = 0; i < 2; i++)
    if (t.node[i].fd >= 0 && (t.node[i].flags & kEntityStreaming) && t.out[i].enabled.load())
      capture_drop_filled(&t.out[i]);
  close_node(&t.node[0], "RSZA close");
  close_node(&t.node[1], "RSZB close");
  close_node(&t.rsz, "RSZ close");
  close_node(&t.prev, "PREV close");
  for (int i = 0; i < 2; i++) {
    t.out[i].last_addr = nullptr;
    capture_release_held(&t.out[i]);
  }
  if (t.cur_input != 0 && t.dec.fd >= 0 && t.ccdc.fd >= 0) {
    capture_publish_decoder(-1, t.i2c);
    capture_node_close(&t.dec);
    capture_node_close(&t.ccdc);
  }
}

// Quit, a pending reset of the video processing, or a suspended board.
Next check_before_open(CaptureThread& t) {
  if (capture_quit_requested()) {
    capture_unlock_pair();
    return Next::kQuit;
  }
  if (t.cur_input == -2) {
    vpss_reset_sequence(t);
    t.cur_input = -1;
  }
  // The board is being suspended: wait with the nodes closed.
  if (gpio_sleep_requested()) {
    capture_unlock_pair();
    msleep(1000);
    return Next::kAgain;
  }
  return Next::kContinue;
}

// The decoder's events: a preset for the AHD decoder, else its three private events.
void arm_decoder(CaptureThread& t) {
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
}

// The media chains of both resizer outputs, with the decoder between them.
Next open_chains(CaptureThread& t) {
  if (media_setup_chain(&t.node[0]) < 0) {
    log_printf("media setup resize A failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  capture_publish_decoder(t.dec.fd, t.i2c);
  arm_decoder(t);
  if (media_setup_chain(&t.node[1]) < 0) {
    log_printf("media setup resize B failed\n");
    capture_unlock_pair();
    return Next::kFatal;
  }
  return Next::kContinue;
}

// The chosen input and standard, set up on the video node when they changed.
Next select_input(CaptureThread& t) {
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
  if (!t.ahd)
    decoder_write_reg(t.dec.fd, t.i2c, 0x5DD, want_input == 7 ? 0xBF : 0xBC);
  return Next::kContinue;
}

// The modes and flips the outputs run with until the next build.
void latch_output_settings(CaptureThread& t, const CaptureMode (&modes)[2]) {
  capture_sync_mode(t.out[0], modes[0]);
  capture_sync_mode(t.out[1], modes[1]);
  t.latched_flip[0] = p8(t.params->video[0].flip) & 3;
  t.latched_flip[1] = p8(t.params->video[1].flip) & 3;
  t.out[0].flip = t.latched_flip[0];
  t.out[1].flip = t.latched_flip[1];
}

// Waits for the input to settle and detects its format.
Next probe_input(CaptureThread& t) {
  msleep(30);
  enum_current_input(t);
  if (t.ahd && !input_has_signal(t))
    return ahd_no_lock(t);
  const Next d = detect_input(t);
  if (d != Next::kContinue)
    return d;
  return Next::kContinue;
}

// The input's size as the front end delivers it, published with the video
// status; true for SD captured 960 wide (1984 samples a line).
bool publish_input_format(CaptureThread& t) {
  t.fe.code = kMbusYuyv8_1x16;
  t.fe.colorspace = 1;
  t.in_w = int(t.fe.width);
  t.in_h = int(t.fe.height);
  const bool sd960 = t.ahd && t.fe.width == 1984 && t.interlaced == 1 && (t.fe.height == 576 || t.fe.height == 480);
  if (sd960)
    t.in_w = 720;
  capture_publish_input_status(t.in_w, t.in_h, t.interlaced, t.rate, t.timings,
                               capture_status_from_input(t.input_rec.status));
  return sd960;
}

// Each output's crop within the input, and its field order and rate.
void fit_outputs_to_input(CaptureThread& t, bool sd960) {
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
  for (int i = 0; i < 2; i++) {
    v4l2_pix_format& p = t.fmt[i].fmt.pix;
    p.bytesperline = 0;
    if (t.interlaced != 1)
      p.field = V4L2_FIELD_NONE;
    else if (p.field == V4L2_FIELD_NONE || p.field == V4L2_FIELD_INTERLACED)
      p.field = (t.out[i].flip & 1) ? V4L2_FIELD_INTERLACED_BT : V4L2_FIELD_INTERLACED_TB;
    check_stream_fps(t, t.out[i]);
  }
}

// The resizer and previewer parameters, their input, and the slice events.
Next set_up_resizer(CaptureThread& t) {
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
  int zero = 0;
  if (dev_ioctl(t.rsz.fd, VIDIOC_S_INPUT, &zero) < 0)
    capture_perror("RSZ VIDIOC_S_INPUT");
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
  return Next::kContinue;
}

void log_pipeline(CaptureThread& t) {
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
}

// The front end's format through CCDC, previewer and resizer.
Next set_pad_formats(CaptureThread& t) {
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
  return Next::kContinue;
}

// Each output's format and buffers; an output with unusable settings is turned off.
Next set_up_outputs(CaptureThread& t) {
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
  return Next::kContinue;
}

}  // namespace

void capture_log_running(const CaptureThread& t) {
  log_printf("main capture loop running: %d %d, changelock=%d\n", int(t.out[0].enabled.load()),
             int(t.out[1].enabled.load()), 0);
}

// One output's buffers blanked and queued, then streaming on. false after
// logging the failure (the pair lock stays held; a failed stream-on also
// has the input selected anew).
bool capture_start_output(CaptureThread& t, int i) {
  CaptureOutput& o = t.out[i];
  // The slots are written before any frame is committed there: no reader may still take them.
  ringbuffer_retire_range(&o.queue, 0, t.node[i].buf_count * o.frame_size);
  for (uint32_t b = 0; b < t.node[i].buf_count; b++) {
    uint8_t* slot = o.ring_base + size_t(b) * o.frame_size;
    capture_blank_fill(slot, o.ring_phys + b * o.frame_size, o.fmt);
    if (capture_qbuf(&o, int(b), slot) < 0) {
      capture_perror(i == 0 ? "rsza VIDIOC_QBUF" : "rszb VIDIOC_QBUF");
      return false;
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (dev_ioctl(t.node[i].fd, VIDIOC_STREAMON, &type) < 0) {
    capture_perror(i == 0 ? "rsza VIDIOC_STREAMON" : "rszb VIDIOC_STREAMON");
    t.cur_input = -1;
    return false;
  }
  t.node[i].flags |= kEntityStreaming;
  // The driver has every buffer: none is kept back any more.
  capture_release_held(&o);
  return true;
}

namespace {

// Streaming on each enabled output.
Next start_outputs(CaptureThread& t) {
  for (int i = 0; i < 2; i++) {
    if (!t.out[i].enabled.load() || capture_start_output(t, i))
      continue;
    capture_unlock_pair();
    msleep(1000);
    return Next::kAgain;
  }
  return Next::kContinue;
}

// Builds the pipeline. kContinue: run the frame loop.
Next rebuild(CaptureThread& t) {
  quiesce_outputs(t);
  capture_lock_pair();
  CaptureMode modes[2];
  capture_mode_take(modes);
  close_pipeline(t);
  Next n = check_before_open(t);
  if (n == Next::kContinue)
    n = open_chains(t);
  if (n == Next::kContinue)
    n = select_input(t);
  if (n != Next::kContinue)
    return n;
  latch_output_settings(t, modes);
  n = probe_input(t);
  if (n != Next::kContinue)
    return n;
  fit_outputs_to_input(t, publish_input_format(t));
  n = set_up_resizer(t);
  if (n != Next::kContinue)
    return n;
  log_pipeline(t);
  n = set_pad_formats(t);
  if (n == Next::kContinue)
    n = set_up_outputs(t);
  if (n == Next::kContinue)
    n = start_outputs(t);
  if (n != Next::kContinue)
    return n;
  capture_unlock_pair();
  if (!g_controls_read.exchange(true))
    capture_read_picture_controls(t.node[0].fd, &t.controls);
  capture_log_running(t);
  t.stuck = 0;
  return Next::kContinue;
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

}  // namespace capture_thread

using namespace capture_thread;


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

  // The chain of media entities and the two outputs.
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
  // The outputs' default modes until the settings give theirs.
  captureSetMode(0, 1920, 1080, 3840, kFourccUyvy, 0, V4L2_FIELD_NONE, 0);
  captureSetMode(1, 640, 480, 1280, kFourccUyvy, 0, V4L2_FIELD_NONE, 0);
  // The capture streams, for the encoders and the display to attach to.
  stream_register(&outputs[0].control, &outputs[0].queue, CAPTURE_STREAM1);
  stream_register(&outputs[1].control, &outputs[1].queue, CAPTURE_STREAM2);
  // The event FIFO that wakes the frame loop.
  t.fifo = Fifo_create(&Fifo_Attrs_DEFAULT);
  t.fifo_fd = t.fifo ? Fifo_getFd(t.fifo) : -1;
  capture_set_event_fifo(t.fifo);
  // The frame rings of both outputs and the OSD image buffer.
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
  // Start-up: every thread meets here.
  myRendezvousMeet(args.init, t.name);
  if (!ok) {
    // Without its buffers the thread cannot capture: the rest of the program runs on.
    g_error_state.store(-1);
    if (args.error_state)
      args.error_state->store(-1);
    quit_code_wait();
  } else {
    // The AHD decoder sits at its own I2C address.
    t.ahd = args.ahd;
    if (t.ahd) {
      t.i2c = kTp2825I2cAddr;
      t.dec.name = "tp2825 1-0044";
    }
    // Build the pipeline, run the frame loop, and build again after each change.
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
