// The display object over the video output device.
#include "display/video_output.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "capture/capture_mode.h"
#include "core/fail_points.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/util.h"
#include "display/display_wakeup.h"
#include "display/overlay_window.h"
#include "display/videostd.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace {

// Written through reg_write_field in create_attempt, only when the encoder flag is set and output
// 2 is selected.
constexpr uint32_t kVencClkReg = 0x01C71E04;
// The ids that set_std passes to VIDIOC_S_STD: kStdNtsc for standards 5 and 7, kStdPal for every
// other standard that reaches set_std.
constexpr v4l2_std_id kStdNtsc = 0xB000;
constexpr v4l2_std_id kStdPal = 0xFF;

// Display-wide state of the output.
struct OutputModule {
  // The picture of the last timing programmed, recorded by set_state and read by
  // display_output_state; rate is in millihertz. Each field is atomic on its own, and set_state
  // stores the four one after another.
  std::atomic<int32_t> width{0}, height{0}, interlaced{0}, rate{0};
  // The handle published by display_open_set; display_current_fps reads its videoStd.
  std::atomic<Display_Handle> open{nullptr};
  // Set together with subdev_fd by display_encoder_set; the flag also gates the register write in
  // create_attempt.
  std::atomic<bool> ch7038b{false};
  std::atomic<int> subdev_fd{-1};
};
OutputModule g_out;

void set_state(int32_t w, int32_t h, int32_t interlaced, int32_t rate) {
  g_out.width.store(w);
  g_out.height.store(h);
  g_out.interlaced.store(interlaced);
  g_out.rate.store(rate);
}

// Why a creation attempt ended.
enum class Attempt { kDone, kRetry, kFail };

// These errors make a failed S_OUTPUT or REQBUFS final; any other errno leads Display_create to
// try again 100 ms later.
bool retry_ends(int err) { return err == EINVAL || err == ENOTTY || err == ENODEV; }

// The descriptor stays in d->fd even on a false return, and Display_create closes it through
// close_device. A failed QUERYCAP is only logged, but a successful one without the video output
// capability fails. The output listing stops at the first failed ENUMOUTPUT, or after 16 outputs.
bool open_device(DisplayObject* d, const Display_Attrs* a) {
  d->fd = dev_open(a->displayDevice, O_RDWR);
  if (d->fd < 0) {
    display_perror(a->displayDevice);
    return false;
  }
  if (fcntl(d->fd, F_SETFD, FD_CLOEXEC) != 0)
    display_perror("FD_CLOEXEC");
  v4l2_capability cap{};
  if (dev_ioctl(d->fd, VIDIOC_QUERYCAP, &cap) != 0) {
    display_perror("VIDIOC_QUERYCAP");
  } else {
    log_printf("%s: %s %s %x\n", a->displayDevice, reinterpret_cast<const char*>(cap.card),
               reinterpret_cast<const char*>(cap.driver), cap.capabilities);
    if (!(cap.capabilities & V4L2_CAP_VIDEO_OUTPUT)) {
      log_printf("%s is not a video output device!\n", a->displayDevice);
      return false;
    }
  }
  for (uint32_t i = 0; i < 16; i++) {
    v4l2_output out{};
    out.index = i;
    if (dev_ioctl(d->fd, VIDIOC_ENUMOUTPUT, &out) != 0)
      break;
    log_printf("output %d, name %s, caps %x\n", int(i), reinterpret_cast<const char*>(out.name), out.capabilities);
  }
  return true;
}

// Standards 5 and 7 are sent as NTSC and recorded as 720x480 at 29970 mHz; every other standard is
// sent as PAL and recorded as 720x576 at 25000 mHz. A failed S_STD is only logged, so the result
// is always 0 and the state is still recorded.
int set_std(int fd, const Display_Attrs* a) {
  const bool ntsc = a->videoStd == 5 || a->videoStd == 7;
  v4l2_std_id id = ntsc ? kStdNtsc : kStdPal;
  log_printf("videoStd=%d v4l2_std_id=0x%llx\n", a->videoStd, static_cast<unsigned long long>(id));
  if (dev_ioctl(fd, VIDIOC_S_STD, &id) != 0)
    display_perror("VIDIOC_S_STD");
  set_state(720, ntsc ? 480 : 576, 1, ntsc ? 29970 : 25000);
  return 0;
}

void send_timings(int fd, v4l2_dv_timings& t, bool log_error_text) {
  if (dev_ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) != 0) {
    if (log_error_text)
      log_printf("VIDIOC_S_DV_TIMINGS: %s\n", std::strerror(errno));
    display_perror("VIDIOC_S_DV_TIMINGS");
  }
}

// Each back porch is what the mode's total leaves after picture, front porch and sync: width 1280,
// htotal 1440, hfp 48 and hsync 32 give hbackporch 80. The pixel clock is fixed at 74.25 MHz, and
// the recorded rate is derived from it and the totals. Only a standard without a VESA row returns
// -1; a failed S_DV_TIMINGS is logged and still returns 0.
int set_vesa_timings(int fd, const Display_Attrs* a) {
  const VesaMode* m = vesa_mode_of_std(a->videoStd);
  if (!m) {
    log_printf("%s: no timing for videoStd %d\n", "Display_create", a->videoStd);
    return -1;
  }
  v4l2_dv_timings t{};
  t.type = V4L2_DV_BT_656_1120;
  v4l2_bt_timings& bt = t.bt;
  bt.width = uint32_t(m->width);
  bt.height = uint32_t(m->height);
  bt.interlaced = uint32_t(m->interlaced);
  bt.pixelclock = 74250000;
  bt.hfrontporch = uint32_t(m->hfp);
  bt.hsync = uint32_t(m->hsync);
  bt.hbackporch = uint32_t(m->htotal - m->width - m->hfp - m->hsync);
  bt.vfrontporch = uint32_t(m->vfp);
  bt.vsync = uint32_t(m->vsync);
  bt.vbackporch = uint32_t(m->vtotal - m->height - m->vfp - m->vsync);
  log_printf("extended mode: %d %dx%d (%dx%d) h:%d/%d/%d v:%d/%d/%d  (scaled %dx%d)\n", a->videoStd, m->width,
             m->height, m->htotal, m->vtotal, m->hfp, m->hsync, int(bt.hbackporch), m->vfp, m->vsync,
             int(bt.vbackporch), a->width, a->height);
  set_state(m->width, m->height, m->interlaced, int32_t(dv_timings_fps(t)));
  send_timings(fd, t, true);
  return 0;
}

// The capture input's timings, with the porches of a matching CEA-861 row.
void match_cea_row(v4l2_bt_timings& bt, uint32_t rate) {
  // Not const: the 720-line case below changes it between rows.
  uint32_t htotal = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
  const uint32_t vtotal = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
  // Rows are scanned up to the terminating row with htotal 0. Only 74.25 MHz rows of the same
  // picture size are candidates, and one matches by equal totals or when its rate, 74250000000 /
  // (htotal * vtotal) millihertz, equals the input rate: 1650 * 750 gives 60000.
  for (const CeaTiming* row = kCeaTimings; row->htotal; row++) {
    if (row->width != bt.width || row->height != bt.height || row->pixelclock != 74250000)
      continue;
    const bool same_totals = row->htotal == htotal && row->vtotal == vtotal;
    if (!same_totals && 74250000000ull / (uint64_t(row->htotal) * row->vtotal) != rate)
      continue;
    // A matched row with vtotal 750 and htotal 3300 or 3960 gives no porches; the search goes on
    // with htotal 1650 or 1980. An input of 3300x750 matches the 720p30 row, becomes 1650, and
    // then takes the porches of the 1650 row further down.
    if (vtotal == 750 && (htotal == 3300 || htotal == 3960)) {
      htotal = htotal == 3300 ? 1650 : 1980;
      continue;
    }
    // With no matching row the capture porches stay as they were.
    bt.hfrontporch = row->hfp;
    bt.hsync = row->hsync;
    bt.hbackporch = row->htotal - row->width - row->hfp - row->hsync;
    bt.vfrontporch = row->vfp;
    bt.vsync = row->vsync;
    bt.vbackporch = row->vtotal - row->height - row->vfp - row->vsync;
    log_printf("Using cea 861 format\n");
    return;
  }
}

// Picture, porches and interlace come from the capture snapshot, with negative sizes and rates
// clamped to 0. The pixel clock is the totals times the rate in millihertz over 1000: 2200 * 1125
// * 60000 / 1000 = 148500000. The final width and height are written back into attrs, and a failed
// S_DV_TIMINGS is only logged.
int set_capture_timings(int fd, Display_Attrs* a) {
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  v4l2_dv_timings t{};
  t.type = V4L2_DV_BT_656_1120;
  v4l2_bt_timings& bt = t.bt;
  bt.width = uint32_t(in.width > 0 ? in.width : 0);
  bt.height = uint32_t(in.height > 0 ? in.height : 0);
  bt.interlaced = in.interlaced == 1 ? 1 : 0;
  bt.hfrontporch = in.timings.hfrontporch;
  bt.hsync = in.timings.hsync;
  bt.hbackporch = in.timings.hbackporch;
  bt.vfrontporch = in.timings.vfrontporch;
  bt.vsync = in.timings.vsync;
  bt.vbackporch = in.timings.vbackporch;
  const uint64_t htotal = uint64_t(bt.width) + bt.hfrontporch + bt.hsync + bt.hbackporch;
  const uint64_t vtotal = uint64_t(bt.height) + bt.vfrontporch + bt.vsync + bt.vbackporch;
  const uint32_t rate = uint32_t(in.frame_rate > 0 ? in.frame_rate : 0);
  bt.pixelclock = htotal * vtotal * rate / 1000;
  match_cea_row(bt, rate);
  // An odd sum is made even by moving one pixel from the front porch into the sync, which leaves
  // htotal unchanged.
  if ((bt.hsync + bt.hbackporch) & 1) {
    log_printf("hsync + hbackporch cannot be odd: %d + %d\n", int(bt.hsync), int(bt.hbackporch));
    bt.hfrontporch -= 1;
    bt.hsync += 1;
  }
  const uint32_t ht = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
  const uint32_t vt = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
  log_printf("passthru mode: %dx%d (%dx%d) h:%d/%d/%d v:%d/%d/%d %llu\n", int(bt.width), int(bt.height), int(ht),
             int(vt), int(bt.hfrontporch), int(bt.hsync), int(bt.hbackporch), int(bt.vfrontporch), int(bt.vsync),
             int(bt.vbackporch), static_cast<unsigned long long>(bt.pixelclock));
  set_state(int32_t(bt.width), int32_t(bt.height), int32_t(bt.interlaced), int32_t(dv_timings_fps(t)));
  a->width = int32_t(bt.width);
  a->height = int32_t(bt.height);
  send_timings(fd, t, false);
  return 0;
}

// A standard without a preset maps to 0, and dv_preset_picture then leaves w and h at 0. The
// preset is sent only when it differs from the current one; a failed G_DV_PRESET leaves cur
// zeroed, so S_DV_PRESET is still tried. Rate 59 is recorded as 59940 mHz and any other rate as
// whole hertz times 1000.
int set_preset(int fd, const Display_Attrs* a) {
  const uint32_t preset = videostd_dv_preset(a->videoStd);
  int w = 0, h = 0;
  bool interlaced = false;
  dv_preset_picture(preset, &w, &h, &interlaced);
  const int rate = dv_preset_rate(preset);
  log_printf("videoStd=%d dv_preset=%d %dx%d%c%d\n", a->videoStd, int(preset), w, h, interlaced ? 'i' : 'p', rate);
  v4l2_dv_preset cur{};
  if (dev_ioctl(fd, VIDIOC_G_DV_PRESET, &cur) != 0)
    display_perror("VIDIOC_G_DV_PRESET");
  if (cur.preset != preset) {
    v4l2_dv_preset p{};
    p.preset = preset;
    if (dev_ioctl(fd, VIDIOC_S_DV_PRESET, &p) != 0) {
      display_perror("VIDIOC_S_DV_PRESET");
      return -1;
    }
  }
  set_state(w, h, interlaced ? 1 : 0, rate == 59 ? 59940 : rate * 1000);
  return 0;
}

// Programs the output timing by the standard's path.
int set_timing(int fd, Display_Attrs* a) {
  // The order matters: output 0 or a D1 standard is tested first, so on output 0 even a VESA or
  // preset standard is timed by set_std.
  const int32_t std = a->videoStd;
  if (a->videoOutput == 0 || std == VideoStd_D1_NTSC || std == VideoStd_D1_PAL)
    return set_std(fd, a);
  if (std > VideoStd_CUSTOM)
    return set_vesa_timings(fd, a);
  // Standard 21 (an EDID match of another size) is timed from the capture input as 0 is.
  if (std == VideoStd_AUTO || std == VideoStd_1080P_60 || std == VideoStd_CUSTOM)
    return set_capture_timings(fd, a);
  return set_preset(fd, a);
}

// Standards 5, 6, 12, 13 and 20 are always interlaced. Any other standard is progressive, except
// on output 0, where every standard is interlaced.
uint32_t field_order(const Display_Attrs* a) {
  switch (a->videoStd) {
    case 5: case 6: case 12: case 13: case 20: return V4L2_FIELD_INTERLACED;
    default: return a->videoOutput != 0 ? V4L2_FIELD_NONE : V4L2_FIELD_INTERLACED;
  }
}

// dim is only the fallback for a zero attrs width or height. It is zeroed for the custom standard
// and when BufferGfx_calcDimensions fails.
int set_format(DisplayObject* d, const Display_Attrs* a) {
  BufferGfx_Dimensions dim{};
  if (a->videoStd == VideoStd_CUSTOM ||
      BufferGfx_calcDimensions(a->videoStd, ColorSpace_Type(a->colorSpace), &dim) != Dmai_EOK)
    dim = BufferGfx_Dimensions{};
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  if (dev_ioctl(d->fd, VIDIOC_G_FMT, &fmt) != 0) {
    display_perror("VIDIOC_G_FMT");
    return -1;
  }
  v4l2_pix_format& pix = fmt.fmt.pix;
  pix.width = uint32_t(a->width ? a->width : dim.width);
  pix.height = uint32_t(a->height ? a->height : dim.height);
  if (a->colorSpace != 2 && a->colorSpace != 0) {
    log_printf("%s: unsupported colorSpace %d\n", "Display_setFormat", a->colorSpace);
    return -1;
  }
  const bool uyvy = a->colorSpace == 2;
  // Computed lines are rounded up to 32 bytes: 720 NV12 pixels give 736 and 720 UYVY pixels give
  // 1440. NV12 adds half a plane of chroma, so 736 bytes by 480 lines become 529920 bytes.
  pix.bytesperline = a->lineLength ? uint32_t(a->lineLength) : ((pix.width * (uyvy ? 2 : 1) + 31) & ~31u);
  pix.sizeimage = uyvy ? pix.bytesperline * pix.height : pix.bytesperline * pix.height * 3 / 2;
  pix.pixelformat = uyvy ? V4L2_PIX_FMT_UYVY : V4L2_PIX_FMT_NV12;
  pix.field = field_order(a);
  log_printf("display S_FMT %dx%d %d %s field=%d sizeimage=%d\n", int(pix.width), int(pix.height),
             int(pix.bytesperline), uyvy ? "UYVY" : "NV12", int(pix.field), int(pix.sizeimage));
  if (dev_ioctl(d->fd, VIDIOC_S_FMT, &fmt) != 0) {
    log_printf("VIDIOC_S_FMT: %s\n", std::strerror(errno));
    display_perror("VIDIOC_S_FMT");
    return -1;
  }
  // The object's size, standard and color space are recorded only after S_FMT succeeds.
  d->imageSize = int32_t(pix.sizeimage);
  d->videoStd = a->videoStd;
  d->colorSpace = a->colorSpace;
  return 0;
}

// Resetting fd to -1 turns a second call into a no-op.
void close_device(DisplayObject* d) {
  if (d->fd >= 0)
    dev_close(d->fd);
  d->fd = -1;
}

// One try of steps 2 to 7.
Attempt create_attempt(DisplayObject* d, BufTab_Handle tab, Display_Attrs* a, bool* retry_logged) {
  // Each attempt reopens the device, and Display_create closes it after any attempt that does not
  // end in kDone.
  if (!open_device(d, a))
    return Attempt::kFail;
  log_printf("%s: output index=%d videoStd=%d %s %dx%d fd=%d\n", "Display_create", a->videoOutput, a->videoStd,
             videostd_name(a->videoStd), a->width, a->height, d->fd);
  int output = a->videoOutput;
  if (dev_ioctl(d->fd, VIDIOC_S_OUTPUT, &output) != 0) {
    // errno is copied before the logging calls that follow can change it.
    const int err = errno;
    // retry_logged is shared by S_OUTPUT and REQBUFS, so a retry loop logs at most one of these
    // failures.
    if (!*retry_logged)
      display_perror("VIDIOC_S_OUTPUT");
    *retry_logged = true;
    return retry_ends(err) ? Attempt::kFail : Attempt::kRetry;
  }
  if (set_timing(d->fd, a) != 0 || set_format(d, a) != 0)
    return Attempt::kFail;
  v4l2_requestbuffers req{};
  // The buffer count comes from the buffer table when one is given, and otherwise from attrs.
  req.count = uint32_t(tab ? BufTab_getNumBufs(tab) : a->numBufs);
  req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  req.memory = V4L2_MEMORY_USERPTR;
  if (dev_ioctl(d->fd, VIDIOC_REQBUFS, &req) != 0) {
    const int err = errno;
    if (!*retry_logged)
      display_perror("VIDIOC_REQBUFS");
    *retry_logged = true;
    return retry_ends(err) ? Attempt::kFail : Attempt::kRetry;
  }
  // The OSD windows are set only after the buffers are granted.
  overlay_set_window(a->videoStd);
  if (g_out.ch7038b.load() && a->videoOutput == 2)
    reg_write_field(kVencClkReg, 3, 1, 1);
  return Attempt::kDone;
}

}  // namespace

DisplayOutputState display_output_state() {
  return DisplayOutputState{g_out.width.load(), g_out.height.load(), g_out.interlaced.load(), g_out.rate.load()};
}

Display_Handle Display_create(BufTab_Handle bufTab, Display_Attrs* attrs) {
  // The fail point makes the allocation fail as if memory ran out.
  auto* d = fail_point(FailPoint::display_alloc) ? nullptr : new (std::nothrow) DisplayObject;
  if (!d) {
    log_printf("%s: Failed to allocate memory\n", "Display_create");
    return nullptr;
  }
  d->numBufs = attrs->numBufs;
  d->bufTab = bufTab;
  // The generation is taken before the first attempt, so a wake-up during any attempt ends the
  // retries.
  const uint32_t wakes = display_wake_generation();
  bool retry_logged = false;
  for (;;) {
    const Attempt r = create_attempt(d, bufTab, attrs, &retry_logged);
    if (r == Attempt::kDone)
      return d;
    // The descriptor is closed before any retry or give-up, so a null result leaves nothing open.
    close_device(d);
    // A retry ends with quit or with a change of what the display is asked for (a wake-up).
    if (r == Attempt::kFail || quit_code_get() != 0 || display_wake_generation() != wakes)
      break;
    msleep(100);
  }
  delete d;
  return nullptr;
}

int Display_delete(Display_Handle display) {
  if (!display)
    return -1;
  log_printf("%s: fd=%d\n", "Display_delete", display->fd);
  close_device(display);
  delete display;
  return 0;
}

// queued counts successful puts up to numBufs. The put that makes it equal starts streaming once:
// with 3 buffers the third put streams on, and later puts only queue. A failed QBUF is not
// counted. Length and bytesused are both the buffer's used byte count.
int display_hd_put(Display_Handle display, Buffer_Handle buf, void* userPtr) {
  v4l2_buffer vb{};
  vb.index = uint32_t(Buffer_getId(buf));
  vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  vb.memory = V4L2_MEMORY_USERPTR;
  vb.m.userptr = reinterpret_cast<unsigned long>(userPtr);
  vb.length = uint32_t(Buffer_getNumBytesUsed(buf));
  vb.bytesused = vb.length;
  if (dev_ioctl(display->fd, VIDIOC_QBUF, &vb) != 0) {
    display_perror("Display VIDIOC_QBUF");
    log_printf("vb: %d %p %d\n", int(vb.index), userPtr, int(vb.length));
    return -1;
  }
  if (display->queued < display->numBufs) {
    display->queued++;
    if (display->queued == display->numBufs) {
      int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
      if (dev_ioctl(display->fd, VIDIOC_STREAMON, &type) != 0)
        display_perror("Display VIDIOC_STREAMON");
      else
        log_printf("display streamon\n");
    }
  }
  return 0;
}

int Display_put(Display_Handle display, Buffer_Handle buf) {
  return display_hd_put(display, buf, Buffer_getUserPtr(buf));
}

Display_Handle display_open_get() { return g_out.open.load(); }
void display_open_set(Display_Handle display) { g_out.open.store(display); }

// The value comes from the standard table, so rows with rate 0, such as 1080I_60, give 0.
int display_current_fps() {
  Display_Handle d = g_out.open.load();
  return d ? display_std_fps(d->videoStd) : 0;
}

void display_encoder_set(bool ch7038b, int subdev_fd) {
  g_out.ch7038b.store(ch7038b);
  g_out.subdev_fd.store(subdev_fd);
}
bool displayHasCh7038b() { return g_out.ch7038b.load(); }
int display_encoder_fd() { return g_out.subdev_fd.load(); }

void display_perror(const char* what) { log_printf("%s: %s\n", what, std::strerror(errno)); }
