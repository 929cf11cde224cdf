/*
 * Opens the codec's ALSA capture and/or playback PCMs into a SoundObject and sets up their
 * hardware, then software, parameters, logging each failure. Sound_alsa_create picks the capture
 * device and sample width from the attributes, then calls open_pcm for each direction. open_pcm
 * allocates the parameter objects and applies both parameter sets. Any failure frees the whole
 * object through Sound_delete.
 */
#include "capture/sound_alsa.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/log.h"
#include "platform/sound_host.h"

namespace {

// 16-bit words per captured frame. Sound_alsa_create sets it before opening the capture PCM,
// because sound_set_hw_params reads it to choose 32-bit samples.
std::atomic<int> g_capture_words{2};
// Half a second, in microseconds.
constexpr unsigned kMaxBufferTimeUs = 500000;
// Bit 2 of the trace mask turns on a dump of each opened PCM's set-up.
constexpr int32_t kTraceDumps = 1 << 2;

// Standard output as an ALSA output, for the set-up dumps.
snd_output_t* dump_output() {
  static snd_output_t* out = nullptr;
  static std::once_flag once;
  // call_once makes the attach to stdout happen a single time, even when several threads create
  // objects.
  std::call_once(once, [] { snd_output_stdio_attach(&out, stdout, 0); });
  return out;
}

// Returns -1 so that callers can write return hw_fail(...).
int hw_fail(const char* what, const char* device, int err) {
  log_printf("[Sound] %s on %s (%s)\n", what, device, snd_strerror(err));
  return -1;
}

// Opens one direction of the object; 0, or -1 (logged).
int open_pcm(SoundObject* obj, const Sound_Attrs* attrs, const char* device, bool capture) {
  const int dir = capture ? Sound_PcmCapture : Sound_PcmPlayback;
  // The handle lives in the head's slot for this direction, where Sound_delete finds it.
  snd_pcm_t** pcm = &obj->head.pcm[dir];
  int err = snd_pcm_open(pcm, device, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    *pcm = nullptr;
    log_printf(capture ? "[Sound] Failed to open ALSA sound device for input %s (%s)\n"
                       : "[Sound] Failed to open ALSA sound device for output %s (%s)\n",
               device, snd_strerror(err));
    return -1;
  }
  // An early return here leaves the PCM open; the caller's sound_alsa_free releases it with the
  // object.
  if ((err = snd_pcm_hw_params_malloc(&obj->head.hwParams[dir])) < 0) {
    log_printf("[Sound] Failed to alloc hardware param structure on %s (%s)\n", device, snd_strerror(err));
    return -1;
  }
  if ((err = snd_pcm_sw_params_malloc(&obj->head.swParams[dir])) < 0) {
    log_printf("[Sound] Failed to alloc software param structure on %s (%s)\n", device, snd_strerror(err));
    return -1;
  }
  if (sound_set_hw_params(*pcm, obj->head.hwParams[dir], attrs, obj, device, capture) < 0 ||
      sound_set_sw_params(*pcm, obj->head.swParams[dir], obj, device, capture) < 0)
    return -1;
  if (Dmai_traceMask() & kTraceDumps)
    snd_pcm_dump(*pcm, dump_output());
  return 0;
}

}  // namespace

int sound_capture_words() { return g_capture_words.load(); }

SoundObject* Sound_alsa_create(const Sound_Attrs* attrs) {
  if (attrs == nullptr) {
    log_printf("[Sound] assertion \"attrs\" failed (sound.c)\n");
    return nullptr;
  }
  // Attaches the dump output before any PCM is opened.
  dump_output();
  std::string why;
  if (!sound_host_card_ready(why)) {
    log_printf("[Sound] no sound device: %s\n", why.c_str());
    return nullptr;
  }
  // calloc leaves every unopened PCM and parameter pointer null for Sound_delete.
  auto* obj = static_cast<SoundObject*>(std::calloc(1, sizeof(SoundObject)));
  if (obj == nullptr) {
    log_printf("[Sound] Failed to allocate space for Sound Object\n");
    return nullptr;
  }
  obj->head.soundStd = Sound_Std_ALSA;  // the only standard of this board
  obj->sampleRate = attrs->sampleRate;
  obj->channels = int16_t(attrs->channels);
  obj->periodSize = kSoundPeriodFrames;
  bool ok = true;
  if (attrs->mode == Sound_Mode_INPUT || attrs->mode == Sound_Mode_FULLDUPLEX) {
    const bool digital = attrs->soundInput == Sound_Input_DIGITAL;
    obj->captureDevice = digital ? kSoundDigitalDevice : kSoundAnalogDevice;
    // Digital frames carry two 32-bit samples (4 words); analog frames carry two 16-bit samples (2
    // words).
    g_capture_words.store(digital ? 4 : 2);
    ok = open_pcm(obj, attrs, obj->captureDevice, true) == 0;
  }
  // Playback is opened only after a successful capture open, and always on the analog device.
  if (ok && (attrs->mode == Sound_Mode_OUTPUT || attrs->mode == Sound_Mode_FULLDUPLEX))
    ok = open_pcm(obj, attrs, kSoundAnalogDevice, false) == 0;
  if (!ok) {
    sound_alsa_free(obj);
    return nullptr;
  }
  return obj;
}

int sound_set_hw_params(snd_pcm_t* pcm, snd_pcm_hw_params_t* params, const Sound_Attrs* attrs, SoundObject* obj,
                        const char* device, bool capture) {
  // Only digital capture is 32-bit; playback stays 16-bit even after the counter was set to 4.
  const bool wide = capture && g_capture_words.load() == 4;
  unsigned rate = unsigned(attrs->sampleRate);
  snd_pcm_uframes_t period = obj->periodSize;
  unsigned buffer_time = 0;
  int err = snd_pcm_hw_params_any(pcm, params);
  if (err < 0)
    return hw_fail("Failed to init ALSA hardware param structure", device, err);
  if ((err = snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return hw_fail("Failed to set ALSA access type", device, err);
  if ((err = snd_pcm_hw_params_set_format(pcm, params, wide ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE)) < 0)
    return hw_fail("Failed to set sample format", device, err);
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, params, &rate, nullptr)) < 0) {
    log_printf("[Sound] Failed to set sample rate to %d on %s (%s)\n", attrs->sampleRate, device, snd_strerror(err));
    return -1;
  }
  if ((err = snd_pcm_hw_params_set_channels(pcm, params, unsigned(attrs->channels))) < 0) {
    log_printf("[Sound] Failed to set channel count to %d on %s (%s)\n", attrs->channels, device, snd_strerror(err));
    return -1;
  }
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, params, &period, nullptr)) < 0) {
    log_printf("[Sound] Failed to set the period size to %d on %s (%s)\n", int(obj->periodSize), device,
               snd_strerror(err));
    return -1;
  }
  // A different period is logged but accepted, and the object keeps the granted one.
  if (period != obj->periodSize) {
    log_printf("[Sound] Failed to set period size (%d) , got (%d) on %s (%s)\n", int(obj->periodSize), int(period),
               device, "granted another");
    obj->periodSize = period;
  }
  // Asks for the device's largest buffer, capped at half a second.
  if ((err = snd_pcm_hw_params_get_buffer_time_max(params, &buffer_time, nullptr)) < 0)
    return hw_fail("Failed to get maximum buffer time", device, err);
  if (buffer_time > kMaxBufferTimeUs)
    buffer_time = kMaxBufferTimeUs;
  if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm, params, &buffer_time, nullptr)) < 0)
    return hw_fail("Failed to set maximum buffer time", device, err);
  if ((err = snd_pcm_hw_params(pcm, params)) < 0)
    return hw_fail("Failed to set ALSA parameters", device, err);
  snd_pcm_uframes_t size = 0;
  // Reads the committed sizes back. A buffer holding a single period is refused.
  snd_pcm_hw_params_get_period_size(params, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(params, &size);
  if (period == size) {
    log_printf("[Sound] Can't use period size equal to buf size (%d == %d)\n", int(period), int(size));
    return -1;
  }
  // The software parameters use these granted values, so the hardware ones must be set first.
  obj->periodSize = period;
  obj->bufSize = size;
  return 0;
}

int sound_set_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params, SoundObject* obj, const char* device,
                        bool capture) {
  int err = snd_pcm_sw_params_current(pcm, params);
  if (err < 0)
    return hw_fail("Failed to read the current swparams", device, err);
  // A waiter wakes once a full period can be read or written.
  if ((err = snd_pcm_sw_params_set_avail_min(pcm, params, obj->periodSize)) < 0) {
    log_printf("[Sound] Failed to set avail min to (%d) on %s (%s)\n", int(obj->periodSize), device,
               snd_strerror(err));
    return -1;
  }
  snd_pcm_uframes_t start = 0, stop = 0;
  snd_pcm_sw_params_get_start_threshold(params, &start);
  snd_pcm_sw_params_get_stop_threshold(params, &stop);
  log_printf("current start=%lu stop=%lu bufSize=%lu periodSize=%lu\n", start, stop, obj->bufSize, obj->periodSize);
  // Capture starts at its first frame; playback starts once a full buffer is written. Both stop
  // only when the whole buffer is full (capture) or empty (playback).
  const snd_pcm_uframes_t want = capture ? 1 : obj->bufSize;
  if ((err = snd_pcm_sw_params_set_start_threshold(pcm, params, want)) < 0 ||
      (err = snd_pcm_sw_params_set_stop_threshold(pcm, params, obj->bufSize)) < 0) {
    log_printf("[Sound] Failed to set start threashold to (%d) on %s (%s)\n", int(want), device, snd_strerror(err));
    return -1;
  }
  // The hardware time stamps of the captured periods, on the monotonic clock.
  if ((err = snd_pcm_sw_params_set_tstamp_mode(pcm, params, SND_PCM_TSTAMP_ENABLE)) < 0 ||
      (err = snd_pcm_sw_params_set_tstamp_type(pcm, params, SND_PCM_TSTAMP_TYPE_MONOTONIC)) < 0)
    return hw_fail("Failed to set time stamps", device, err);
  // Commits the software parameters to the PCM.
  if ((err = snd_pcm_sw_params(pcm, params)) < 0)
    return hw_fail("Failed to set swparams", device, err);
  return 0;
}

int sound_alsa_free(SoundObject* obj) {
  // ALSA's global configuration stays cached: the audio output thread may be
  // opening its device at this moment.
  Sound_delete(obj ? &obj->head : nullptr);
  // Always 0.
  return 0;
}
