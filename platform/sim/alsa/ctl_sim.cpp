// The simulated board's codec controls, as an ALSA control plugin ("type
// dvrsim"): the control names, enumerations and ranges of the board's
// TLV320AIC3x-family codec, so that the simple mixer of card "hw:0" finds the
// elements the sound code sets. The values live in "sim/mixer.state" of the
// board root ($DVR_ROOT), read before every read and written after every
// change, so amixer in another process sees what the program set. The board
// setting "mixer_drop" names an element (or a control) that the card leaves
// out. Built without sanitizers: amixer loads it too.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/alsa/alsa_sim.h"

namespace {

// Selects the ALSA element type that ctl_get_attribute reports: boolean, integer or enumerated.
enum class Kind { kBool, kInt, kEnum };

// One codec control as the card presents it: a fixed range, and the value each channel has when
// the state file holds no line for it.
struct Control {
  const char* name;
  Kind kind;
  int count;  // channels
  long min, max;
  long value;  // the codec's value after reset
};

// The item names of each enumerated control; every such control has max 1, so items 0 and 1 index
// this array.
const char* const kMuxItems[] = {"single-ended", "differential"};

// The codec's controls (a selection: those the recorder's sound code and a
// person at amixer meet). Element names are the control names without their
// direction and kind.
const Control kControls[] = {
    {"PCM Playback Volume", Kind::kInt, 2, 0, 127, 127},
    {"Line DAC Playback Volume", Kind::kInt, 2, 0, 127, 0},
    {kAlsaSimPgaVolume, Kind::kInt, 2, 0, kAlsaSimPgaMaxStep, kAlsaSimPgaVolumeReset},
    {kAlsaSimPgaSwitch, Kind::kBool, 2, 0, 1, kAlsaSimPgaSwitchReset},
    {"AGC Playback Switch", Kind::kBool, 2, 0, 1, 0},
    {"AGC Playback Volume", Kind::kInt, 2, 0, 7, 0},
    {"Left Line1L Mux", Kind::kEnum, 1, 0, 1, 0},
    {"Right Line1R Mux", Kind::kEnum, 1, 0, 1, 0},
    {"Right Line1L Mux", Kind::kEnum, 1, 0, 1, 0},
    {"Left Line1R Mux", Kind::kEnum, 1, 0, 1, 0},
    {"Left PGA Mixer Line1L Switch", Kind::kBool, 1, 0, 1, 0},
    {"Left PGA Mixer Line1R Switch", Kind::kBool, 1, 0, 1, 0},
    {"Left PGA Mixer Line2L Switch", Kind::kBool, 1, 0, 1, 0},
    {"Left PGA Mixer Mic3L Switch", Kind::kBool, 1, 0, 1, 0},
    {"Left PGA Mixer Mic3R Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right PGA Mixer Line1R Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right PGA Mixer Line1L Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right PGA Mixer Line2R Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right PGA Mixer Mic3R Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right PGA Mixer Mic3L Switch", Kind::kBool, 1, 0, 1, 0},
    {"LINE1 Switch", Kind::kBool, 2, 0, 1, 1},
    {"HP_Pwr Playback Switch", Kind::kBool, 2, 0, 1, 1},
    {"HPCOM_Pwr Playback Switch", Kind::kBool, 2, 0, 1, 1},
    {"Mono_Pwr Playback Switch", Kind::kBool, 2, 0, 1, 1},
    {"Line_Pwr Playback Switch", Kind::kBool, 2, 0, 1, 0},
    {"Line Playback Switch", Kind::kBool, 2, 0, 1, 0},
    {"Left Line Mixer DACL1 Switch", Kind::kBool, 1, 0, 1, 0},
    {"Right Line Mixer DACR1 Switch", Kind::kBool, 1, 0, 1, 0},
    {"Left Line Mixer DACR1 Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left Line Mixer DACR1 Playback Volume", Kind::kInt, 1, 0, 118, 118},
    {"Right Line Mixer DACL1 Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right Line Mixer DACL1 Playback Volume", Kind::kInt, 1, 0, 118, 118},
    {"Left Line Mixer Line2L Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left Line Mixer Line2R Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left Line Mixer Line2R Bypass Volume", Kind::kInt, 1, 0, 118, 118},
    {"Left Line Mixer PGAL Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left Line Mixer PGAR Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left Line Mixer PGAR Bypass Volume", Kind::kInt, 1, 0, 118, 118},
    {"Right Line Mixer Line2L Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right Line Mixer Line2L Bypass Volume", Kind::kInt, 1, 0, 118, 118},
    {"Right Line Mixer Line2R Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right Line Mixer Line2R Bypass Volume", Kind::kInt, 1, 0, 118, 118},
    {"Right Line Mixer PGAL Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right Line Mixer PGAL Bypass Volume", Kind::kInt, 1, 0, 118, 118},
    {"Right Line Mixer PGAR Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left HP Mixer DACL1 Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left HP Mixer Line2L Bypass Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right HP Mixer DACR1 Switch", Kind::kBool, 1, 0, 1, 1},
    {"Left HPCOM Mixer DACL1 Switch", Kind::kBool, 1, 0, 1, 1},
    {"Right HPCOM Mixer DACR1 Switch", Kind::kBool, 1, 0, 1, 1},
};
// The number of controls; present_controls tries keys 0 up to this.
constexpr size_t kControlCount = sizeof kControls / sizeof kControls[0];

// One open control handle: ALSA's external control and the keys of the controls it shows, reached
// by the callbacks through private_data.
struct SimCtl {
  snd_ctl_ext_t ext{};
  // A key's position in this list is its element's list offset, and its numid minus one.
  std::vector<size_t> present;  // indices into kControls
};

// private_data is set to the owning SimCtl by the open function.
SimCtl* sim_of(snd_ctl_ext_t* ext) { return static_cast<SimCtl*>(ext->private_data); }

// Keys are the kControls indices that ctl_find_elem returns.
const Control& control_of(snd_ctl_ext_key_t key) { return kControls[key]; }

// The control's values: from the board's state file, else the codec's reset values.
std::vector<long> load_values(const Control& c) {
  // Each channel starts at the control's reset value, so PCM Playback Volume reads {127,127} until
  // the state file holds another value.
  return alsa_sim_control_values(c.name, std::vector<long>(size_t(c.count), c.value), c.min, c.max);
}

// The element a control belongs to: its name without the kind and direction.
std::string element_of(const char* name) {
  std::string n = name;
  // Longer tails are tried first so that the direction goes with the kind: "PGA Capture Volume"
  // gives "PGA", not "PGA Capture".
  for (const char* tail : {" Playback Volume", " Capture Volume", " Playback Switch", " Capture Switch", " Switch",
                           " Volume"}) {
    const size_t len = std::strlen(tail);
    // A name no longer than a tail keeps its whole text.
    if (n.size() > len && n.compare(n.size() - len, len, tail) == 0)
      return n.substr(0, n.size() - len);
  }
  return n;
}

void ctl_close(snd_ctl_ext_t* ext) {
  SimCtl* s = sim_of(ext);
  // The eventfd may have failed at open and be -1, so it is closed only when valid.
  if (ext->poll_fd >= 0)
    ::close(ext->poll_fd);
  delete s;
}

// Only the controls left after mixer_drop are counted and listed.
int ctl_elem_count(snd_ctl_ext_t* ext) { return int(sim_of(ext)->present.size()); }

int ctl_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  SimCtl* s = sim_of(ext);
  if (offset >= s->present.size())
    return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, kControls[s->present[offset]].name);
  return 0;
}

snd_ctl_ext_key_t ctl_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  SimCtl* s = sim_of(ext);
  // Numeric ids are 1-based positions in present, so numid 1 is the first present control; 0 or an
  // id past the end falls back to the name.
  const unsigned numid = snd_ctl_elem_id_get_numid(id);
  if (numid > 0 && numid <= s->present.size())
    return s->present[numid - 1];
  // The name must match a present control exactly, so a dropped control is never found.
  const char* name = snd_ctl_elem_id_get_name(id);
  for (size_t k : s->present)
    if (std::strcmp(kControls[k].name, name) == 0)
      return k;
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

// Every control is read-write; count is its channels, 2 for the stereo controls and 1 for the
// muxes and mixer switches.
int ctl_get_attribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count) {
  const Control& c = control_of(key);
  *type = c.kind == Kind::kBool  ? SND_CTL_ELEM_TYPE_BOOLEAN
          : c.kind == Kind::kInt ? SND_CTL_ELEM_TYPE_INTEGER
                                 : SND_CTL_ELEM_TYPE_ENUMERATED;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = unsigned(c.count);
  return 0;
}

// Integer controls step by 1 through their fixed range, such as 0..127 for PCM Playback Volume.
int ctl_get_integer_info(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
  const Control& c = control_of(key);
  *imin = c.min;
  *imax = c.max;
  *istep = 1;
  return 0;
}

// max is the highest item index, so max 1 gives two items.
int ctl_get_enumerated_info(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int* items) {
  *items = unsigned(control_of(key).max + 1);
  return 0;
}

int ctl_get_enumerated_name(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int item, char* name,
                            size_t name_max_len) {
  // item must lie in 0..max; with max 1, only the two names of kMuxItems are ever read.
  if (item > unsigned(control_of(key).max) || name_max_len == 0)
    return -EINVAL;
  std::snprintf(name, name_max_len, "%s", kMuxItems[item]);
  return 0;
}

int ctl_read_integer(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
  // value has room for count longs, which is how many load_values returns.
  const std::vector<long> v = load_values(control_of(key));
  for (size_t i = 0; i < v.size(); ++i)
    value[i] = v[i];
  return 0;
}

int ctl_read_enumerated(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int* items) {
  const std::vector<long> v = load_values(control_of(key));
  // Values were clamped to 0..max on load, so none is negative when cast to unsigned.
  for (size_t i = 0; i < v.size(); ++i)
    items[i] = unsigned(v[i]);
  return 0;
}

// 1 when a value changed, 0 when none did.
int write_values(const Control& c, const std::vector<long>& wanted) {
  // Starts from the stored values so that an unchanged write leaves the file alone.
  std::vector<long> v = load_values(c);
  bool changed = false;
  for (size_t i = 0; i < v.size(); ++i) {
    // Out-of-range requests are clamped, not refused: writing 200 to a 0..127 volume stores 127.
    const long x = wanted[i] < c.min ? c.min : wanted[i] > c.max ? c.max : wanted[i];
    changed = changed || x != v[i];
    v[i] = x;
  }
  // When every clamped value equals the stored one, nothing is written and the caller sees 0.
  if (!changed)
    return 0;
  const int rc = alsa_sim_control_store(c.name, v);
  // A failed store is passed on as -EIO; otherwise 1 reports the change.
  return rc < 0 ? rc : 1;
}

int ctl_write_integer(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
  const Control& c = control_of(key);
  // Takes exactly count values from the caller's array.
  return write_values(c, std::vector<long>(value, value + c.count));
}

int ctl_write_enumerated(snd_ctl_ext_t*, snd_ctl_ext_key_t key, unsigned int* items) {
  const Control& c = control_of(key);
  // Widens each item index to a long so that enumerated writes share the clamping and storing of
  // integer writes.
  std::vector<long> v(size_t(c.count));
  for (size_t i = 0; i < v.size(); ++i)
    v[i] = long(items[i]);
  return write_values(c, v);
}

void ctl_subscribe_events(snd_ctl_ext_t*, int) {}

// Always answers -EAGAIN, so a reader of events always finds the queue empty.
int ctl_read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

// Booleans are read and written through the integer callbacks, as ALSA's external control does; no
// 64-bit, byte or IEC958 access is offered.
const snd_ctl_ext_callback_t kCallbacks = {
    .close = ctl_close,
    .elem_count = ctl_elem_count,
    .elem_list = ctl_elem_list,
    .find_elem = ctl_find_elem,
    .free_key = nullptr,
    .get_attribute = ctl_get_attribute,
    .get_integer_info = ctl_get_integer_info,
    .get_integer64_info = nullptr,
    .get_enumerated_info = ctl_get_enumerated_info,
    .get_enumerated_name = ctl_get_enumerated_name,
    .read_integer = ctl_read_integer,
    .read_integer64 = nullptr,
    .read_enumerated = ctl_read_enumerated,
    .read_bytes = nullptr,
    .read_iec958 = nullptr,
    .write_integer = ctl_write_integer,
    .write_integer64 = nullptr,
    .write_enumerated = ctl_write_enumerated,
    .write_bytes = nullptr,
    .write_iec958 = nullptr,
    .subscribe_events = ctl_subscribe_events,
    .read_event = ctl_read_event,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = nullptr,
};

// Every control but the ones the board setting "mixer_drop" leaves out.
std::vector<size_t> present_controls() {
  // The setting names a single item: it drops a control whose full name or element name equals it,
  // so "PGA" drops both PGA controls.
  const std::string drop = board_setting("mixer_drop", "");
  std::vector<size_t> out;
  for (size_t k = 0; k < kControlCount; ++k)
    if (drop.empty() || (drop != kControls[k].name && drop != element_of(kControls[k].name)))
      out.push_back(k);
  return out;
}

}  // namespace

extern "C" {

// Accepts only card 0 with no device field, and takes the board root before present_controls reads
// mixer_drop.
__attribute__((visibility("default"))) SND_CTL_PLUGIN_DEFINE_FUNC(dvrsim) {
  if (alsa_sim_parse_card(conf, nullptr) != 0)
    return -EINVAL;
  alsa_sim_board_root();
  // s belongs to the handle once it is created and is freed by ctl_close; if creation fails, it is
  // freed below.
  auto* s = new SimCtl;
  s->present = present_controls();
  s->ext.version = SND_CTL_EXT_VERSION;
  s->ext.card_idx = 0;
  // The id and driver are the names the program checks to recognise the simulated card.
  std::snprintf(s->ext.id, sizeof s->ext.id, "%s", kAlsaSimCardId);
  std::snprintf(s->ext.driver, sizeof s->ext.driver, "%s", kAlsaSimDriver);
  std::snprintf(s->ext.name, sizeof s->ext.name, "%s", "Simulated board codec");
  std::snprintf(s->ext.longname, sizeof s->ext.longname, "%s", "Simulated board TLV320AIC3x codec");
  std::snprintf(s->ext.mixername, sizeof s->ext.mixername, "%s", "TLV320AIC3x");
  // Never readable: the card sends no events.
  s->ext.poll_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // kCallbacks is shared by every handle; per-handle state is reached only through private_data.
  s->ext.callback = &kCallbacks;
  s->ext.private_data = s;
  const int err = snd_ctl_ext_create(&s->ext, name, mode);
  if (err < 0) {
    // Without a handle, the eventfd and s are released here.
    if (s->ext.poll_fd >= 0)
      ::close(s->ext.poll_fd);
    delete s;
    return err;
  }
  *handlep = s->ext.handle;
  return 0;
}

// Exports the version symbol that ALSA looks up next to the open function when it loads type
// dvrsim.
__attribute__((visibility("default"))) SND_CTL_PLUGIN_SYMBOL(dvrsim);

}  // extern "C"
