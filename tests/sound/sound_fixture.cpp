/*
 * Implements the sound fixture: SetUp readies a fresh simulated board and its sound host, start
 * runs the capture and playback threads between an init and a cleanup rendezvous, and stop, also
 * called from TearDown, takes them down again. While they run, feed plays the file reader's part
 * on the playback FIFOs, and StreamCollector copies stream entries on its own thread under a
 * mutex. The free helpers turn time stamps into source frames, split and measure samples, make AAC
 * with ffmpeg and pair flashes with clicks.
 */
#include "tests/sound/sound_fixture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/board.h"
#include "capture/sound.h"
#include "capture/sound_mixer.h"
#include "core/board_identity.h"
#include "core/quit.h"
#include "core/soc.h"
#include "display/display_setters.h"
#include "core/util.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/codec/codec_fault.h"
#include "platform/sound_host.h"
#include "platform/sim/sound_host_sim.h"
#include "tests/support/elementary.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"
#include "tests/support/playback_env.h"
#include "tests/support/run_tool.h"

namespace sound_test {

std::string mixer_control(const std::string& name) {
  const ToolResult r = run_tool({"amixer", "-D", "hw:0", "cget", "name=" + name});
  const size_t at = r.out.find(": values=");
  // The value is the text after ": values=" (9 characters) up to the end of that line, so "  :
  // values=on" gives "on"; without that marker the tool's error is returned in brackets.
  return at == std::string::npos ? "(" + r.err + ")" : r.out.substr(at + 9, r.out.find('\n', at) - at - 9);
}

// ---- StreamCollector ------------------------------------------------------------

bool StreamCollector::start() {
  st_ = StreamState{};
  // PCM_STREAM is read in PCM mode and any other id in AAC mode; when the attach fails, no thread
  // is started.
  if (stream_state_attach(id_, id_ == PCM_STREAM ? StreamMode_Audio_PCM : StreamMode_Audio_AAC, &st_) != 0)
    return false;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
  return true;
}

void StreamCollector::stop() {
  stop_ = true;
  if (thread_.joinable())
    thread_.join();
  // st_ starts empty, so a stop before any successful start, as from the destructor, skips the
  // detach.
  if (st_.streamq)
    stream_state_detach(&st_);
}

void StreamCollector::run() {
  while (!stop_) {
    // The 50 ms limit bounds how long the loop takes to see stop_.
    StreamBuffer* sb = stream_state_dequeue_timeout(&st_, 50);
    if (!sb)
      continue;
    Entry e;
    const uint8_t* p = Buffer_getUserPtr(sb->buf);
    e.data.assign(p, p + Buffer_getNumBytesUsed(sb->buf));
    e.timestamp = sb->timestamp;
    e.seq = sb->seq;
    // The check comes after the copy so that it covers every copied byte; a dropped entry also
    // leaves losses_ unchanged.
    if (stream_state_check_current(&st_) != 0)
      continue;  // overwritten while copied
    losses_.store(st_.losses);
    std::lock_guard<std::mutex> g(lock_);
    entries_.push_back(std::move(e));
  }
}

std::vector<Entry> StreamCollector::entries() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_;
}

size_t StreamCollector::count() {
  std::lock_guard<std::mutex> g(lock_);
  return entries_.size();
}

bool StreamCollector::wait_count(size_t n, int ms) {
  return eventually([&] { return count() >= n; }, ms);
}

// ---- SoundTest ------------------------------------------------------------------

void SoundTest::SetUp() {
  ASSERT_TRUE(board_.ok());
  // The threads run only while the quit code says running, so it is reset before anything starts.
  quit_code_set(kQuitRunning);
  board_init();
  board.params = kParamDefaults;
  model_brd.store(7206);
  sound_reset_state();
  codec_fault_clear();
  ASSERT_EQ(arena_init(), 0);
  ASSERT_EQ(0, sound_host_configure());
  log_ = LogCapture();
}

void SoundTest::TearDown() {
  stop();
  codec_fault_clear();
  // A test that turned the display off has it turned back on for the next one.
  if (display_power_off())
    set_display_power(1);
  sound_mixer_close();
  for (Buffer_Handle b : own_buffers_)
    Buffer_delete(b);
  for (CompressedBufDesc* d : own_descs_)
    delete d;
  if (own_fifo_)
    Fifo_delete(own_fifo_);
}

void SoundTest::start(bool capture, bool playback) {
  // Each started thread and the test itself meet; capture alone gives 2 parties, both threads give
  // 3.
  const int parties = (capture ? 1 : 0) + (playback ? 1 : 0) + 1;
  init_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
  cleanup_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
  static const int32_t kFlags[3] = {1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    board_envs.audio[i].flags = kFlags[i];
    board_envs.soundEnv.audio[i] = &board_envs.audio[i];
  }
  PlaybackEnv& pb = board_envs.playbackEnv;
  test_playback_env_init(pb, &board.params, init_, cleanup_);
  SoundEnv& se = board_envs.soundEnv;
  se.name = "sound";
  se.params = &board.params;
  se.hRendezvousInit = init_;
  se.hRendezvousCleanup = cleanup_;
  se.engineName = "encode";
  se.sampleRate = 48000;
  se.channels = 2;
  se.passthru = 1;
  // test_playback_env_init has just created these FIFOs, so the capture thread sees the output's
  // FIFOs only because this step follows it.
  se.hPlaybackFifo2.store(pb.hFifo2);
  se.hPlaybackFifo1.store(pb.hFifo1);
  auto spawn = [&](void* (*fn)(void*), void* env) {
    pthread_t t{};
    ASSERT_EQ(0, pthread_create(&t, nullptr, fn, env));
    threads_.push_back(t);
  };
  if (capture)
    spawn(soundCaptureThrFxn, &se);
  if (playback)
    spawn(soundPlaybackThrFxn, &pb);
  started_ = true;
  // Meeting here makes start return only once every spawned thread has reached its init
  // rendezvous.
  Rendezvous_meet(init_);
}

void SoundTest::stop() {
  // Without a start there is no one to meet, so a test's own stop followed by TearDown's stop
  // meets only once.
  if (!started_)
    return;
  quit_code_set(kQuitExit);
  // The playback thread may be held at its pause gate, where it could never reach the cleanup
  // rendezvous.
  Pause_off(board_envs.playbackEnv.hPause);
  Rendezvous_meet(cleanup_);
  for (pthread_t t : threads_)
    pthread_join(t, nullptr);
  threads_.clear();
  started_ = false;
  Rendezvous_delete(init_);
  Rendezvous_delete(cleanup_);
  PlaybackEnv& pb = board_envs.playbackEnv;
  Fifo_delete(pb.hFifo1);
  Fifo_delete(pb.hFifo2);
  Pause_delete(pb.hPause);
  pb.hFifo1 = pb.hFifo2 = nullptr;
  pb.hPause = nullptr;
  // Setting running again lets a later start in the same test launch threads that do not quit at
  // once.
  quit_code_set(kQuitRunning);
}

bool SoundTest::feed(const std::vector<uint8_t>& bytes, bool pcm, uint32_t timestamp) {
  PlaybackEnv& pb = board_envs.playbackEnv;
  // Waits up to 5000 ms for a free buffer on hFifo2; the filled one goes to hFifo1.
  if (Fifo_poll(pb.hFifo2, 5000) != 1)
    return false;
  void* p = nullptr;
  if (Fifo_get(pb.hFifo2, &p) != Dmai_EOK || !p)
    return false;
  auto* d = static_cast<CompressedBufDesc*>(p);
  // Longer input is cut to the buffer's size: 3000 bytes into a 2048-byte buffer queue 2048.
  const size_t n = std::min<size_t>(bytes.size(), size_t(Buffer_getSize(d->buf)));
  std::memcpy(Buffer_getUserPtr(d->buf), bytes.data(), n);
  Buffer_setNumBytesUsed(d->buf, int32_t(n));
  d->flags = pcm ? kCompressedPcm : 0;
  d->timestamp = timestamp;
  return Fifo_put(pb.hFifo1, d) == Dmai_EOK;
}

CompressedBufDesc* SoundTest::own_buffer(const std::vector<uint8_t>& bytes) {
  if (!own_fifo_)
    own_fifo_ = Fifo_create(&Fifo_Attrs_DEFAULT);
  // At least 16 bytes, so empty input still gets a buffer; TearDown deletes the buffers, the
  // descriptors and the FIFO.
  Buffer_Handle b = Buffer_create(int32_t(std::max<size_t>(bytes.size(), 16)), nullptr);
  std::memcpy(Buffer_getUserPtr(b), bytes.data(), bytes.size());
  Buffer_setNumBytesUsed(b, int32_t(bytes.size()));
  own_buffers_.push_back(b);
  auto* d = new CompressedBufDesc{b, own_fifo_, 0, 0, 0};
  own_descs_.push_back(d);
  return d;
}

// ---- helpers -------------------------------------------------------------------

int64_t mono_ns_of(uint32_t ts) {
  // The tick difference is taken as signed 32-bit, so it survives wraparound and a stamp slightly
  // ahead gives a later moment; 9000 ticks ago is now minus 100 ms.
  return clock_mono_ns() - int64_t(int32_t(clock_90k() - ts)) * 1000000000 / 90000;
}

int64_t source_frame_of(uint32_t ts, uint32_t rate) { return sim_sound_frame_at(mono_ns_of(ts), rate); }

SimSoundSource source_of(const std::string& text, int channel) {
  SimSoundSource s;
  std::string err;
  EXPECT_EQ(0, sim_sound_source_parse(text, channel, s, err)) << err;
  return s;
}

std::vector<int16_t> channel_of(const std::vector<uint8_t>& pcm, int channels, int c) {
  // Frames are the bytes divided by 2 per sample per channel: 10 bytes of stereo give 2 frames,
  // and a trailing partial frame is dropped.
  std::vector<int16_t> out(pcm.size() / (2u * unsigned(channels)));
  for (size_t i = 0; i < out.size(); ++i)
    std::memcpy(&out[i], pcm.data() + (i * size_t(channels) + size_t(c)) * 2, 2);
  return out;
}

double tone_hz(const std::vector<int16_t>& x, uint32_t rate) {
  if (x.size() < 2)
    return 0;
  int crossings = 0;
  for (size_t i = 1; i < x.size(); ++i)
    crossings += (x[i - 1] < 0) != (x[i] < 0) ? 1 : 0;
  // A sine crosses zero twice per cycle: 880 crossings in 48000 samples at 48000 Hz give 440 Hz.
  return crossings / 2.0 / (double(x.size()) / rate);
}

int64_t source_offset(const std::vector<int16_t>& samples, const SimSoundSource& s, int64_t first, uint32_t rate,
                      int64_t range) {
  // The first matching k from -range upward wins; empty samples match at -range.
  for (int64_t k = -range; k <= range; ++k) {
    bool all = true;
    for (size_t i = 0; i < samples.size() && all; ++i)
      all = samples[i] == sim_sound_sample(s, first + int64_t(i) + k, rate);
    if (all)
      return k;
  }
  return range + 1;
}

std::vector<std::vector<uint8_t>> ffmpeg_adts(const std::string& dir, int hz, uint32_t rate, int channels,
                                              double seconds) {
  const std::string out = dir + "/tone" + std::to_string(hz) + "_" + std::to_string(rate) + ".aac";
  const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(hz) + ":sample_rate=" + std::to_string(rate) +
                                     ":duration=" + std::to_string(seconds),
                                 "-ac", std::to_string(channels), "-c:a", "aac", "-b:a", "128k", "-f", "adts", out});
  EXPECT_EQ(0, r.status) << r.err;
  return split_adts(host_file_bytes(out));
}

namespace {

// times must not be empty; on a tie the earlier element is kept.
double nearest_of(const std::vector<double>& times, double t) {
  return *std::min_element(times.begin(), times.end(),
                           [&](double a, double b) { return std::abs(a - t) < std::abs(b - t); });
}

void note_alone(ClickPairs& out, double flash, const char* nearest_ms) {
  char note[64];
  std::snprintf(note, sizeof note, "at %.3f s (nearest click %s); ", flash, nearest_ms);
  out.alone += note;
  out.unpaired++;
}

}  // namespace

ClickPairs pair_clicks(const std::vector<double>& flashes, const std::vector<double>& clicks) {
  ClickPairs out;
  for (double f : flashes) {
    if (clicks.empty()) {
      note_alone(out, f, "none");
      continue;
    }
    const double c = nearest_of(clicks, f);
    // A pair needs mutual nearness: flash 2.00 s and click 2.04 s, with no flash nearer to that
    // click, give offset 0.04.
    if (std::abs(c - f) < 0.5 && nearest_of(flashes, c) == f) {
      out.offsets.push_back(c - f);
      continue;
    }
    char ms[24];
    // The gap is shown in milliseconds with its sign, so a click 0.62 s before the flash reads
    // "-620.0 ms".
    std::snprintf(ms, sizeof ms, "%.1f ms", (c - f) * 1000);
    note_alone(out, f, ms);
  }
  return out;
}

}  // namespace sound_test
