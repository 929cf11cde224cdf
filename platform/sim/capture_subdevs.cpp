// Sub-devices of the capture path: the input decoder (adv7842 or tp2825:
// inputs, signal, standards, DV timings and presets, frame interval, picture
// controls, register file, events), the front end, the previewer and the
// resizer with their pad formats and private configuration requests.
#include <linux/v4l2-subdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/capture_state.h"
#include "platform/sim/dev_sim.h"

namespace capsim {
namespace {

// An input's name and whether it takes digital timings. input_desc picks the table by chip, and
// the index in the table is the input number.
struct InputDesc {
  const char* name;
  bool digital;
};
// The adv7842's eight inputs. Entries 0, 3, 4 and 5 are digital and so answer DV timings requests;
// the others answer standards requests.
constexpr InputDesc kAdvInputs[] = {{"DVI", true},     {"CVideo", false}, {"SVideo", false},  {"Comp", true},
                                    {"VGA", true},     {"HDMI2", true},   {"CVideo2", false}, {"CVideo3", false}};
// Both tp2825 inputs are marked digital, so the standards requests always fail with ENODATA on
// that chip.
constexpr InputDesc kTpInputs[] = {{"AHD1", true}, {"AHD2", true}};

// Returns nullptr past the table's end (input 2 on the tp2825, 8 on the adv7842). Callers treat
// that as no such input: EINVAL in ENUMINPUT, false in input_is_digital and input_has_signal.
const InputDesc* input_desc(Board& b, uint32_t input) {
  if (b.ahd)
    return input < 2 ? &kTpInputs[input] : nullptr;
  return input < 8 ? &kAdvInputs[input] : nullptr;
}

// Compares size, interlacing and frame interval, and ignores the other timing fields. The
// intervals are compared as fractions by 64-bit cross-multiplication, so 1/30 equals 2/60, while
// 1001/30000 against 1/30 gives 30030 against 30000 and differs.
bool same_mode(const InputFormat& a, const InputFormat& b) {
  return a.bt.width == b.bt.width && a.bt.height == b.bt.height && a.bt.interlaced == b.bt.interlaced &&
         uint64_t(a.interval_num) * b.interval_den == uint64_t(b.interval_num) * a.interval_den;
}

// Follows the ioctl convention: errno carries the reason and the return value is -1.
int fail(int err) {
  errno = err;
  return -1;
}

// Media-bus codes a pad keeps on S_FMT; any other code becomes 0x2008. The decoder's G_FMT reports
// 0x2011 while its pad has no code.
const uint32_t kMbusCodes[] = {0x2006, 0x2008, 0x200F, 0x2011, 0x2013};

// PREV_ENUM_CAP reports these names; a module's id is its index plus one, so PREV_SET_PARAM
// accepts ids 1 to kPrvModuleCount.
constexpr const char* kPrvModules[] = {"Black Adjustment", "Defect Pixel Correction", "Noise Filter 1",
                                       "Noise Filter 2", "CFA Interpolation", "White Balance",
                                       "RGB2RGB Blending", "Gamma Correction", "RGB2YCbCr", "Luma Enhancement"};
constexpr int kPrvModuleCount = int(sizeof(kPrvModules) / sizeof(kPrvModules[0]));

// Zeroes the whole previewer configuration first, then sets bypass and all four gains to 256.
void prv_defaults(Board& b) {
  b.prv = prv_continuous_config{};
  b.prv.bypass = 1;
  b.prv.gain_r = b.prv.gain_gr = b.prv.gain_gb = b.prv.gain_b = 256;
}

// After zeroing, both outputs get UYVY and every interpolation weight set to 1, but only output1
// is enabled.
void rsz_defaults(Board& b) {
  b.rsz = rsz_continuous_config{};
  b.rsz.yuv_y_max = 255;
  b.rsz.yuv_c_max = 255;
  for (auto* o : {&b.rsz.output1, &b.rsz.output2}) {
    o->pix_fmt = kRszPixFmtUyvy;
    for (auto& w : o->interp)
      w = 1;
  }
  b.rsz.output1.enable = 1;
}

// True while either capture node streams. Active pad formats and the previewer and resizer
// configurations refuse changes with EBUSY meanwhile.
bool streaming(Board& b) { return b.nodes[0].streaming || b.nodes[1].streaming; }

// The decoder has one pad, the resizer three and the front end and previewer two. This bounds
// pad_format and sizes b.pads in decoder_reset.
int subdev_pad_count(int index) { return index == kSubDecoder ? 1 : index == kSubRsz ? 3 : 2; }

// One instance per sub-device index. Each open file owns a FileEvents record listed in
// board().event_files[index_], which is how raise_event reaches subscribers.
class Subdev : public SimDevice {
public:
  explicit Subdev(int index) : index_(index) {}

  // Registration happens under the board lock because raise_event walks the same set from other
  // threads.
  int on_open(DevFile& f) override {
    Board& b = board();
    std::lock_guard<std::mutex> guard(b.lock);
    auto* ev = new FileEvents;
    f.priv = ev;
    b.event_files[index_].insert(ev);
    return 0;
  }
  // The record leaves the set before it is deleted, so no later raise_event can write into freed
  // memory.
  void on_close(DevFile& f) override {
    Board& b = board();
    std::lock_guard<std::mutex> guard(b.lock);
    auto* ev = static_cast<FileEvents*>(f.priv);
    b.event_files[index_].erase(ev);
    delete ev;
    f.priv = nullptr;
  }
  // POLLPRI is the V4L2 readiness bit for pending events; the file reports it only while its queue
  // is non-empty.
  short poll_events(DevFile& f) override {
    Board& b = board();
    std::lock_guard<std::mutex> guard(b.lock);
    auto* ev = static_cast<FileEvents*>(f.priv);
    return ev && !ev->queue.empty() ? POLLPRI : 0;
  }
  // The minor is 32 plus the index: decoder 32, front end 33, previewer 34, resizer 35.
  void dev_numbers(unsigned& major, unsigned& minor) override {
    major = kV4lMajor;
    minor = kSubdevMinorBase + unsigned(index_);
  }

  // Checks run in a fixed order: an injected failure first (so it fires even with a null arg),
  // then EFAULT for a null arg, then the requests every sub-device shares, then the decoder model,
  // then the previewer or resizer requests, and finally ENOTTY. BoardLock wakes devices marked by
  // raise_event once the lock is released.
  int ioctl(DevFile& f, unsigned long request, void* arg) override {
    Board& b = board();
    BoardLock guard(b);
    // A matching rule consumes one of its counts and has already set errno.
    if (fail_check(b, f.path, request))
      return -1;
    if (!arg)
      return fail(EFAULT);
    auto* ev = static_cast<FileEvents*>(f.priv);
    switch (request) {
      case VIDIOC_SUBDEV_G_FMT:
      case VIDIOC_SUBDEV_S_FMT:
        return pad_format(b, request, *static_cast<v4l2_subdev_format*>(arg));
      // The subscription set makes a repeated (type, id) pair a no-op. An unknown type fails with
      // EINVAL.
      case VIDIOC_SUBSCRIBE_EVENT: {
        auto* s = static_cast<v4l2_event_subscription*>(arg);
        if (!event_known(s->type))
          return fail(EINVAL);
        ev->subs.insert({s->type, s->id});
        return 0;
      }
      // V4L2_EVENT_ALL drops every subscription. Removing a pair that was never subscribed still
      // succeeds.
      case VIDIOC_UNSUBSCRIBE_EVENT: {
        auto* s = static_cast<v4l2_event_subscription*>(arg);
        if (s->type == V4L2_EVENT_ALL)
          ev->subs.clear();
        else
          ev->subs.erase({s->type, s->id});
        return 0;
      }
      // pending is the number left after this event is removed, e.g. 3 queued gives pending 2.
      case VIDIOC_DQEVENT: {
        if (ev->queue.empty())
          return fail(ENOENT);
        auto* out = static_cast<v4l2_event*>(arg);
        *out = ev->queue.front();
        ev->queue.pop_front();
        out->pending = uint32_t(ev->queue.size());
        return 0;
      }
      default:
        break;
    }
    // A result of 1 means decoder_ioctl did not handle the request, so it falls through to ENOTTY
    // here.
    if (index_ == kSubDecoder) {
      const int r = decoder_ioctl(b, request, arg);
      if (r != 1)
        return r;
    }
    if (index_ == kSubPrev)
      return prv_ioctl(b, request, arg);
    if (index_ == kSubRsz)
      return rsz_ioctl(b, request, arg);
    return fail(ENOTTY);
  }

private:
  // The decoder accepts source change and the five private types PRIVATE_START+1 to +5, and the
  // resizer accepts its two output events. The front end and previewer accept none, so subscribing
  // on them fails with EINVAL.
  bool event_known(uint32_t type) const {
    if (index_ == kSubDecoder)
      return type == V4L2_EVENT_SOURCE_CHANGE ||
             (type >= V4L2_EVENT_PRIVATE_START + 1 && type <= V4L2_EVENT_PRIVATE_START + 5);
    if (index_ == kSubRsz)
      return type == kRszEventOutputA || type == kRszEventOutputB;
    return false;
  }

  // G_FMT answers from the stored active format for either which value. S_FMT adjusts the request
  // and stores it only when which is ACTIVE, so TRY just returns the adjusted format.
  int pad_format(Board& b, unsigned long request, v4l2_subdev_format& sf) {
    if (sf.pad >= uint32_t(subdev_pad_count(index_)) ||
        (sf.which != V4L2_SUBDEV_FORMAT_ACTIVE && sf.which != V4L2_SUBDEV_FORMAT_TRY))
      return fail(EINVAL);
    auto& pad = b.pads[index_][sf.pad];
    if (request == VIDIOC_SUBDEV_G_FMT) {
      sf.format = pad;
      // For the decoder, size and field come from the live input format rather than any stored
      // value; only the code is taken from the pad.
      if (index_ == kSubDecoder) {
        sf.format.width = b.format.bt.width;
        sf.format.height = b.format.bt.height;
        sf.format.field = b.format.bt.interlaced ? V4L2_FIELD_INTERLACED : V4L2_FIELD_NONE;
        if (!sf.format.code)
          sf.format.code = 0x2011;
      }
      return 0;
    }
    // The EBUSY check covers ACTIVE only, so TRY still works while streaming.
    if (streaming(b) && sf.which == V4L2_SUBDEV_FORMAT_ACTIVE)
      return fail(EBUSY);
    v4l2_mbus_framefmt f = sf.format;
    // The width is rounded down to even before clamping: 1921 becomes 1920, 5000 becomes 4096, and
    // 1 becomes 0 and then 2.
    f.width = std::clamp<uint32_t>(f.width & ~1u, 2, 4096);
    f.height = std::clamp<uint32_t>(f.height, 2, 4096);
    if (std::find(std::begin(kMbusCodes), std::end(kMbusCodes), f.code) == std::end(kMbusCodes))
      f.code = 0x2008;
    if (f.field == V4L2_FIELD_ANY)
      f.field = V4L2_FIELD_NONE;
    sf.format = f;
    if (sf.which == V4L2_SUBDEV_FORMAT_ACTIVE)
      pad = f;
    return 0;
  }

  // Configuration requests accept oper_mode 1 only.
  int prv_ioctl(Board& b, unsigned long request, void* arg) {
    switch (request) {
      case PREV_S_CONFIG: {
        auto* c = static_cast<prv_channel_config*>(arg);
        if (c->oper_mode != 1)
          return fail(EINVAL);
        if (streaming(b))
          return fail(EBUSY);
        // A len of 0 restores the defaults; any other len must equal the structure size exactly.
        if (c->len == 0) {
          prv_defaults(b);
          return 0;
        }
        if (c->len != sizeof(prv_continuous_config) || !c->config)
          return fail(EINVAL);
        std::memcpy(&b.prv, c->config, sizeof(b.prv));
        return 0;
      }
      case PREV_G_CONFIG: {
        auto* c = static_cast<prv_channel_config*>(arg);
        if (c->oper_mode != 1 || c->len < sizeof(prv_continuous_config) || !c->config)
          return fail(EINVAL);
        // The input size is taken from sink pad 0 and truncated to 16 bits, so the reply follows
        // the current pad format. A larger len is accepted, but only the structure's size is
        // copied.
        b.prv.input_width = uint16_t(b.pads[kSubPrev][0].width);
        b.prv.input_height = uint16_t(b.pads[kSubPrev][0].height);
        std::memcpy(c->config, &b.prv, sizeof(b.prv));
        return 0;
      }
      case PREV_ENUM_CAP: {
        auto* cap = static_cast<prv_cap*>(arg);
        if (cap->index >= kPrvModuleCount)
          return fail(EINVAL);
        // The structure is cleared, so only the index survives from the caller; module_id is the
        // index plus one.
        const uint16_t index = cap->index;
        *cap = prv_cap{};
        cap->index = index;
        cap->module_id = uint16_t(index + 1);
        cap->control = 1;
        cap->path = 2;
        std::strcpy(cap->version, "5.1");
        std::strncpy(cap->module_name, kPrvModules[index], sizeof(cap->module_name) - 1);
        return 0;
      }
      // With a non-zero len the call only checks that param is not null. A len of 0 counts one
      // module reset in prv_defaults_set.
      case PREV_SET_PARAM: {
        auto* p = static_cast<prv_module_param*>(arg);
        if (p->module_id < 1 || p->module_id > kPrvModuleCount)
          return fail(EINVAL);
        if (p->len != 0 && !p->param)
          return fail(EFAULT);
        if (p->len == 0)
          b.prv_defaults_set++;
        return 0;
      }
      default:
        return fail(ENOTTY);
    }
  }

  // Shares the oper_mode, EBUSY and len rules of prv_ioctl.
  int rsz_ioctl(Board& b, unsigned long request, void* arg) {
    switch (request) {
      case RSZ_S_CONFIG: {
        auto* c = static_cast<rsz_channel_config*>(arg);
        if (c->oper_mode != 1)
          return fail(EINVAL);
        if (streaming(b))
          return fail(EBUSY);
        if (c->len == 0) {
          rsz_defaults(b);
          return 0;
        }
        if (c->len != sizeof(rsz_continuous_config) || !c->config)
          return fail(EINVAL);
        // The configuration is checked in a local copy, so a rejected one leaves b.rsz unchanged.
        // Only enabled outputs must use UYVY or NV12.
        rsz_continuous_config cfg;
        std::memcpy(&cfg, c->config, sizeof(cfg));
        for (const auto* o : {&cfg.output1, &cfg.output2})
          if (o->enable && o->pix_fmt != kRszPixFmtUyvy && o->pix_fmt != kRszPixFmtNv12)
            return fail(EINVAL);
        b.rsz = cfg;
        return 0;
      }
      case RSZ_G_CONFIG: {
        auto* c = static_cast<rsz_channel_config*>(arg);
        if (c->oper_mode != 1 || c->len < sizeof(rsz_continuous_config) || !c->config)
          return fail(EINVAL);
        // The reported input size comes from the resizer's sink pad 0.
        b.rsz.input_width = b.pads[kSubRsz][0].width;
        b.rsz.input_height = b.pads[kSubRsz][0].height;
        std::memcpy(c->config, &b.rsz, sizeof(b.rsz));
        return 0;
      }
      // The resizer has a single input, 0.
      case VIDIOC_S_INPUT:
        return *static_cast<int*>(arg) == 0 ? 0 : fail(EINVAL);
      case VIDIOC_G_INPUT:
        *static_cast<int*>(arg) = 0;
        return 0;
      default:
        return fail(ENOTTY);
    }
  }

  int index_;
};

// The step is always 1, and the current value starts at the default.
void set_control(Board& b, uint32_t id, const char* name, int32_t min, int32_t max, int32_t def) {
  b.controls[id] = Control{min, max, 1, def, def, name};
}

}  // namespace

// Matches the sizes of kTpInputs and kAdvInputs.
uint32_t input_count(Board& b) { return b.ahd ? 2 : 8; }

bool input_is_digital(Board& b, uint32_t input) {
  const InputDesc* d = input_desc(b, input);
  return d && d->digital;
}

// A nonexistent input or the signal switched off means no signal.
bool input_has_signal(Board& b, uint32_t input) {
  const InputDesc* d = input_desc(b, input);
  if (!d || !b.signal)
    return false;
  // On the tp2825 the input index does not matter. A forced mode in the preset's low six bits that
  // differs from the incoming format hides the signal; automatic or unknown modes keep it.
  if (b.ahd) {
    InputFormat forced;
    if (format_of_preset(b.preset & 0x3F, forced) && !same_mode(forced, b.format))
      return false;
    return true;
  }
  // On the adv7842 a digital format reaches only the digital inputs and a composite one only the
  // analog ones. For example "ntsc" gives a signal on input 1 (CVideo) but none on input 0 (DVI).
  return d->digital == (b.format.kind == InputKind::kDigital);
}

// Returns the decoder model to power-on values: input 0, 525/60 standard, no timings, automatic
// preset, empty registers and chip-specific control ranges. The tp2825 also gets a colour killer
// control. Pad formats are zeroed, and the previewer and resizer configurations and the reset
// counter go back to their defaults.
void decoder_reset(Board& b) {
  b.input = 0;
  b.std = V4L2_STD_525_60;
  b.set_timings = v4l2_dv_timings{};
  b.preset = 0;
  b.regs.clear();
  b.controls.clear();
  if (b.ahd) {
    set_control(b, V4L2_CID_BRIGHTNESS, "brightness", -64, 63, 0);
    set_control(b, V4L2_CID_CONTRAST, "contrast", 0, 127, 64);
    set_control(b, V4L2_CID_SATURATION, "saturation", 0, 127, 64);
    set_control(b, V4L2_CID_HUE, "hue", -128, 127, 0);
    set_control(b, V4L2_CID_COLOR_KILLER, "colorkiller", 0, 1, 0);
  } else {
    set_control(b, V4L2_CID_BRIGHTNESS, "brightness", -128, 127, 0);
    set_control(b, V4L2_CID_CONTRAST, "contrast", 0, 255, 128);
    set_control(b, V4L2_CID_SATURATION, "saturation", 0, 255, 128);
    set_control(b, V4L2_CID_HUE, "hue", -128, 127, 0);
  }
  for (int i = 0; i < kSubCount; i++)
    b.pads[i].assign(size_t(subdev_pad_count(i)), v4l2_mbus_framefmt{});
  prv_defaults(b);
  b.prv_defaults_set = 0;
  rsz_defaults(b);
}

// The caller holds the board lock. A return of 1 leaves the request to the caller, so the same
// function can serve both the decoder sub-device and the capture nodes.
int decoder_ioctl(Board& b, unsigned long request, void* arg) {
  switch (request) {
    case VIDIOC_ENUMINPUT: {
      auto* in = static_cast<v4l2_input*>(arg);
      const InputDesc* d = input_desc(b, in->index);
      if (!d)
        return fail(EINVAL);
      const uint32_t index = in->index;
      *in = v4l2_input{};
      in->index = index;
      std::strncpy(reinterpret_cast<char*>(in->name), d->name, sizeof(in->name) - 1);
      in->type = V4L2_INPUT_TYPE_CAMERA;
      if (d->digital) {
        in->capabilities = V4L2_IN_CAP_DV_TIMINGS;
      } else {
        in->capabilities = V4L2_IN_CAP_STD;
        in->std = V4L2_STD_525_60 | V4L2_STD_625_50;
      }
      // The status is worked out for the queried index, not the selected input.
      if (!input_has_signal(b, index))
        in->status |= V4L2_IN_ST_NO_SIGNAL;
      // On the tp2825 the format's signal type is placed in the status bits under
      // kInputStatusTypeMask.
      if (b.ahd)
        in->status |= (b.format.signal_type << kInputStatusTypeShift) & kInputStatusTypeMask;
      return 0;
    }
    case VIDIOC_G_INPUT:
      *static_cast<int*>(arg) = int(b.input);
      return 0;
    case VIDIOC_S_INPUT: {
      const int index = *static_cast<int*>(arg);
      if (index < 0 || uint32_t(index) >= input_count(b))
        return fail(EINVAL);
      b.input = uint32_t(index);
      return 0;
    }
    case VIDIOC_G_STD:
      if (input_is_digital(b, b.input))
        return fail(ENODATA);
      *static_cast<v4l2_std_id*>(arg) = b.std;
      return 0;
    case VIDIOC_S_STD: {
      const v4l2_std_id s = *static_cast<v4l2_std_id*>(arg);
      if (input_is_digital(b, b.input))
        return fail(ENODATA);
      // The request needs at least one known standard bit, and unknown bits are dropped.
      if (!(s & V4L2_STD_ALL))
        return fail(EINVAL);
      b.std = s & V4L2_STD_ALL;
      return 0;
    }
    case VIDIOC_QUERYSTD:
      if (input_is_digital(b, b.input))
        return fail(ENODATA);
      *static_cast<v4l2_std_id*>(arg) = input_has_signal(b, b.input) ? b.format.std : V4L2_STD_UNKNOWN;
      return 0;
    case VIDIOC_QUERY_DV_TIMINGS: {
      if (!input_is_digital(b, b.input))
        return fail(ENODATA);
      // ENOLINK tells no signal apart from ENODATA, which means an analog input.
      if (!input_has_signal(b, b.input))
        return fail(ENOLINK);
      auto* t = static_cast<v4l2_dv_timings*>(arg);
      *t = v4l2_dv_timings{};
      t->type = V4L2_DV_BT_656_1120;
      t->bt = b.format.bt;
      return 0;
    }
    // Set timings are only stored for G_DV_TIMINGS; they change neither the input format nor the
    // signal state.
    case VIDIOC_S_DV_TIMINGS: {
      auto* t = static_cast<v4l2_dv_timings*>(arg);
      if (!input_is_digital(b, b.input))
        return fail(ENODATA);
      if (t->type != V4L2_DV_BT_656_1120 || t->bt.width == 0 || t->bt.height == 0)
        return fail(EINVAL);
      b.set_timings = *t;
      return 0;
    }
    case VIDIOC_G_DV_TIMINGS:
      *static_cast<v4l2_dv_timings*>(arg) = b.set_timings;
      return 0;
    // A source-change event is raised only when the preset changes whether a signal is present.
    // That can happen only on the tp2825, e.g. by forcing a mode other than the one arriving.
    case VIDIOC_S_DV_PRESET: {
      const bool had = input_has_signal(b, b.input);
      b.preset = static_cast<v4l2_dv_preset*>(arg)->preset;
      if (had != input_has_signal(b, b.input))
        raise_source_change(b);
      return 0;
    }
    case VIDIOC_G_DV_PRESET:
      *static_cast<v4l2_dv_preset*>(arg) = v4l2_dv_preset{b.preset, {}};
      return 0;
    // Both requests return the same reply, so S_PARM ignores the requested interval. Without a
    // signal the interval is left as zeros.
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
      auto* p = static_cast<v4l2_streamparm*>(arg);
      if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return fail(EINVAL);
      *p = v4l2_streamparm{};
      p->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      p->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      if (input_has_signal(b, b.input)) {
        p->parm.capture.timeperframe.numerator = b.format.interval_num;
        p->parm.capture.timeperframe.denominator = b.format.interval_den;
      }
      return 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* q = static_cast<v4l2_queryctrl*>(arg);
      auto it = b.controls.find(q->id);
      if (it == b.controls.end())
        return fail(EINVAL);
      const uint32_t id = q->id;
      *q = v4l2_queryctrl{};
      q->id = id;
      q->type = id == V4L2_CID_COLOR_KILLER ? V4L2_CTRL_TYPE_BOOLEAN : V4L2_CTRL_TYPE_INTEGER;
      std::strncpy(reinterpret_cast<char*>(q->name), it->second.name, sizeof(q->name) - 1);
      q->minimum = it->second.min;
      q->maximum = it->second.max;
      q->step = it->second.step;
      q->default_value = it->second.def;
      return 0;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
      auto* c = static_cast<v4l2_control*>(arg);
      auto it = b.controls.find(c->id);
      if (it == b.controls.end())
        return fail(EINVAL);
      if (request == VIDIOC_S_CTRL)
        it->second.value = std::clamp(c->value, it->second.min, it->second.max);
      c->value = it->second.value;
      return 0;
    }
    case VIDIOC_DBG_G_REGISTER:
    case VIDIOC_DBG_S_REGISTER: {
      auto* r = static_cast<v4l2_dbg_register*>(arg);
      // The match must be the chip's own I2C address, and registers are 16-bit addressed with
      // 1-byte values.
      if (r->match.type != V4L2_CHIP_MATCH_I2C_ADDR || r->match.addr != b.i2c_addr || r->reg > 0xFFFF)
        return fail(EINVAL);
      r->size = 1;
      if (request == VIDIOC_DBG_S_REGISTER) {
        b.regs[uint32_t(r->reg)] = uint8_t(r->val);
        return 0;
      }
      // Unwritten registers read as 0. On the adv7842 the interlace register's bit always follows
      // the input format, whatever was written.
      uint8_t v = b.regs.count(uint32_t(r->reg)) ? b.regs[uint32_t(r->reg)] : 0;
      if (!b.ahd && r->reg == kAdv7842RegInterlace)
        v = uint8_t((v & ~kAdv7842InterlaceBit) | (b.format.bt.interlaced ? kAdv7842InterlaceBit : 0));
      r->val = v;
      return 0;
    }
    default:
      return 1;
  }
}

// Each open file receives at most one event per call, because the loop stops after the first
// matching subscription and takes that subscription's id. The payload is truncated to u.data, the
// sequence counts per file, and each queue holds 64 events, dropping the oldest. The device is
// marked for waking only if something was queued.
void raise_event(Board& b, int subdev, uint32_t type, uint32_t id, const void* data, size_t len, bool match_id) {
  bool any = false;
  for (FileEvents* f : b.event_files[subdev]) {
    for (const auto& s : f->subs) {
      if (s.first != type || (match_id && s.second != id))
        continue;
      v4l2_event e{};
      e.type = type;
      e.id = s.second;
      if (data)
        std::memcpy(e.u.data, data, std::min(len, sizeof(e.u.data)));
      e.sequence = f->sequence++;
      clock_gettime(CLOCK_MONOTONIC, &e.timestamp);
      if (f->queue.size() >= 64)
        f->queue.pop_front();
      f->queue.push_back(e);
      any = true;
      break;
    }
  }
  if (any && b.subdevs[subdev])
    mark_notify(b, b.subdevs[subdev]);
}

// Raises the private event and then the standard one, each to every subscriber of its type
// whatever the id. It also wakes anyone waiting on the board's condition variable.
void raise_source_change(Board& b) {
  b.stats.source_changes++;
  raise_event(b, kSubDecoder, kDecoderEventSourceChange, 0, nullptr, 0, false);
  const uint32_t changes = V4L2_EVENT_SRC_CH_RESOLUTION;
  raise_event(b, kSubDecoder, V4L2_EVENT_SOURCE_CHANGE, 0, &changes, sizeof(changes), false);
  b.cv.notify_all();
}

// The first rule matching the request, with an empty or equal path, decides. A count of -1 is
// never decremented; a positive count drops by one, and the rule is erased when it reaches zero.
// The function returns right after the erase, so the invalidated iterator is never used.
bool fail_check(Board& b, const std::string& path, unsigned long request) {
  for (auto it = b.fail_rules.begin(); it != b.fail_rules.end(); ++it) {
    if (it->request != request || (!it->path.empty() && it->path != path))
      continue;
    errno = it->err;
    if (it->count > 0 && --it->count == 0)
      b.fail_rules.erase(it);
    return true;
  }
  return false;
}

std::shared_ptr<SimDevice> make_subdev(int index) { return std::make_shared<Subdev>(index); }

}  // namespace capsim
