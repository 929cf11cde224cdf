// setMixerVolume on the simulated codec, read back by amixer in its own
// process: the input pins of each board model, levels, mute and AGC.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <thread>

#include "capture/sound.h"
#include "capture/sound_mixer.h"
#include "platform/sim/board_settings.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/run_tool.h"

namespace sound_test {
namespace {

Sound_Attrs input_attrs(int input, int left, int right) {
  Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
  a.mode = Sound_Mode_INPUT;
  a.soundInput = Sound_Input(input);
  a.leftGain = left;
  a.rightGain = right;
  return a;
}

struct PinCase {
  int model;
  int input;
  // The PGA mixer switches that are on ("L1L" = "Left PGA Mixer Line1L" ...)
  // and the Line1L muxes' item; the log line's words.
  std::vector<std::string> on;
  const char* line1l_mux;
  const char* words;
};

void PrintTo(const PinCase& c, std::ostream* os) { *os << c.model << " input " << c.input; }

const std::map<std::string, std::string> kPga = {
    {"L1L", "Left PGA Mixer Line1L Switch"},  {"L1R", "Left PGA Mixer Line1R Switch"},
    {"L2L", "Left PGA Mixer Line2L Switch"},  {"LM3L", "Left PGA Mixer Mic3L Switch"},
    {"LM3R", "Left PGA Mixer Mic3R Switch"},  {"R1R", "Right PGA Mixer Line1R Switch"},
    {"R1L", "Right PGA Mixer Line1L Switch"}, {"R2R", "Right PGA Mixer Line2R Switch"},
    {"RM3R", "Right PGA Mixer Mic3R Switch"}, {"RM3L", "Right PGA Mixer Mic3L Switch"},
};

class MixerPins : public SoundTest, public ::testing::WithParamInterface<PinCase> {};

// Which pins carry the microphone and the line input depends on the board;
// the digital input selects none.
TEST_P(MixerPins, InputSelection) {
  const PinCase& c = GetParam();
  sound_set_audio_model(c.model);
  ASSERT_EQ(0, setMixerVolume(nullptr, 0, 0));  // output routing, first call
  const Sound_Attrs a = input_attrs(c.input, 60, 30);
  ASSERT_EQ(0, setMixerVolume(&a, 0, 0));
  for (const auto& [key, name] : kPga) {
    const bool want = std::find(c.on.begin(), c.on.end(), key) != c.on.end();
    EXPECT_EQ(want ? "on" : "off", mixer_control(name)) << name;
  }
  EXPECT_EQ(c.line1l_mux, mixer_control("Left Line1L Mux"));
  EXPECT_EQ(c.line1l_mux, mixer_control("Right Line1L Mux"));
  EXPECT_EQ("60,30", mixer_control("PGA Capture Volume"));
  EXPECT_TRUE(log_.has(c.words)) << log_.text();
  EXPECT_EQ(c.model != 7206, log_.has("setMixerVolume: UNKNOWN AudioModel " + std::to_string(c.model)));
}

INSTANTIATE_TEST_SUITE_P(
    Models, MixerPins,
    ::testing::Values(PinCase{7206, 0, {"L1L", "R1L"}, "1", "xx06/xx18/7259 audio mode MIC"},
                      PinCase{7206, 1, {"LM3L", "RM3R"}, "0", "xx06/xx18/7259 audio mode LINE"},
                      PinCase{7206, 2, {}, "0", "xx06/xx18/7259 audio mode ERROR"},
                      PinCase{6539, 0, {"LM3L", "RM3R"}, "0", "6539/xx41/xx57 audio mode MIC"},
                      PinCase{6539, 1, {"L1L", "R1R"}, "0", "6539/xx41/xx57 audio mode LINE"},
                      PinCase{6539, 2, {}, "0", "6539/xx41/xx57 audio mode ERROR"}),
    [](const ::testing::TestParamInfo<PinCase>& i) {
      return std::to_string(i.param.model) + "_input" + std::to_string(i.param.input);
    });

// The levels: output gains in percent of 127, AGC volume from the left
// gain, mute and AGC bits per channel; the fixed routing of the line output.
TEST_F(SoundTest, MixerLevels) {
  Sound_Attrs out = Sound_Attrs_STEREO_DEFAULT;
  out.mode = Sound_Mode_OUTPUT;
  out.leftGain = 100;
  out.rightGain = 50;
  ASSERT_EQ(0, setMixerVolume(&out, 0, 0));
  EXPECT_EQ("127,63", mixer_control("PCM Playback Volume"));
  EXPECT_EQ("118,118", mixer_control("Line DAC Playback Volume"));
  EXPECT_EQ("off,off", mixer_control("HP_Pwr Playback Switch"));
  EXPECT_EQ("on,on", mixer_control("Line_Pwr Playback Switch"));
  EXPECT_EQ("on", mixer_control("Left Line Mixer DACL1 Switch"));
  EXPECT_EQ("off", mixer_control("Left Line Mixer DACR1 Switch"));
  EXPECT_EQ("0", mixer_control("Left Line Mixer DACR1 Playback Volume"));
  EXPECT_EQ("0", mixer_control("Right Line Mixer PGAL Bypass Volume"));
  EXPECT_EQ("off", mixer_control("Left HP Mixer DACL1 Switch"));
  EXPECT_EQ("0,0", mixer_control("PGA Capture Volume"));  // output only: the input is left alone
  const Sound_Attrs in = input_attrs(1, 119, 20);
  ASSERT_EQ(0, setMixerVolume(&in, 2, 2));
  EXPECT_EQ("7,7", mixer_control("AGC Playback Volume"));
  EXPECT_EQ("off,on", mixer_control("AGC Playback Switch"));
  EXPECT_EQ("on,off", mixer_control("PGA Capture Switch"));
  EXPECT_EQ("119,20", mixer_control("PGA Capture Volume"));
  EXPECT_FALSE(log_.has("Missing essential"));
}

// Board 6374 has no audio hardware: nothing is opened, the result is 0.
TEST_F(SoundTest, MixerOnABoardWithoutAudio) {
  sound_set_audio_model(6374);
  for (int input = 0; input <= 2; ++input) {
    const Sound_Attrs in = input_attrs(input, 50, 50);
    EXPECT_EQ(0, setMixerVolume(&in, 0, 0));
  }
  struct stat st;
  EXPECT_NE(0, ::stat(sim_file("mixer.state").c_str(), &st));
  EXPECT_EQ("0,0", mixer_control("PGA Capture Volume"));
}

// A control the board lacks: the set-up says so once and goes on.
TEST_F(SoundTest, MixerMissingElement) {
  ASSERT_EQ(0, board_setting_set("mixer_drop", "Left PGA Mixer Mic3L"));
  const Sound_Attrs in = input_attrs(1, 50, 50);
  EXPECT_EQ(0, setMixerVolume(&in, 0, 0));
  EXPECT_EQ(0, setMixerVolume(&in, 0, 0));
  EXPECT_EQ(1u, log_.count("*** Missing essential PGA Mixer or Mux element ***"));
  EXPECT_EQ("on", mixer_control("Right PGA Mixer Mic3R Switch"));
}

}  // namespace
}  // namespace sound_test

namespace sound_test {
namespace {

// The capture and the output side set the mixer at the same time, from the
// first call on (the set-up happens once, every call is serialised).
TEST_F(SoundTest, MixerCallsFromTwoThreads) {
  std::thread output([] {
    for (int i = 0; i < 40; ++i) {
      Sound_Attrs a = Sound_Attrs_STEREO_DEFAULT;
      a.mode = Sound_Mode_OUTPUT;
      a.leftGain = a.rightGain = 100;
      EXPECT_EQ(0, setMixerVolume(&a, 0, 0));
    }
  });
  std::thread input([] {
    for (int i = 0; i < 40; ++i) {
      const Sound_Attrs a = input_attrs(i % 2, 80, 80);
      EXPECT_EQ(0, setMixerVolume(&a, 3, 0));
    }
  });
  output.join();
  input.join();
  EXPECT_EQ("127,127", mixer_control("PCM Playback Volume"));
  EXPECT_EQ("80,80", mixer_control("PGA Capture Volume"));
  EXPECT_EQ("on,on", mixer_control("AGC Playback Switch"));
  EXPECT_EQ("on", mixer_control("Left PGA Mixer Mic3L Switch"));  // the last call: the line input
  EXPECT_FALSE(log_.has("Missing essential"));
}

}  // namespace
}  // namespace sound_test
