// The previewer's and resizer's private configuration in continuous mode.
#include <atomic>
#include <cstring>

#include "capture/capture_log.h"
#include "capture/capture_media.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace {

// The resizer is reset to its defaults by the first set-up of the process only.
std::atomic<bool> g_rsz_defaults_done{false};

rsz_crop to_rsz_crop(const CaptureCrop& c) {
  rsz_crop r = {};
  r.left = uint32_t(c.x);
  r.top = uint32_t(c.y);
  r.width = uint32_t(c.width);
  r.height = uint32_t(c.height);
  return r;
}

bool downscale(uint32_t flip) { return (flip & 0x3C) != 0; }

void set_flip_and_scale(rsz_output_spec& o, uint32_t flip) {
  o.v_flip = uint8_t(flip & 1);
  o.h_flip = uint8_t((flip >> 1) & 1);
  o.dscale_en = downscale(flip) ? 1 : 0;
  o.h_avg_size = 0;
  o.v_avg_size = 0;
}

}  // namespace

void rsz_reset_once_flag() { g_rsz_defaults_done.store(false); }

int prv_setup(int fd) {
  prv_channel_config chan = {};
  chan.oper_mode = 1;
  chan.len = 0;
  chan.config = nullptr;
  if (dev_ioctl(fd, PREV_S_CONFIG, &chan) < 0) {
    capture_perror("failed to set default configuration on prv");
    return -1;
  }
  prv_continuous_config cfg = {};
  chan.len = sizeof(cfg);
  chan.config = &cfg;
  if (dev_ioctl(fd, PREV_G_CONFIG, &chan) < 0) {
    capture_perror("failed to get default configuration from prv");
    return -1;
  }
  if (dev_ioctl(fd, PREV_S_CONFIG, &chan) < 0) {
    capture_perror("failed to set configuration on prv");
    return -1;
  }
  for (uint16_t index = 0;; index++) {
    prv_cap cap = {};
    cap.index = index;
    if (dev_ioctl(fd, PREV_ENUM_CAP, &cap) < 0)
      break;
    prv_module_param param = {};
    static_assert(sizeof(param.version) == sizeof(cap.version));
    memcpy(param.version, cap.version, sizeof(param.version));
    param.module_id = cap.module_id;
    param.len = 0;
    param.param = nullptr;
    if (dev_ioctl(fd, PREV_SET_PARAM, &param) < 0)
      return -1;
  }
  return 0;
}

int rsz_check_width(int output, uint32_t width, int downscale_mode) {
  uint32_t max = output == 1 ? kRszOutput1MaxWidth : kRszOutput2MaxWidth;
  if (downscale_mode)
    max /= 2;
  if (width <= max)
    return 0;
  log_printf("WARNING: resize output%d width %d > max %d (downscale=%d)\n", output, int(width), int(max),
             downscale_mode);
  return 1;
}

namespace {

void rsz_set_output_spec(rsz_output_spec& o, const v4l2_format* fmt, uint32_t flip, const CaptureCrop& crop) {
  if (!fmt) {
    o.enable = 0;
    return;
  }
  set_flip_and_scale(o, flip);
  o.width = fmt->fmt.pix.width;
  o.height = fmt->fmt.pix.height;
  o.enable = 1;
  o.pix_fmt = fmt->fmt.pix.pixelformat == V4L2_PIX_FMT_NV12 ? kRszPixFmtNv12 : kRszPixFmtUyvy;
  o.line_pitch = fmt->fmt.pix.bytesperline;
  for (auto& w : o.interp)
    w = 1;
  o.crop = to_rsz_crop(crop);
  log_printf("%s: %dx%d (%d) crop %d,%d %dx%d\n", "rsz_set_output_spec", int(o.width), int(o.height),
             int(o.line_pitch), crop.x, crop.y, crop.width, crop.height);
}

}  // namespace

int rsz_setup(int fd, const v4l2_format* fmt_a, const v4l2_format* fmt_b, uint32_t flip_a, uint32_t flip_b,
              const CaptureCrop& crop_a, const CaptureCrop& crop_b) {
  rsz_channel_config chan = {};
  chan.oper_mode = 1;
  if (!g_rsz_defaults_done.exchange(true)) {
    chan.len = 0;
    chan.config = nullptr;
    if (dev_ioctl(fd, RSZ_S_CONFIG, &chan) < 0) {
      capture_perror("failed to set default configuration in resizer");
      return -1;
    }
  }
  rsz_continuous_config cfg = {};
  chan.len = sizeof(cfg);
  chan.config = &cfg;
  if (dev_ioctl(fd, RSZ_G_CONFIG, &chan) < 0) {
    capture_perror("failed to get resizer channel configuration");
    return -1;
  }
  // Output 1 follows its node's format: only its enable, flips, pitch and crop are set here.
  rsz_output_spec& o1 = cfg.output1;
  set_flip_and_scale(o1, flip_a);
  if (fmt_a) {
    o1.enable = 1;
    for (auto& w : o1.interp)
      w = 1;
    o1.line_pitch = fmt_a->fmt.pix.bytesperline;
    o1.crop = to_rsz_crop(crop_a);
    log_printf("%s: (%d) crop %d,%d %dx%d\n", "rsz_set_partial_output_spec", int(o1.line_pitch), crop_a.x, crop_a.y,
               crop_a.width, crop_a.height);
  }
  rsz_set_output_spec(cfg.output2, fmt_b, flip_b, crop_b);
  if (o1.enable && fmt_a)
    rsz_check_width(1, fmt_a->fmt.pix.width, o1.dscale_en);
  if (cfg.output2.enable && fmt_b)
    rsz_check_width(2, fmt_b->fmt.pix.width, cfg.output2.dscale_en);
  if (dev_ioctl(fd, RSZ_S_CONFIG, &chan) < 0) {
    capture_perror("failed to set configuration in resizer");
    return -1;
  }
  return 0;
}
