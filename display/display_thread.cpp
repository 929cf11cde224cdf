// The display thread "display_hd": the mode machine over DisplayEnv's mode.
// It idles with the output closed, passes a live capture stream through
// without copying, shows colour bars, runs playback decoding, resets the
// output or powers the video encoder down. Other threads change the display
// only through DisplayEnv and displayWakeup.
#include "display/display_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "capture/capture_mode.h"
#include "core/board_identity.h"
#include "core/framecopy.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "core/threads.h"
#include "core/util.h"
#include "display/decode.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_std.h"
#include "display/display_wakeup.h"
#include "display/videostd.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/fileio.h"

namespace {

constexpr const char* kSubdevName = "/sys/class/video4linux/v4l-subdev6/name";
constexpr const char* kSubdevPath = "/dev/v4l-subdev6";
constexpr const char* kForcePath = "/sys/module/ch7038b/parameters/force";
constexpr int32_t kColorbarBytes = 1920 * 1080 * 2;
constexpr int kDisplayBufs = 3;
constexpr uint32_t kVencVidctl = 0x01C71F40;
constexpr uint32_t kVencOn = 0x01C71E00;
constexpr uint32_t kVpssClkCtrl = 0x01C40044;
constexpr uint32_t kOsdMode = 0x01C71C00;
constexpr uint32_t kOsdScale = 0x01C71C04;
constexpr uint32_t kOsdWindowCtl = 0x01C71CE4;
constexpr uint32_t kWin0Width = 0x01C71C50, kWin0Height = 0x01C71C54;
constexpr uint32_t kWin1Width = 0x01C71C60, kWin1Height = 0x01C71C64;
constexpr uint8_t kRawFrame = 0x10;  // StreamBuffer flag of a whole raw frame

// The thread's own state.
struct DisplayThread {
  DisplayEnv* env = nullptr;
  Display_Attrs attrs;
  int32_t prev_mode = -1;
  Buffer_Handle colorbar = nullptr;
  BufTab_Handle bufs = nullptr;
  // What the open passthrough output was built from (capture output mode).
  CaptureMode source{};
};

bool quitting() { return quit_code_get() != 0; }
bool is_passthru(int32_t mode) { return mode == kDisplayPassthru || mode == kDisplayPassthruSd; }
int passthru_stream(int32_t mode) { return mode == kDisplayPassthru ? CAPTURE_STREAM1 : CAPTURE_STREAM2; }

void close_display() {
  if (Display_Handle d = display_open_get()) {
    display_open_set(nullptr);
    Display_delete(d);
  }
}

// Waits for a wake-up (or quit) without a time limit.
void wait_for_wakeup() {
  while (!quitting() && !display_wait_wakeup(1000)) {
  }
}

// After a failed buffer or put the output was closed: the next pass makes it
// again after this pause, or at once when another mode is asked meanwhile.
// The picture comes back by itself; a fault that lasts costs one attempt a second.
constexpr int64_t kRetryPauseMs = 1000;

void pause_before_retry(const char* what) {
  log_printf("%s: the output is made again in %lld ms\n", what, static_cast<long long>(kRetryPauseMs));
  display_wait_wakeup(kRetryPauseMs);
}

// ---- start and end -------------------------------------------------------------

void open_encoder() {
  char name[21] = {};
  read_first_line(kSubdevName, name, sizeof name);
  const bool ch7038b = std::strcmp(name, "ch7038b 1-0078") == 0;
  const int fd = dev_open(kSubdevPath, O_RDWR);
  display_encoder_set(ch7038b, fd);
  display_edid_reset();
}

bool allocate_buffers(DisplayThread& t) {
  t.colorbar = Buffer_create(kColorbarBytes, &Buffer_Attrs_DEFAULT);
  if (!t.colorbar) {
    log_error("%s %d: Failed to allocate colorbar buffer\n", t.env->name, __LINE__);
    return false;
  }
  BufferGfx_Attrs gfx;
  gfx.bAttrs.reference = true;
  gfx.colorSpace = ColorSpace_UYVY;
  t.bufs = BufTab_create(kDisplayBufs, 0, &gfx.bAttrs);
  if (!t.bufs) {
    log_error("%s %d: Failed to allocate display buffers\n", t.env->name, __LINE__);
    return false;
  }
  return true;
}

bool model_uses_composite() {
  switch (model_brd.load()) {
    case 6518: case 6318: case 6306: case 6506: case 6374: case 7206: return true;
    default: return false;
  }
}

void thread_end(DisplayThread& t) {
  myRendezvousCleanup(t.env->hRendezvousCleanup, t.env->name);
  close_display();
  BufTab_delete(t.bufs);
  Buffer_delete(t.colorbar);
  if (display_encoder_fd() >= 0)
    dev_close(display_encoder_fd());
  display_encoder_set(false, -1);
  print_thread_cpu_time(pthread_self(), t.env->name);
}

// ---- step 1 to 3 of a pass: the output for the mode ----------------------------

void choose_attrs(DisplayThread& t) {
  DisplayEnv* env = t.env;
  t.attrs.videoOutput = env->output.load();
  const int32_t mode = env->mode.load();
  const int32_t std = env->standard.load();
  if (is_passthru(mode)) {
    setup_passthru(env, passthru_stream(mode));
    t.attrs.colorSpace = env->passthruColorSpace.load();
    const int32_t s = env->standard.load();
    t.attrs.videoStd = s ? s : env->captureStd.load();
    t.source = capture_mode_get(passthru_stream(env->mode.load()) - CAPTURE_STREAM1);
  } else {
    t.attrs.colorSpace = env->colorSpace.load();
    t.attrs.videoStd = std ? std : (t.attrs.videoOutput != 0 ? VideoStd_720P_60 : VideoStd_D1_NTSC);
  }
}

void size_buffers(DisplayThread& t) {
  const int32_t std = t.attrs.videoStd;
  const int32_t cs = t.attrs.colorSpace;
  BufferGfx_Dimensions dim{};
  if (std == VideoStd_AUTO || std == VideoStd_CUSTOM) {
    const CaptureInputSnapshot in = captureGetInputSnapshot();
    dim.width = in.width;
    dim.height = in.height;
    dim.lineLength = cs == 0 ? dim.width : dim.width * 2;
  } else if (const VesaMode* m = vesa_mode_of_std(std)) {
    dim.width = m->width;
    dim.height = m->height;
    dim.lineLength = (cs == 2 || cs == 10) ? m->width * 2 : m->width;
  } else {
    BufferGfx_calcDimensions(std, ColorSpace_Type(cs), &dim);
  }
  if (const int32_t w = t.env->width.load())
    dim.width = w;
  if (const int32_t h = t.env->height.load())
    dim.height = h;
  if (std != VideoStd_AUTO && std != VideoStd_CUSTOM) {
    t.attrs.width = dim.width;
    t.attrs.height = dim.height;
  }
  const int32_t size = cs != 0 ? dim.height * dim.lineLength : dim.height * dim.lineLength * 3 / 2;
  log_printf("display buf %ldx%ld size=%d\n", long(dim.width), long(dim.height), size);
  for (int i = 0; i < kDisplayBufs; i++) {
    Buffer_Handle b = BufTab_getBuf(t.bufs, i);
    BufferGfx_setDimensions(b, &dim);
    Buffer_setSize(b, size);
  }
}

void program_scaling(const DisplayThread& t) {
  const int32_t flags = t.env->scaleFlags.load();
  if (flags == 0) {
    reg_write(kOsdWindowCtl, 0);
    return;
  }
  reg_write_field(kOsdMode, 12, 1, 0);
  uint32_t scale = reg_read(kOsdScale);
  if (flags & 4)
    scale |= 0x404;
  if (flags & 2)
    scale |= 0x1010;
  reg_write(kOsdScale, scale);
  uint32_t ctl = reg_read(kOsdWindowCtl);
  ctl = (flags & 1) ? (ctl | 0x40) : (ctl & ~0x40u);
  reg_write(kOsdWindowCtl, ctl | 0x2);
  const uint32_t w = uint32_t(t.attrs.width), h = uint32_t(t.attrs.height);
  const bool both = t.env->colorSpace.load() == 0;
  auto window = [both](uint32_t reg0, uint32_t reg1, uint32_t v) {
    reg_write(reg0, v);
    if (both)
      reg_write(reg1, v);
  };
  if (flags & 1)
    window(kWin0Width, kWin1Width, w * 3 / 2);
  else if (flags & 2)
    window(kWin0Width, kWin1Width, w * 2);
  if (flags & 4)
    window(kWin0Height, kWin1Height, h * 2);
}

void program_hardware(const DisplayThread& t) {
  reg_write(kVencVidctl, 0x11);
  if (t.attrs.videoStd == VideoStd_AUTO && captureGetVideoStatus() != 0) {
    reg_write_field(kVpssClkCtrl, 0, 2, 3);
    log_printf("using pclk for display clock  VPSS_CLK_CTRL=%x\n", reg_read(kVpssClkCtrl));
  } else {
    reg_write_field(kVpssClkCtrl, 0, 2, 0);
  }
  program_scaling(t);
}

// Steps 1 to 3 of a pass. False when the mode needs an output and none could be made.
bool set_up_output(DisplayThread& t) {
  if (display_open_get())
    return true;
  choose_attrs(t);
  const int32_t mode = t.env->mode.load();
  if (mode == kDisplayIdle || mode == kDisplayStream)
    return true;
  size_buffers(t);
  const uint32_t wakes = display_wake_generation();
  Display_Handle d = Display_create(t.bufs, &t.attrs);
  if (!d) {
    log_printf("%s %d: Failed to create display device %s\n", t.env->name, __LINE__, t.attrs.displayDevice);
    // A creation cut short by a setter leaves the mode to that setter.
    int32_t expected = mode;
    if (display_wake_generation() == wakes)
      t.env->mode.compare_exchange_strong(expected, kDisplayIdle);
    return false;
  }
  display_open_set(d);
  program_hardware(t);
  return true;
}

// ---- modes --------------------------------------------------------------------

void run_idle(DisplayThread& t) {
  if (display_open_get()) {
    log_printf("display going idle mode=%s\n", display_mode_name(t.env->mode.load()));
    close_display();
  }
  wait_for_wakeup();
  log_printf("display woke up, mode=%s, std=%s\n", display_mode_name(t.env->mode.load()),
             videostd_name(t.env->standard.load()));
}

// A capture entry chosen for the display.
struct Frame {
  uint8_t* ptr = nullptr;
  uint32_t length = 0;
  uint32_t seq = 0;
  uint32_t timestamp = 0;
  uint8_t flags = 0;
};

Frame frame_of(StreamBuffer* b) {
  return Frame{Buffer_getUserPtr(b->buf), uint32_t(Buffer_getNumBytesUsed(b->buf)), b->seq, b->timestamp, b->flags};
}

uint32_t newest_seq(StreamQueue* q) {
  pthread_mutex_lock(&q->mutex);
  const uint32_t seq = q->seq;
  pthread_mutex_unlock(&q->mutex);
  return seq - 1;
}

// Passes over older entries to the newest one.
void catch_up(StreamState& st, Frame& f, uint32_t attach_time) {
  while (!quitting() && int32_t(newest_seq(st.streamq) - f.seq) > 1) {
    StreamBuffer* next = stream_state_dequeue_timeout(&st, 1000);
    if (!next)
      break;
    const Frame n = frame_of(next);
    if (captureGetVideoStatus() != 0) {
      log_printf("newer frame %d\n", int(newest_seq(st.streamq) - f.seq));
      if (int32_t(n.timestamp - attach_time) > 0)
        break;
    }
    f = n;
  }
}

bool source_changed(const DisplayThread& t, int stream) {
  const CaptureMode now = capture_mode_get(stream - CAPTURE_STREAM1);
  return now.width != t.source.width || now.height != t.source.height || now.pixfmt != t.source.pixfmt;
}

// The output follows a capture output whose mode another reader changed.
void follow_source_mode(DisplayThread& t, int stream) {
  const CaptureMode now = capture_mode_get(stream - CAPTURE_STREAM1);
  log_printf("passthru source changed to %ux%u %s\n", now.width, now.height, capture_format_name(now.pixfmt));
  t.env->standard.store(0);
  t.env->scaleFlags.store(0);
  t.env->width.store(int32_t(now.width));
  t.env->height.store(int32_t(now.height));
}

enum class PassEnd { kModeChanged, kRebuild, kFailed };

// Shows one entry; false when the loop must end (why in *end).
bool show_entry(DisplayThread& t, StreamState& st, Buffer_Handle* held, uint32_t attach_time, int32_t std,
                int stream, PassEnd* end) {
  StreamBuffer* b = stream_state_dequeue_timeout(&st, 1000);
  if (!b) {
    // No frames (a capture output switched off or waiting for a new mode): the
    // output is rebuilt when what it was made for changed meanwhile.
    if (displayParamsChanged(&t.attrs, t.env, true)) {
      *end = PassEnd::kRebuild;
      return false;
    }
    return true;
  }
  Frame f = frame_of(b);
  catch_up(st, f, attach_time);
  if (!(f.flags & kRawFrame) || !f.ptr)
    return true;
  if (source_changed(t, stream)) {
    follow_source_mode(t, stream);
    *end = PassEnd::kRebuild;
    return false;
  }
  Display_Handle d = display_open_get();
  // A frame of the capture output's previous mode, still in the ring, is
  // smaller than the picture the output reads: passed over.
  if (f.length < uint32_t(d->imageSize))
    return true;
  if (Buffer_setUserPtr(*held, f.ptr) != Dmai_EOK)
    log_printf("Failed to setUserPtr of display buffer");
  // Never more bytes than the capture slot holds.
  Buffer_setNumBytesUsed(*held, int32_t(std::min<uint32_t>(uint32_t(d->imageSize), f.length)));
  const int rc = Display_put(d, *held);
  *held = nullptr;
  if (displayParamsChanged(&t.attrs, t.env, true) || t.env->standard.load() != std) {
    log_printf("displayParamsChanged or videoStd %d != %d\n", t.env->standard.load(), std);
    *end = PassEnd::kRebuild;
    return false;
  }
  if (rc != 0) {
    log_printf("Display_put returned %d\n", rc);
    *end = PassEnd::kFailed;
    return false;
  }
  return true;
}

void run_passthru(DisplayThread& t, int32_t mode) {
  DisplayEnv* env = t.env;
  const int stream = passthru_stream(mode);
  const int32_t std = env->standard.load();
  setup_passthru(env, stream);
  if (displayParamsChanged(&t.attrs, env, true)) {
    log_printf("displayParamsChanged immediately after passthru!!!\n");
    close_display();
    msleep(100);
    return;
  }
  log_printf("passthru start, display=%p, source=STREAM%d\n", static_cast<void*>(display_open_get()), stream - 5);
  StreamState st;
  std::memset(&st, 0, sizeof st);
  stream_state_attach(stream, env->passthruColorSpace.load() == 2 ? StreamMode_UYVY : StreamMode_NV12, &st);
  if (st.streamq && newest_seq(st.streamq) != UINT32_MAX)
    st.seq = newest_seq(st.streamq);
  const uint32_t attach_time = timestamp_now();
  Buffer_Handle held = nullptr;
  PassEnd end = PassEnd::kModeChanged;
  while (!quitting() && env->mode.load() == mode) {
    if (!held && display_get_buffer(display_open_get(), &held) != 0) {
      log_printf("Failed to get display buf\n");
      end = PassEnd::kFailed;
      break;
    }
    if (!show_entry(t, st, &held, attach_time, std, stream, &end))
      break;
  }
  stream_state_detach(&st);
  if (end != PassEnd::kModeChanged)
    close_display();
  log_printf("passthru stopped, next mode %s\n", display_mode_name(env->mode.load()));
  if (end == PassEnd::kFailed)
    pause_before_retry("passthru");
}

void draw_bars(DisplayThread& t, int32_t width, int32_t height, int32_t line) {
  static constexpr uint32_t kBars[8] = {0xEA80EA80, 0xA78AA731, 0x8A318A9A, 0x793E794C,
                                        0x60C360B4, 0x4FCF4F66, 0x327332CE, 0x22802280};
  uint8_t* p = Buffer_getUserPtr(t.colorbar);
  const int32_t words = width / 16;
  for (int bar = 0; bar < 8; bar++)
    for (int32_t i = 0; i < words; i++) {
      uint8_t* w = p + (size_t(bar) * words + i) * 4;
      const uint32_t v = kBars[bar];
      w[0] = uint8_t(v);
      w[1] = uint8_t(v >> 8);
      w[2] = uint8_t(v >> 16);
      w[3] = uint8_t(v >> 24);
    }
  const uint32_t phys = Buffer_getPhysicalPtr(t.colorbar);
  if (height > 1)
    dma_copy_2d(phys + uint32_t(line), phys, uint32_t(width * 2), line, 0, uint32_t(height - 1));
}

void run_colorbars(DisplayThread& t) {
  DisplayEnv* env = t.env;
  Display_Handle d = display_open_get();
  const int32_t std = env->standard.load();
  // A changed output is noticed here too (the bars would stay on the old one).
  if (!d || d->colorSpace != 2 || (std != 0 && std != t.attrs.videoStd) || env->output.load() != t.attrs.videoOutput) {
    env->colorSpace.store(2);
    close_display();
    return;
  }
  Buffer_Handle buf = nullptr;
  if (display_get_buffer(d, &buf) != 0) {
    log_printf("Failed to get display buf\n");
    close_display();
    pause_before_retry("colorbars");
    return;
  }
  // Bounded by the colour-bar buffer: wider or taller pictures are cut.
  const int32_t width = std::clamp(t.attrs.width, 16, 1920);
  const int32_t line = (width * 2 + 31) & ~31;
  const int32_t height = std::clamp(t.attrs.height, 1, kColorbarBytes / line);
  draw_bars(t, width, height, line);
  Buffer_setUserPtr(buf, Buffer_getUserPtr(t.colorbar));
  Buffer_setNumBytesUsed(buf, height * line);
  if (Display_put(d, buf) != 0) {
    close_display();
    pause_before_retry("colorbars");
  }
}

void run_reset(DisplayThread& t) {
  close_display();
  msleep(10);
  const int32_t back = t.prev_mode >= 0 ? t.prev_mode : kDisplayIdle;
  int32_t expected = kDisplayReset;
  t.env->mode.compare_exchange_strong(expected, back);
  log_printf("Display reset, mode=%s\n", display_mode_name(back));
}

void run_power_off(DisplayThread& t) {
  if (display_open_get()) {
    log_printf("display power off mode=%s\n", display_mode_name(kDisplayPowerOff));
    close_display();
  }
  reg_write(kVencVidctl, 0);
  reg_write_field(kVencOn, 0, 1, 0);
  wait_for_wakeup();
  if (displayHasCh7038b() && pf_write_file(kForcePath, "1") != 0)
    log_printf("%s: %s\n", kForcePath, std::strerror(errno));
  log_printf("Display power on, mode=%s\n", display_mode_name(t.env->mode.load()));
}

void run_pass(DisplayThread& t) {
  // This pass reads the whole environment: wake-ups sent before it are answered by it.
  display_wake_clear();
  if (!set_up_output(t))
    return;  // the next pass goes on from the mode now in the environment
  const int32_t mode = t.env->mode.load();
  switch (mode) {
    case kDisplayReset: run_reset(t); return;
    case kDisplayIdle: run_idle(t); break;
    case kDisplayPassthru:
    case kDisplayPassthruSd: run_passthru(t, mode); break;
    case kDisplayColorbars: run_colorbars(t); break;
    case kDisplayStream:
      decodeMain();
      close_display();
      break;
    case kDisplayPowerOff: run_power_off(t); break;
    default:
      log_printf("invalid display mode: %d\n", mode);
      close_display();
      wait_for_wakeup();
      break;
  }
  t.prev_mode = mode;
}

// Set-up failed before the start meeting: take part in both meetings and idle.
void* idle_after_failure(DisplayThread& t) {
  t.env->error.store(-1);
  myRendezvousMeet(t.env->hRendezvousInit, t.env->name);
  while (quit_code_wait_ms(100) == kQuitRunning) {
  }
  thread_end(t);
  return nullptr;
}

}  // namespace

int display_get_buffer(Display_Handle display, Buffer_Handle* buf) {
  if (!display)
    return -1;
  if (display->queued < display->numBufs) {
    *buf = BufTab_getBuf(display->bufTab, display->queued);
    return *buf ? 0 : -1;
  }
  // Wait for a shown buffer in steps, so that quit is seen.
  for (;;) {
    pollfd p{display->fd, POLLOUT, 0};
    const int n = dev_poll(&p, 1, 250);
    if (n != 0 || quitting())
      break;
  }
  v4l2_buffer vb{};
  vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  vb.memory = V4L2_MEMORY_USERPTR;
  if (dev_ioctl(display->fd, VIDIOC_DQBUF, &vb) != 0) {
    display_perror("VIDIOC_DQBUF");
    return -1;
  }
  *buf = BufTab_getBuf(display->bufTab, int32_t(vb.index));
  return *buf ? 0 : -1;
}

int display_wait_event(DisplayEnv* env) {
  const int64_t end = clock_mono_ms() + 250;
  for (;;) {
    Display_Handle d = display_open_get();
    pollfd p[2] = {{Fifo_getFd(env->hFifo[0]), POLLIN, 0}, {d ? d->fd : -1, POLLOUT, 0}};
    const int64_t left = end - clock_mono_ms();
    if (left <= 0)
      return 0;
    if (dev_poll(p, 2, int(left)) < 0 && errno != EINTR)
      return -1;
    // Shown buffers are collected before the FIFO's input is answered: a
    // reader that keeps the FIFO filled must not hold the buffers back.
    if (p[0].revents & POLLIN && !(d && (p[1].revents & POLLOUT)))
      return 1;
    if (d && (p[1].revents & POLLOUT)) {
      v4l2_buffer vb{};
      vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      vb.memory = V4L2_MEMORY_USERPTR;
      if (dev_ioctl(d->fd, VIDIOC_DQBUF, &vb) != 0) {
        display_perror("VIDIOC_DQBUF");
        return -1;
      }
      if (Buffer_Handle b = BufTab_getBuf(d->bufTab, int32_t(vb.index)))
        Buffer_freeUseMask(b, 2);
    } else if (p[1].revents & (POLLERR | POLLNVAL)) {
      // The output is not streaming: only the FIFO can end the wait.
      pollfd f = p[0];
      const int64_t rest = end - clock_mono_ms();
      if (rest > 0 && dev_poll(&f, 1, int(rest)) > 0 && (f.revents & POLLIN))
        return 1;
      return 0;
    }
  }
}

bool displayParamsChanged(Display_Attrs* attrs, DisplayEnv* env, bool verbose) {
  const int32_t mode = env->mode.load();
  int32_t cs = 0, std = 0;
  if (is_passthru(mode)) {
    const int stream = passthru_stream(mode);
    // A display that follows a capture output other readers drive compares
    // with that output's mode alone (the input's standard would differ for ever).
    const bool follows = display_follows_capture_mode();
    const int32_t old = env->captureStd.load();
    if (!follows)
      display_capture_std(env);
    if (env->captureStd.load() != old) {
      if (verbose)
        log_printf("old_std=%s captureStd=%s\n", videostd_name(old), videostd_name(env->captureStd.load()));
      return true;
    }
    display_std_from_capture_mode(env, stream);
    if (!follows && stream_readers_by_id(stream) <= 1)
      display_capture_std(env);
    cs = env->passthruColorSpace.load();
    const int32_t s = env->standard.load();
    std = s ? s : env->captureStd.load();
    if (cs != attrs->colorSpace)
      attrs->videoStd = std;
  } else {
    cs = env->colorSpace.load();
    const int32_t s = env->standard.load();
    std = s ? s : attrs->videoStd;
  }
  const int32_t output = env->output.load();
  if (verbose) {
    if (output != attrs->videoOutput)
      log_printf("%s: output changed from %d to %d\n", "displayParamsChanged", attrs->videoOutput, output);
    if (cs != attrs->colorSpace)
      log_printf("%s: colorspace changed from %d to %d\n", "displayParamsChanged", attrs->colorSpace, cs);
    if (std != attrs->videoStd)
      log_printf("%s: videostd changed from %s to %s (cap %s)\n", "displayParamsChanged",
                 videostd_name(attrs->videoStd), videostd_name(std), videostd_name(env->captureStd.load()));
  }
  return output != attrs->videoOutput || cs != attrs->colorSpace || std != attrs->videoStd;
}

void* displayThrFxn(void* arg) {
  DisplayThread t;
  t.env = static_cast<DisplayEnv*>(arg);
  DisplayEnv* env = t.env;
  open_encoder();
  if (!allocate_buffers(t))
    return idle_after_failure(t);
  env->output.store(2);
  env->captureStd.store(0);
  env->mode.store(kDisplayIdle);
  env->standard.store(0);
  // The saved settings are taken before the start meeting: after it the user
  // interface sets the passthrough, which a later copy would undo (the
  // display then stayed idle, with no picture, until a menu changed it).
  updateDisplayFromParams();
  myRendezvousMeet(env->hRendezvousInit, env->name);
  // The saved output stays the output. Models with a composite output fall
  // back to it when the display encoder is missing; other models need it.
  if (display_encoder_fd() < 0 && model_uses_composite()) {
    log_printf("Display subdev failed to open: composite output\n");
    env->output.store(0);
  } else if (display_encoder_fd() < 0) {
    log_printf("Display subdev failed to open - hardware misconfigured?\n");
    env->error.store(-1);
    while (quit_code_wait_ms(100) == kQuitRunning) {
    }
    thread_end(t);
    return nullptr;
  }
  if (is_passthru(env->mode.load()) && captureGetVideoStatus() == 0)
    msleep(100);
  while (!quitting())
    run_pass(t);
  thread_end(t);
  return nullptr;
}
