// The sound capture thread on the simulated board: what PCM_STREAM and
// AAC_STREAM carry, checked sample by sample against the board's sources at
// each entry's time stamp, and how the thread follows settings and recovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "capture/sound.h"
#include "capture/sound_alsa.h"
#include "core/board_identity.h"
#include "core/soc.h"
#include "display/display_setters.h"
#include "platform/sim/board_settings.h"
#include "platform/codec/adec1.h"
#include "platform/codec/codec_fault.h"
#include "platform/sim/sound_sim.h"
#include "platform/sound_host.h"
#include "platform/sim/sound_host_sim.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace sound_test {
namespace {

constexpr uint32_t kRate = 48000;
constexpr size_t kPeriodBytes = 4096;

// The median and the largest of a list of distances.
int64_t median_abs(std::vector<int64_t> v) {
  if (v.empty())
    return 1 << 30;
  for (auto& x : v)
    x = std::abs(x);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
int64_t max_abs(const std::vector<int64_t>& v) {
  int64_t m = 0;
  for (auto x : v)
    m = std::max(m, std::abs(x));
  return m;
}

// Every PCM entry holds one period of both sources, sample for sample, at
// its time stamp: within two frames as a rule (a loaded host may preempt
// the stamping between its two clock reads, so a few may be later, never by
// 10 ms). Returns how many entries were checked.
size_t expect_pcm_follows_sources(const std::vector<Entry>& pcm, const std::string& left,
                                  const std::string& right) {
  constexpr int64_t kLimit = 480;
  const SimSoundSource l = source_of(left, 0), r = source_of(right, 1);
  std::vector<int64_t> offsets;
  for (const Entry& e : pcm) {
    EXPECT_EQ(kPeriodBytes, e.data.size());
    const int64_t first = source_frame_of(e.timestamp, kRate);
    const int64_t k = source_offset(channel_of(e.data, 2, 0), l, first, kRate, kLimit);
    EXPECT_LE(std::abs(k), kLimit) << "left of seq " << e.seq << " is not the source at its time";
    // The right channel at the same frames.
    EXPECT_EQ(0, source_offset(channel_of(e.data, 2, 1), r, first + k, kRate, 0)) << "right of seq " << e.seq;
    offsets.push_back(k);
  }
  EXPECT_LE(median_abs(offsets), 2) << "offsets of the time stamps, largest " << max_abs(offsets);
  return offsets.size();
}

// The AAC entries' frames as one ADTS stream in a file; decoded by ffmpeg.
std::vector<int16_t> decode_aac(const std::vector<Entry>& aac, const std::string& path) {
  {
    std::ofstream f(path, std::ios::binary);
    for (const Entry& e : aac)
      f.write(reinterpret_cast<const char*>(e.data.data()), std::streamsize(e.data.size()));
  }
  const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", "-ac", "1", path + ".raw"});
  EXPECT_EQ(0, r.status) << r.err;
  return channel_of(host_file_bytes(path + ".raw"), 1, 0);
}

void set_input(ParamBlock& p, int input) { p.audio_input = uint8_t(input); }

struct InputCase {
  const char* name;
  int input;
  int mono_mode;  // 1 right, 2 left
};

class CaptureInputs : public SoundTest, public ::testing::WithParamInterface<InputCase> {};

// PCM: both sources in their channels at the entries' times (the digital
// input's channels swapped back and its delay taken off); AAC: mono ADTS
// frames of one channel, one per period, stamped with the time of the sound
// they carry.
TEST_P(CaptureInputs, StreamsCarryTheSources) {
  const InputCase& c = GetParam();
  ASSERT_EQ(0, board_setting_set("sound_left", "tone:440"));
  ASSERT_EQ(0, board_setting_set("sound_right", "click"));
  set_input(params(), c.input);
  params().audio_mono_mode = uint8_t(c.mono_mode);
  start();
  StreamCollector pcm(PCM_STREAM), aac(AAC_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(aac.start());
  ASSERT_TRUE(aac.wait_count(150));
  ASSERT_TRUE(pcm.wait_count(150));
  aac.stop();
  pcm.stop();
  stop();
  const auto p = pcm.entries(), a = aac.entries();
  EXPECT_TRUE(log_.has(std::string("input=") + (c.input == 2 ? "Digital" : "Line")));
  EXPECT_GE(expect_pcm_follows_sources(p, "tone:440", "click"), 150u);

  // Each AAC entry is one ADTS frame; the stream decodes to the chosen channel.
  for (const Entry& e : a) {
    ASSERT_GE(e.data.size(), 7u);
    EXPECT_EQ(e.data.size(), size_t(((e.data[3] & 3) << 11) | (e.data[4] << 3) | (e.data[5] >> 5)));
    EXPECT_EQ(1, ((e.data[2] & 1) << 2) | (e.data[3] >> 6));  // mono
  }
  const std::vector<int16_t> sound = decode_aac(a, board_.host("/aac.aac"));
  ASSERT_EQ(a.size() * 1024, sound.size());
  if (c.mono_mode == 2) {
    EXPECT_NEAR(440, tone_hz(std::vector<int16_t>(sound.begin() + 4096, sound.end()), kRate), 5);
    return;
  }
  // Clicks: each lies in the decoded frame of the entry whose time holds
  // its whole second, where that time says (the codec smears it a little).
  std::vector<int64_t> misses;
  for (size_t k = 2; k < a.size(); ++k) {
    const int64_t first = source_frame_of(a[k].timestamp, kRate);
    const int64_t into = (int64_t(kRate) - first % int64_t(kRate)) % int64_t(kRate);
    if (into < 64 || into >= 1024 - 64)
      continue;
    size_t loudest = 0;
    for (size_t i = 0; i < 1024; ++i)
      if (sound[k * 1024 + i] > sound[k * 1024 + loudest])
        loudest = i;
    misses.push_back(int64_t(loudest) - into);
  }
  ASSERT_GE(misses.size(), 1u);
  EXPECT_LE(median_abs(misses), 48) << testing::PrintToString(misses);
}

INSTANTIATE_TEST_SUITE_P(Inputs, CaptureInputs,
                         ::testing::Values(InputCase{"line_right", 1, 1}, InputCase{"digital_right", 2, 1},
                                           InputCase{"line_left", 1, 2}),
                         [](const ::testing::TestParamInfo<InputCase>& i) { return std::string(i.param.name); });

// The peak of each channel of a PCM period.
std::array<int, 2> peaks(const Entry& e) {
  std::array<int, 2> p{0, 0};
  for (int c = 0; c < 2; ++c)
    for (int16_t v : channel_of(e.data, 2, c))
      p[size_t(c)] = std::max(p[size_t(c)], std::abs(int(v)));
  return p;
}

struct LevelCase {
  const char* name;
  int input;
  bool amplified;  // the analog inputs pass the codec's capture amplifier
};

class CaptureLevels : public SoundTest, public ::testing::WithParamInterface<LevelCase> {};

// "Audio.Mute" and the capture volume, changed while the thread runs, reach
// the periods: a muted channel is silent on every input; the volume scales
// the analog inputs (0.5 dB a step) and leaves the digital one as it came.
TEST_P(CaptureLevels, MuteSilencesAndVolumeScales) {
  const LevelCase& c = GetParam();
  ASSERT_EQ(0, board_setting_set("sound_left", "tone:440"));
  ASSERT_EQ(0, board_setting_set("sound_right", "tone:1000"));
  set_input(params(), c.input);
  params().audio_volume_left = params().audio_volume_right = 0;
  params().audio_mute = 0;
  start(true, false);
  StreamCollector pcm(PCM_STREAM);
  ASSERT_TRUE(pcm.start());
  const int full = kSimToneAmplitude, doubled = c.amplified ? 23940 : full;  // 12 steps: x1.995
  const struct {
    int mute, volume;
    std::array<int, 2> peak;
  } steps[] = {{0, 0, {full, full}}, {1, 0, {0, full}}, {3, 0, {0, 0}}, {0, 12, {doubled, doubled}}};
  for (const auto& step : steps) {
    SCOPED_TRACE("mute " + std::to_string(step.mute) + " volume " + std::to_string(step.volume));
    set_param_u8(offsetof(ParamBlock, audio_volume_left), step.volume);
    set_param_u8(offsetof(ParamBlock, audio_volume_right), step.volume);
    set_param_u8(offsetof(ParamBlock, audio_mute), step.mute);
    const auto near = [&](const Entry& e) {
      const std::array<int, 2> p = peaks(e);
      return std::abs(p[0] - step.peak[0]) <= step.peak[0] / 50 && std::abs(p[1] - step.peak[1]) <= step.peak[1] / 50;
    };
    // The thread takes the settings up within a period or two; from the
    // first period at the new level on, every one keeps it.
    size_t first = pcm.count();
    bool reached = false;
    for (size_t n = first; !reached && n < first + 100; ++n) {
      ASSERT_TRUE(pcm.wait_count(n + 1));
      reached = near(pcm.entries()[n]);
      if (reached)
        first = n;
    }
    ASSERT_TRUE(reached) << "last peaks " << testing::PrintToString(peaks(pcm.entries().back()));
    ASSERT_TRUE(pcm.wait_count(first + 8));
    const std::vector<Entry> got = pcm.entries();
    for (size_t n = first; n < first + 8; ++n)
      EXPECT_TRUE(near(got[n])) << "period " << n << ": " << testing::PrintToString(peaks(got[n]));
  }
  pcm.stop();
  stop();
}

INSTANTIATE_TEST_SUITE_P(Inputs, CaptureLevels,
                         ::testing::Values(LevelCase{"line", 1, true}, LevelCase{"digital", 2, false}),
                         [](const ::testing::TestParamInfo<LevelCase>& i) { return std::string(i.param.name); });

// Without a reader of AAC_STREAM nothing is encoded, while PCM_STREAM fills.
TEST_F(SoundTest, NoAacReaderNoEncoding) {
  set_input(params(), 1);
  start(true, false);
  StreamCollector pcm(PCM_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(pcm.wait_count(50));
  pcm.stop();
  stop();
  EXPECT_EQ(0u, sound_capture_stats().aac_frames.load());
  EXPECT_FALSE(log_.has("aac 0x")) << "no encoder call";
}

// A new bit rate retunes the encoder it has; a new sample rate makes a new
// device and a new encoder at that rate.
TEST_F(SoundTest, BitRateAndSampleRateChanges) {
  set_input(params(), 1);
  start(true, false);
  StreamCollector aac(AAC_STREAM);
  ASSERT_TRUE(aac.start());
  ASSERT_TRUE(aac.wait_count(20));
  set_param_u32(offsetof(ParamBlock, audio_bit_rate), 64000);
  ASSERT_TRUE(log_.wait_for("sound: AAC bitrate 64000"));
  EXPECT_EQ(1u, sound_capture_stats().encoders.load());
  const size_t before = aac.count();
  ASSERT_TRUE(aac.wait_count(before + 20));
  set_param_u32(offsetof(ParamBlock, audio_sample_rate), 44100);
  ASSERT_TRUE(log_.wait_for("sound sample rate 44100 48000 or channels changed"));
  ASSERT_TRUE(log_.wait_for("aac: ADTS=1 ch=1 in=2048 out=1543 rate=44100 4"));
  ASSERT_TRUE(aac.wait_count(aac.count() + 20));
  aac.stop();
  stop();
  EXPECT_EQ(2u, sound_capture_stats().devices.load());
  EXPECT_EQ(2u, sound_capture_stats().encoders.load());
}

struct PeriodCase {
  int forced;  // "sound_period"
};

class CapturePeriods : public SoundTest, public ::testing::WithParamInterface<PeriodCase> {};

// Whatever period the device grants, every pass reads 1024 frames: the
// entries are whole periods of the sources at their times.
TEST_P(CapturePeriods, EntriesAreAlways1024Frames) {
  ASSERT_EQ(0, board_setting_set("sound_period", std::to_string(GetParam().forced)));
  set_input(params(), 1);
  start(true, false);
  StreamCollector pcm(PCM_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(pcm.wait_count(60));
  pcm.stop();
  stop();
  EXPECT_TRUE(log_.has("[Sound] Failed to set period size (1024) , got (" + std::to_string(GetParam().forced) + ")"));
  EXPECT_GE(expect_pcm_follows_sources(pcm.entries(), "tone:440", "tone:1000"), 60u);
}

INSTANTIATE_TEST_SUITE_P(Forced, CapturePeriods, ::testing::Values(PeriodCase{256}, PeriodCase{3000}),
                         [](const ::testing::TestParamInfo<PeriodCase>& i) {
                           return std::to_string(i.param.forced);
                         });

// An xrun and a stall of the device: the overrun is counted and logged, the
// periods go on, and every one still holds the sources at its time stamp.
TEST_F(SoundTest, XrunAndStallRecover) {
  set_input(params(), 1);
  start(true, false);
  StreamCollector pcm(PCM_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(pcm.wait_count(20));
  std::string reply;
  ASSERT_EQ(0, sim_sound_control({"sound", "xrun"}, reply)) << reply;
  ASSERT_TRUE(log_.wait_for("overrun!!! last capture was"));
  ASSERT_TRUE(pcm.wait_count(pcm.count() + 20));
  ASSERT_EQ(0, sim_sound_control({"sound", "stall", "300"}, reply)) << reply;
  ASSERT_TRUE(pcm.wait_count(pcm.count() + 40));
  pcm.stop();
  stop();
  EXPECT_GE(sound_capture_stats().overruns.load(), 1u);
  const auto entries = pcm.entries();
  EXPECT_GE(expect_pcm_follows_sources(entries, "tone:440", "tone:1000"), 80u);
  int32_t longest = 0;
  for (size_t i = 1; i < entries.size(); ++i)
    longest = std::max(longest, int32_t(entries[i].timestamp - entries[i - 1].timestamp));
  EXPECT_GE(longest, 300 * 90 - 1920) << "the stall's sound is lost";
}

struct LagCase {
  const char* name;
  int forced;  // "sound_period", 0 for the period the capture asks for
};

class CaptureLag : public SoundTest, public ::testing::WithParamInterface<LagCase> {};

// Ten seconds of noise in each channel (a board file): unlike a tone, no
// shift of the time line matches it again.
std::string write_noise_wav(const TestBoard& board) {
  constexpr uint32_t kFrames = 10 * kRate;
  std::vector<uint8_t> bytes = sim_wav_header(SimWavFormat{kRate, 2}, kFrames * 4);
  std::mt19937 random(7206);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  for (uint32_t i = 0; i < kFrames * 2; ++i) {
    const uint16_t v = uint16_t(int16_t(sample(random)));
    bytes.push_back(uint8_t(v & 0xFF));
    bytes.push_back(uint8_t(v >> 8));
  }
  std::ofstream(board.host("/sim/noise.wav"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return "/sim/noise.wav";
}

// A reader its host starves for longer than the device's buffer (half a
// second): the device overruns after a whole period was read (before its
// time stamp is taken) or, with short device periods, while a period is
// still being read. Either way every entry holds the sources at its time
// stamp: a period is never stamped with the time after the gap while its
// sound is from before it.
TEST_P(CaptureLag, StarvedReaderKeepsEachPeriodAtItsTime) {
  if (GetParam().forced)
    ASSERT_EQ(0, board_setting_set("sound_period", std::to_string(GetParam().forced)));
  const std::string noise = write_noise_wav(board_);
  ASSERT_EQ(0, board_setting_set("sound_left", noise));
  ASSERT_EQ(0, board_setting_set("sound_right", noise));
  set_input(params(), 1);
  start(true, false);
  StreamCollector pcm(PCM_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(pcm.wait_count(20));
  std::string reply;
  ASSERT_EQ(0, sim_sound_control({"sound", "lag", "700"}, reply)) << reply;
  ASSERT_TRUE(log_.wait_for("overrun!!! last capture was"));
  ASSERT_TRUE(pcm.wait_count(pcm.count() + 20));
  pcm.stop();
  stop();
  EXPECT_GE(sound_capture_stats().overruns.load(), 1u);
  EXPECT_GE(expect_pcm_follows_sources(pcm.entries(), noise, noise), 40u);
}

INSTANTIATE_TEST_SUITE_P(Periods, CaptureLag,
                         ::testing::Values(LagCase{"asked", 0}, LagCase{"short", 256}),
                         [](const ::testing::TestParamInfo<LagCase>& i) { return std::string(i.param.name); });

// A failing encoder: no AAC for a while, PCM all along, then AAC again.
TEST_F(SoundTest, EncoderFailuresRecover) {
  set_input(params(), 1);
  codec_fault_arm(CodecCall::aenc_create, 0, 2);
  codec_fault_arm(CodecCall::aenc_process, 10, 3);
  start(true, false);
  StreamCollector pcm(PCM_STREAM), aac(AAC_STREAM);
  ASSERT_TRUE(pcm.start());
  ASSERT_TRUE(aac.start());
  ASSERT_TRUE(aac.wait_count(40, 60000));
  aac.stop();
  pcm.stop();
  stop();
  EXPECT_EQ(2u, log_.count("Failed to create audio encoder: aacenc"));
  EXPECT_EQ(3u, log_.count("Aenc1_process returned -1"));
  EXPECT_EQ(1u, sound_capture_stats().devices.load());
  EXPECT_GT(pcm.count(), aac.count() + 40) << "PCM went on while the encoder failed";
}

// Board 6506 has no digital input: its setting falls back to the line input.
TEST_F(SoundTest, DigitalInputOn6506IsLine) {
  model_brd.store(6506);
  set_input(params(), 2);
  start(true, false);
  ASSERT_TRUE(log_.wait_for("sound: input=Line"));
  stop();
  EXPECT_EQ(1, params().audio_input);
}

// The quit code ends the threads wherever they wait.
TEST_F(SoundTest, QuitWhileWaitingForTheDigitalInput) {
  set_input(params(), 2);
  audioOutputReleased.store(0);  // as if the audio output still held the device
  start(true, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(log_.has("sound: input="));
  stop();
  EXPECT_EQ(0u, sound_capture_stats().devices.load());
}

TEST_F(SoundTest, QuitWithTheDisplayOff) {
  set_input(params(), 1);
  set_display_power(0);
  start();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop();
  EXPECT_EQ(0u, sound_capture_stats().devices.load());
  EXPECT_EQ(0u, playback_env().stats.devices.load());
}

// The display going off closes the capture device; coming back opens it again.
TEST_F(SoundTest, DisplayPowerCyclesTheDevice) {
  set_input(params(), 1);
  start(true, false);
  ASSERT_TRUE(log_.wait_for("sound: input=Line"));
  set_display_power(0);
  ASSERT_TRUE(log_.wait_for("sound powering down"));
  set_display_power(1);
  const size_t from = log_.text().size();
  ASSERT_TRUE(log_.wait_for("sound: input=Line", 20000, from));
  stop();
  EXPECT_EQ(2u, sound_capture_stats().devices.load());
}

// ALSA pointed anywhere but at the simulated card: nothing is opened (the
// host's sound devices are never touched), the threads idle until quit.
TEST_F(SoundTest, NoOtherCardIsOpened) {
  ASSERT_EQ(0, ::setenv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf", 1));
  set_input(params(), 1);
  start();
  ASSERT_TRUE(log_.wait_for("sound: the simulated sound card is not selected: no sound capture"));
  ASSERT_TRUE(log_.wait_for("playback: the simulated sound card is not selected: no sound output"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop();
  EXPECT_EQ(0, sound_host_configure());
  EXPECT_EQ(0u, sound_capture_stats().devices.load());
  EXPECT_EQ(0u, playback_env().stats.devices.load());
}

}  // namespace
}  // namespace sound_test
