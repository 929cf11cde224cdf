// The "Audio" settings the sound threads read, taken in one go from the live
// block (which the menus and remote commands change under them).
#pragma once

#include <cstdint>

struct ParamBlock;

struct SoundSettings {
  int input = 0;  // 0 Mic, 1 Line, 2 Digital
  int volume_left = 0, volume_right = 0;  // 0..119
  int agc_left = 0, agc_right = 0;
  int mute = 0;  // bit 0 left, bit 1 right
  uint32_t sample_rate = 0;
  int channels = 0;   // of the AAC stream
  int mono_mode = 0;  // 0 average, 1 right, 2 left
  uint32_t bit_rate = 0;
  int out_left = 0, out_right = 0;  // 0..100
};

SoundSettings sound_settings_read(const ParamBlock* p);
// Stores "Audio.SampleRate".
void sound_settings_set_rate(ParamBlock* p, uint32_t rate);
