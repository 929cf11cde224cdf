// The simulated video output and display encoder: device requests, the
// scan-out thread, the monitor's EDID and the fault switches.
#include "platform/sim/display_sim.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/arena.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/regs.h"
#include "platform/sim/display_state.h"
#include "platform/sim/dev_sim.h"

namespace dispsim {

// The one output state that both devices, the two threads and the sim_display_ calls share; its
// fields are read and changed with o.lock held.
Output& output() {
  static Output* o = new Output;  // never destroyed: the scan-out thread may run at exit
  return *o;
}

namespace {

// Character major of the video4linux devices, reported for stat through dev_numbers; minors 6 and
// 38 tell the video output and the encoder apart.
constexpr unsigned kV4lMajor = 81;

// Sets errno and returns -1, the SimDevice ioctl contract, so each refusal below is a single
// return.
int fail(int err) {
  errno = err;
  return -1;
}

// Takes the devices marked for a wake-up and wakes them once the lock is gone.
class OutputLock {
public:
  // Holds o.lock for its whole life; device requests and the scan-out take it through this so that
  // a poll wake-up can be asked for while locked and sent afterwards.
  explicit OutputLock(Output& o) : o_(o), lock_(o.lock) {}
  // The flag is read before the unlock and the notify comes after it, so a woken dev_poll that
  // calls poll_events (which takes o.lock itself) does not wait on this lock.
  ~OutputLock() {
    const bool wake = wake_;
    lock_.unlock();
    if (wake && o_.video)
      o_.video->notify();
  }
  // Only marks: several marks in one locked section still give a single notify.
  void wake_pollers() { wake_ = true; }
  std::unique_lock<std::mutex>& lock() { return lock_; }

private:
  Output& o_;
  std::unique_lock<std::mutex> lock_;
  bool wake_ = false;
};

// The first rule for the request sets errno and makes the caller fail with -1. A positive count is
// spent one per request and the rule is erased at zero. A count below zero never reaches zero and
// stays until cleared. The erase is followed at once by the return, so the invalidated iterator is
// never used.
bool fail_check(Output& o, unsigned long request) {
  for (auto it = o.fails.begin(); it != o.fails.end(); ++it) {
    if (it->request != request)
      continue;
    errno = it->err;
    if (it->count > 0 && --it->count == 0)
      o.fails.erase(it);
    return true;
  }
  return false;
}

// A DV preset's active picture and frame rate; rate 59940 is 59.94 Hz.
struct PresetPicture {
  uint32_t preset;
  int w, h;
  bool interlaced;
  uint32_t rate;  // millihertz
};
// Preset 0 has no entry: preset_picture(0) is nullptr, so the picture is 0x0 and the rate 0 until
// another preset or timing is set.
constexpr PresetPicture kPresets[] = {
    {1, 720, 480, false, 59940},   {2, 720, 576, false, 50000},   {3, 1280, 720, false, 24000},
    {4, 1280, 720, false, 25000},  {5, 1280, 720, false, 30000},  {6, 1280, 720, false, 50000},
    {7, 1280, 720, false, 59940},  {8, 1280, 720, false, 60000},  {9, 1920, 1080, true, 29970},
    {10, 1920, 1080, true, 30000}, {11, 1920, 1080, true, 25000}, {12, 1920, 1080, true, 50000},
    {13, 1920, 1080, true, 60000}, {14, 1920, 1080, false, 24000}, {15, 1920, 1080, false, 25000},
    {16, 1920, 1080, false, 30000}, {17, 1920, 1080, false, 50000}, {18, 1920, 1080, false, 60000},
};

const PresetPicture* preset_picture(uint32_t preset) {
  for (const PresetPicture& p : kPresets)
    if (p.preset == preset)
      return &p;
  return nullptr;
}

// Any bit of the 0xB000 mask counts as NTSC; every other id, the 0xFF group included, is treated
// as PAL.
bool ntsc(v4l2_std_id id) { return (id & 0xB000) != 0; }

// Luma pitch: NV12 has one byte per pixel, UYVY two (1280 wide gives 1280 or 2560).
uint32_t min_pitch(uint32_t width, uint32_t pixfmt) { return pixfmt == V4L2_PIX_FMT_NV12 ? width : width * 2; }

// Makes any format acceptable instead of refusing it. For example, 1280x720 UYVY with pitch 0 gets
// pitch 2560 and sizeimage 1843200, while NV12 gets pitch 1280 and sizeimage 921600 * 3 / 2 =
// 1382400 (luma plus half for chroma).
void adjust_format(v4l2_pix_format& f) {
  if (f.pixelformat != V4L2_PIX_FMT_NV12 && f.pixelformat != V4L2_PIX_FMT_UYVY)
    f.pixelformat = V4L2_PIX_FMT_UYVY;
  f.width = std::clamp<uint32_t>(f.width, 1, 4096);
  f.height = std::clamp<uint32_t>(f.height, 1, 4096);
  const uint32_t minp = min_pitch(f.width, f.pixelformat);
  if (f.bytesperline < minp || f.bytesperline > 16384)
    f.bytesperline = minp;
  const uint64_t s = uint64_t(f.bytesperline) * f.height;
  f.sizeimage = uint32_t(f.pixelformat == V4L2_PIX_FMT_NV12 ? s * 3 / 2 : s);
  f.colorspace = V4L2_COLORSPACE_SMPTE170M;
  f.priv = 0;
}

// Back to no stream: every buffer with the program again.
void stop(Output& o, OutputLock& guard) {
  // The buffers stay allocated (only the last close clears them). The cv notify ends a waiting
  // DQBUF, which then sees no stream and fails with EINVAL; pollers are woken to see POLLERR.
  o.streaming = false;
  o.queued.clear();
  o.done.clear();
  o.shown = -1;
  for (OutBuffer& b : o.bufs)
    b.state = BufState::kUser;
  o.cv.notify_all();
  guard.wake_pollers();
}

// One frame: the next queued buffer replaces the one on screen (lock held).
bool show_next(Output& o) {
  // A buffer becomes done only when a later one replaces it, so the buffer on screen stays with
  // the output. The first frame of a stream has nothing to retire. The notify wakes a blocked
  // DQBUF, and true tells the caller to wake the pollers.
  if (!o.streaming || o.queued.empty())
    return false;
  const int next = o.queued.front();
  o.queued.pop_front();
  if (o.shown >= 0) {
    o.bufs[size_t(o.shown)].state = BufState::kDone;
    o.done.push_back(o.shown);
  }
  o.bufs[size_t(next)].state = BufState::kShown;
  o.shown = next;
  o.frames++;
  o.cv.notify_all();
  return true;
}

// Sets bit 0 and keeps the register's other bits; copy_shown shows a picture only while this bit
// is set.
void encoder_on() { regs_write(kRegEncoderOn, regs_read(kRegEncoderOn) | 1u); }

// Returns an errno value, not -1. The totals are summed in 64 bits so four 32-bit fields cannot
// wrap past the 65535 limit.
int check_timings(const v4l2_dv_timings& t) {
  const v4l2_bt_timings& bt = t.bt;
  const uint64_t htotal = uint64_t(bt.width) + bt.hfrontporch + bt.hsync + bt.hbackporch;
  const uint64_t vtotal = uint64_t(bt.height) + bt.vfrontporch + bt.vsync + bt.vbackporch;
  if (t.type != V4L2_DV_BT_656_1120 || bt.pixelclock == 0 || bt.width == 0 || bt.height == 0 || htotal == 0 ||
      vtotal == 0 || htotal > 65535 || vtotal > 65535)
    return EINVAL;
  return 0;
}

// /dev/video6: a USERPTR streaming output whose buffers move user, queued, shown, done and back to
// user.
class VideoOutput : public SimDevice {
public:
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = kV4lMajor;
    minor = 6;
  }

  // Counts opens so that only the last close tears the stream down.
  int on_open(DevFile&) override {
    Output& o = output();
    std::lock_guard<std::mutex> g(o.lock);
    o.opens++;
    return 0;
  }

  void on_close(DevFile&) override {
    Output& o = output();
    OutputLock guard(o);
    // The last close stops the stream and releases the buffers, as the driver does.
    if (--o.opens == 0) {
      stop(o, guard);
      // After this a new opener must call REQBUFS again, and S_FMT is no longer refused with
      // EBUSY.
      o.bufs.clear();
    }
  }

  // POLLOUT while a buffer waits to be dequeued. A stream with nothing done gives 0, so poll
  // blocks until show_next retires a buffer. No stream gives POLLERR.
  short poll_events(DevFile&) override {
    Output& o = output();
    std::lock_guard<std::mutex> g(o.lock);
    if (!o.done.empty())
      return POLLOUT | POLLWRNORM;
    return o.streaming ? 0 : POLLERR;
  }

  // The whole request runs under the output lock. Injected faults come before every argument
  // check, so they show even with a null argument.
  int ioctl(DevFile& f, unsigned long request, void* arg) override {
    Output& o = output();
    OutputLock guard(o);
    if (fail_check(o, request))
      return -1;
    // STREAMON and STREAMOFF accept a null argument; streamon then skips its type check.
    if (!arg && request != VIDIOC_STREAMON && request != VIDIOC_STREAMOFF)
      return fail(EFAULT);
    switch (request) {
      case VIDIOC_QUERYCAP: return querycap(static_cast<v4l2_capability*>(arg));
      case VIDIOC_ENUMOUTPUT: return enum_output(static_cast<v4l2_output*>(arg));
      case VIDIOC_G_OUTPUT: *static_cast<int*>(arg) = o.output; return 0;
      case VIDIOC_S_OUTPUT: return set_output(o, *static_cast<int*>(arg));
      case VIDIOC_G_STD: *static_cast<v4l2_std_id*>(arg) = o.std; return 0;
      case VIDIOC_S_STD: return set_std(o, *static_cast<v4l2_std_id*>(arg));
      case VIDIOC_G_DV_PRESET: static_cast<v4l2_dv_preset*>(arg)->preset = o.preset; return 0;
      case VIDIOC_S_DV_PRESET: return set_preset(o, static_cast<v4l2_dv_preset*>(arg)->preset);
      case VIDIOC_G_DV_TIMINGS: *static_cast<v4l2_dv_timings*>(arg) = o.dv; return 0;
      case VIDIOC_S_DV_TIMINGS: return set_timings(o, *static_cast<v4l2_dv_timings*>(arg));
      case VIDIOC_G_FMT:
      case VIDIOC_S_FMT:
      case VIDIOC_TRY_FMT: return format(o, request, static_cast<v4l2_format*>(arg));
      case VIDIOC_REQBUFS: return reqbufs(o, guard, static_cast<v4l2_requestbuffers*>(arg));
      case VIDIOC_QBUF: return qbuf(o, static_cast<v4l2_buffer*>(arg));
      case VIDIOC_DQBUF: return dqbuf(o, f, guard, static_cast<v4l2_buffer*>(arg));
      case VIDIOC_STREAMON: return streamon(o, static_cast<int*>(arg));
      case VIDIOC_STREAMOFF:
        stop(o, guard);
        return 0;
      case VIDIOC_S_COFST: return set_chroma_offset(o, *static_cast<int*>(arg));
      default: return fail(ENOTTY);
    }
  }

private:
  static int querycap(v4l2_capability* cap) {
    *cap = v4l2_capability{};
    std::strcpy(reinterpret_cast<char*>(cap->driver), "vpbe-display");
    std::strcpy(reinterpret_cast<char*>(cap->card), "DaVinci VPBE Display");
    std::strcpy(reinterpret_cast<char*>(cap->bus_info), "platform:vpbe-display");
    cap->version = 0x020626;
    cap->device_caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_STREAMING;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
    return 0;
  }

  // Keeps only the caller's index and zeroes the rest. Index 0 is the standard-driven analog
  // output; the others take DV timings.
  static int enum_output(v4l2_output* out) {
    static const char* const kNames[kOutputs] = {"Composite", "Component", "Digital"};
    if (out->index >= uint32_t(kOutputs))
      return fail(EINVAL);
    const uint32_t index = out->index;
    *out = v4l2_output{};
    out->index = index;
    std::strcpy(reinterpret_cast<char*>(out->name), kNames[index]);
    out->type = index == 0 ? V4L2_OUTPUT_TYPE_ANALOG : V4L2_OUTPUT_TYPE_ANALOGVGAOVERLAY;
    out->capabilities = index == 0 ? V4L2_OUT_CAP_STD : V4L2_OUT_CAP_DV_TIMINGS;
    out->std = index == 0 ? (0xB000 | 0xFF) : 0;
    return 0;
  }

  // Refused while streaming. Selecting an output also switches the encoder on.
  static int set_output(Output& o, int index) {
    if (index < 0 || index >= kOutputs)
      return fail(EINVAL);
    if (o.streaming)
      return fail(EBUSY);
    o.output = index;
    encoder_on();
    return 0;
  }

  // Stores one canonical id: 0xB000 when any NTSC bit is present (even alongside PAL bits), else
  // 0xFF. The picture then follows the standard.
  static int set_std(Output& o, v4l2_std_id id) {
    if (!(id & (0xB000 | 0xFF)))
      return fail(EINVAL);
    o.std = ntsc(id) ? 0xB000 : 0xFF;
    o.timing = Timing::kStd;
    return 0;
  }

  // Preset 0 is accepted. preset_sets counts every call, failed ones excepted, for
  // sim_display_status.
  static int set_preset(Output& o, uint32_t preset) {
    if (preset != 0 && !preset_picture(preset))
      return fail(EINVAL);
    o.preset = preset;
    o.timing = Timing::kPreset;
    o.preset_sets++;
    return 0;
  }

  static int set_timings(Output& o, const v4l2_dv_timings& t) {
    if (int err = check_timings(t))
      return fail(err);
    o.dv = t;
    o.timing = Timing::kDv;
    return 0;
  }

  // TRY_FMT adjusts only the caller's copy. S_FMT is refused while a stream or buffers exist,
  // because a queued buffer was checked against the old size.
  static int format(Output& o, unsigned long request, v4l2_format* fmt) {
    if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
      return fail(EINVAL);
    if (request == VIDIOC_G_FMT) {
      fmt->fmt.pix = o.fmt;
      return 0;
    }
    if (request == VIDIOC_S_FMT && (o.streaming || !o.bufs.empty()))
      return fail(EBUSY);
    adjust_format(fmt->fmt.pix);
    if (request == VIDIOC_S_FMT) {
      o.fmt = fmt->fmt.pix;
      // NV12 chroma starts right after the luma plane: 1280x720 gives 1280 * 720 = 921600. S_COFST
      // can move it later.
      o.chroma_offset = o.fmt.pixelformat == V4L2_PIX_FMT_NV12 ? int32_t(o.fmt.bytesperline * o.fmt.height) : 0;
    }
    return 0;
  }

  // Only USERPTR memory. Any earlier buffers are dropped. count is capped at kMaxBuffers and
  // written back; a count of 0 leaves no buffers, so STREAMON then fails.
  static int reqbufs(Output& o, OutputLock& guard, v4l2_requestbuffers* req) {
    if (req->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || req->memory != V4L2_MEMORY_USERPTR)
      return fail(EINVAL);
    if (o.streaming)
      return fail(EBUSY);
    stop(o, guard);
    req->count = std::min<uint32_t>(req->count, kMaxBuffers);
    o.bufs.assign(req->count, OutBuffer{});
    req->capabilities = V4L2_BUF_CAP_SUPPORTS_USERPTR;
    return 0;
  }

  // The buffer must be with the program; queueing one that is queued, shown or done fails with
  // EINVAL. Its length must cover scan_bytes, which for NV12 includes a chroma plane moved by
  // S_COFST.
  static int qbuf(Output& o, v4l2_buffer* buf) {
    if (buf->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || buf->memory != V4L2_MEMORY_USERPTR ||
        buf->index >= o.bufs.size())
      return fail(EINVAL);
    OutBuffer& b = o.bufs[buf->index];
    const uint32_t scanned = scan_bytes(o);
    if (b.state != BufState::kUser || !buf->m.userptr || buf->length < scanned)
      return fail(EINVAL);
    // The output reads by physical address: the whole picture must be contiguous memory.
    const uint32_t phys = arena_phys(reinterpret_cast<const void*>(buf->m.userptr));
    if (!phys || !arena_range_ok(phys, scanned))
      return fail(EFAULT);
    // The tap is called with o.lock held, so it must not call the sim_display_ functions, which
    // take the same lock.
    if (o.tap) {
      SimQueuedPicture pic;
      pic.data = reinterpret_cast<const uint8_t*>(buf->m.userptr);
      pic.bytes = scanned;
      pic.index = buf->index;
      pic.fmt = o.fmt;
      pic.chroma_offset = o.chroma_offset;
      o.tap(pic);
    }
    b.userptr = buf->m.userptr;
    b.length = buf->length;
    b.state = BufState::kQueued;
    o.queued.push_back(int(buf->index));
    buf->flags = V4L2_BUF_FLAG_QUEUED;
    o.cv.notify_all();
    return 0;
  }

  // Waits in 100 ms slices with the lock released. Each round re-checks the stream and the
  // install, so STREAMOFF, the last close or an uninstall ends the wait with EINVAL. A
  // non-blocking file gets EAGAIN instead.
  static int dqbuf(Output& o, DevFile& f, OutputLock& guard, v4l2_buffer* buf) {
    if (buf->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || buf->memory != V4L2_MEMORY_USERPTR)
      return fail(EINVAL);
    while (o.done.empty()) {
      if (!o.streaming || !o.installed)
        return fail(EINVAL);
      if (f.flags & O_NONBLOCK)
        return fail(EAGAIN);
      o.cv.wait_for(guard.lock(), std::chrono::milliseconds(100));
    }
    const int index = o.done.front();
    o.done.pop_front();
    OutBuffer& b = o.bufs[size_t(index)];
    b.state = BufState::kUser;
    *buf = v4l2_buffer{};
    buf->index = uint32_t(index);
    buf->type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    buf->memory = V4L2_MEMORY_USERPTR;
    buf->m.userptr = b.userptr;
    buf->length = b.length;
    buf->flags = V4L2_BUF_FLAG_DONE;
    return 0;
  }

  // Needs buffers (REQBUFS first) but not queued ones. Repeating it while streaming changes
  // nothing.
  static int streamon(Output& o, const int* type) {
    if (type && *type != V4L2_BUF_TYPE_VIDEO_OUTPUT)
      return fail(EINVAL);
    if (o.bufs.empty())
      return fail(EINVAL);
    if (!o.streaming) {
      o.streaming = true;
      o.cv.notify_all();
    }
    return 0;
  }

  static int set_chroma_offset(Output& o, int offset) {
    // The chroma plane may lie anywhere behind the picture's start; a queued
    // buffer must then hold it (checked at VIDIOC_QBUF).
    if (offset < 0 || offset > kMaxChromaOffset)
      return fail(EINVAL);
    o.chroma_offset = offset;
    return 0;
  }
};

// /dev/v4l-subdev6: answers only G_EDID; poll never reports it ready.
class DisplayEncoder : public SimDevice {
public:
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = kV4lMajor;
    minor = 38;
  }
  short poll_events(DevFile&) override { return 0; }

  // edid_reads counts every G_EDID, failed injected ones included. The lock is dropped before the
  // board setting and EDID table are read.
  int ioctl(DevFile&, unsigned long request, void* arg) override {
    Output& o = output();
    std::string monitor;
    {
      std::lock_guard<std::mutex> g(o.lock);
      if (request == V4L2_G_EDID)
        o.edid_reads++;
      if (fail_check(o, request))
        return -1;
    }
    if (request != V4L2_G_EDID)
      return fail(ENOTTY);
    if (!arg)
      return fail(EFAULT);
    auto* rec = static_cast<v4l2_board_edid*>(arg);
    // Nonzero reserved words are refused with EINVAL.
    if (rec->reserved[0] != 0 || rec->reserved[1] != 0)
      return fail(EINVAL);
    std::array<uint8_t, 256> bytes{};
    // The monitor is read at each request: a test or "board init" may change it.
    const int rc = sim_display_monitor_edid(board_setting("monitor", "1080p"), bytes);
    // Both "none" (1) and an unknown monitor name (-1) become ENXIO.
    if (rc != 0)
      return fail(ENXIO);
    std::memcpy(rec->edid, bytes.data(), bytes.size());
    return 0;
  }
};

// The rate is in millihertz: 0 falls back to 60 Hz, and others are clamped to 1..240 Hz. For
// 59940, 10^12 / 59940 = 16683350 ns.
int64_t frame_period_ns(const Output& o) {
  const uint32_t rate = timing_rate(o);
  const uint32_t mhz = rate ? std::clamp<uint32_t>(rate, 1000, 240000) : 60000;
  return int64_t(1000000000000LL / mhz);
}

// The periodic screenshot, on a thread of its own so that the scan-out keeps its pace.
// A thread of the output tells install that it runs (and waits on the output's condition).
void thread_started(Output& o) {
  // install waits until this count reaches 2.
  std::lock_guard<std::mutex> g(o.lock);
  o.threads_running++;
  o.cv.notify_all();
}

// A period of 0 turns the screenshot off: the thread only waits for quit. The screenshot is taken
// after the lock is released, because sim_display_screen takes o.lock itself.
void screenshot_loop() {
  Output& o = output();
  thread_started(o);
  for (;;) {
    {
      std::unique_lock<std::mutex> g(o.lock);
      if (o.shot_period_s <= 0) {
        o.cv.wait(g, [&o] { return o.quit; });
        return;
      }
      const auto period = std::chrono::seconds(o.shot_period_s);
      if (o.cv.wait_for(g, period, [&o] { return o.quit; }))
        return;
    }
    sim_display_screenshot("screen", nullptr);
  }
}

// Frames follow a deadline that advances one period each round, so the average rate holds even
// when a wake-up is late. The period is recomputed each frame, so a new timing applies at the next
// frame. With pacing off, frames advance only through sim_display_step.
void scanout_loop() {
  Output& o = output();
  thread_started(o);
  int64_t next = clock_mono_ns();
  for (;;) {
    {
      OutputLock guard(o);
      if (o.quit)
        return;
      next += frame_period_ns(o);
      const int64_t now = clock_mono_ns();
      if (next < now - 100000000)
        next = now;  // a stalled host does not make the output race
      // The predicate tests only quit, so notifies for other reasons do not end the wait early.
      o.cv.wait_for(guard.lock(), std::chrono::nanoseconds(std::max<int64_t>(next - now, 0)),
                    [&o] { return o.quit; });
      if (o.quit)
        return;
      if (o.paced && show_next(o))
        guard.wake_pollers();
    }
  }
}

}  // namespace

// Standard timing is 720x480 (NTSC) or 720x576, interlaced. A preset without an entry gives 0x0,
// which render draws as 720x480 black.
void timing_picture(const Output& o, int* width, int* height, bool* interlaced) {
  *interlaced = false;
  *width = *height = 0;
  switch (o.timing) {
    case Timing::kStd:
      *width = 720;
      *height = ntsc(o.std) ? 480 : 576;
      *interlaced = true;
      break;
    case Timing::kPreset:
      if (const PresetPicture* p = preset_picture(o.preset)) {
        *width = p->w;
        *height = p->h;
        *interlaced = p->interlaced;
      }
      break;
    case Timing::kDv:
      *width = int(o.dv.bt.width);
      *height = int(o.dv.bt.height);
      *interlaced = o.dv.bt.interlaced != 0;
      break;
  }
}

// The DV rate is pixelclock * 1000 / (htotal * vtotal) in millihertz. For example, 148500000 Hz
// over 2200 * 1125 = 2475000 gives 60000.
uint32_t timing_rate(const Output& o) {
  switch (o.timing) {
    case Timing::kStd: return ntsc(o.std) ? 29970 : 25000;
    case Timing::kPreset: {
      const PresetPicture* p = preset_picture(o.preset);
      return p ? p->rate : 0;
    }
    case Timing::kDv: {
      const v4l2_bt_timings& bt = o.dv.bt;
      const uint64_t total = (uint64_t(bt.width) + bt.hfrontporch + bt.hsync + bt.hbackporch) *
                             (uint64_t(bt.height) + bt.vfrontporch + bt.vsync + bt.vbackporch);
      return total ? uint32_t(bt.pixelclock * 1000 / total) : 0;
    }
  }
  return 0;
}

// UYVY scans sizeimage. NV12 scans up to the end of the chroma plane when S_COFST moves it past
// sizeimage. For example, 1280x720 with offset 1048576 gives 1048576 + 460800 = 1509376, more than
// 1382400.
uint32_t scan_bytes(const Output& o) {
  if (o.fmt.pixelformat != V4L2_PIX_FMT_NV12)
    return o.fmt.sizeimage;
  const uint64_t chroma_end = uint64_t(uint32_t(o.chroma_offset)) + uint64_t(o.fmt.bytesperline) * o.fmt.height / 2;
  return uint32_t(std::max<uint64_t>(o.fmt.sizeimage, chroma_end));
}

// The timing text written beside each screenshot; the DV porches and pixel clock are printed
// whichever mode is active.
std::string timing_text(const Output& o) {
  char buf[512];
  int w = 0, h = 0;
  bool il = false;
  timing_picture(o, &w, &h, &il);
  const char* mode = o.timing == Timing::kStd ? "standard" : o.timing == Timing::kPreset ? "preset" : "dv_timings";
  const v4l2_bt_timings& bt = o.dv.bt;
  std::snprintf(buf, sizeof buf,
                "mode=%s\nstandard=%s preset=%u\noutput=%d\nactive=%dx%d%c rate=%u.%03u\n"
                "timings=h:%u/%u/%u v:%u/%u/%u pixelclock=%llu\nformat=%.4s %ux%u pitch=%u chroma_offset=%d\n",
                mode, ntsc(o.std) ? "NTSC" : "PAL", o.preset, o.output, w, h, il ? 'i' : 'p',
                timing_rate(o) / 1000, timing_rate(o) % 1000, bt.hfrontporch, bt.hsync, bt.hbackporch,
                bt.vfrontporch, bt.vsync, bt.vbackporch, static_cast<unsigned long long>(bt.pixelclock),
                reinterpret_cast<const char*>(&o.fmt.pixelformat), o.fmt.width, o.fmt.height, o.fmt.bytesperline,
                o.chroma_offset);
  return buf;
}

}  // namespace dispsim

using namespace dispsim;

// The table is zeroed first. "none" returns 1 and an unknown name -1. "1080p" names one table
// entry; at most 256 bytes are copied, and a shorter entry leaves zeros behind it.
int sim_display_monitor_edid(const std::string& monitor, std::array<uint8_t, 256>& out) {
  out.fill(0);
  if (monitor == "none")
    return 1;
  const std::string name = monitor == "1080p" ? "samsung_sam0df6" : monitor;
  for (size_t i = 0; i < kSimEdidFileCount; i++) {
    const SimEdidFile& f = kSimEdidFiles[i];
    if (name == f.name) {
      std::memcpy(out.data(), f.data, std::min(f.size, out.size()));
      return 0;
    }
  }
  return -1;
}

// The encoder setting is checked before any state changes, so a bad setting leaves an installed
// display as it was.
int sim_display_install() {
  const std::string encoder = board_setting("encoder", "ch7038b");
  if (encoder != "ch7038b" && encoder != "hdmitx") {
    std::fprintf(stderr, "display sim: unknown encoder \"%s\" (ch7038b or hdmitx)\n", encoder.c_str());
    return -1;
  }
  // Uninstalling first joins the threads of an earlier install before the state is reset.
  sim_display_uninstall();
  Output& o = output();
  {
    std::lock_guard<std::mutex> g(o.lock);
    o.encoder_name = encoder == "hdmitx" ? "hdmitx 1-0039" : "ch7038b 1-0078";
    o.output = 2;
    o.timing = Timing::kPreset;
    o.preset = 0;
    o.fmt = v4l2_pix_format{};
    o.fmt.width = 1280;
    o.fmt.height = 720;
    o.fmt.pixelformat = V4L2_PIX_FMT_UYVY;
    adjust_format(o.fmt);
    o.bufs.clear();
    o.queued.clear();
    o.done.clear();
    o.shown = -1;
    o.streaming = false;
    o.frames = 0;
    o.preset_sets = 0;
    o.edid_reads = 0;
    o.fails.clear();
    o.paced = true;
    // Seconds between periodic screenshots: default 2, clamped to 0..3600, 0 meaning none.
    o.shot_period_s = int(std::clamp<int64_t>(board_setting_int("screenshot_period", 2), 0, 3600));
    o.video = std::make_shared<VideoOutput>();
    o.subdev = std::make_shared<DisplayEncoder>();
    o.quit = false;
    o.installed = true;
  }
  dev_register("/dev/video6", o.video);
  dev_register("/dev/v4l-subdev6", o.subdev);
  // Reset while no thread of the output runs, so both start-up increments are counted.
  o.threads_running = 0;
  o.scanout = std::thread(scanout_loop);
  o.shooter = std::thread(screenshot_loop);
  // Install returns with both threads running: a process that forks right
  // afterwards (tests) never forks one of them in the middle of its start.
  std::unique_lock<std::mutex> g(o.lock);
  o.cv.wait(g, [&o] { return o.threads_running == 2; });
  return 0;
}

// The threads are joined with the lock released, because each must take it to see quit and return.
// A blocked DQBUF sees installed false and fails.
void sim_display_uninstall() {
  Output& o = output();
  {
    std::lock_guard<std::mutex> g(o.lock);
    if (!o.installed)
      return;
    o.installed = false;
    o.quit = true;
    o.cv.notify_all();
  }
  if (o.scanout.joinable())
    o.scanout.join();
  if (o.shooter.joinable())
    o.shooter.join();
  dev_unregister("/dev/video6");
  dev_unregister("/dev/v4l-subdev6");
}

void sim_display_set_queue_tap(std::function<void(const SimQueuedPicture&)> tap) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  o.tap = std::move(tap);
}

// Replaces any earlier rule for the same request; count 0 only removes it. A negative count fails
// every call until cleared.
void sim_display_fail_request(unsigned long request, int err, int count) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  o.fails.erase(std::remove_if(o.fails.begin(), o.fails.end(), [&](const FailRule& r) { return r.request == request; }),
                o.fails.end());
  if (count != 0)
    o.fails.push_back(FailRule{request, err, count});
}

void sim_display_clear_faults() {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  o.fails.clear();
}

// The notify wakes the scan-out wait, but its predicate checks only quit, so the new setting is
// seen at the end of the current frame period.
void sim_display_set_paced(bool paced) {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  o.paced = paced;
  o.cv.notify_all();
}

// Each step locks on its own, so pollers are woken after every frame. A step with an empty queue
// shows nothing but still counts toward n.
void sim_display_step(int n) {
  Output& o = output();
  for (int i = 0; i < n; i++) {
    OutputLock guard(o);
    if (show_next(o))
      guard.wake_pollers();
  }
}

// One consistent snapshot, taken under the lock.
SimDisplayStatus sim_display_status() {
  Output& o = output();
  std::lock_guard<std::mutex> g(o.lock);
  SimDisplayStatus s;
  s.installed = o.installed;
  s.streaming = o.streaming;
  s.output = o.output;
  s.opens = o.opens;
  s.frames = o.frames;
  s.preset = o.preset;
  s.preset_sets = o.preset_sets;
  s.edid_reads = o.edid_reads;
  s.rate = timing_rate(o);
  bool il = false;
  timing_picture(o, &s.active_width, &s.active_height, &il);
  s.fmt = o.fmt;
  s.chroma_offset = o.chroma_offset;
  s.encoder_on = (regs_read(kRegEncoderOn) & 1u) != 0;
  return s;
}
