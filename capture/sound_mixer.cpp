/*
 * Drives the ALSA mixer of card "hw:0" for the sound capture and output paths. The first
 * setMixerVolume call opens the mixer and walks its active elements once. That walk fixes the
 * line-output routing and remembers, in one process-wide MixerState, the elements later calls
 * adjust. Each call then applies output volume, capture gain, mute, AGC and input routing from a
 * Sound_Attrs, choosing the routing by the board's audio model. One mutex serializes these calls
 * and sound_mixer_close, which drops the handle and every remembered element so the next call
 * opens and walks the mixer again.
 */
#include "capture/sound_mixer.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <mutex>
#include <string>

#include "capture/sound.h"
#include "core/log.h"
#include "platform/sound_host.h"

namespace {

constexpr const char* kCard = "hw:0";

// Indexed by the enum below, so the names and the enumerators must stay in the same order.
const char* const kMuxNames[4] = {"Left Line1L Mux", "Right Line1R Mux", "Right Line1L Mux", "Left Line1R Mux"};
enum { kMuxLeftLine1L, kMuxRightLine1R, kMuxRightLine1L, kMuxLeftLine1R };

// Indexed by the enum below; reordering either one switches the wrong PGA mixer input.
const char* const kPgaNames[10] = {"Left PGA Mixer Line1L",  "Left PGA Mixer Line1R",  "Left PGA Mixer Line2L",
                                   "Left PGA Mixer Mic3L",   "Left PGA Mixer Mic3R",   "Right PGA Mixer Line1R",
                                   "Right PGA Mixer Line1L", "Right PGA Mixer Line2R", "Right PGA Mixer Mic3R",
                                   "Right PGA Mixer Mic3L"};
enum {
  kPgaLeftLine1L,
  kPgaLeftLine1R,
  kPgaLeftLine2L,
  kPgaLeftMic3L,
  kPgaLeftMic3R,
  kPgaRightLine1R,
  kPgaRightLine1L,
  kPgaRightLine2R,
  kPgaRightMic3R,
  kPgaRightMic3L,
};

// The mixer and the elements found at the first call (process-wide).
struct MixerState {
  std::mutex lock;  // every call, and the first call's set-up
  snd_mixer_t* handle = nullptr;
  snd_mixer_elem_t* output = nullptr;
  snd_mixer_elem_t* capture = nullptr;
  snd_mixer_elem_t* agc = nullptr;
  snd_mixer_elem_t* mux[4] = {};
  snd_mixer_elem_t* pga[10] = {};
  snd_mixer_elem_t* line_dac = nullptr;
  snd_mixer_elem_t* line1 = nullptr;
};
MixerState g_mixer;

bool named(snd_mixer_elem_t* e, const char* name) { return std::strcmp(snd_mixer_selem_get_name(e), name) == 0; }

bool named_one_of(snd_mixer_elem_t* e, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (named(e, n))
      return true;
  return false;
}

// A null element is ignored, so elements the walk never found are skipped silently. An element
// with both kinds of switch gets only its playback switch set.
void set_switch(snd_mixer_elem_t* e, int on) {
  if (!e)
    return;
  if (snd_mixer_selem_has_playback_switch(e))
    snd_mixer_selem_set_playback_switch_all(e, on);
  else if (snd_mixer_selem_has_capture_switch(e))
    snd_mixer_selem_set_capture_switch_all(e, on);
}

// Called only from route_output with an element from the walk, which is never null, so it has no
// null check.
void zero_volumes(snd_mixer_elem_t* e) {
  if (snd_mixer_selem_has_capture_volume(e))
    snd_mixer_selem_set_capture_volume_all(e, 0);
  if (snd_mixer_selem_has_playback_volume(e))
    snd_mixer_selem_set_playback_volume_all(e, 0);
}

// Compares only the prefix's length, so any name beginning with the prefix matches.
bool starts_with(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// The fixed output routing of the line output.
void route_output(snd_mixer_elem_t* e) {
  const char* n = snd_mixer_selem_get_name(e);
  // Exact names are tested before the HP and HPCOM prefixes. Headphone, HPCOM and mono power go
  // off, and the line output and its same-side DAC feeds go on. Cross-side DAC feeds and every
  // bypass are switched off, some with their volumes zeroed as well.
  if (named_one_of(e, {"HP_Pwr", "HPCOM_Pwr", "Mono_Pwr"})) {
    set_switch(e, 0);
  } else if (named_one_of(e, {"Line_Pwr", "Line"})) {
    set_switch(e, 1);
  } else if (named_one_of(e, {"Left Line Mixer DACL1", "Right Line Mixer DACR1"})) {
    set_switch(e, 1);
  } else if (named_one_of(e, {"Left Line Mixer DACR1", "Right Line Mixer DACL1"})) {
    set_switch(e, 0);
    if (snd_mixer_selem_has_playback_volume(e))
      snd_mixer_selem_set_playback_volume_all(e, 0);
  } else if (named_one_of(e, {"Left Line Mixer Line2L Bypass", "Left Line Mixer PGAL Bypass",
                               "Right Line Mixer PGAR Bypass"})) {
    set_switch(e, 0);
  } else if (named_one_of(e, {"Left Line Mixer Line2R Bypass", "Left Line Mixer PGAR Bypass",
                               "Right Line Mixer Line2L Bypass", "Right Line Mixer Line2R Bypass",
                               "Right Line Mixer PGAL Bypass"})) {
    set_switch(e, 0);
    zero_volumes(e);
  } else if (starts_with(n, "Left HP Mixer ") || starts_with(n, "Right HP Mixer ") ||
             starts_with(n, "Left HPCOM Mixer ") || starts_with(n, "Right HPCOM Mixer ")) {
    set_switch(e, 0);
  }
}

bool both_playback_channels(snd_mixer_elem_t* e) {
  return snd_mixer_selem_has_playback_channel(e, SND_MIXER_SCHN_FRONT_LEFT) &&
         snd_mixer_selem_has_playback_channel(e, SND_MIXER_SCHN_FRONT_RIGHT);
}

bool both_capture_channels(snd_mixer_elem_t* e) {
  return snd_mixer_selem_has_capture_channel(e, SND_MIXER_SCHN_FRONT_LEFT) &&
         snd_mixer_selem_has_capture_channel(e, SND_MIXER_SCHN_FRONT_RIGHT);
}

// Remembers the elements the calls set.
void remember(MixerState& m, snd_mixer_elem_t* e) {
  // output, capture and agc keep the first matching element. The mux, PGA, Line DAC and LINE1
  // slots are overwritten on every match, so the last active element with that name wins.
  if (!m.output && named_one_of(e, {"Master", "PCM"}) && snd_mixer_selem_has_playback_volume(e) &&
      both_playback_channels(e))
    m.output = e;
  if (!m.capture && named_one_of(e, {"Capture", "PGA"}) && snd_mixer_selem_has_capture_volume(e) &&
      both_capture_channels(e))
    m.capture = e;
  if (!m.agc && named(e, "AGC") && snd_mixer_selem_has_playback_switch(e))
    m.agc = e;
  for (int i = 0; i < 4; ++i)
    if (named(e, kMuxNames[i]))
      m.mux[i] = e;
  for (int i = 0; i < 10; ++i)
    if (named(e, kPgaNames[i]))
      m.pga[i] = e;
  if (named(e, "Line DAC"))
    m.line_dac = e;
  if (named(e, "LINE1"))
    m.line1 = e;
}

bool essentials_present(const MixerState& m) {
  // A missing element is only logged: mixer_open still succeeds, the slot stays null and the
  // setters skip it.
  bool all = m.output && m.capture && m.agc && m.line_dac && m.line1;
  for (auto* e : m.mux)
    all = all && e;
  for (auto* e : m.pga)
    all = all && e;
  return all;
}

// Closes the handle when one was opened. m.handle stays null, so the next setMixerVolume call
// retries the whole open.
int open_failed(snd_mixer_t* handle, const char* what, int err) {
  log_printf("[Sound] Failed to %s mixer on %s (%s)\n", what, kCard, snd_strerror(err));
  if (handle)
    snd_mixer_close(handle);
  return -1;
}

// First call: open, attach, register and load the mixer, walk its elements.
int mixer_open(MixerState& m) {
  std::string why;
  if (!sound_host_card_ready(why)) {
    log_printf("[Sound] no mixer on %s: %s\n", kCard, why.c_str());
    return -1;
  }
  snd_mixer_t* h = nullptr;
  int err = snd_mixer_open(&h, 0);
  if (err < 0)
    return open_failed(nullptr, "open", err);
  if ((err = snd_mixer_attach(h, kCard)) < 0)
    return open_failed(h, "attach", err);
  if ((err = snd_mixer_selem_register(h, nullptr, nullptr)) < 0)
    return open_failed(h, "register", err);
  if ((err = snd_mixer_load(h)) < 0)
    return open_failed(h, "load", err);
  // Stored only after load succeeds, which marks the mixer as opened for every later call.
  m.handle = h;
  for (snd_mixer_elem_t* e = snd_mixer_first_elem(h); e; e = snd_mixer_elem_next(e)) {
    if (!snd_mixer_selem_is_active(e))
      continue;
    remember(m, e);
    route_output(e);
  }
  if (!essentials_present(m))
    log_printf("*** Missing essential PGA Mixer or Mux element ***\n");
  return 0;
}

// Writes the item on the front-left channel only; non-enumerated or missing elements are left
// alone.
void set_enum(snd_mixer_elem_t* e, unsigned item) {
  if (e && snd_mixer_selem_is_enumerated(e))
    snd_mixer_selem_set_enum_item(e, SND_MIXER_SCHN_FRONT_LEFT, item);
}

void set_output(MixerState& m, const Sound_Attrs& a) {
  // The Line DAC gets a fixed level whatever the gains are.
  if (m.line_dac)
    snd_mixer_selem_set_playback_volume_all(m.line_dac, 118);
  if (m.output) {
    // Gains are scaled by 127/100 with integer division: leftGain 50 gives 6350 / 100 = 63.
    snd_mixer_selem_set_playback_volume(m.output, SND_MIXER_SCHN_FRONT_LEFT, long(a.leftGain) * 127 / 100);
    snd_mixer_selem_set_playback_volume(m.output, SND_MIXER_SCHN_FRONT_RIGHT, long(a.rightGain) * 127 / 100);
  }
}

void set_capture_levels(MixerState& m, const Sound_Attrs& a, int mute) {
  if (!m.capture)
    return;
  // Capture gains are passed unscaled, unlike the output volume.
  snd_mixer_selem_set_capture_volume(m.capture, SND_MIXER_SCHN_FRONT_LEFT, a.leftGain);
  snd_mixer_selem_set_capture_volume(m.capture, SND_MIXER_SCHN_FRONT_RIGHT, a.rightGain);
  if (snd_mixer_selem_has_capture_switch(m.capture)) {
    // Mute bit 0 turns the left capture switch off and bit 1 the right: mute 2 keeps left on and
    // turns right off.
    snd_mixer_selem_set_capture_switch(m.capture, SND_MIXER_SCHN_FRONT_LEFT, !(mute & 1));
    snd_mixer_selem_set_capture_switch(m.capture, SND_MIXER_SCHN_FRONT_RIGHT, !(mute & 2));
  }
}

void set_agc(MixerState& m, const Sound_Attrs& a, int agc) {
  if (!m.agc)
    return;
  // AGC bit 0 drives the left switch and bit 1 the right. Its volume comes from the left gain
  // alone, e.g. 100 / 15 = 6.
  snd_mixer_selem_set_playback_switch(m.agc, SND_MIXER_SCHN_FRONT_LEFT, agc & 1);
  snd_mixer_selem_set_playback_switch(m.agc, SND_MIXER_SCHN_FRONT_RIGHT, (agc >> 1) & 1);
  if (snd_mixer_selem_has_playback_volume(m.agc))
    snd_mixer_selem_set_playback_volume_all(m.agc, a.leftGain / 15);
}

const char* input_word(int input) { return input == 0 ? "MIC" : input == 1 ? "LINE" : "ERROR"; }

// Boards 6518, 6506, 7206 and 7218: the microphone on the Line1L pins, the line input on the Mic3 pins.
void select_input_xx06(MixerState& m, const Sound_Attrs& a, int agc, int mute) {
  // A soundInput other than 0 or 1 clears both flags, so every PGA switch below goes off and the
  // log shows "ERROR".
  const int mic = a.soundInput == 0, line = a.soundInput == 1;
  log_printf("%s: xx06/xx18/7259 audio mode %s mute=%d agc=%d %ld %ld\n", "setMixerVolume",
             input_word(a.soundInput), mute, agc, long(a.leftGain), long(a.rightGain));
  // The microphone selects item 1 on both Line1L muxes; any other input leaves them at item 0.
  set_enum(m.mux[kMuxLeftLine1L], mic ? 1 : 0);
  set_enum(m.mux[kMuxRightLine1L], mic ? 1 : 0);
  set_enum(m.mux[kMuxLeftLine1R], 0);
  set_enum(m.mux[kMuxRightLine1R], 0);
  // All ten PGA switches are written, so only the chosen path stays on.
  for (int i = 0; i < 10; ++i) {
    int on = 0;
    if (i == kPgaLeftLine1L || i == kPgaRightLine1L)
      on = mic;
    else if (i == kPgaLeftMic3L || i == kPgaRightMic3R)
      on = line;
    set_switch(m.pga[i], on);
  }
  set_capture_levels(m, a, mute);
  set_agc(m, a, agc);
}

// Every other board (as the 6539): the microphone on the Mic3 pins, the line input on Line1.
void select_input_6539(MixerState& m, const Sound_Attrs& a, int agc, int mute) {
  log_printf("%s: UNKNOWN AudioModel %d\n", "setMixerVolume", int(sound_audio_model()));
  // Levels and AGC are set before the routing here. Only four PGA switches are touched, so the
  // other six keep whatever state they had before.
  set_capture_levels(m, a, mute);
  set_agc(m, a, agc);
  const int mic = a.soundInput == 0, line = a.soundInput == 1;
  log_printf("%s: 6539/xx41/xx57 audio mode %s mute=%d agc=%d %ld %ld\n", "setMixerVolume",
             input_word(a.soundInput), mute, agc, long(a.leftGain), long(a.rightGain));
  set_switch(m.pga[kPgaLeftMic3L], mic);
  set_switch(m.pga[kPgaRightMic3R], mic);
  set_switch(m.pga[kPgaLeftLine1L], line);
  set_switch(m.pga[kPgaRightLine1R], line);
}

bool wired_like_xx06(int32_t model) { return model == 6518 || model == 6506 || model == 7206 || model == 7218; }

}  // namespace

int setMixerVolume(const Sound_Attrs* attrs, int agc, int mute) {
  // A null attrs falls back to the stereo defaults.
  const Sound_Attrs& a = attrs ? *attrs : Sound_Attrs_STEREO_DEFAULT;
  const int32_t model = sound_audio_model();
  // Returns before taking the lock, so the mixer is never opened for this model.
  if (model == 6374)
    return 0;  // no audio hardware on this board
  MixerState& m = g_mixer;
  // Held across the first call's open and walk, so concurrent first calls cannot open the mixer
  // twice.
  std::lock_guard<std::mutex> lock(m.lock);
  if (!m.handle && mixer_open(m) != 0)
    return -1;
  // OUTPUT sets only the output side and FULLDUPLEX sets both. Any other mode sets only the input
  // side.
  if (a.mode == Sound_Mode_OUTPUT || a.mode == Sound_Mode_FULLDUPLEX)
    set_output(m, a);
  if (a.mode == Sound_Mode_OUTPUT)
    return 0;
  if (wired_like_xx06(model))
    select_input_xx06(m, a, agc, mute);
  else
    select_input_6539(m, a, agc, mute);
  return 0;
}

// After this, the next setMixerVolume call reopens the mixer and walks it again, which also
// reapplies the fixed output routing.
void sound_mixer_close() {
  MixerState& m = g_mixer;
  std::lock_guard<std::mutex> lock(m.lock);
  if (m.handle)
    snd_mixer_close(m.handle);
  m.handle = nullptr;
  m.output = m.capture = m.agc = m.line_dac = m.line1 = nullptr;
  for (auto*& e : m.mux)
    e = nullptr;
  for (auto*& e : m.pga)
    e = nullptr;
}
