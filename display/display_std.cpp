// Output standard choice and EDID matching.
#include "display/display_std.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "capture/capture_mode.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/stream.h"
#include "display/display_env.h"
#include "display/edid.h"
#include "display/test_access.h"
#include "display/video_output.h"
#include "display/videostd.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

namespace {

// The sink's EDID as last read (guarded by edid_lock()).
struct EdidStore {
  uint8_t bytes[kEdidSize] = {};
  bool read_pending = true;
};
EdidStore g_store;
std::atomic<bool> g_follows{false};

struct Params {
  int standard = 0;
  int output = 0;
  uint32_t allow = 0;
};

Params read_params(const ParamBlock* p) {
  Params out;
  if (!p)
    p = get_params();
  if (p) {
    out.standard = param_load(p->display_standard);
    out.output = param_load(p->display_output);
    out.allow = param_load(p->dvr_allow_modes);
  }
  return out;
}

bool allowed(uint32_t mask, int std) { return std >= 0 && std < 32 && (mask >> std) & 1u; }

// The ch7038b scales what the digital output carries, so the user's standard
// is passed over there (1080p60 excepted). The composite output does not go
// through it: there the user's standard holds.
bool bypass(const Params& p, int output) {
  return output != 0 && displayHasCh7038b() && p.standard != VideoStd_1080P_60;
}

// Reads the EDID record from the sub-device into the store (edid_lock() held). 0 or -1.
int read_edid_locked() {
  v4l2_board_edid rec{};
  const int fd = display_encoder_fd();
  if (fd < 0 || dev_ioctl(fd, V4L2_G_EDID, &rec) != 0) {
    if (fd >= 0)
      display_perror("V4L2_G_EDID");
    return -1;
  }
  std::memcpy(g_store.bytes, rec.edid, kEdidSize);
  return 0;
}

// Reads and parses the sink's EDID (edid_lock() held); false when none
// could be read.
bool load_edid_locked() {
  if (read_edid_locked() != 0)
    return false;
  edid_parse(g_store.bytes);
  g_store.read_pending = false;
  return true;
}

// Reads and parses the sink's EDID once per run (edid_lock() held); false
// while none could be read (tried again next time).
bool edid_ready_locked() {
  if (!g_store.read_pending || load_edid_locked())
    return true;
  // No sink to ask: no modes of an earlier sink stay behind.
  edid_mode_list() = EdidModeList{};
  return false;
}

// Picture size of a standard for a custom choice.
void custom_size(int std, const CaptureInputSnapshot& in, int* w, int* h) {
  if (std == VideoStd_AUTO) {
    *w = in.width;
    *h = in.height;
  } else if (std == 5 || std == 7) {
    *w = 720, *h = 480;
  } else if (std == 6 || std == 8) {
    *w = 720, *h = 576;
  } else if (std >= 9 && std <= 11) {
    *w = 1280, *h = 720;
  } else if ((std >= 12 && std <= 16) || (std >= 18 && std <= 20)) {
    *w = 1920, *h = 1080;
  } else {
    *w = 640, *h = 480;
  }
}

int fold_to_sd(int std) {
  switch (std) {
    case 8: case 10: case 15: case 19: return VideoStd_576P;
    case 5: case 12: case 20: return VideoStd_D1_NTSC;
    case 6: case 13: return VideoStd_D1_PAL;
    default: return VideoStd_480P;
  }
}

char scan_char(int interlaced) { return interlaced == 1 ? 'i' : 'p'; }

// What setup_passthru decided.
struct PassthruChoice {
  int mode = kDisplayPassthru;
  int stream = CAPTURE_STREAM1;  // the source
  int w = 0, h = 0;
  uint32_t field = V4L2_FIELD_NONE;
  int rate = 0;
  int std = 0;
  int scale = 0, scaled_w = 0, scaled_h = 0;
};

// Native mode: the sink does not list the input; show 720p or a VESA mode the sink lists, scaled up.
void choose_native(PassthruChoice& c) {
  const EdidMode first = edid_mode_list().modes[0];
  c.std = VideoStd_720P_60;
  c.mode = kDisplayPassthruSd;
  log_printf("native mode: %dx%d%c%d\n", first.width, first.height, scan_char(first.flags & 1), first.refresh);
  int sw = 1280, sh = 720;
  for (const VesaMode& m : kVesaModes) {
    if (edid_find_mode(m.width, m.height, m.refresh, m.interlaced) < 0)
      continue;
    c.std = m.std;
    log_printf("edid scaled: %dx%d%c%d\n", m.width, m.height, scan_char(m.interlaced), m.refresh);
    c.field = m.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
    sw = m.width;
    sh = m.height;
    break;
  }
  c.scale = 0;
  if (sh > 576) {
    c.scale = 4;
    sh /= 2;
  }
  if (sw > 1280) {
    c.scale |= 2;
    sw /= 2;
  } else if (sw > 900) {
    c.scale |= 1;
    sw = sw * 2 / 3;
  }
  c.w = (sw + 15) & ~15;
  c.h = (sh + 15) & ~15;
  c.scaled_w = c.w;
  c.scaled_h = c.h;
  c.stream = CAPTURE_STREAM2;
}

void choose_edid_match(PassthruChoice& c, int idx, const CaptureInputSnapshot& in, int capture_std) {
  const bool interlaced = in.interlaced == 1;
  const int refresh = edid_mode_list().modes[idx].refresh;
  const int r = refresh * (interlaced ? 2000 : 1000);
  const bool exact = interlaced ? in.frame_rate == r / 2 : in.frame_rate == r;
  log_printf("edid %s match: %dx%d%c%d %d\n", exact ? "exact" : "close", in.width, in.height, scan_char(in.interlaced),
             r, capture_std);
  const bool hd = (in.width == 1920 && in.height == 1080) || (in.width == 1280 && in.height == 720);
  c.std = hd ? get_std_from_mode(in.width, in.height, int(c.field), interlaced ? r / 2 : r) : VideoStd_CUSTOM;
  c.rate = r;
  c.mode = kDisplayPassthru;
  c.w = in.width;
  c.h = in.height;
  c.stream = CAPTURE_STREAM1;
}

void apply_choice(DisplayEnv* env, const PassthruChoice& c) {
  env->mode.store(c.mode);
  env->standard.store(c.std);
  env->scaleFlags.store(c.scale);
  env->width.store(c.scaled_w);
  env->height.store(c.scaled_h);
  const bool uyvy = c.stream == CAPTURE_STREAM2;
  env->passthruColorSpace.store(uyvy ? 2 : 0);
  const int line = uyvy ? ((c.w * 2 + 31) & ~31) : ((c.w + 31) & ~31);
  log_printf("streamid=%d %dx%d %d cs=%d\n", c.stream, c.w, c.h, line, uyvy ? 2 : 0);
  captureSetMode(c.stream - CAPTURE_STREAM1, uint32_t(c.w), uint32_t(c.h), uint32_t(line),
                 uyvy ? kFourccUyvy : kFourccNv12, 0, c.field, uint32_t(c.rate));
}

// The pictures the composite output carries: 720x480 (NTSC) and 720x576 (PAL).
bool composite_carries(uint32_t width, uint32_t height) { return width == 720 && (height == 480 || height == 576); }

// Whether the display can show what capture output (stream) delivers as it
// is. On the composite output only a picture it carries: following an output
// another reader runs at another size (a recording's 1080p) would show a
// corner of each picture, read with the wrong line length.
bool can_follow(const DisplayEnv* env, int stream) {
  if (env->output.load() != 0)
    return true;
  const CaptureMode m = capture_mode_get(stream - CAPTURE_STREAM1);
  return composite_carries(m.width, m.height);
}

}  // namespace

bool display_follows_capture_mode() { return g_follows.load(); }

void display_capture_std(DisplayEnv* env) {
  const Params p = read_params(env->params);
  if (p.standard != 0 && !bypass(p, env->output.load())) {
    env->captureStd.store(p.standard);
    return;
  }
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  int std = get_std_from_mode(in.width, in.height, in.interlaced == 1 ? 4 : 1, in.frame_rate);
  if (env->output.load() == 0)
    std = fold_to_sd(std);
  env->captureStd.store(std);
}

void display_std_from_capture_mode(DisplayEnv* env, int stream) {
  const Params p = read_params(env->params);
  const CaptureMode m = capture_mode_get(stream - CAPTURE_STREAM1);
  int rate = int(m.rate);
  if (rate == 0)
    rate = captureGetInputSnapshot().frame_rate;
  if (m.field != V4L2_FIELD_NONE)
    rate *= 2;
  const int std = p.standard != 0 && !bypass(p, env->output.load()) ? p.standard
                                                 : get_std_from_mode(int(m.width), int(m.height), int(m.field), rate);
  env->captureStd.store(std);
  env->passthruColorSpace.store(m.pixfmt == kFourccUyvy ? 2 : 0);
}

void setup_passthru(DisplayEnv* env, int stream) {
  if (stream_readers_by_id(stream) > 0 && can_follow(env, stream)) {
    g_follows.store(true);
    display_std_from_capture_mode(env, stream);
    return;
  }
  g_follows.store(false);
  const Params p = read_params(env->params);
  const bool by = bypass(p, env->output.load());
  display_capture_std(env);
  const int capture_std = env->captureStd.load();
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  const bool interlaced = in.interlaced == 1;
  PassthruChoice c;
  custom_size(capture_std, in, &c.w, &c.h);
  c.field = interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
  c.rate = interlaced ? in.frame_rate / 2 : in.frame_rate;
  log_printf("%s: n=%d videoStd=%s capStd=%s dpyStd=%s bypass=%d\n", "setup_passthru", 0,
             videostd_name(env->standard.load()), videostd_name(capture_std), videostd_name(p.standard), by ? 1 : 0);
  const int idx = edid_match_mode(in.width, in.height, in.frame_rate, in.interlaced == 1 ? 1 : 0);
  if (p.standard != 0 && !by) {
    log_printf("Display standard custom %dx%d (cap %dx%d%c%d)\n", c.w, c.h, in.width, in.height,
               scan_char(in.interlaced), in.frame_rate);
    const bool nv12 = p.output != 0 || (interlaced && in.height <= 576);
    c.mode = nv12 ? kDisplayPassthru : kDisplayPassthruSd;
    c.stream = nv12 ? CAPTURE_STREAM1 : CAPTURE_STREAM2;
    c.std = p.standard;
  } else if (by || allowed(p.allow, capture_std)) {
    log_printf("Display standard allowed %dx%d (cap %dx%d%c%d)\n", c.w, c.h, in.width, in.height,
               scan_char(in.interlaced), in.frame_rate);
    c.std = capture_std;
  } else {
    std::lock_guard<std::mutex> lock(edid_lock());
    if (idx < 0)
      choose_native(c);
    else
      choose_edid_match(c, idx, in, capture_std);
  }
  apply_choice(env, c);
  log_printf("%s: std=%d %s\n", "setup_passthru", env->standard.load(), videostd_name(env->standard.load()));
}

int edid_match_mode(int width, int height, int rate, int interlaced) {
  if (displayHasCh7038b() || display_encoder_fd() < 0)
    return -1;
  // An input of no known size matches nothing (open criteria would match any mode).
  if (width <= 0 || height <= 0)
    return -1;
  std::lock_guard<std::mutex> lock(edid_lock());
  if (!edid_ready_locked())
    return -1;
  const int idx = edid_find_mode(width, height, (rate + 500) / 1000, interlaced);
  if (width > 1280 || idx >= 0)
    return idx;
  if (height <= 1024)
    return edid_find_mode(width, height, (rate + 250) / 500, interlaced);
  return -1;
}

int get_edid_std(int width, int height, int rate, int interlaced) {
  const Params p = read_params(nullptr);
  const int std = get_std_from_mode(width, height, interlaced ? 4 : 1, rate * 1000);
  if (allowed(p.allow, std) || std == p.standard)
    return std;
  const int std_rate = display_std_fps(std);
  const int idx = edid_match_mode(width, height, std_rate * 1000, interlaced);
  log_printf("%s: %dx%d%c%d idx=%d\n", "get_edid_std", width, height, interlaced ? 'i' : 'p', std_rate, idx);
  return idx >= 0 ? std : 0;
}

namespace {

int snapshot_rate(int w, int h) {
  int rate = display_current_fps();
  if (rate > 30 && w > 1280 && h > 720)
    rate /= 2;
  if (rate == 0)
    rate = h <= 720 ? 60 : 30;
  if (w == 3064 && h == 2040)
    rate = 10;
  log_printf("snapshot using %d fps\n", rate);
  return rate;
}

// The rates tried, in order, when the sink refuses a picture's own rate.
const int* rate_alternatives(int rate) {
  static const int k25[] = {30, 50, 60, 0}, k30[] = {25, 60, 50, 0}, k50[] = {60, 25, 30, 0},
                   k60[] = {50, 30, 25, 0}, kNone[] = {0};
  switch (rate) {
    case 25: return k25;
    case 30: return k30;
    case 50: return k50;
    case 60: return k60;
    default: return kNone;
  }
}

// The standard for a decoded picture that the sink takes; -1 when none.
int sink_std(int std, int w, int h, int rate, const Params& p) {
  Display_Handle open = display_open_get();
  const int current = open ? open->videoStd : VideoStd_CUSTOM;
  if (std == current)
    return std;
  if (allowed(p.allow, std) || std == p.standard || displayHasCh7038b()) {
    log_printf("allowed\n");
    return std;
  }
  bool valid = false;
  {
    std::lock_guard<std::mutex> lock(edid_lock());
    valid = edid_mode_list().valid != 0;
  }
  if (!valid)
    return std;
  if (int s = get_edid_std(w, h, rate, 0))
    return s;
  for (const int* alt = rate_alternatives(rate); *alt; alt++)
    if (int s = get_edid_std(w, h, *alt, 0))
      return s;
  return -1;
}

}  // namespace

int display_hd_set_resolution(int width, int height, int lineLength, int rate, BufTab_Handle bufs,
                              int chromaOffset) {
  const Params p = read_params(nullptr);
  Display_Attrs a;
  a.displayDevice = "/dev/video6";
  a.numBufs = 3;
  a.videoOutput = 2;
  a.colorSpace = chromaOffset == 0 ? 2 : 0;
  a.width = width;
  a.height = height;
  a.lineLength = lineLength;
  if (rate == 0)
    rate = snapshot_rate(width, height);
  int std = 0;
  if (p.output != 0) {
    std = get_std_from_mode(width, height, 1, rate * 1000);
  } else if (composite_carries(uint32_t(width), uint32_t(height))) {
    std = height == 480 ? VideoStd_D1_NTSC : VideoStd_D1_PAL;
    a.videoOutput = 0;
  } else {
    // Refused (the player says so): the output stays the one the user chose.
    log_printf("Composite output can't do %dx%d@%d\n", width, height, rate);
    return -1;
  }
  bool valid = false;
  {
    std::lock_guard<std::mutex> lock(edid_lock());
    valid = edid_mode_list().valid != 0;
  }
  log_printf("%s: %dx%d(%d)@%d  videoStd=%d edid.valid=%d\n", "display_hd_set_resolution", width, height, lineLength,
             rate, std, valid ? 1 : 0);
  // The composite output has no EDID: the sink's modes have no say there.
  if (a.videoOutput != 0)
    std = sink_std(std, width, height, rate, p);
  if (std < 0)
    return -1;
  a.videoStd = std;
  Display_delete(display_open_get());
  display_open_set(nullptr);
  Display_Handle d = Display_create(bufs, &a);
  if (!d) {
    log_printf("%s: Failed to create display\n", "display_hd_set_resolution");
    return -1;
  }
  display_open_set(d);
  int offset = chromaOffset;
  if (dev_ioctl(d->fd, VIDIOC_S_COFST, &offset) != 0)
    display_perror("VIDIOC_S_COFST");
  return 0;
}

int displayGetEdid(std::span<uint8_t, 256> out) {
  std::lock_guard<std::mutex> lock(edid_lock());
  int rc = 0;
  if (!displayHasCh7038b())
    rc = read_edid_locked();
  std::memcpy(out.data(), g_store.bytes, kEdidSize);
  return rc;
}

void display_edid_reset() {
  std::lock_guard<std::mutex> lock(edid_lock());
  g_store.read_pending = true;
}

bool display_edid_valid() {
  std::lock_guard<std::mutex> lock(edid_lock());
  return edid_mode_list().valid != 0;
}

bool display_edid_load() {
  std::lock_guard<std::mutex> lock(edid_lock());
  // Without a sink to ask, the list stays as it is.
  if (g_store.read_pending)
    load_edid_locked();
  return edid_mode_list().valid != 0;
}
