// The audio output thread ("playback"): plays on the codec's line output
// through the platform's sound module. In live passthrough it plays the
// newest period of PCM_STREAM; during file playback it plays the audio
// buffers the file reader hands over through two FIFOs (hFifo1 filled,
// hFifo2 free): AAC frames it decodes, or PCM as it is. It lets the playback
// device go while the digital input is selected (audioOutputReleased).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "capture/sound.h"
#include "capture/sound_adts.h"
#include "capture/sound_env.h"
#include "capture/sound_mixer.h"
#include "capture/sound_settings.h"
#include "core/board_identity.h"
#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "core/threads.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/codec/aac_rates.h"
#include "platform/codec/adec1.h"
#include "platform/dmai/sound.h"
#include "platform/sound_host.h"

namespace {

constexpr int kAudioBuffers = 12;
constexpr int32_t kAudioBufferBytes = 4096;
constexpr int32_t kPeriodFrames = 1024;
constexpr int kFilledWaitMs = 5000;
constexpr int kWaitSliceMs = 100;
constexpr int kPassthruWaitMs = 100;
constexpr int64_t kRetryMs = 1000;

// What a pass of the play loop leads to.
enum class Pass { kNext, kNewDevice, kFatal };

struct PlaybackRun {
  PlaybackEnv* env = nullptr;
  Engine_Handle engine = nullptr;
  BufTab_Handle tab = nullptr;
  CompressedBufDesc descs[kAudioBuffers];
  Buffer_Handle dec_out = nullptr;
  Buffer_Handle window = nullptr;  // points into the buffer being decoded
  // The device, its rate and the output levels it was set with.
  Sound_Handle dev = nullptr;
  int32_t dev_rate = 0;
  int out_left = -1, out_right = -1;
  // A table rate that "Audio.SampleRate" does not take, while a file plays at it (0: none).
  int32_t file_rate = 0;
  Adec1_Handle dec = nullptr;
  int32_t dec_rate = 0;
  int dec_channels = 0;
  int64_t retry_ns = 0;  // after a failed device or decoder: the next try
  // Passthrough.
  bool passthru_running = false;
  bool passthru_missing_told = false;
  StreamState pst{};
  // A buffer whose rest waits for the device at its rate.
  CompressedBufDesc* pending = nullptr;
  size_t pending_at = 0;
  bool write_failed = false;
};

bool quit_requested() { return quit_code_get() != kQuitRunning; }
bool nap(int64_t ms) { return quit_code_wait_ms(ms) == kQuitRunning; }

SoundSettings settings(const PlaybackRun& run) { return sound_settings_read(run.env->params); }

int32_t wanted_rate(const PlaybackRun& run) {
  return run.file_rate ? run.file_rate : int32_t(settings(run).sample_rate);
}

// ---- set-up -------------------------------------------------------------------

bool fail_setup(PlaybackRun& run, int line, const char* what) {
  log_printf("%s %d: %s\n", run.env->name, line, what);
  run.env->result.store(-1);
  return false;
}

bool playback_setup(PlaybackRun& run) {
  PlaybackEnv* env = run.env;
  run.engine = Engine_open(env->engineName, nullptr, nullptr);
  thread_stats_register(env->name);
  run.tab = BufTab_create(kAudioBuffers, kAudioBufferBytes, nullptr);
  if (!run.tab)
    return fail_setup(run, __LINE__, "Failed to allocate audio output buftab.");
  for (int i = 0; i < kAudioBuffers; ++i) {
    CompressedBufDesc& d = run.descs[i];
    d.buf = BufTab_getBuf(run.tab, i);
    d.owner = env->hFifo2;
    d.flags = kCompressedPcm;
    Buffer_setNumBytesUsed(d.buf, kAudioBufferBytes);
    if (Fifo_put(env->hFifo2, &d) != Dmai_EOK)
      return fail_setup(run, __LINE__, "Failed to send buffer to audio thread");
  }
  if (!(run.dec_out = Buffer_create(kAudioBufferBytes, nullptr)))
    return fail_setup(run, __LINE__, "Failed to allocate AAC decoding buffer");
  Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
  ref.reference = true;
  if (!(run.window = Buffer_create(kAudioBufferBytes, &ref)))
    return fail_setup(run, __LINE__, "Failed to allocate AAC reference buffer");
  return true;
}

// ---- buffers ------------------------------------------------------------------

// Back to its owner (a buffer without one stays with its sender). false when the put failed.
bool give_back(PlaybackRun& run, CompressedBufDesc* d) {
  if (!d || !d->owner)
    return true;
  if (Fifo_put(d->owner, d) == Dmai_EOK)
    return true;
  log_printf("%s %d: Failed to put Audio buffer\n", run.env->name, __LINE__);
  return false;
}

// While there is no device or decoder: the buffers that come go back at once,
// so the file reader never waits for them. For ms, or until the quit code.
void return_buffers_for(PlaybackRun& run, int64_t ms) {
  const int64_t until = clock_mono_ns() + ms * 1000000;
  if (run.pending) {
    give_back(run, run.pending);
    run.pending = nullptr;
  }
  while (!quit_requested() && clock_mono_ns() < until) {
    if (Fifo_poll(run.env->hFifo1, kWaitSliceMs) != 1)
      continue;
    void* p = nullptr;
    if (Fifo_get_nonblocking(run.env->hFifo1, &p) == 0 && p)
      give_back(run, static_cast<CompressedBufDesc*>(p));
  }
}

// ---- the device -------------------------------------------------------------

Sound_Attrs output_attrs(int32_t rate, int left, int right) {
  Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
  a.sampleRate = rate;
  a.channels = 2;
  a.mode = Sound_Mode_OUTPUT;
  a.bufSize = kPeriodFrames;
  a.leftGain = left;
  a.rightGain = right;
  return a;
}

void set_output_levels(PlaybackRun& run, const SoundSettings& s) {
  run.out_left = s.out_left;
  run.out_right = s.out_right;
  const Sound_Attrs a = output_attrs(run.dev_rate, s.out_left, s.out_right);
  setMixerVolume(&a, 0, 0);
}

bool open_device(PlaybackRun& run) {
  const int32_t rate = wanted_rate(run);
  const Sound_Attrs a = output_attrs(rate, 0, 0);
  run.dev = Sound_create(&a);
  if (!run.dev) {
    log_printf("%s %d: Failed to create sound playback device\n", run.env->name, __LINE__);
    return false;
  }
  run.dev_rate = rate;
  run.env->stats.devices.fetch_add(1);
  const SoundSettings s = settings(run);
  set_output_levels(run, s);
  log_printf("Sound playback device started. left=%d right=%d srate=%d\n", s.out_left, s.out_right, int(rate));
  return true;
}

void close_device(PlaybackRun& run) {
  if (run.dev)
    Sound_delete(run.dev);
  run.dev = nullptr;
}

// The device's delay after a write, and how far the sound is from its time.
void note_timing(PlaybackRun& run, uint32_t timestamp) {
  snd_pcm_sframes_t queued = 0;
  snd_pcm_t* pcm = Sound_getPlaybackPcm(run.dev);
  if (!pcm || snd_pcm_delay(pcm, &queued) < 0 || run.dev_rate <= 0)
    return;
  const int64_t beyond = std::max<int64_t>(int64_t(queued) - kPeriodFrames, 0);
  const uint32_t delay = uint32_t(beyond * 90000 / run.dev_rate);
  sound_output_timing().delay_ticks.store(delay);
  sound_output_timing().skew_ticks.store(int32_t(timestamp - (timestamp_now() + delay)));
}

bool write_out(PlaybackRun& run, Buffer_Handle buf) {
  const int rc = Sound_write(run.dev, buf);
  if (rc == Dmai_EOK)
    return true;
  std::perror("Sound_write");
  log_printf("Sound_write rc=%d\n", rc);
  run.env->stats.failures.fetch_add(1);
  run.write_failed = true;
  return false;
}

// ---- AAC ------------------------------------------------------------------------

void delete_decoder(PlaybackRun& run) {
  if (run.dec)
    Adec1_delete(run.dec);
  run.dec = nullptr;
}

// The decoder for frames at this rate and channel configuration (a raw
// frame's is stereo, which covers mono); false (logged, retried later) when
// none could be made.
bool ready_decoder(PlaybackRun& run, int32_t rate, int channels) {
  channels = channels == 1 ? 1 : 2;
  if (run.dec && run.dec_rate == rate && run.dec_channels == channels)
    return true;
  delete_decoder(run);
  if (run.retry_ns != 0 && clock_mono_ns() < run.retry_ns)
    return false;
  AUDDEC1_Params p = Adec1_Params_DEFAULT;
  p.sampleRate = rate;
  p.channels = channels;
  p.outputSelect = run.env->aacOutputSelect == 1 ? 1 : 0;
  run.dec = Adec1_create(run.engine, "aacdec", &p, &Adec1_DynamicParams_DEFAULT);
  if (!run.dec) {
    log_printf("%s %d: failed to create AAC audio decoder\n", run.env->name, __LINE__);
    run.env->result.store(-1);
    run.retry_ns = clock_mono_ns() + kRetryMs * 1000000;
    return false;
  }
  run.retry_ns = 0;
  run.dec_rate = rate;
  run.dec_channels = channels;
  return true;
}

int32_t walk_raw_rate(void* ctx) { return int32_t(settings(*static_cast<PlaybackRun*>(ctx)).sample_rate); }

// A frame's rate that is not the device's: the device changes first.
bool walk_frame_rate(void* ctx, int32_t rate) {
  auto& run = *static_cast<PlaybackRun*>(ctx);
  if (rate == run.dev_rate)
    return true;
  if (rate == 44100 || rate == 48000) {
    sound_settings_set_rate(run.env->params, uint32_t(rate));
    run.file_rate = 0;
  } else {
    run.file_rate = rate;  // the setting keeps its range
  }
  log_printf("AAC samplerate changed to %ld\n", long(rate));
  return false;
}

void log_short_consume(const PlaybackRun& run, std::span<const uint8_t> w, long consumed, int payload) {
  log_printf("%s: AAC process consumed %ld, size %d, output %ld\n", run.env->name, consumed, payload,
             long(Buffer_getNumBytesUsed(run.dec_out)));
  char hex[16 * 3 + 2] = {};
  const size_t n = std::min<size_t>(16, w.size());
  for (size_t i = 0; i < n; ++i)
    std::snprintf(hex + i * 3, 4, "%02x ", w[i]);
  log_printf("%s\n", hex);
}

int walk_decode(void* ctx, std::span<const uint8_t> w, int32_t rate, int channels, int payload) {
  auto& run = *static_cast<PlaybackRun*>(ctx);
  if (!ready_decoder(run, rate, channels))
    return 0;
  Buffer_setUserPtr(run.window, const_cast<uint8_t*>(w.data()));
  Buffer_setSize(run.window, int32_t(w.size()));
  Buffer_setNumBytesUsed(run.window, int32_t(w.size()));
  if (Adec1_process(run.dec, run.window, run.dec_out) < 0) {
    log_printf("%s %d: Failed to decode audio buffer %d\n", run.env->name, __LINE__, int(w.size()));
    run.env->stats.failures.fetch_add(1);
    delete_decoder(run);
    return 0;
  }
  const long consumed = Buffer_getNumBytesUsed(run.window);
  const int32_t out = Buffer_getNumBytesUsed(run.dec_out);
  if (consumed < payload)
    log_short_consume(run, w, consumed, payload);
  if (consumed == 0)
    return 0;
  if (out < kAudioBufferBytes)
    log_printf("%s: aac decoded buffer size %d\n", run.env->name, int(out));
  if (out > 0 && !write_out(run, run.dec_out))
    return 0;
  run.env->stats.frames.fetch_add(1);
  return int(consumed);
}

void walk_refused(void* ctx, size_t offset) {
  auto& run = *static_cast<PlaybackRun*>(ctx);
  log_printf("%s: bad ADTS header at %u: the rest of the buffer is dropped\n", run.env->name, unsigned(offset));
  run.env->stats.failures.fetch_add(1);
}

const AdtsWalkOps kWalkOps = {walk_raw_rate, walk_frame_rate, walk_decode, walk_refused};

// ---- one pass -------------------------------------------------------------------

// Plays a buffer from offset: PCM as it is, AAC through the walk.
Pass play_buffer(PlaybackRun& run, CompressedBufDesc* d, size_t at) {
  run.write_failed = false;
  if (d->flags & kCompressedPcm) {
    if (!write_out(run, d->buf))
      return give_back(run, d) ? Pass::kNewDevice : Pass::kFatal;
  } else {
    const std::span<const uint8_t> bytes(Buffer_getUserPtr(d->buf), size_t(Buffer_getNumBytesUsed(d->buf)));
    const size_t stop = adts_walk(bytes, at, kWalkOps, &run);
    if (stop < bytes.size()) {
      // The rest waits for the device at the frames' rate.
      run.pending = d;
      run.pending_at = stop;
      return Pass::kNewDevice;
    }
    d->flags |= kCompressedPcm;  // handled
    if (run.write_failed)
      return give_back(run, d) ? Pass::kNewDevice : Pass::kFatal;
  }
  run.env->stats.buffers.fetch_add(1);
  note_timing(run, d->timestamp);
  return give_back(run, d) ? Pass::kNext : Pass::kFatal;
}

// The next buffer of the file reader (up to 5 s), or the one that waits.
Pass file_pass(PlaybackRun& run) {
  if (run.pending) {
    CompressedBufDesc* d = run.pending;
    run.pending = nullptr;
    return play_buffer(run, d, run.pending_at);
  }
  PlaybackEnv* env = run.env;
  int waited = 0;
  while (Fifo_poll(env->hFifo1, kWaitSliceMs) != 1) {
    waited += kWaitSliceMs;
    // The digital input, like the quit code, need not wait for the 5 s.
    if (quit_requested() || waited >= kFilledWaitMs || env->passthru.load() != 0 || settings(run).input == 2)
      return Pass::kNext;
  }
  void* p = nullptr;
  const int rc = Fifo_get(env->hFifo1, &p);
  if (rc == Dmai_EFLUSH) {
    run.file_rate = 0;  // playback stopped: back to the setting's rate
    return Pass::kNewDevice;
  }
  if (rc != Dmai_EOK) {
    log_printf("%s %d: Failed to get Audio buffer\n", env->name, __LINE__);
    return Pass::kFatal;
  }
  auto* d = static_cast<CompressedBufDesc*>(p);
  if (!d || !d->buf)
    return Pass::kNext;
  if (d->owner != env->hFifo2) {
    Pause_test(env->hPause);
  } else if ((d->flags & kCompressedPcm) && Fifo_getNumEntries(env->hFifo1) > 0) {
    log_printf("dropping audio buf\n");
    env->stats.dropped.fetch_add(1);
    return give_back(run, d) ? Pass::kNext : Pass::kFatal;
  }
  return play_buffer(run, d, 0);
}

void passthru_stop(PlaybackRun& run) {
  if (!run.passthru_running)
    return;
  log_printf("Audio passthru stopped\n");
  stream_state_detach(&run.pst);
  run.passthru_running = false;
}

// The newest period of PCM_STREAM (waiting at most 100 ms for one).
Pass passthru_pass(PlaybackRun& run) {
  if (!run.passthru_running) {
    log_printf("Audio passthru starting\n");
    run.pst = StreamState{};
    if (stream_state_attach(PCM_STREAM, StreamMode_Audio_PCM, &run.pst) != 0) {
      if (!run.passthru_missing_told)
        log_printf("%s: no %s to pass through\n", run.env->name, stream_name(PCM_STREAM));
      run.passthru_missing_told = true;
      stream_state_detach(&run.pst);
      nap(kPassthruWaitMs);
      return Pass::kNext;
    }
    run.passthru_running = true;
  }
  StreamBuffer* sb = stream_state_dequeue_timeout(&run.pst, kPassthruWaitMs);
  if (!sb) {
    if (run.pst.why == kWhyStopped)
      nap(kPassthruWaitMs);  // the streams were stopped: the reader's wait returns at once
    return Pass::kNext;
  }
  while (StreamBuffer* newer = stream_state_dequeue_timeout(&run.pst, -1))
    sb = newer;
  bool ok = false;
  {
    // Played in place: the capture may be writing over the period meanwhile
    // (a late reader's loss, which the check below counts).
    const StreamRacyReads racy;
    ok = write_out(run, sb->buf);
  }
  stream_state_check_current(&run.pst);
  if (!ok)
    return Pass::kNewDevice;
  run.env->stats.periods.fetch_add(1);
  note_timing(run, sb->timestamp);
  return Pass::kNext;
}

// Passthrough takes over from file playback: the rest of a buffer that
// waited goes back to its owner, and a file's own rate gives way to the
// setting's (a new device).
Pass passthru_resume(PlaybackRun& run) {
  if (CompressedBufDesc* d = run.pending) {
    run.pending = nullptr;
    if (!give_back(run, d))
      return Pass::kFatal;
  }
  if (run.file_rate == 0)
    return Pass::kNext;
  run.file_rate = 0;
  return Pass::kNewDevice;
}

// Why the device must go (step 1 of the play loop); also follows the output levels.
bool want_new_device(PlaybackRun& run) {
  if (quit_requested())
    return true;
  const SoundSettings s = settings(run);
  if (s.input == 2) {
    log_printf("Audio playback thread off\n");
    return true;
  }
  if (display_power_off() || wanted_rate(run) != run.dev_rate)
    return true;
  if (s.out_left != run.out_left || s.out_right != run.out_right)
    set_output_levels(run, s);
  return false;
}

// Buffers until a new device is wanted; false after a fatal failure.
bool play_loop(PlaybackRun& run) {
  for (;;) {
    if (want_new_device(run))
      return true;
    Pass r;
    if (run.env->passthru.load() == 0) {
      passthru_stop(run);
      r = file_pass(run);
    } else {
      r = passthru_resume(run);
      if (r == Pass::kNext)
        r = passthru_pass(run);
    }
    if (r == Pass::kFatal)
      return false;
    if (r == Pass::kNewDevice)
      return true;
  }
}

// While the digital input is selected the device is left to it. false when the quit code came.
bool leave_device_to_digital_input(PlaybackRun& run) {
  while (settings(run).input == 2) {
    audioOutputReleased.store(1);
    passthru_stop(run);
    if (!nap(1000))
      return false;
  }
  return true;
}

// false after a fatal failure.
bool device_loop(PlaybackRun& run) {
  while (!quit_requested()) {
    while (display_power_off() && nap(100)) {
    }
    if (quit_requested() || !leave_device_to_digital_input(run))
      break;
    audioOutputReleased.store(0);
    if (!open_device(run)) {
      audioOutputReleased.store(1);
      return_buffers_for(run, kRetryMs);
      continue;
    }
    const bool ok = play_loop(run);
    passthru_stop(run);
    close_device(run);
    if (!ok) {
      run.env->result.store(-1);
      return false;
    }
    if (run.retry_ns != 0)
      return_buffers_for(run, kRetryMs);  // the decoder failed: a pause before the next try
  }
  return true;
}

// ---- the end --------------------------------------------------------------------

void playback_release(PlaybackRun& run) {
  close_device(run);
  delete_decoder(run);
  if (run.tab)
    BufTab_delete(run.tab);
  for (Buffer_Handle b : {run.dec_out, run.window})
    if (b)
      Buffer_delete(b);
  if (run.engine)
    Engine_close(run.engine);
}

}  // namespace

void* soundPlaybackThrFxn(void* arg) {
  auto* env = static_cast<PlaybackEnv*>(arg);
  auto* run = new PlaybackRun;
  run->env = env;
  env->result.store(0);
  const bool ready = playback_setup(*run);
  myRendezvousMeet(env->hRendezvousInit, env->name);
  const int32_t model = int32_t(model_brd.load());
  std::string why;
  if (ready && (model == 6374 || model == 6875)) {
    log_printf("No audio output\n");
    env->result.store(0);
  } else if (ready && !sound_host_card_ready(why)) {
    log_printf("%s: %s: no sound output\n", env->name, why.c_str());
  } else if (ready && nap(1000)) {
    device_loop(*run);
  }
  passthru_stop(*run);
  close_device(*run);
  give_back(*run, run->pending);
  run->pending = nullptr;
  audioOutputReleased.store(1);
  while (nap(100)) {
  }
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  playback_release(*run);
  delete run;
  print_thread_cpu_time(pthread_self(), env->name);
  return nullptr;
}
