// The sound capture thread ("sound"): the codec's audio input through ALSA
// into PCM_STREAM (16-bit stereo periods of 1024 frames, always) and
// AAC_STREAM (AAC frames, while the stream has readers). Each entry carries
// the 90 kHz time of its first sample. The device is made again whenever the
// input, the rate or the channel count changes, and around display power-off.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "capture/capture_mode.h"
#include "capture/sound.h"
#include "capture/sound_alsa.h"
#include "capture/sound_env.h"
#include "capture/sound_mixer.h"
#include "capture/sound_settings.h"
#include "core/board_identity.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/thread_access.h"
#include "core/threads.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/codec/aac_rates.h"
#include "platform/codec/aenc1.h"
#include "platform/codec/xdm.h"
#include "platform/sound_host.h"

namespace {

constexpr uint32_t kPcmRingBytes = 65536;
constexpr uint32_t kPcmRingEntries = 16;
constexpr uint32_t kAacRingBytes = 1048576;
constexpr uint32_t kAacRingEntries = 2048;
constexpr int32_t kPcmInBytes = 8192;
constexpr int32_t kAacOutBytes = 4096;
constexpr int32_t kMonoBytes = 2048;
constexpr uint32_t kPeriodFrames = 1024;
constexpr uint32_t kPeriodBytes = kPeriodFrames * 4;  // 16-bit stereo
constexpr uint32_t kEntryFlags = 1;                   // every audio entry counts as a key entry
constexpr int32_t kDigitalDelayFrames = 512;
constexpr int64_t kEncoderRetryMs = 1000;
constexpr int kStampHistory = 8;

// The thread's state.
struct CaptureRun {
  SoundEnv* env = nullptr;
  Engine_Handle engine = nullptr;
  Buffer_Handle pcm_in = nullptr;   // window into the PCM ring: the device writes there
  Buffer_Handle aac_out = nullptr;  // window into the AAC ring: the encoder writes there
  Buffer_Handle mono = nullptr;
  Buffer_Handle pcm_ring = nullptr;
  Buffer_Handle aac_ring = nullptr;
  StreamControl pcm_control{};
  StreamQueue pcm_queue{};
  StreamControl aac_control{};
  StreamQueue aac_queue{};
  bool streams_registered = false;
  // The device and the settings it was made with.
  SoundObject* dev = nullptr;
  Sound_Attrs attrs{};
  SoundSettings made{};
  int agc = 0;
  // The AAC encoder.
  Aenc1_Handle enc = nullptr;
  int enc_channels = 0;
  int32_t enc_rate = 0;
  uint32_t enc_bitrate = 0;
  int rate_index = kAacRateCount;
  int enc_delay_frames = 0;
  int64_t enc_retry_ns = 0;
  uint64_t enc_calls = 0;
  uint32_t stamps[kStampHistory] = {};
  uint32_t last_ts = 0;
  // Where the next period begins on the device's time line, while nothing
  // was lost since the period read last.
  uint32_t next_ts = 0;
  bool contiguous = false;
};

bool quit_requested() { return quit_code_get() != kQuitRunning; }

// Sleeps ms in slices; false when the quit code was set meanwhile.
bool nap(int64_t ms) { return quit_code_wait_ms(ms) == kQuitRunning; }

const char* input_name(int input) { return input == 0 ? "Mic" : input == 1 ? "Line" : "Digital"; }
const char* input_name_long(int input) {
  return input == 0 ? "Mic" : input == 1 ? "Line" : input == 2 ? "Digital Audio" : "other";
}

uint32_t ticks_of_frames(uint64_t frames, uint32_t rate) {
  return rate ? uint32_t(frames * 90000 / rate) : 0;
}

// ---- set-up -----------------------------------------------------------------

Buffer_Handle reference_buffer(int32_t size) {
  Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
  attrs.reference = true;
  return buffer_alloc(size, &attrs);
}

bool fail_setup(CaptureRun& run, int line, const char* what) {
  log_printf("%s %d: %s\n", run.env->name, line, what);
  run.env->result.store(-1);
  return false;
}

void register_streams(CaptureRun& run) {
  stream_register(&run.pcm_control, &run.pcm_queue, PCM_STREAM);
  ringbuffer_init_mem(&run.pcm_queue, std::span<uint8_t>(Buffer_getUserPtr(run.pcm_ring), kPcmRingBytes),
                      Buffer_getPhysicalPtr(run.pcm_ring), kPcmRingEntries, 32);
  stream_register(&run.aac_control, &run.aac_queue, AAC_STREAM);
  ringbuffer_init_mem(&run.aac_queue, std::span<uint8_t>(Buffer_getUserPtr(run.aac_ring), kAacRingBytes),
                      Buffer_getPhysicalPtr(run.aac_ring), kAacRingEntries, 4);
  run.streams_registered = true;
}

// The engine, the descriptors and the two rings with their streams.
bool capture_setup(CaptureRun& run) {
  SoundEnv* env = run.env;
  run.engine = Engine_open(env->engineName, nullptr, nullptr);
  if (!run.engine) {
    log_printf("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
    env->result.store(-1);
    return false;
  }
  if (!(run.pcm_in = reference_buffer(kPcmInBytes)))
    return fail_setup(run, __LINE__, "Failed to allocate PCM input buffer.");
  if (!(run.aac_out = reference_buffer(kAacOutBytes)))
    return fail_setup(run, __LINE__, "Failed to allocate AAC output buffer.");
  if (!(run.mono = buffer_alloc(kMonoBytes, nullptr)))
    return fail_setup(run, __LINE__, "Failed to allocate mono conversion buffer.");
  if (!(run.pcm_ring = buffer_alloc(int32_t(kPcmRingBytes), nullptr)))
    return fail_setup(run, __LINE__, "Failed to allocate PCM ring buffer.");
  if (!(run.aac_ring = buffer_alloc(int32_t(kAacRingBytes), nullptr)))
    return fail_setup(run, __LINE__, "Failed to allocate AAC ring buffer.");
  register_streams(run);
  return true;
}

// The board's audio variant, and a look at the card.
bool capture_prepare(CaptureRun& run) {
  const int32_t model = int32_t(model_brd.load());
  sound_set_audio_model(model);
  ParamBlock* p = run.env->params;
  if ((model == 6506 || model == 6306) && sound_settings_read(p).input == 2)
    capture_param_set_u8(p, offsetof(ParamBlock, audio_input), 1);
  std::string why;
  if (!sound_host_card_ready(why)) {
    log_printf("%s: %s: no sound capture\n", run.env->name, why.c_str());
    return false;
  }
  return true;
}

// ---- the device -------------------------------------------------------------

// The settings of a new device (step 2 of the device loop).
Sound_Attrs device_attrs(const CaptureRun& run, const SoundSettings& s) {
  Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
  a.sampleRate = int32_t(s.sample_rate);
  a.channels = run.env->channels;
  a.leftGain = s.volume_left;
  a.rightGain = s.volume_right;
  a.mode = Sound_Mode_INPUT;
  a.soundInput = Sound_Input(s.input);
  a.bufSize = int32_t(kPeriodFrames);
  return a;
}

// The digital input waits until the audio output has let the codec's
// interface go. false when the quit code or another input came first.
bool wait_output_released(const CaptureRun& run) {
  while (audioOutputReleased.load() == 0) {
    if (!nap(20) || sound_settings_read(run.env->params).input != 2)
      return false;
  }
  return true;
}

// Waits in steps until the quit code is set or the input setting changes.
void wait_input_change(const CaptureRun& run, int input, int64_t step_ms) {
  while (nap(step_ms) && sound_settings_read(run.env->params).input == input) {
  }
}

bool ready_encoder(CaptureRun& run, const SoundSettings& s);

// The device for the settings s, with its mixer and the encoder, ready to
// start; false (logged) when it could not be made.
bool make_device(CaptureRun& run, const SoundSettings& s) {
  run.made = s;
  run.agc = s.agc_left + 2 * s.agc_right;
  run.attrs = device_attrs(run, s);
  run.dev = Sound_alsa_create(&run.attrs);
  if (!run.dev) {
    log_printf("%s %d: Failed to create sound capture device\n", run.env->name, __LINE__);
    return false;
  }
  sound_capture_stats().devices.fetch_add(1);
  log_printf("%s: input=%s, left=%ld right=%ld agc=%d mute=%d passthru=%d bufsize=%ld rate=%ld AudioModel=%d\n",
             run.env->name, input_name(s.input), long(s.volume_left), long(s.volume_right), run.agc, s.mute,
             run.env->passthru, long(run.dev->bufSize), long(run.dev->sampleRate), int(sound_audio_model()));
  setMixerVolume(&run.attrs, run.agc, s.mute);
  // The encoder is made before AAC_STREAM has readers: a recording's sound
  // then begins with its pictures, not after the encoder's set-up.
  ready_encoder(run, s);
  return true;
}

// Before the start meeting: the device is made while the other threads set
// themselves up, so that the sound runs from the moment they meet (a
// recording started at power-on has its sound from its first picture). A
// device that cannot be made now, or the digital input while the audio
// output still holds the codec's interface, is left to the device loop,
// which waits for them (as it waits while the display is off).
void make_first_device(CaptureRun& run) {
  const SoundSettings s = sound_settings_read(run.env->params);
  if (display_power_off() || (s.input == 2 && audioOutputReleased.load() == 0))
    return;
  make_device(run, s);
}

// A device for the current settings, unless one is made already; false
// after the quit code, another input, or a failure (logged; the next try
// waits for another input).
bool open_device(CaptureRun& run) {
  if (run.dev)
    return true;
  const SoundSettings s = sound_settings_read(run.env->params);
  if (s.input == 2 && !wait_output_released(run))
    return false;
  if (make_device(run, s))
    return true;
  wait_input_change(run, s.input, 100);
  return false;
}

void start_device(CaptureRun& run) {
  const int err = snd_pcm_start(run.dev->head.pcm[Sound_PcmCapture]);
  if (err < 0)
    log_printf("[Sound] snd_pcm_start: %s\n", snd_strerror(err));
  run.last_ts = timestamp_now() - 1920;
  run.contiguous = false;
}

void close_device(CaptureRun& run) {
  if (run.dev)
    Sound_delete(&run.dev->head);
  run.dev = nullptr;
}

// What a pass finds changed (step 1 of the capture loop): true when a new device is needed.
bool settings_want_new_device(CaptureRun& run) {
  if (display_power_off()) {
    log_printf("sound powering down\n");
    return true;
  }
  const SoundSettings s = sound_settings_read(run.env->params);
  if (s.sample_rate != run.made.sample_rate || run.env->channels != run.attrs.channels) {
    log_printf("sound sample rate %ld %d or channels changed %d %d\n", long(s.sample_rate),
               int(run.made.sample_rate), run.env->channels, run.attrs.channels);
    return true;
  }
  if (s.input != run.made.input) {
    log_printf("set sound input: %s, left=%d right=%d agc=%d mute=%d\n", input_name_long(s.input), s.volume_left,
               s.volume_right, s.agc_left + 2 * s.agc_right, s.mute);
    return true;
  }
  if (s.volume_left != run.made.volume_left || s.volume_right != run.made.volume_right ||
      s.agc_left != run.made.agc_left || s.agc_right != run.made.agc_right || s.mute != run.made.mute) {
    run.made = s;
    run.agc = s.agc_left + 2 * s.agc_right;
    run.attrs.leftGain = s.volume_left;
    run.attrs.rightGain = s.volume_right;
    setMixerVolume(&run.attrs, run.agc, s.mute);
  }
  return false;
}

// ---- one period --------------------------------------------------------------

// Reads exactly one period of frames into dst (whatever period the device
// granted). Overruns are counted and the read goes on: the frames read
// before one came before its gap and are dropped, the period begins again
// after it (its time stamp tells where its first frame lies). false on any
// other failure (logged).
bool read_period(CaptureRun& run, uint8_t* dst) {
  snd_pcm_t* pcm = run.dev->head.pcm[Sound_PcmCapture];
  const size_t frame_bytes = size_t(sound_capture_words()) * 2;
  uint32_t got = 0;
  while (got < kPeriodFrames) {
    if (quit_requested())
      return false;
    if (snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING && snd_pcm_wait(pcm, 100) == 0)
      continue;  // nothing within 100 ms: look at the quit code again
    const snd_pcm_sframes_t n = snd_pcm_readi(pcm, dst + got * frame_bytes, kPeriodFrames - got);
    if (n == -EPIPE) {
      snd_pcm_prepare(pcm);
      const uint32_t ago = (timestamp_now() - run.last_ts) / 90;
      log_printf("overrun!!! last capture was %d ms ago (cpu %d)\n", int(ago), getCpuLoad());
      sound_capture_stats().overruns.fetch_add(1);
      got = 0;
      run.contiguous = false;
      continue;
    }
    if (n == -EAGAIN)
      log_printf("[Sound] Device not ready %s\n", snd_strerror(int(n)));
    if (n < 0) {
      log_printf("%s %d: Failed to read audio buffer\n", run.env->name, __LINE__);
      return false;
    }
    got += uint32_t(n);
  }
  return true;
}

// The 90 kHz time of the period's first frame, from the device's time stamp
// of its end. Without one (the device overran since the read: the frames
// after the period are lost, not the period) a period that follows the one
// before without a gap begins one period after it; any other, one period
// before the media clock.
uint32_t period_timestamp(const CaptureRun& run) {
  snd_pcm_uframes_t avail = 0;
  snd_htimestamp_t ts{};
  const uint32_t rate = uint32_t(run.dev->sampleRate);
  const int err = snd_pcm_htimestamp(run.dev->head.pcm[Sound_PcmCapture], &avail, &ts);
  if (err < 0)
    log_printf("error snd_pcm_htimestamp\n");
  if (err < 0 || (ts.tv_sec == 0 && ts.tv_nsec == 0)) {
    if (run.contiguous)
      return run.next_ts;
    return timestamp_now() - ticks_of_frames(kPeriodFrames, rate);
  }
  return timestamp_from_monotonic(ts) - ticks_of_frames(uint64_t(kPeriodFrames) + avail, rate);
}

// A device that gave nothing for a while (a stall) and then went on at its
// clock's time: the sound of that while never comes, and what is recorded of
// it is a gap. Said once, as the sound returns, with the sound frames (each
// of one period) it lost. A step after a period read in full only; an
// overrun's loss is logged where it happens.
void log_device_gap(const CaptureRun& run, uint32_t ts) {
  if (!run.contiguous)
    return;
  const int32_t gap = int32_t(ts - run.next_ts);
  const uint32_t period = ticks_of_frames(kPeriodFrames, uint32_t(run.dev->sampleRate));
  if (gap <= 0 || period == 0)
    return;
  const uint32_t lost = (uint32_t(gap) + period / 2) / period;
  if (lost == 0)
    return;
  log_printf("%s: no sound from the device for %d ms: %u sound frames lost\n", run.env->name, int(gap / 90),
             unsigned(lost));
}

// The digital input's 32-bit frames (right channel first) as 16-bit stereo
// at the start of the period's space.
void convert_digital(uint8_t* data) {
  for (uint32_t i = 0; i < kPeriodFrames; ++i) {
    int32_t first, second;
    std::memcpy(&first, data + i * 8, 4);
    std::memcpy(&second, data + i * 8 + 4, 4);
    const int16_t left = int16_t(second >> 16), right = int16_t(first >> 16);
    std::memcpy(data + i * 4, &left, 2);
    std::memcpy(data + i * 4 + 2, &right, 2);
  }
}

// The digital input does not pass the codec's capture amplifier, whose
// switches mute the analog inputs: its muted channels ("Audio.Mute" bit 0
// left, bit 1 right) are silenced here, in the 16-bit period.
void mute_digital(uint8_t* data, int mute) {
  if ((mute & 3) == 0)
    return;
  for (uint32_t i = 0; i < kPeriodFrames; ++i) {
    if (mute & 1)
      std::memset(data + i * 4, 0, 2);
    if (mute & 2)
      std::memset(data + i * 4 + 2, 0, 2);
  }
}

// ---- AAC ----------------------------------------------------------------------

void delete_encoder(CaptureRun& run) {
  if (run.enc)
    Aenc1_delete(run.enc);
  run.enc = nullptr;
}

// A new encoder for the channels and rate; false (logged) when it failed:
// the next one is tried after a pause, while PCM_STREAM goes on.
bool make_encoder(CaptureRun& run, int channels, const SoundSettings& s) {
  delete_encoder(run);
  AUDENC1_Params params = Aenc1_Params_DEFAULT;
  AUDENC1_DynamicParams dyn = Aenc1_DynamicParams_DEFAULT;
  params.sampleRate = dyn.sampleRate = int32_t(run.made.sample_rate);
  params.bitRate = dyn.bitRate = int32_t(s.bit_rate);
  params.channelMode = dyn.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
  params.inputFormat = IAUDIO_INTERLEAVED;
  params.maxBitRate = 512000;
  const int adts = run.env->audio[0] && run.env->audio[0]->flags ? 1 : 0;
  params.outFileFormat = adts ? IAAC_ADTS : IAAC_RAW;
  run.enc = Aenc1_create(run.engine, "aacenc", &params, &dyn);
  run.enc_channels = channels;
  run.enc_rate = params.sampleRate;
  run.enc_bitrate = s.bit_rate;
  run.enc_calls = 0;
  if (!run.enc) {
    log_printf("%s %d: Failed to create audio encoder: aacenc\n", run.env->name, __LINE__);
    run.env->result.store(-1);
    run.enc_retry_ns = clock_mono_ns() + kEncoderRetryMs * 1000000;
    return false;
  }
  sound_capture_stats().encoders.fetch_add(1);
  run.rate_index = aac_rate_index(run.enc_rate);
  run.enc_delay_frames = int(Aenc1_getDelay(run.enc) / int32_t(kPeriodFrames));
  log_printf("aac: ADTS=%d ch=%d in=%d out=%d rate=%d %d\n", adts, channels, int(Aenc1_getInBufSize(run.enc)),
             int(Aenc1_getOutBufSize(run.enc)), int(run.enc_rate), run.rate_index);
  return true;
}

// The encoder for this period, made or retuned as the settings say; false when there is none.
bool ready_encoder(CaptureRun& run, const SoundSettings& s) {
  int channels = getAudioChannels();
  if (channels != s.channels)
    log_printf("Forcing AAC channels to 1\n");
  channels = channels == 1 ? 1 : 2;
  if (!run.enc || channels != run.enc_channels || int32_t(run.made.sample_rate) != run.enc_rate) {
    if (!run.enc && run.enc_retry_ns != 0 && clock_mono_ns() < run.enc_retry_ns)
      return false;
    if (!make_encoder(run, channels, s))
      return false;
  }
  if (s.bit_rate != run.enc_bitrate) {
    AUDENC1_DynamicParams dyn = Aenc1_DynamicParams_DEFAULT;
    dyn.bitRate = int32_t(s.bit_rate);
    dyn.sampleRate = run.enc_rate;
    dyn.channelMode = run.enc_channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
    if (Aenc1_control(run.enc, XDM_SETPARAMS, &dyn) == Dmai_EOK)
      log_printf("%s: AAC bitrate %d\n", run.env->name, int(s.bit_rate));
    else
      log_printf("%s %d: Failed to set AAC param bitRate\n", run.env->name, __LINE__);
    run.enc_bitrate = s.bit_rate;
  }
  return true;
}

// One channel from the stereo period, by "Audio.MonoMode": the average, the
// right channel or the left one.
void reduce_to_mono(const uint8_t* stereo, uint8_t* mono, int mode) {
  for (uint32_t i = 0; i < kPeriodFrames; ++i) {
    int16_t l, r;
    std::memcpy(&l, stereo + i * 4, 2);
    std::memcpy(&r, stereo + i * 4 + 2, 2);
    const int16_t m = mode == kAudioMonoRight  ? r
                      : mode == kAudioMonoLeft ? l
                                               : int16_t((int32_t(l) + int32_t(r)) >> 1);
    std::memcpy(mono + i * 2, &m, 2);
  }
}

// The time of the sound an output frame carries: the encoder gives back the
// frame of a period enc_delay_frames calls later (before that, its priming
// frame, which sits just before the first period).
uint32_t aac_frame_time(CaptureRun& run, uint32_t ts) {
  const uint64_t call = run.enc_calls++;
  run.stamps[call % kStampHistory] = ts;
  const uint64_t delay = uint64_t(run.enc_delay_frames);
  if (call >= delay)
    return run.stamps[(call - delay) % kStampHistory];
  return run.stamps[0] - uint32_t(delay - call) * ticks_of_frames(kPeriodFrames, uint32_t(run.enc_rate));
}

void encode_period(CaptureRun& run, uint8_t* period, uint32_t ts) {
  const SoundSettings s = sound_settings_read(run.env->params);
  if (!ready_encoder(run, s))
    return;
  const std::optional<uint32_t> at = ringbuffer_preallocate(&run.aac_queue, uint32_t(kAacOutBytes));
  if (!at)
    return;
  Buffer_setUserPtr(run.aac_out, Buffer_getUserPtr(run.aac_ring) + *at);
  Buffer_setSize(run.aac_out, kAacOutBytes);
  if (run.enc_channels == 1) {
    reduce_to_mono(period, Buffer_getUserPtr(run.mono), s.mono_mode);
    Buffer_setNumBytesUsed(run.mono, kMonoBytes);
    Buffer_setUserPtr(run.pcm_in, Buffer_getUserPtr(run.mono));
  } else {
    Buffer_setUserPtr(run.pcm_in, period);
  }
  Buffer_setNumBytesUsed(run.pcm_in, Aenc1_getInBufSize(run.enc));
  const uint32_t time = aac_frame_time(run, ts);
  const int rc = Aenc1_process(run.enc, run.pcm_in, run.aac_out);
  if (rc < 0) {
    log_printf("%s %d: Aenc1_process returned %d\n", run.env->name, __LINE__, rc);
    return;
  }
  const uint32_t bytes = uint32_t(Buffer_getNumBytesUsed(run.aac_out));
  if (bytes == 0) {
    // The encoder's look-ahead: nothing to publish (an empty entry would be a marker).
    log_printf("aac %p %u %ld\n", static_cast<void*>(run.enc), unsigned(time), long(bytes));
    return;
  }
  if (ringbuffer_commit(&run.aac_queue, bytes, time, kEntryFlags) == 0)
    sound_capture_stats().aac_frames.fetch_add(1);
}

// ---- the loops ------------------------------------------------------------------

// One pass of the capture loop: read, stamp and publish one period. false
// when the read failed.
bool capture_period(CaptureRun& run) {
  const uint32_t words = uint32_t(sound_capture_words());
  const std::optional<uint32_t> at = ringbuffer_preallocate(&run.pcm_queue, words * 2048);
  if (!at)
    return false;
  uint8_t* space = Buffer_getUserPtr(run.pcm_ring) + *at;
  Buffer_setUserPtr(run.pcm_in, space);
  Buffer_setSize(run.pcm_in, int32_t(words * 2048));
  if (!read_period(run, space))
    return false;
  uint32_t ts = period_timestamp(run);
  log_device_gap(run, ts);
  run.next_ts = ts + ticks_of_frames(kPeriodFrames, uint32_t(run.dev->sampleRate));
  run.contiguous = true;
  if (words == 4) {
    convert_digital(space);
    mute_digital(space, run.made.mute);
    ts -= uint32_t(int64_t(kDigitalDelayFrames) * 90000 / run.dev->sampleRate);
  }
  ringbuffer_commit(&run.pcm_queue, kPeriodBytes, ts, kEntryFlags);
  run.last_ts = ts;
  sound_capture_stats().periods.fetch_add(1);
  sound_capture_stats().last_timestamp.store(ts);
  if (!(run.aac_control.flags.load() & kStreamStopped))
    encode_period(run, space, ts);
  return true;
}

// Periods until a new device is wanted; false after a read failure.
bool capture_loop(CaptureRun& run) {
  while (!quit_requested()) {
    if (settings_want_new_device(run))
      return true;
    if (!capture_period(run))
      return quit_requested();
  }
  return true;
}

void device_loop(CaptureRun& run) {
  while (!quit_requested()) {
    while (display_power_off() && nap(500)) {
    }
    if (quit_requested() || !open_device(run))
      continue;
    start_device(run);
    const bool ok = capture_loop(run);
    if (!ok) {
      run.env->result.store(-1);
      wait_input_change(run, run.made.input, 1000);
    }
    close_device(run);
  }
}

// ---- the end ------------------------------------------------------------------

void capture_release(CaptureRun& run) {
  close_device(run);
  delete_encoder(run);
  if (run.streams_registered) {
    stream_unregister(PCM_STREAM);
    stream_unregister(AAC_STREAM);
    ringbuffer_free(&run.pcm_queue);
    ringbuffer_free(&run.aac_queue);
  }
  for (Buffer_Handle b : {run.pcm_in, run.aac_out, run.mono, run.pcm_ring, run.aac_ring})
    if (b)
      Buffer_delete(b);
  if (run.engine)
    Engine_close(run.engine);
}

}  // namespace

void* soundCaptureThrFxn(void* arg) {
  auto* env = static_cast<SoundEnv*>(arg);
  auto* run = new CaptureRun;
  run->env = env;
  env->result.store(0);
  const bool ready = capture_setup(*run) && capture_prepare(*run);
  if (ready)
    make_first_device(*run);
  myRendezvousMeet(env->hRendezvousInit, env->name);
  if (ready)
    device_loop(*run);
  while (nap(100)) {
  }
  if (Fifo_Handle f = env->hPlaybackFifo2.load())
    Fifo_flush(f);
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  capture_release(*run);
  delete run;
  print_thread_cpu_time(pthread_self(), env->name);
  return nullptr;
}
