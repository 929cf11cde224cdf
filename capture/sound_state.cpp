/*
 * Keeps the sound threads' shared state behind accessors: the output release flag, an audio model
 * override, capture counters and output timing; sound_reset_state puts each back to zero.
 */
#include "capture/sound.h"

#include "capture/sound_mixer.h"
#include "core/board_identity.h"

std::atomic<int32_t> audioOutputReleased{1};

namespace {

std::atomic<int32_t> g_audio_model{0};
SoundCaptureStats g_capture;
SoundOutputTiming g_output;

}  // namespace

int32_t sound_audio_model() {
  const int32_t m = g_audio_model.load();
  // An override of 0 means none is set, and the board's model is used.
  return m != 0 ? m : int32_t(model_brd.load());
}

// Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
void sound_set_audio_model(int32_t model) { g_audio_model.store(model & 0xFFFF); }

SoundCaptureStats& sound_capture_stats() { return g_capture; }

SoundOutputTiming& sound_output_timing() { return g_output; }

void sound_reset_state() {
  audioOutputReleased.store(1);
  g_audio_model.store(0);
  for (auto* c : {&g_capture.periods, &g_capture.aac_frames, &g_capture.overruns, &g_capture.devices,
                  &g_capture.encoders, &g_capture.last_timestamp})
    c->store(0);
  g_output.delay_ticks.store(0);
  g_output.skew_ticks.store(0);
  // The next setMixerVolume call opens and walks the mixer again.
  sound_mixer_close();
}
