// The sound capture thread's own sound device object: an ALSA capture (and,
// when asked, playback) device of the codec, set up for the recorder's
// periods. Its head is the platform's Sound_AlsaHead, so the platform's
// Sound_delete frees it like its own objects.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

#include "platform/dmai/sound.h"

struct SoundObject {
  Sound_AlsaHead head;  // standard (ALSA), PCMs, parameter objects
  int32_t sampleRate;
  int16_t channels;
  snd_pcm_uframes_t periodSize;  // asked 1024; what the device granted
  snd_pcm_uframes_t bufSize;     // as granted
  const char* captureDevice;     // "hw:0,0" or "hw:0,1"
};

// The devices: analog capture and playback, and the digital input.
constexpr const char* kSoundAnalogDevice = "hw:0,0";
constexpr const char* kSoundDigitalDevice = "hw:0,1";
constexpr snd_pcm_uframes_t kSoundPeriodFrames = 1024;

// Opens the devices the attributes ask for (mode input, output or both;
// input 2 captures from the digital input). None (logged) on any failure.
SoundObject* Sound_alsa_create(const Sound_Attrs* attrs);
// The hardware parameters of one PCM: interleaved, 16-bit samples (32-bit
// from the digital input), the rate and channels asked, a period near the
// object's, the largest buffer up to half a second. 0, or -1 (logged).
int sound_set_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, const Sound_Attrs* attrs, SoundObject* obj,
                        const char* device, bool capture);
// The software parameters: a period to wake up, start at the first frame
// (capture) or a full buffer (playback), stop when the buffer is full, time
// stamps on CLOCK_MONOTONIC. 0, or -1 (logged).
int sound_set_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, SoundObject* obj, const char* device,
                        bool capture);
// Closes the devices and frees the object (through the platform's Sound_delete). 0.
int sound_alsa_free(SoundObject* obj);
// 16-bit words per captured frame: 2 from the analog inputs, 4 from the digital one.
int sound_capture_words();
