/*
 * Copies the "Audio" fields of the live ParamBlock into one SoundSettings value, so the sound
 * threads work from a copy made in a single call instead of reading the block field by field;
 * sound_settings_set_rate writes the sample rate back at the same offset.
 */
#include "capture/sound_settings.h"

#include <cstddef>

#include "capture/capture_mode.h"
#include "core/param_block.h"

namespace {

// Reads the byte at offset from the block's start; offsetof ties each offset to ParamBlock's
// layout, so a moved field needs no change here.
int u8_at(const ParamBlock* p, size_t offset) {
  return capture_param_u8(reinterpret_cast<const uint8_t*>(p)[offset]);
}

}  // namespace

SoundSettings sound_settings_read(const ParamBlock* p) {
  SoundSettings s;
  s.input = u8_at(p, offsetof(ParamBlock, audio_input));
  s.volume_left = u8_at(p, offsetof(ParamBlock, audio_volume_left));
  s.volume_right = u8_at(p, offsetof(ParamBlock, audio_volume_right));
  s.agc_left = u8_at(p, offsetof(ParamBlock, audio_agc_left));
  s.agc_right = u8_at(p, offsetof(ParamBlock, audio_agc_right));
  s.mute = u8_at(p, offsetof(ParamBlock, audio_mute));
  // The sample rate and bit rate are 32-bit fields, read through capture_param_u32 instead of as
  // single bytes.
  s.sample_rate = capture_param_u32(p, offsetof(ParamBlock, audio_sample_rate));
  s.channels = u8_at(p, offsetof(ParamBlock, audio_channels));
  s.mono_mode = u8_at(p, offsetof(ParamBlock, audio_mono_mode));
  s.bit_rate = capture_param_u32(p, offsetof(ParamBlock, audio_bit_rate));
  s.out_left = u8_at(p, offsetof(ParamBlock, audio_out_volume_left));
  s.out_right = u8_at(p, offsetof(ParamBlock, audio_out_volume_right));
  return s;
}

void sound_settings_set_rate(ParamBlock* p, uint32_t rate) {
  capture_param_set_u32(p, offsetof(ParamBlock, audio_sample_rate), rate);
}
