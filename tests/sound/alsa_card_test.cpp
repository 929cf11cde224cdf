// The simulated board's sound card as other programs see it: arecord, aplay
// and amixer (ALSA's own tools) in their own processes, on the card that the
// ALSA configuration beside the executables names.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <fstream>

#include "platform/sim/board_settings.h"
#include "platform/sim/sound_source.h"
#include "platform/sound_host.h"
#include "platform/sim/sound_host_sim.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace sound_test {
namespace {

class AlsaCard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(0, sound_host_configure());
  }
  // Records seconds of a device: its raw samples.
  std::vector<uint8_t> record(const std::string& device, const std::string& format, double seconds) {
    const std::string out = board_.host("/rec.raw");
    const ToolResult r = run_tool({"arecord", "-q", "-D", device, "-f", format, "-c", "2", "-r", "48000", "-s",
                                   std::to_string(int(seconds * 48000)), "-t", "raw", out});
    EXPECT_EQ(0, r.status) << r.err;
    return host_file_bytes(out);
  }
  TestBoard board_;
};

// Each channel's source on both capture devices; the digital input's words
// carry the sample in their upper half, right channel first.
TEST_F(AlsaCard, EachChannelHasItsSourceOnBothDevices) {
  ASSERT_EQ(0, board_setting_set("sound_left", "tone:500"));
  ASSERT_EQ(0, board_setting_set("sound_right", "tone:1500"));
  const auto analog = record("hw:0,0", "S16_LE", 0.5);
  ASSERT_EQ(24000u * 4, analog.size());
  EXPECT_NEAR(500, tone_hz(channel_of(analog, 2, 0), 48000), 5);
  EXPECT_NEAR(1500, tone_hz(channel_of(analog, 2, 1), 48000), 5);
  const auto digital = record("hw:0,1", "S32_LE", 0.5);
  ASSERT_EQ(24000u * 8, digital.size());
  std::vector<int16_t> first, second;
  for (size_t i = 0; i + 8 <= digital.size(); i += 8) {
    int32_t a, b;
    std::memcpy(&a, &digital[i], 4);
    std::memcpy(&b, &digital[i + 4], 4);
    first.push_back(int16_t(a >> 16));
    second.push_back(int16_t(b >> 16));
  }
  EXPECT_NEAR(1500, tone_hz(first, 48000), 5);
  EXPECT_NEAR(500, tone_hz(second, 48000), 5);
}

// A WAV file as the source: the recording is the file's samples, one after
// the other, none lost or repeated; a click comes at each whole second, a
// second of frames apart.
TEST_F(AlsaCard, SamplesFollowTheSourceWithoutAGap) {
  // A pseudo-random WAV of 0.3 s: every window of it is unique.
  std::vector<int16_t> noise(14400);
  uint32_t x = 12345;
  for (auto& v : noise) {
    x = x * 1103515245 + 12345;
    v = int16_t(x >> 16);
  }
  std::vector<uint8_t> wav = sim_wav_header(SimWavFormat{48000, 1}, uint32_t(noise.size() * 2));
  wav.insert(wav.end(), reinterpret_cast<uint8_t*>(noise.data()),
             reinterpret_cast<uint8_t*>(noise.data()) + noise.size() * 2);
  std::ofstream(board_.host("/noise.wav"), std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  ASSERT_EQ(0, board_setting_set("sound_left", "noise.wav"));
  ASSERT_EQ(0, board_setting_set("sound_right", "click"));
  const auto pcm = record("hw:0,0", "S16_LE", 2.5);
  const auto left = channel_of(pcm, 2, 0), right = channel_of(pcm, 2, 1);
  ASSERT_EQ(120000u, left.size());
  size_t start = 0;
  while (start < noise.size() && !std::equal(left.begin(), left.begin() + 64, noise.begin() + long(start)))
    ++start;
  ASSERT_LT(start, noise.size()) << "the recording is not the file's sound";
  for (size_t i = 0; i < left.size(); ++i)
    ASSERT_EQ(noise[(start + i) % noise.size()], left[i]) << "frame " << i;
  // A click's first frame; one the recording began inside is no start.
  std::vector<size_t> clicks;
  for (size_t i = 1; i < right.size(); ++i)
    if (right[i] == kSimClickLevel && right[i - 1] != kSimClickLevel)
      clicks.push_back(i);
  ASSERT_GE(clicks.size(), 2u);
  for (size_t k = 1; k < clicks.size(); ++k)
    EXPECT_EQ(48000u, clicks[k] - clicks[k - 1]);
}

// "sound_period" forces the period the devices grant.
TEST_F(AlsaCard, ForcedPeriod) {
  ASSERT_EQ(0, board_setting_set("sound_period", "700"));
  const std::string out = board_.host("/rec.wav");
  const ToolResult r = run_tool({"arecord", "-v", "-D", "hw:0,0", "-f", "S16_LE", "-c", "2", "-r", "48000",
                                 "--period-size=1024", "-s", "4800", out});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_NE(std::string::npos, (r.out + r.err).find("period_size  : 700")) << r.out << r.err;
}

// What aplay plays on "plughw:0,0" lands in sim/sound_out.wav (with
// "sound_out" 1): the same samples at the same rate (aplay fills its last
// period with silence).
TEST_F(AlsaCard, PlaybackGoesToTheOutputFile) {
  ASSERT_EQ(0, board_setting_set("sound_out", "1"));
  const std::string in = board_.host("/in.wav");
  ASSERT_EQ(0, run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=700:sample_rate=44100:duration=0.5",
                         "-ac", "2", "-c:a", "pcm_s16le", in})
                   .status);
  const ToolResult r = run_tool({"aplay", "-q", "-D", "plughw:0,0", in});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<uint8_t> played = host_file_bytes(board_.host("/sim/sound_out.wav"));
  const std::vector<uint8_t> source = host_file_bytes(in);
  SimWavFormat fp, fs;
  size_t ap = 0, lp = 0, as = 0, ls = 0;
  ASSERT_EQ(0, sim_wav_parse(played, fp, ap, lp));
  ASSERT_EQ(0, sim_wav_parse(source, fs, as, ls));
  EXPECT_EQ(44100u, fp.rate);
  EXPECT_EQ(2u, fp.channels);
  ASSERT_GE(lp, ls);
  EXPECT_TRUE(std::equal(played.begin() + long(ap), played.begin() + long(ap + ls), source.begin() + long(as)));
  EXPECT_TRUE(std::all_of(played.begin() + long(ap + ls), played.end(), [](uint8_t b) { return b == 0; }));
}

// The card names itself, its controls keep what was set across processes,
// and "mixer_drop" leaves one out.
TEST_F(AlsaCard, ControlsKeepTheirValues) {
  const ToolResult info = run_tool({"amixer", "-D", "hw:0", "info"});
  EXPECT_NE(std::string::npos, info.out.find("'DVRSim'")) << info.out;
  EXPECT_EQ("0,0", mixer_control("PGA Capture Volume"));
  ASSERT_EQ(0, run_tool({"amixer", "-q", "-D", "hw:0", "cset", "name=PGA Capture Volume", "200,40"}).status);
  EXPECT_EQ("119,40", mixer_control("PGA Capture Volume"));  // the range is 0..119
  EXPECT_EQ("127,127", mixer_control("PCM Playback Volume"));
  ASSERT_EQ(0, board_setting_set("mixer_drop", "Line DAC"));
  EXPECT_EQ(std::string::npos, run_tool({"amixer", "-D", "hw:0", "scontrols"}).out.find("'Line DAC'"));
}

}  // namespace
}  // namespace sound_test
