/*
 * Plays sound through ALSA and frees sound objects according to their standard. Sound_create
 * checks the attributes and the host card, then callocs a head and opens the playback PCM. It
 * allocates the parameter objects and applies set_hw and then set_sw; any failure hands the partly
 * filled head to alsa_delete. Sound_write sends the buffer's used bytes as frames, retrying
 * interrupted writes and recovering underruns. Sound_delete picks the remove function from kFxns
 * by the head's first word.
 */
#include "platform/dmai/sound.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/platform_log.h"
#include "platform/sound_host.h"

const Sound_Attrs Sound_Attrs_STEREO_DEFAULT{};

namespace {

constexpr const char* kPlaybackDevice = "plughw:0,0";
constexpr unsigned kPeriodsInBuffer = 4;

// The ALSA standard's delete: both PCMs stopped and closed, the parameter objects freed.
int alsa_delete(Sound_Handle h) {
  // Both slots are walked, and null ones are skipped. That lets a head from a failed Sound_create,
  // or one with only a capture PCM, be freed.
  for (int i = 0; i < 2; ++i) {
    if (h->pcm[i] != nullptr) {
      snd_pcm_drop(h->pcm[i]);
      snd_pcm_close(h->pcm[i]);
    }
    if (h->hwParams[i] != nullptr)
      snd_pcm_hw_params_free(h->hwParams[i]);
    if (h->swParams[i] != nullptr)
      snd_pcm_sw_params_free(h->swParams[i]);
  }
  // free matches the calloc in Sound_create, so every head passed here must come from calloc.
  std::free(h);
  return Dmai_EOK;
}

// The dispatch by standard.
struct SoundFxns {
  int (*remove)(Sound_Handle h);
};
// Indexed by the Sound_Std value, so the order must follow the enum. A null entry makes
// Sound_delete return Dmai_EINVAL.
const SoundFxns kFxns[] = {
    {alsa_delete},  // Sound_Std_ALSA
    {nullptr},      // Sound_Std_OSS: not on this board
};

// Returns err unchanged so a caller can log and return in one statement.
int fail(const char* what, int err) {
  platform_logf("[Sound] %s on %s (%s)\n", what, kPlaybackDevice, snd_strerror(err));
  return err;
}

int set_hw(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const Sound_Attrs& a) {
  unsigned rate = unsigned(a.sampleRate);
  // A bufSize of 0 or less falls back to 1024 frames. A period of 1024 asks for a 4096-frame
  // buffer.
  snd_pcm_uframes_t period = snd_pcm_uframes_t(a.bufSize > 0 ? a.bufSize : 1024);
  snd_pcm_uframes_t buffer = period * kPeriodsInBuffer;
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0)
    return fail("Failed to init ALSA hardware param structure", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail("Failed to set ALSA access type", err);
  if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) < 0)
    return fail("Failed to set sample format", err);
  if ((err = snd_pcm_hw_params_set_channels(pcm, hw, unsigned(a.channels))) < 0)
    return fail("Failed to set channel count", err);
  // The device may grant a different rate. The granted rate lands only in the local copy and is
  // not reported back.
  if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0)
    return fail("Failed to set sample rate", err);
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
    return fail("Failed to set the period size", err);
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0)
    return fail("Failed to set the buffer size", err);
  // This commits the configuration; the calls before it only narrow the choices.
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0)
    return fail("Failed to set ALSA parameters", err);
  return 0;
}

// Playback starts once half the buffer is queued.
int set_sw(snd_pcm_t* pcm, snd_pcm_sw_params_t* sw) {
  snd_pcm_uframes_t period = 0, buffer = 0;
  // Reads the period and buffer the device actually granted, so the thresholds follow them. For
  // example, a 4096-frame buffer starts playing at 2048 frames.
  snd_pcm_get_params(pcm, &buffer, &period);
  int err = snd_pcm_sw_params_current(pcm, sw);
  if (err < 0)
    return fail("Failed to read the current swparams", err);
  // The writer is woken when a period is free, and playback stops only when the whole buffer has
  // drained.
  if ((err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer / 2)) < 0 ||
      (err = snd_pcm_sw_params_set_stop_threshold(pcm, sw, buffer)) < 0)
    return fail("Failed to set the thresholds", err);
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0)
    return fail("Failed to set swparams", err);
  return 0;
}

}  // namespace

Sound_Handle Sound_create(const Sound_Attrs* attrs) {
  const Sound_Attrs& a = attrs ? *attrs : Sound_Attrs_STEREO_DEFAULT;
  if (a.soundStd != Sound_Std_ALSA || a.mode != Sound_Mode_OUTPUT || a.channels < 1 || a.channels > 2) {
    platform_logf("[Sound] Sound_create: only ALSA output of 1 or 2 channels on this board\n");
    return nullptr;
  }
  std::string why;
  if (!sound_host_card_ready(why)) {
    platform_logf("[Sound] Sound_create: %s\n", why.c_str());
    return nullptr;
  }
  // calloc zeroes the PCM and parameter pointers, so alsa_delete on a failure path finds nulls in
  // every slot it never filled.
  auto* h = static_cast<Sound_Handle>(std::calloc(1, sizeof(Sound_AlsaHead)));
  if (h == nullptr) {
    platform_logf("[Sound] Failed to allocate space for Sound Object\n");
    return nullptr;
  }
  h->soundStd = Sound_Std_ALSA;
  snd_pcm_t** pcm = &h->pcm[Sound_PcmPlayback];
  int err = snd_pcm_open(pcm, kPlaybackDevice, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    *pcm = nullptr;
    fail("Failed to open ALSA sound device for output", err);
  } else if ((err = snd_pcm_hw_params_malloc(&h->hwParams[Sound_PcmPlayback])) < 0 ||
             (err = snd_pcm_sw_params_malloc(&h->swParams[Sound_PcmPlayback])) < 0) {
    fail("Failed to alloc param structures", err);
  } else if (set_hw(*pcm, h->hwParams[Sound_PcmPlayback], a) == 0 &&
             set_sw(*pcm, h->swParams[Sound_PcmPlayback]) == 0) {
    return h;
  }
  alsa_delete(h);
  return nullptr;
}

int Sound_write(Sound_Handle h, Buffer_Handle buf) {
  snd_pcm_t* pcm = h ? h->pcm[Sound_PcmPlayback] : nullptr;
  if (pcm == nullptr || buf == nullptr)
    return Dmai_EINVAL;
  const uint8_t* data = Buffer_getUserPtr(buf);
  // With 2 channels of 16-bit samples a frame is 4 bytes, so 4102 bytes give 1025 frames and the
  // last 2 bytes are not played.
  snd_pcm_sframes_t left = snd_pcm_bytes_to_frames(pcm, Buffer_getNumBytesUsed(buf));
  while (left > 0) {
    const snd_pcm_sframes_t n = snd_pcm_writei(pcm, data, snd_pcm_uframes_t(left));
    if (n == -EAGAIN || n == -EINTR)
      continue;
    if (n == -EPIPE || n == -ESTRPIPE) {
      // Underrun (or a suspend): start over with what is left.
      const int err = snd_pcm_recover(pcm, int(n), 1);
      if (err < 0) {
        platform_logf("[Sound] Sound_write: %s\n", snd_strerror(err));
        return Dmai_EIO;
      }
      continue;
    }
    if (n < 0) {
      platform_logf("[Sound] Sound_write: %s\n", snd_strerror(int(n)));
      return Dmai_EIO;
    }
    // A short write moves on by the frames actually written.
    data += snd_pcm_frames_to_bytes(pcm, n);
    left -= n;
  }
  return Dmai_EOK;
}

int Sound_delete(Sound_Handle h) {
  if (h == nullptr)
    return Dmai_EOK;
  // The head's first word names the standard; values beyond the table are refused before indexing.
  const auto std = size_t(h->soundStd);
  if (std >= sizeof kFxns / sizeof kFxns[0] || kFxns[std].remove == nullptr)
    return Dmai_EINVAL;
  return kFxns[std].remove(h);
}

snd_pcm_t* Sound_getPlaybackPcm(Sound_Handle h) { return h ? h->pcm[Sound_PcmPlayback] : nullptr; }
