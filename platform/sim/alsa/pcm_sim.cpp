// The simulated board's PCM devices, as an ALSA I/O plugin ("type dvrsim"):
//   device 0 ("hw:0,0"): analog capture and line-out playback, S16_LE stereo;
//     what it captures passes the codec's capture amplifier (its gain and
//     switch are the controls the control plugin keeps);
//   device 1 ("hw:0,1"): the digital input, capture only, S32_LE stereo,
//     right channel first and 512 frames late (as the board's receiver).
// The hardware pointer follows CLOCK_MONOTONIC from the moment the device
// started; a timer descriptor wakes a waiting reader or writer when a period
// is there. Time stamps are CLOCK_MONOTONIC. Captured samples come from the
// board's sound sources (sim/sound_source.h) at their frame on the monotonic
// clock; played samples go to "sim/sound_out.wav" when the board setting
// "sound_out" is 1, else nowhere. "sound_period" forces the period size.
// The board's control words "sound xrun", "sound stall MS" and "sound lag MS"
// reach every running device of the process through dvrsim_sound_control.
//
// Built without sanitizers: arecord and aplay load it too. The board root is
// $DVR_ROOT.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/fileio_sim.h"
#include "platform/byte_order.h"
#include "platform/sim/alsa/alsa_sim.h"
#include "platform/sim/sound_source.h"

namespace {

constexpr unsigned kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
constexpr unsigned kChannels = 2;
constexpr unsigned kMinPeriodFrames = 32;
constexpr unsigned kMaxPeriodFrames = 16384;
constexpr unsigned kMaxBufferFrames = 65536;

// Requests of the board's control words, seen by every running device.
std::atomic<uint64_t> g_xrun_requests{0};
std::atomic<uint64_t> g_stall_requests{0};
std::atomic<int64_t> g_stall_ms{0};
std::atomic<uint64_t> g_lag_requests{0};
std::atomic<int64_t> g_lag_ms{0};

int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A change of the source frame numbering from a device frame on (a stall).
struct FrameShift {
  uint64_t from;
  int64_t frames;
};

struct SimPcm {
  snd_pcm_ioplug_t io{};
  int device = 0;
  int timer_fd = -1;
  unsigned frame_bytes = 4;
  // The run: frame c of the device is the sound at source frame
  // start_frame + c (+ the shifts of the stalls before it).
  bool running = false;
  int64_t start_ns = 0;
  int64_t start_frame = 0;
  uint64_t transferred = 0;
  int64_t stalled_ns = 0;
  std::vector<FrameShift> shifts;
  bool in_stall = false;
  int64_t stall_from = 0;
  int64_t stall_until = 0;
  uint64_t xrun_seen = 0;
  uint64_t stall_seen = 0;
  uint64_t lag_seen = 0;
  snd_pcm_uframes_t avail_min = 1;
  snd_pcm_uframes_t boundary = 0;
  SimSoundSource left, right;
  // Playback into a WAV file.
  int wav_fd = -1;
  SimWavFormat wav_format;
  uint32_t wav_bytes = 0;
};

SimPcm* sim_of(snd_pcm_ioplug_t* io) { return static_cast<SimPcm*>(io->private_data); }

bool is_capture(const SimPcm* s) { return s->io.stream == SND_PCM_STREAM_CAPTURE; }

// Device frames the hardware has moved since the start (frozen in a stall).
uint64_t hw_frames(SimPcm* s, int64_t now) {
  if (s->in_stall && now >= s->stall_until) {
    // The stall is over: the frames of its time never come.
    s->in_stall = false;
    const int64_t lost = s->stall_until - s->stall_from;
    s->stalled_ns += lost;
    const uint64_t at = uint64_t(sim_sound_frame_at(s->stall_from - s->start_ns - (s->stalled_ns - lost), s->io.rate));
    s->shifts.push_back(FrameShift{at, sim_sound_frame_at(lost, s->io.rate)});
  }
  const int64_t until = s->in_stall ? s->stall_from : now;
  const int64_t run = until - s->start_ns - s->stalled_ns;
  return run <= 0 ? 0 : uint64_t(sim_sound_frame_at(run, s->io.rate));
}

// Takes up the board's requests: a stall begins now.
void take_requests(SimPcm* s, int64_t now) {
  const uint64_t stalls = g_stall_requests.load();
  if (stalls != s->stall_seen) {
    s->stall_seen = stalls;
    hw_frames(s, now);  // ends a stall that is over
    if (!s->in_stall) {
      s->in_stall = true;
      s->stall_from = now;
    }
    s->stall_until = std::max(s->stall_until, now + g_stall_ms.load() * 1000000);
  }
}

int64_t source_frame(const SimPcm* s, uint64_t c) {
  int64_t n = s->start_frame + int64_t(c);
  for (const FrameShift& f : s->shifts)
    if (c >= f.from)
      n += f.frames;
  return n;
}

// Frames the application can take (capture) or give (playback) now.
snd_pcm_sframes_t frames_ready(SimPcm* s, int64_t now) {
  if (!s->running)
    return is_capture(s) ? 0 : snd_pcm_sframes_t(s->io.buffer_size);
  const uint64_t hw = hw_frames(s, now);
  if (is_capture(s))
    return snd_pcm_sframes_t(hw - std::min(hw, s->transferred));
  const uint64_t queued = s->transferred - std::min(hw, s->transferred);
  return snd_pcm_sframes_t(s->io.buffer_size - std::min<uint64_t>(queued, s->io.buffer_size));
}

// The moment the application's wait is over: avail_min frames there (or
// room for them); a drain waits for the last frame to be played.
int64_t ready_at(SimPcm* s, int64_t now) {
  if (s->in_stall)
    return s->stall_until;
  uint64_t hw = hw_frames(s, now);
  if (s->io.state == SND_PCM_STATE_DRAINING) {
    if (hw >= s->transferred)
      return now;
    hw = s->transferred;
  } else {
    const snd_pcm_sframes_t ready = frames_ready(s, now);
    if (ready >= snd_pcm_sframes_t(s->avail_min))
      return now;
    hw += s->avail_min - uint64_t(ready);
  }
  return s->start_ns + s->stalled_ns + sim_sound_frame_ns(int64_t(hw), s->io.rate) + 1;
}

// Wakes the waiter at a monotonic moment (0: never).
void arm_timer(SimPcm* s, int64_t at_ns) {
  itimerspec t{};
  t.it_value.tv_sec = time_t(at_ns / 1000000000);
  t.it_value.tv_nsec = long(at_ns % 1000000000);
  timerfd_settime(s->timer_fd, TFD_TIMER_ABSTIME, &t, nullptr);
}

void load_sources(SimPcm* s) {
  const char* names[2] = {"sound_left", "sound_right"};
  const char* defaults[2] = {kSimSoundLeftDefault, kSimSoundRightDefault};
  SimSoundSource* out[2] = {&s->left, &s->right};
  for (int ch = 0; ch < 2; ++ch) {
    std::string err;
    if (sim_sound_source_parse(board_setting(names[ch], defaults[ch]), ch, *out[ch], err) != 0) {
      std::fprintf(stderr, "[sound sim] %s: %s; silence instead\n", names[ch], err.c_str());
      *out[ch] = SimSoundSource{};
    }
  }
}

// ---- playback into the WAV file ---------------------------------------------

void wav_close(SimPcm* s) {
  if (s->wav_fd >= 0)
    ::close(s->wav_fd);
  s->wav_fd = -1;
}

// Opens sim/sound_out.wav: a file of the same format goes on, another starts anew.
void wav_open(SimPcm* s) {
  wav_close(s);
  if (board_setting_int("sound_out", 0) != 1)
    return;
  const std::string path = board_sim_path("sound_out.wav");
  s->wav_format = SimWavFormat{s->io.rate, uint16_t(s->io.channels)};
  s->wav_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (s->wav_fd < 0) {
    std::fprintf(stderr, "[sound sim] %s: %s\n", path.c_str(), std::strerror(errno));
    return;
  }
  uint8_t head[kSimWavHeaderBytes];
  SimWavFormat old;
  size_t at = 0, len = 0;
  const ssize_t n = ::pread(s->wav_fd, head, sizeof head, 0);
  if (n == ssize_t(sizeof head) && sim_wav_parse(std::span<const uint8_t>(head, sizeof head), old, at, len) == 0 &&
      at == kSimWavHeaderBytes && old.rate == s->wav_format.rate && old.channels == s->wav_format.channels) {
    s->wav_bytes = le32_get(std::span<const uint8_t>(head + 40, 4));
    return;
  }
  s->wav_bytes = 0;
  const std::vector<uint8_t> header = sim_wav_header(s->wav_format, 0);
  if (::ftruncate(s->wav_fd, 0) != 0 || !host_pwrite_all(s->wav_fd, header.data(), header.size(), 0))
    wav_close(s);
}

void wav_append(SimPcm* s, const uint8_t* data, size_t len) {
  if (s->wav_fd < 0)
    return;
  const std::vector<uint8_t> header = sim_wav_header(s->wav_format, s->wav_bytes + uint32_t(len));
  if (!host_pwrite_all(s->wav_fd, data, len, off_t(kSimWavHeaderBytes) + s->wav_bytes) ||
      !host_pwrite_all(s->wav_fd, header.data(), header.size(), 0)) {
    std::fprintf(stderr, "[sound sim] sound_out.wav: %s\n", std::strerror(errno));
    wav_close(s);
    return;
  }
  s->wav_bytes += uint32_t(len);
}

// ---- the codec's capture amplifier -------------------------------------------

// What the amplifier in front of the analog inputs' converters does to each
// channel, as the codec's controls were last set: a gain of 0.5 dB a step
// from 0 dB, and nothing at all with its switch off. The digital input does
// not pass it.
struct PgaGain {
  double factor[kChannels] = {1.0, 1.0};
  bool unity = true;
};

PgaGain pga_gain() {
  const std::vector<long> steps = alsa_sim_control_values(
      kAlsaSimPgaVolume, std::vector<long>(kChannels, kAlsaSimPgaVolumeReset), 0, kAlsaSimPgaMaxStep);
  const std::vector<long> on =
      alsa_sim_control_values(kAlsaSimPgaSwitch, std::vector<long>(kChannels, kAlsaSimPgaSwitchReset), 0, 1);
  PgaGain g;
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    g.factor[ch] = on[ch] ? std::pow(10.0, double(steps[ch]) * 0.5 / 20.0) : 0.0;
    g.unity = g.unity && on[ch] && steps[ch] == 0;
  }
  return g;
}

// One sample through the amplifier: the converter clips at full scale.
int16_t amplify(int16_t sample, double factor) {
  return int16_t(std::clamp(std::lround(double(sample) * factor), -32768L, 32767L));
}

// A "sound lag" request: this transfer returns late, as to a reader its host
// did not run for that long (the hardware goes on meanwhile).
void lag_if_asked(SimPcm* s) {
  const uint64_t lags = g_lag_requests.load();
  if (lags == s->lag_seen)
    return;
  s->lag_seen = lags;
  const int64_t ms = g_lag_ms.load();
  timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// ---- the plugin's callbacks -------------------------------------------------

int sim_start(snd_pcm_ioplug_t* io) {
  SimPcm* s = sim_of(io);
  const int64_t now = mono_ns();
  s->running = true;
  s->start_ns = now;
  s->start_frame = sim_sound_frame_at(now, io->rate) - (s->device == 1 ? kSimDigitalDelayFrames : 0);
  s->stalled_ns = 0;
  s->shifts.clear();
  s->in_stall = false;
  s->xrun_seen = g_xrun_requests.load();
  s->stall_seen = g_stall_requests.load();
  s->lag_seen = g_lag_requests.load();
  arm_timer(s, ready_at(s, now));
  return 0;
}

int sim_stop(snd_pcm_ioplug_t* io) {
  sim_of(io)->running = false;
  return 0;
}

snd_pcm_sframes_t sim_pointer(snd_pcm_ioplug_t* io) {
  SimPcm* s = sim_of(io);
  if (!s->running)
    return 0;
  const int64_t now = mono_ns();
  take_requests(s, now);
  const uint64_t xruns = g_xrun_requests.load();
  if (xruns != s->xrun_seen) {
    s->xrun_seen = xruns;
    return -EPIPE;
  }
  uint64_t hw = hw_frames(s, now);
  if (is_capture(s)) {
    if (hw - std::min(hw, s->transferred) > io->buffer_size)
      return -EPIPE;  // overrun: the application did not read in time
  } else if (hw > s->transferred) {
    if (io->state != SND_PCM_STATE_DRAINING)
      return -EPIPE;  // underrun: nothing left to play
    hw = s->transferred;
  }
  return snd_pcm_sframes_t(s->boundary ? hw % s->boundary : hw % io->buffer_size);
}

snd_pcm_sframes_t sim_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
  SimPcm* s = sim_of(io);
  auto* base = static_cast<uint8_t*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
  if (is_capture(s)) {
    const PgaGain gain = s->device == 0 ? pga_gain() : PgaGain{};
    for (snd_pcm_uframes_t i = 0; i < size; ++i) {
      const int64_t n = source_frame(s, s->transferred + i);
      int16_t l = sim_sound_sample(s->left, n, io->rate);
      int16_t r = sim_sound_sample(s->right, n, io->rate);
      if (!gain.unity) {
        l = amplify(l, gain.factor[0]);
        r = amplify(r, gain.factor[1]);
      }
      uint8_t* f = base + i * s->frame_bytes;
      if (s->device == 1) {
        // The receiver's word: the sample in the upper half, status bits below.
        const int32_t first = int32_t(uint32_t(uint16_t(r)) << 16 | 0x5A5Au);
        const int32_t second = int32_t(uint32_t(uint16_t(l)) << 16 | 0xA5A5u);
        std::memcpy(f, &first, 4);
        std::memcpy(f + 4, &second, 4);
      } else {
        std::memcpy(f, &l, 2);
        std::memcpy(f + 2, &r, 2);
      }
    }
  } else {
    wav_append(s, base, size * s->frame_bytes);
  }
  s->transferred += size;
  if (is_capture(s))
    lag_if_asked(s);
  return snd_pcm_sframes_t(size);
}

int sim_prepare(snd_pcm_ioplug_t* io) {
  SimPcm* s = sim_of(io);
  s->running = false;
  s->transferred = 0;
  // A writer may go on at once; a reader waits for the start.
  arm_timer(s, is_capture(s) ? 0 : 1);
  return 0;
}

int sim_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  SimPcm* s = sim_of(io);
  s->frame_bytes = unsigned(snd_pcm_format_physical_width(io->format) / 8) * io->channels;
  if (is_capture(s))
    load_sources(s);
  else
    wav_open(s);
  return 0;
}

int sim_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  SimPcm* s = sim_of(io);
  snd_pcm_uframes_t v = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &v) == 0)
    s->avail_min = std::max<snd_pcm_uframes_t>(v, 1);
  if (snd_pcm_sw_params_get_boundary(params, &v) == 0)
    s->boundary = v;
  return 0;
}

int sim_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  SimPcm* s = sim_of(io);
  uint64_t expirations = 0;
  while (::read(s->timer_fd, &expirations, sizeof expirations) > 0) {
  }
  *revents = 0;
  const int64_t now = mono_ns();
  if (s->running)
    take_requests(s, now);
  if (!s->running) {
    if (!is_capture(s))
      *revents = POLLOUT;
    return 0;
  }
  const int64_t at = ready_at(s, now);
  if (at <= now)
    *revents = is_capture(s) ? POLLIN : POLLOUT;
  arm_timer(s, at);
  return 0;
}

int sim_close(snd_pcm_ioplug_t* io) {
  SimPcm* s = sim_of(io);
  wav_close(s);
  if (s->timer_fd >= 0)
    ::close(s->timer_fd);
  delete s;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = sim_start,
    .stop = sim_stop,
    .pointer = sim_pointer,
    .transfer = sim_transfer,
    .close = sim_close,
    .hw_params = sim_hw_params,
    .hw_free = nullptr,
    .sw_params = sim_sw_params,
    .prepare = sim_prepare,
    .drain = nullptr,
    .pause = nullptr,
    .resume = nullptr,
    .poll_descriptors_count = nullptr,
    .poll_descriptors = nullptr,
    .poll_revents = sim_poll_revents,
    .dump = nullptr,
    .delay = nullptr,
    .query_chmaps = nullptr,
    .get_chmap = nullptr,
    .set_chmap = nullptr,
};

int set_constraints(SimPcm* s) {
  snd_pcm_ioplug_t* io = &s->io;
  const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  const unsigned format[] = {unsigned(s->device == 1 ? SND_PCM_FORMAT_S32_LE : SND_PCM_FORMAT_S16_LE)};
  s->frame_bytes = (s->device == 1 ? 4u : 2u) * kChannels;
  unsigned pmin = kMinPeriodFrames * s->frame_bytes;
  unsigned pmax = kMaxPeriodFrames * s->frame_bytes;
  const int64_t forced = board_setting_int("sound_period", 0);
  if (forced > 0) {
    const unsigned frames = unsigned(std::clamp<int64_t>(forced, kMinPeriodFrames, kMaxPeriodFrames));
    pmin = pmax = frames * s->frame_bytes;
  }
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
  if (!err)
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, format);
  if (!err)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels);
  if (!err)
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, sizeof kRates / sizeof kRates[0], kRates);
  if (!err)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, pmin, pmax);
  if (!err)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  if (!err)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 2 * pmin,
                                          kMaxBufferFrames * s->frame_bytes);
  return err;
}

}  // namespace

extern "C" {

// The board's control words for the running devices of this process:
// "xrun" (each running device reports an xrun at its next pointer update),
// "stall" (each one stops for value milliseconds; the sound of that time is
// lost) and "lag" (each running capture device's next transfer returns value
// milliseconds late, as to a starved reader). 0, or -EINVAL.
__attribute__((visibility("default"))) int dvrsim_sound_control(const char* what, int64_t value) {
  if (std::strcmp(what, "xrun") == 0) {
    g_xrun_requests.fetch_add(1);
    return 0;
  }
  if (std::strcmp(what, "stall") == 0 && value > 0 && value <= 60000) {
    g_stall_ms.store(value);
    g_stall_requests.fetch_add(1);
    return 0;
  }
  if (std::strcmp(what, "lag") == 0 && value > 0 && value <= 60000) {
    g_lag_ms.store(value);
    g_lag_requests.fetch_add(1);
    return 0;
  }
  return -EINVAL;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_DEFINE_FUNC(dvrsim) {
  long device = 0;
  if (alsa_sim_parse_card(conf, &device) != 0)
    return -EINVAL;
  if (device < 0 || device > 1 || (device == 1 && stream != SND_PCM_STREAM_CAPTURE))
    return -ENOENT;
  alsa_sim_board_root();
  auto* s = new SimPcm;
  s->device = int(device);
  s->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s->timer_fd < 0) {
    delete s;
    return -errno;
  }
  s->io.version = SND_PCM_IOPLUG_VERSION;
  s->io.name = device == 1 ? "Simulated board digital input" : "Simulated board codec";
  s->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC | SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
  s->io.poll_fd = s->timer_fd;
  s->io.poll_events = POLLIN;  // the timer's; sim_poll_revents tells what it means
  s->io.mmap_rw = 0;
  s->io.callback = &kCallbacks;
  s->io.private_data = s;
  int err = snd_pcm_ioplug_create(&s->io, name, stream, mode);
  if (err < 0) {
    ::close(s->timer_fd);
    delete s;
    return err;
  }
  err = set_constraints(s);
  if (err < 0) {
    snd_pcm_ioplug_delete(&s->io);
    return err;
  }
  *pcmp = s->io.pcm;
  return 0;
}

__attribute__((visibility("default"))) SND_PCM_PLUGIN_SYMBOL(dvrsim);

}  // extern "C"
