// The audio output thread on the simulated board: file playback fed through
// its FIFOs as the file reader does, live passthrough, the hand-over of the
// codec to the digital input; what it played lands in sim/sound_out.wav.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <thread>

#include "capture/sound.h"
#include "core/board_identity.h"
#include "core/stream.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/codec/codec_fault.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/eventually.h"
#include "tests/support/host_file.h"

namespace sound_test {
namespace {

constexpr size_t kBufferBytes = 4096;

// ADTS frames packed into audio buffers of at most 4096 bytes.
std::vector<std::vector<uint8_t>> pack(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& f : frames) {
    if (out.empty() || out.back().size() + f.size() > kBufferBytes)
      out.emplace_back();
    out.back().insert(out.back().end(), f.begin(), f.end());
  }
  return out;
}

struct Played {
  SimWavFormat format;
  std::vector<uint8_t> pcm;
};

Played played(const std::string& path) {
  Played p;
  const std::vector<uint8_t> bytes = host_file_bytes(path);
  size_t at = 0, len = 0;
  if (sim_wav_parse(bytes, p.format, at, len) == 0)
    p.pcm.assign(bytes.begin() + long(at), bytes.begin() + long(at + len));
  return p;
}

class Playback : public SoundTest {
 protected:
  void SetUp() override {
    SoundTest::SetUp();
    ASSERT_EQ(0, board_setting_set("sound_out", "1"));
    params().audio_input = 1;
  }
  // The audio output alone, playing files.
  void start_file_playback() {
    start(false, true);
    playback_env().passthru.store(0);
  }
  uint32_t frames_decoded() { return playback_env().stats.frames.load(); }
  // Every buffer of the audio output back in its free FIFO.
  bool all_buffers_back() {
    return eventually([&] { return Fifo_getNumEntries(playback_env().hFifo2) == 12; }, 10000);
  }
};

// A 44.1 kHz ADTS file while the device runs at 48 kHz: the setting takes
// the file's rate, the device is made again at it, and every frame plays at
// that rate (the rest of a buffer waits for the new device).
TEST_F(Playback, AdtsAt44100ChangesTheSetting) {
  const auto frames = ffmpeg_adts(board_.root(), 1000, 44100, 2, 1.5);
  ASSERT_GT(frames.size(), 50u);
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  for (const auto& b : pack(frames))
    ASSERT_TRUE(feed(b));
  ASSERT_TRUE(eventually([&] { return frames_decoded() >= frames.size(); }, 30000)) << frames_decoded();
  ASSERT_TRUE(all_buffers_back());
  stop();
  EXPECT_TRUE(log_.has("AAC samplerate changed to 44100"));
  EXPECT_TRUE(log_.has("Sound playback device started. left=100 right=100 srate=44100"));
  EXPECT_EQ(44100u, params().audio_sample_rate);
  const Played p = played(sim_file("sound_out.wav"));
  EXPECT_EQ(44100u, p.format.rate);
  EXPECT_EQ(2u, p.format.channels);
  EXPECT_EQ(frames.size() * kBufferBytes, p.pcm.size()) << "every frame played at 44.1 kHz";
  const auto left = channel_of(p.pcm, 2, 0);
  EXPECT_NEAR(1000, tone_hz(std::vector<int16_t>(left.begin() + 4096, left.end() - 4096), 44100), 10);
}

// A 32 kHz file plays at 32 kHz and leaves "Audio.SampleRate" in its range;
// a flush of the filled FIFO (the reader stopped), or the passthrough taking
// over, makes the device again at the setting's rate, and the thread goes on.
TEST_F(Playback, A32kHzFileThenAFlushOrPassthrough) {
  const auto frames = ffmpeg_adts(board_.root(), 600, 32000, 1, 1.0);
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  for (const auto& b : pack(frames))
    ASSERT_TRUE(feed(b));
  ASSERT_TRUE(eventually([&] { return frames_decoded() >= frames.size(); }, 30000)) << frames_decoded();
  EXPECT_EQ(48000u, params().audio_sample_rate);
  ASSERT_TRUE(log_.has("srate=32000"));
  const Played p = played(sim_file("sound_out.wav"));
  EXPECT_EQ(32000u, p.format.rate);
  EXPECT_EQ(frames.size() * kBufferBytes, p.pcm.size());
  const auto left = channel_of(p.pcm, 2, 0), right = channel_of(p.pcm, 2, 1);
  EXPECT_EQ(left, right);  // a mono file on both sides
  EXPECT_NEAR(600, tone_hz(std::vector<int16_t>(left.begin() + 4096, left.end() - 4096), 32000), 10);
  const size_t from = log_.text().size();
  Fifo_flush(playback_env().hFifo1);
  ASSERT_TRUE(log_.wait_for("Sound playback device started. left=100 right=100 srate=48000", 20000, from));
  ASSERT_TRUE(feed(pack(frames)[0]));
  ASSERT_TRUE(log_.wait_for("srate=32000", 20000, from));
  ASSERT_TRUE(all_buffers_back());
  const size_t live = log_.text().size();
  playback_env().passthru.store(1);
  ASSERT_TRUE(log_.wait_for("Sound playback device started. left=100 right=100 srate=48000", 20000, live))
      << log_.text().substr(live);
  stop();
  EXPECT_EQ(0, playback_env().result.load());
}

// Hostile buffers: refused headers, garbage, a frame longer than its
// buffer, a tail of eight bytes. Nothing is played from them, every buffer
// comes back, and good frames play on afterwards.
TEST_F(Playback, HostileBuffers) {
  const auto frames = ffmpeg_adts(board_.root(), 800, 48000, 2, 0.5);
  std::vector<std::vector<uint8_t>> bad;
  auto header = frames[3];
  header[2] = uint8_t(header[2] | (15 << 2));  // sampling index 15
  bad.push_back(header);
  auto short_len = frames[4];
  short_len[3] &= 0xFC;
  short_len[4] = 0;
  short_len[5] = uint8_t((3 << 5) | 0x1F);  // 3 bytes long
  bad.push_back(short_len);
  std::vector<uint8_t> garbage(900);
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = uint8_t((i * 7919) >> 3) | (i % 50 == 0 ? 0xFF : 0);
  bad.push_back(garbage);
  auto longer = frames[5];
  longer[4] = 0xFF;  // states more than the buffer holds
  bad.push_back(longer);
  bad.push_back(std::vector<uint8_t>(8, 0xFF));
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  for (const auto& b : bad)
    ASSERT_TRUE(feed(b));
  for (const auto& b : pack(frames))
    ASSERT_TRUE(feed(b));
  ASSERT_TRUE(eventually([&] { return frames_decoded() >= frames.size(); }, 30000)) << frames_decoded();
  ASSERT_TRUE(all_buffers_back());
  stop();
  EXPECT_GE(log_.count("bad ADTS header"), 2u);
  EXPECT_EQ(0, playback_env().result.load());
  EXPECT_EQ(48000u, params().audio_sample_rate);
}

// Failing decoders: made again after a pause, the buffers meanwhile handed
// back, and the sound goes on.
TEST_F(Playback, DecoderFailuresRecover) {
  const auto frames = ffmpeg_adts(board_.root(), 800, 48000, 2, 2.0);
  codec_fault_arm(CodecCall::adec_create, 0, 1);
  codec_fault_arm(CodecCall::adec_process, 10, 2);
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  // The reader goes on feeding, at about the pace of the sound, while the decoder fails.
  const auto buffers = pack(frames);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (size_t i = 0; frames_decoded() < 20; ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no frame decoded";
    ASSERT_TRUE(feed(buffers[i % buffers.size()]));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(all_buffers_back());
  stop();
  EXPECT_EQ(1u, log_.count("failed to create AAC audio decoder"));
  EXPECT_EQ(2u, log_.count("Failed to decode audio buffer"));
}

// The pause gate holds a buffer of another sender until it opens; the audio
// output's own PCM buffers are dropped while more wait, the newest plays.
TEST_F(Playback, PauseAndDroppedBuffers) {
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  Pause_on(playback_env().hPause);
  CompressedBufDesc* foreign = own_buffer(std::vector<uint8_t>(4096, 0x10));
  foreign->flags = kCompressedPcm;
  ASSERT_EQ(Dmai_EOK, Fifo_put(playback_env().hFifo1, foreign));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(feed(std::vector<uint8_t>(4096, uint8_t(0x20 + i)), true));
  EXPECT_EQ(0u, playback_env().stats.buffers.load()) << "paused";
  Pause_off(playback_env().hPause);
  ASSERT_TRUE(eventually([&] { return playback_env().stats.buffers.load() == 2; }, 10000));
  ASSERT_TRUE(all_buffers_back());
  stop();
  EXPECT_EQ(2u, playback_env().stats.dropped.load());
  EXPECT_EQ(2u, log_.count("dropping audio buf"));
  const Played p = played(sim_file("sound_out.wav"));
  ASSERT_EQ(8192u, p.pcm.size());
  EXPECT_EQ(0x10, p.pcm[0]);
  EXPECT_EQ(0x22, p.pcm[4096]);
}

// Quit while the gate is closed: main's shutdown opens it, the thread ends.
TEST_F(Playback, QuitWhilePaused) {
  start_file_playback();
  ASSERT_TRUE(log_.wait_for("srate=48000"));
  Pause_on(playback_env().hPause);
  CompressedBufDesc* foreign = own_buffer(std::vector<uint8_t>(4096, 0x10));
  foreign->flags = kCompressedPcm;
  ASSERT_EQ(Dmai_EOK, Fifo_put(playback_env().hFifo1, foreign));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop();
  EXPECT_EQ(1, audioOutputReleased.load());
}

// Board 6875 has no audio output: the thread says so and lets the device go.
TEST_F(Playback, NoOutputOn6875) {
  model_brd.store(6875);
  start(false, true);
  ASSERT_TRUE(log_.wait_for("No audio output"));
  EXPECT_EQ(1, audioOutputReleased.load());
  stop();
  EXPECT_EQ(0, playback_env().result.load());
  EXPECT_EQ(0u, playback_env().stats.devices.load());
}

// A PCM_STREAM of numbered periods, committed faster than they play: the
// passthrough plays only the newest there is each time, so what it plays
// rises without repeats, skips some, and ends with the last one.
TEST_F(Playback, PassthroughPlaysTheNewestPeriod) {
  StreamControl control{};
  StreamQueue queue{};
  std::vector<uint8_t> ring(65536);
  ASSERT_EQ(0, stream_register(&control, &queue, PCM_STREAM));
  ringbuffer_init_mem(&queue, ring, 0, 16, 32);
  start(false, true);
  playback_env().passthru.store(1);
  ASSERT_TRUE(log_.wait_for("Audio passthru starting"));
  constexpr int kPeriods = 60;
  for (int k = 1; k <= kPeriods; ++k) {
    const std::optional<uint32_t> at = ringbuffer_preallocate(&queue, 4096);
    ASSERT_TRUE(at);
    std::memset(ring.data() + *at, k, 4096);
    ASSERT_EQ(0, ringbuffer_commit(&queue, 4096, clock_90k(), 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  ASSERT_TRUE(eventually([&] {
    const Played p = played(sim_file("sound_out.wav"));
    return !p.pcm.empty() && p.pcm.back() == kPeriods;
  }, 10000));
  stop();
  stream_unregister(PCM_STREAM);
  ringbuffer_free(&queue);
  const Played p = played(sim_file("sound_out.wav"));
  ASSERT_EQ(0u, p.pcm.size() % 4096);
  std::vector<int> seen;
  for (size_t at = 0; at < p.pcm.size(); at += 4096) {
    EXPECT_TRUE(std::all_of(p.pcm.begin() + long(at), p.pcm.begin() + long(at + 4096),
                            [&](uint8_t b) { return b == p.pcm[at]; }));
    seen.push_back(p.pcm[at]);
  }
  for (size_t i = 1; i < seen.size(); ++i)
    EXPECT_GT(seen[i], seen[i - 1]) << testing::PrintToString(seen);
  EXPECT_LT(seen.size(), size_t(kPeriods)) << "older periods are passed over";
  EXPECT_EQ(kPeriods, seen.back());
}

// Selecting the digital input: the audio output lets the device go within a
// pass, the capture opens the digital input; back on the line input, the
// audio output takes the device again.
TEST_F(Playback, DigitalInputHandOver) {
  start();
  playback_env().passthru.store(1);
  ASSERT_TRUE(log_.wait_for("Audio passthru starting"));
  ASSERT_TRUE(eventually([&] { return playback_env().stats.periods.load() >= 10; }, 10000));
  set_param_u8(offsetof(ParamBlock, audio_input), 2);
  ASSERT_TRUE(log_.wait_for("Audio playback thread off"));
  ASSERT_TRUE(log_.wait_for("sound: input=Digital"));
  EXPECT_EQ(1, audioOutputReleased.load());
  const uint32_t periods = sound_capture_stats().periods.load();
  ASSERT_TRUE(eventually([&] { return sound_capture_stats().periods.load() >= periods + 10; }, 10000));
  const size_t from = log_.text().size();
  set_param_u8(offsetof(ParamBlock, audio_input), 1);
  ASSERT_TRUE(log_.wait_for("sound: input=Line", 20000, from));
  ASSERT_TRUE(log_.wait_for("Sound playback device started", 20000, from));
  const uint32_t played_before = playback_env().stats.periods.load();
  ASSERT_TRUE(eventually([&] { return playback_env().stats.periods.load() >= played_before + 10; }, 10000));
  EXPECT_EQ(0, audioOutputReleased.load());
  stop();
  EXPECT_EQ(1, audioOutputReleased.load());
}

}  // namespace
}  // namespace sound_test
