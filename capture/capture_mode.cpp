/*
 * Holds the state shared across the capture side. One small lock guards a snapshot of the measured
 * input, its status, the two requested capture modes and a changed flag. Two more mutexes guard
 * the capture pair, and the decoder's published descriptor and address are used only while both
 * are held. A consumer checks capture_mode_changed, then capture_mode_take clears the flag and
 * copies both modes in one step. The file also holds helpers for crop clamping, frame rate, stream
 * B size, relaxed atomic access to ParamBlock fields, and picture controls cached so the chip is
 * written only when a target changes.
 */
#include "capture/capture_mode.h"

#include <linux/videodev2.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "capture/capture_log.h"
#include "capture/capture_thread.h"
#include "capture/test_access.h"
#include "core/dvr_status.h"
#include "core/soc.h"
#include "core/quit.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace {

// The published values and the capture modes, under one small lock.
struct Published {
  // Guards every field of snap, including the modes and mode_changed.
  std::mutex lock;
  CaptureInputSnapshot snap;
};
Published g_pub;

// The pair lock always takes index 0 before 1, so callers that use it cannot deadlock against each
// other.
std::mutex g_capture_mutex[2];

// Stays -1 until a decoder is published; register access then returns -1 without an ioctl.
std::atomic<int> g_decoder_fd{-1};
std::atomic<uint8_t> g_decoder_addr{kAdv7842I2cAddr};

// Both modes start default-constructed; capture_input_reset restores them.
constexpr CaptureMode kModeStart[2] = {{}, {}};

// Stores the input's values (g_pub.lock held), noting when they changed.
void store_input(int width, int height, int interlaced, int frame_rate, const CaptureTimings& timings) {
  CaptureInputSnapshot& s = g_pub.snap;
  // since is restamped only when size, interlacing or rate change; new timings alone do not
  // restamp it.
  if (s.width != width || s.height != height || s.interlaced != interlaced || s.frame_rate != frame_rate)
    s.since = timestamp_now();
  s.width = width;
  s.height = height;
  s.interlaced = interlaced;
  s.frame_rate = frame_rate;
  s.timings = timings;
}

}  // namespace

CaptureInputSnapshot captureGetInputSnapshot() {
  std::lock_guard<std::mutex> g(g_pub.lock);
  // The copy is made under the lock, so every field comes from the same update.
  return g_pub.snap;
}

void capture_publish_input(int width, int height, int interlaced, int frame_rate, const CaptureTimings& timings) {
  std::lock_guard<std::mutex> g(g_pub.lock);
  store_input(width, height, interlaced, frame_rate, timings);
}

void capture_publish_input_status(int width, int height, int interlaced, int frame_rate,
                                  const CaptureTimings& timings, uint32_t status) {
  {
    std::lock_guard<std::mutex> g(g_pub.lock);
    store_input(width, height, interlaced, frame_rate, timings);
    g_pub.snap.video_status = status;
    g_pub.snap.video_status_known = true;
  }
  // The status consumer is called outside the lock with bit 0 only.
  set_video_status(int(status & 1));
}

void capture_input_reset() {
  std::lock_guard<std::mutex> g(g_pub.lock);
  // Clears the status, the changed flag and the timestamp along with the input values.
  g_pub.snap = CaptureInputSnapshot{};
  g_pub.snap.mode[0] = kModeStart[0];
  g_pub.snap.mode[1] = kModeStart[1];
}

const char* capture_field_name(uint32_t field) {
  static const char* const names[] = {"NONE",   "TOP",    "BOTTOM",    "INTERLACED", "SEQ_TB",
                                      "SEQ_BT", "ALTERNATE", "INT_TB", "INT_BT"};
  return field >= 1 && field <= 9 ? names[field - 1] : "???";
}

const char* capture_format_name(uint32_t pixfmt) {
  return pixfmt == kFourccUyvy ? "UYVY" : pixfmt == kFourccNv12 ? "NV12" : "????";
}

void captureSetMode(int index, uint32_t width, uint32_t height, uint32_t pitch, uint32_t pixfmt, uint32_t slice_lines,
                    uint32_t field, uint32_t rate) {
  // An index outside 0..1 is ignored before anything is logged or stored.
  if (index < 0 || index > 1)
    return;
  const CaptureMode m{width, height, pitch, pixfmt, slice_lines, field, rate};
  log_printf("%s: index=%u %ux%u(%u) format=%s field=%s fps=%u\n", "captureSetMode", unsigned(index), width, height,
             pitch, capture_format_name(pixfmt), capture_field_name(field), rate);
  std::lock_guard<std::mutex> g(g_pub.lock);
  // Only a mode that differs sets the flag, so repeating the same call triggers no rebuild.
  if (!(g_pub.snap.mode[index] == m))
    g_pub.snap.mode_changed = true;
  g_pub.snap.mode[index] = m;
}

CaptureMode capture_mode_get(int index) {
  std::lock_guard<std::mutex> g(g_pub.lock);
  // The index is masked instead of checked: 2 reads mode 0 and 3 reads mode 1.
  return g_pub.snap.mode[index & 1];
}

void captureGetMode(int index, uint32_t* width, uint32_t* height, uint32_t* pitch, uint32_t* pixfmt,
                    uint32_t* slice_lines, uint32_t* field, uint32_t* rate) {
  if (index < 0 || index > 1)
    return;
  const CaptureMode m = capture_mode_get(index);
  // Null outputs are skipped, so callers can ask for just the fields they need.
  if (width)
    *width = m.width;
  if (height)
    *height = m.height;
  if (pitch)
    *pitch = m.pitch;
  if (pixfmt)
    *pixfmt = m.pixfmt;
  if (slice_lines)
    *slice_lines = m.slice_lines;
  if (field)
    *field = m.field;
  if (rate)
    *rate = m.rate;
}

bool capture_mode_changed() {
  std::lock_guard<std::mutex> g(g_pub.lock);
  return g_pub.snap.mode_changed;
}

// Clearing the flag and copying under one lock means a concurrent captureSetMode either lands in
// this copy or sets the flag again.
void capture_mode_take(CaptureMode out[2]) {
  std::lock_guard<std::mutex> g(g_pub.lock);
  g_pub.snap.mode_changed = false;
  out[0] = g_pub.snap.mode[0];
  out[1] = g_pub.snap.mode[1];
}

uint32_t captureGetVideoStatus() {
  std::lock_guard<std::mutex> g(g_pub.lock);
  return g_pub.snap.video_status;
}

void captureSetVideoStatus(uint32_t status) {
  {
    std::lock_guard<std::mutex> g(g_pub.lock);
    g_pub.snap.video_status = status;
    g_pub.snap.video_status_known = true;
  }
  set_video_status(int(status & 1));
}

uint32_t capture_status_from_input(uint32_t input_status) {
  // Bit 0 is 1 when the input reports a signal; the masked type bits are moved down by 11 above
  // it.
  return ((input_status & V4L2_IN_ST_NO_SIGNAL) ? 0u : 1u) | ((input_status & kInputStatusTypeMask) >> 11);
}

// requested keeps the caller's values. With in_w 720, x 600 and width 200, the end 800 exceeds
// 720, so x becomes 520. Interlaced input then halves y and height into field lines, so 100/400
// becomes 50/200.
void capture_clamp_crop(CaptureCrop* requested, CaptureCrop* clamped, int x, int y, int width, int height, int in_w,
                        int in_h, int interlaced) {
  *requested = CaptureCrop{x, y, width, height};
  CaptureCrop c = *requested;
  if (c.x + c.width > in_w) {
    if (c.width > in_w)
      c.width = in_w;
    c.x = in_w - c.width;
  }
  if (c.y + c.height > in_h) {
    if (c.height > in_h)
      c.height = in_h;
    c.y = in_h - c.height;
  }
  if (interlaced) {
    c.y /= 2;
    c.height /= 2;
  }
  *clamped = c;
}

// Writes one register of the chip chosen by its I2C address and logs the address, register and
// value when the write fails.
int decoder_write_reg(int fd, uint8_t i2c_addr, uint32_t reg, uint32_t value) {
  v4l2_dbg_register r = {};
  r.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
  r.match.addr = i2c_addr;
  r.reg = reg;
  r.val = value;
  r.size = 1;
  if (dev_ioctl(fd, VIDIOC_DBG_S_REGISTER, &r) < 0) {
    capture_perror("VIDIOC_DBG_S_REGISTER");
    log_printf("%02x %02llx %02llx\n", i2c_addr, static_cast<unsigned long long>(reg),
               static_cast<unsigned long long>(value));
    return -1;
  }
  return 0;
}

int decoder_read_reg(int fd, uint8_t i2c_addr, uint32_t reg) {
  v4l2_dbg_register r = {};
  r.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
  r.match.addr = i2c_addr;
  r.reg = reg;
  r.size = 1;
  if (dev_ioctl(fd, VIDIOC_DBG_G_REGISTER, &r) < 0) {
    capture_perror("VIDIOC_DBG_G_REGISTER");
    return -1;
  }
  // Returns the register value or -1 when the request fails.
  return int(r.val & 0xFFFFFFFFu);
}

void capture_publish_decoder(int fd, uint8_t i2c_addr) {
  // The address is stored before the descriptor, so a reader that sees the new descriptor also
  // sees its address.
  g_decoder_addr.store(i2c_addr);
  g_decoder_fd.store(fd);
}

// The rebuild closes the decoder under the capture pair, so holding it keeps the descriptor valid.
int captureWriteDecoderReg(uint32_t reg, uint32_t value) {
  capture_lock_pair();
  const int fd = g_decoder_fd.load();
  // With no published decoder, -1 is returned without any ioctl.
  const int r = fd < 0 ? -1 : decoder_write_reg(fd, g_decoder_addr.load(), reg, value);
  capture_unlock_pair();
  return r;
}

int captureReadDecoderReg(uint32_t reg) {
  capture_lock_pair();
  const int fd = g_decoder_fd.load();
  const int r = fd < 0 ? -1 : decoder_read_reg(fd, g_decoder_addr.load(), reg);
  capture_unlock_pair();
  return r;
}

// Returns thousandths of a frame per second: 1001/30000 gives 29970, and interlaced input doubles
// it to 59940 fields. A failed request, a zero numerator or a result above INT_MAX returns
// fallback.
int decoder_update_fps(int fd, int interlaced, int fallback) {
  v4l2_streamparm parm = {};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (dev_ioctl(fd, VIDIOC_G_PARM, &parm) < 0) {
    capture_perror("VIDIOC_G_PARM");
    return fallback;
  }
  const v4l2_fract& tpf = parm.parm.capture.timeperframe;
  if (tpf.numerator == 0)
    return fallback;
  const uint64_t rate = tpf.numerator == 1000 ? tpf.denominator : uint64_t(tpf.denominator) * 1000 / tpf.numerator;
  const uint64_t r = interlaced ? rate * 2 : rate;
  return r > 0x7FFFFFFF ? fallback : int(r);
}

// Sizes up to 768x576 are kept. Wider inputs up to 1536 are halved (1280x720 to 640x360). Taller
// ones up to 2304 lines are divided by 3 (1920x1080 to 640x360), and anything larger becomes
// 640x480.
void streamBAutoResolution(int* width, int* height) {
  int w = *width, h = *height;
  if (w <= 768 && h <= 576)
    return;
  if (w <= 1536) {
    w /= 2;
    h /= 2;
  } else if (h <= 2304) {
    w /= 3;
    h /= 3;
  } else {
    w = 640;
    h = 480;
  }
  *width = w;
  *height = h;
}

// The function's own address serves as the event value posted for a settings change.
void* capture_settings_marker() { return reinterpret_cast<void*>(&captureSettingsChanged); }

namespace {
std::atomic<int> g_settings_changed{0};
}  // namespace

void captureSettingsChanged() {
  // The counter is incremented before the event is posted.
  g_settings_changed.fetch_add(1);
  capture_post_event(capture_settings_marker());
}

int capture_settings_changed_count() { return g_settings_changed.load(); }

void capture_lock_pair() {
  g_capture_mutex[0].lock();
  g_capture_mutex[1].lock();
}

void capture_unlock_pair() {
  // Unlocks in the reverse order of capture_lock_pair.
  g_capture_mutex[1].unlock();
  g_capture_mutex[0].unlock();
}

// Any nonzero which selects mutex 1.
void capture_lock_one(int which) { g_capture_mutex[which ? 1 : 0].lock(); }
void capture_unlock_one(int which) { g_capture_mutex[which ? 1 : 0].unlock(); }

int capture_quit_requested() { return quit_code_get(); }

// Returns 0 for ahd and 48000 otherwise.
int capture_digital_audio_rate(int ahd) { return ahd ? 0 : 48000; }

uint8_t capture_param_u8(const uint8_t& field) {
  // A relaxed atomic load of a byte that another thread may store; the const_cast is there because
  // atomic_ref needs a non-const reference.
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(field)).load(std::memory_order_relaxed);
}

// offset is in bytes from the start of the block and must keep the alignment that atomic_ref
// requires for the type.
uint16_t capture_param_u16(const ParamBlock* params, size_t offset) {
  auto* p = reinterpret_cast<uint16_t*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(params) + offset));
  return std::atomic_ref<uint16_t>(*p).load(std::memory_order_relaxed);
}

uint32_t capture_param_u32(const ParamBlock* params, size_t offset) {
  auto* p = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(params) + offset));
  return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}

void capture_param_set_u8(ParamBlock* params, size_t offset, uint8_t value) {
  std::atomic_ref<uint8_t>(reinterpret_cast<uint8_t*>(params)[offset]).store(value, std::memory_order_relaxed);
}

void capture_param_set_u32(ParamBlock* params, size_t offset, uint32_t value) {
  auto* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params) + offset);
  std::atomic_ref<uint32_t>(*p).store(value, std::memory_order_relaxed);
}

namespace {

struct ControlDesc {
  uint32_t id;
  const char* name;
};
// The entries are indexed by the kCtl constants, so their order must match those indices.
constexpr ControlDesc kControls[kCtlCount] = {{V4L2_CID_BRIGHTNESS, "brightness"},
                                              {V4L2_CID_SATURATION, "saturation"},
                                              {V4L2_CID_HUE, "hue"},
                                              {V4L2_CID_CONTRAST, "contrast"},
                                              {V4L2_CID_COLOR_KILLER, "colorkiller"}};

// Sets one control when its target moved; reads it back and reports a value the chip would not take.
void apply_control(int fd, PictureControls* cache, int which, int32_t target, const char* expr) {
  // The cached target is updated before the set, so a failed set is not retried until the target
  // changes again.
  if (target == cache->target[which])
    return;
  cache->target[which] = target;
  const ControlDesc& c = kControls[which];
  v4l2_control ctl = {};
  ctl.id = c.id;
  ctl.value = target;
  char what[48];
  if (dev_ioctl(fd, VIDIOC_S_CTRL, &ctl) < 0) {
    snprintf(what, sizeof(what), "VIDIOC_S_CTRL %s", c.name);
    capture_perror(what);
    log_printf("%d\n", target);
  }
  // The control is read back even after a failed set, so the cache holds what the chip actually
  // has.
  ctl.value = 0;
  if (dev_ioctl(fd, VIDIOC_G_CTRL, &ctl) < 0) {
    snprintf(what, sizeof(what), "VIDIOC_G_CTRL %s", c.name);
    capture_perror(what);
    log_printf("%d\n", cache->value[which]);
    return;
  }
  cache->value[which] = ctl.value;
  if (ctl.value != target)
    log_printf("Failed to change %s to %d, currently %d\n", expr, target, ctl.value);
}

}  // namespace

void capture_apply_picture_controls(int fd, PictureControls* cache, const ParamBlock* p, int ahd) {
  if (fd < 0)
    return;
  // Each parameter is read once, so all controls in this pass use the same values.
  const int32_t brightness = capture_param_u8(p->capture_brightness);
  const int32_t saturation = capture_param_u8(p->capture_saturation);
  // Hue is stored as a signed byte, so 0xF0 becomes -16.
  const int32_t hue = int8_t(capture_param_u8(reinterpret_cast<const uint8_t&>(p->capture_hue)));
  const int32_t contrast = capture_param_u8(p->capture_contrast);
  if (!ahd) {
    // Without ahd, brightness is centered: 128 becomes 0 and 200 becomes 72.
    apply_control(fd, cache, kCtlBrightness, brightness - 128, "Capture.Brightness - BRIGHTNESS_ADJUST");
    apply_control(fd, cache, kCtlSaturation, saturation, "Capture.Saturation");
    apply_control(fd, cache, kCtlHue, hue, "Capture.Hue");
    apply_control(fd, cache, kCtlContrast, contrast, "Capture.Contrast");
    return;
  }
  // With ahd, brightness 200 becomes 36, and saturation and contrast are halved.
  apply_control(fd, cache, kCtlBrightness, brightness / 2 - 64, "Capture.Brightness/2-64");
  apply_control(fd, cache, kCtlSaturation, saturation / 2, "Capture.Saturation/2");
  apply_control(fd, cache, kCtlHue, hue, "Capture.Hue");
  apply_control(fd, cache, kCtlContrast, contrast / 2, "Capture.Contrast/2");
  // The killer control is set to 1 unless the parameter is exactly 1.
  const int32_t killer = capture_param_u8(p->capture_color_killer) != 1 ? 1 : 0;
  apply_control(fd, cache, kCtlColorKiller, killer, "Capture_ColorKiller != 1");
}

void capture_read_picture_controls(int fd, PictureControls* cache) {
  // Seeds both value and target from the chip for kCtlBrightness through kCtlContrast, so the next
  // apply writes only targets that differ; a failed read leaves that entry unchanged.
  for (int i = kCtlBrightness; i <= kCtlContrast; i++) {
    v4l2_control ctl = {};
    ctl.id = kControls[i].id;
    if (dev_ioctl(fd, VIDIOC_G_CTRL, &ctl) < 0) {
      char what[48];
      snprintf(what, sizeof(what), "VIDIOC_G_CTRL %s", kControls[i].name);
      capture_perror(what);
      continue;
    }
    cache->value[i] = ctl.value;
    cache->target[i] = ctl.value;
  }
}
