// The framework's sound module: a sound device object by standard, played
// through ALSA on "plughw:0,0" (Sound_create, Sound_write, Sound_delete).
// Every sound object begins with Sound_AlsaHead, whose first word is its
// standard: Sound_delete frees by that word, so it also frees the objects
// that the program's own sound code makes in the same form (allocated with
// calloc, closed PCMs and parameter objects in the head).
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

#include "platform/dmai/dmai.h"

enum Sound_Std : int32_t { Sound_Std_ALSA = 0, Sound_Std_OSS = 1 };
enum Sound_Mode : int32_t { Sound_Mode_OUTPUT = 0, Sound_Mode_INPUT = 1, Sound_Mode_FULLDUPLEX = 2 };
enum Sound_Input : int32_t { Sound_Input_MIC = 0, Sound_Input_LINE = 1, Sound_Input_DIGITAL = 2 };

struct Sound_Attrs {
  int32_t sampleRate = 44100;
  int32_t channels = 2;
  int32_t leftGain = 127;
  int32_t rightGain = 127;
  Sound_Mode mode = Sound_Mode_OUTPUT;
  Sound_Input soundInput = Sound_Input_MIC;
  Sound_Std soundStd = Sound_Std_ALSA;
  int32_t bufSize = 1024;  // frames of one period
};
extern const Sound_Attrs Sound_Attrs_STEREO_DEFAULT;

// The head of every ALSA sound object (index 0 capture, 1 playback).
struct Sound_AlsaHead {
  Sound_Std soundStd;
  snd_pcm_t* pcm[2];
  snd_pcm_hw_params_t* hwParams[2];
  snd_pcm_sw_params_t* swParams[2];
};
using Sound_Handle = Sound_AlsaHead*;
constexpr int Sound_PcmCapture = 0;
constexpr int Sound_PcmPlayback = 1;

// A playback device on "plughw:0,0" (mode Sound_Mode_OUTPUT only): the rate
// and channels asked, 16-bit samples, periods of bufSize frames, four of them
// in the buffer. None (logged) when the card is not the simulated one or the
// device refuses.
Sound_Handle Sound_create(const Sound_Attrs* attrs);
// Plays the buffer's bytes (whole frames); an underrun is recovered and the
// write goes on. Dmai_EOK, or Dmai_EIO (logged).
int Sound_write(Sound_Handle h, Buffer_Handle buf);
// Closes and frees an object by its standard. Dmai_EOK, Dmai_EINVAL for an unknown standard.
int Sound_delete(Sound_Handle h);
// The playback PCM (for snd_pcm_delay), none without one.
snd_pcm_t* Sound_getPlaybackPcm(Sound_Handle h);
