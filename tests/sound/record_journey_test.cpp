// What the user's sound settings do to a recording, on a booted board with a
// keyboard and a mouse: the Mute key, and the Audio Volume and Audio Input
// chosen in Setup, each followed by a short recording that ffmpeg decodes
// (the level of each channel, which input's tone it carries).
#include <algorithm>
#include <cmath>

#include "tests/support/journey.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

using sound_test::channel_of;
using sound_test::tone_hz;

// The board's inputs: 440 Hz on the left, 1000 Hz on the right, both at
// kSimToneAmplitude (a sine's RMS is its peak / sqrt 2).
constexpr double kToneRms = 12000 / 1.4142135623730951;

class SoundJourney : public Journey {
 protected:
  // Records until the status line has shown label for three seconds (the
  // sound the file must hold, with room for a slow start), then stops;
  // the new files once they are closed (a loaded host may split a recording
  // where its pictures paused).
  std::vector<std::string> record(const std::string& label) {
    const std::vector<std::string> before = card_files(R"(\d{8}-\d{3}\.mp4)");
    const size_t from = log_size();
    const size_t boxes = box_count("Remaining recording time ");
    key("r");
    EXPECT_TRUE(new_box("Remaining recording time ", boxes)) << run_->output();
    key("down");  // closes the start box
    EXPECT_TRUE(gone("Recording to SD Card storage"));
    EXPECT_TRUE(see_time(label, 3)) << "the status line shows " << label;
    key("esc");
    EXPECT_TRUE(log_has("stopped record stream", from)) << run_->output().substr(from);
    EXPECT_TRUE(log_has("safe to remove", run_->output().find("stopped record stream", from)));
    std::vector<std::string> added;
    for (const std::string& name : card_files(R"(\d{8}-\d{3}\.mp4)"))
      if (std::find(before.begin(), before.end(), name) == before.end())
        added.push_back(host("/sim/card/DCIM/" + name));
    EXPECT_FALSE(added.empty()) << "no new recording";
    return added;
  }
  // How many boxes holding text the user interface has drawn so far.
  size_t box_count(const std::string& text) {
    const std::string all = ctl("ui-messages");
    size_t n = 0;
    for (size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('|', at);
      if (end == std::string::npos)
        end = all.size();
      n += all.substr(at, end - at).find(text) != std::string::npos;
    }
    return n;
  }
  // Waits until a box holding text is drawn after the first before.
  bool new_box(const std::string& text, size_t before) {
    for (int i = 0; i < kScreenWaitMs / 100; i++) {
      if (box_count(text) > before)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Clicks the menu row that begins with text (rows at x 100 from y 75, one
  // per 15 pixels) once the screen shows it; the title is never taken.
  void click_row(const std::string& text) {
    int y = -1;
    wait_screen([&](const SimOsdPlane& p) {
      for (int row = 1; row < 28 && y < 0; ++row)
        if (osd_read_text(p, 100, 75 + row * (kCellH + 2), int(text.size()), kCellW, kCellH) == text)
          y = 75 + row * (kCellH + 2);
      return y >= 0;
    });
    ASSERT_GE(y, 0) << "no row " << text;
    ASSERT_EQ("ok", ctl("mouse click " + std::to_string(100 + kCellW / 2) + " " + std::to_string(y + kCellH / 2)));
  }
  // From the live picture through the main menu and Setup to "== Setup Audio ==".
  void open_audio_page() {
    ASSERT_EQ("ok", ctl("mouse click 320 400"));
    click_row("Setup");
    ASSERT_TRUE(see("== Setup ==")) << run_->output();
    click_row("Audio");
    ASSERT_TRUE(see("== Setup Audio ==")) << run_->output();
  }
  // Back from the audio page (which saves) to the live picture.
  void leave_menus() {
    for (const char* title : {"== Setup Audio ==", "== Setup ==", "== Menu =="}) {
      key("esc");
      ASSERT_TRUE(gone(title)) << title;
    }
  }
};

// The decoded sound of a recording: channels at 48 kHz, the encoder's first
// frames left out.
struct Sound {
  std::vector<std::vector<int16_t>> channels;
  double rms(size_t c) const {
    double sum = 0;
    for (int16_t v : channels[c])
      sum += double(v) * v;
    return channels[c].empty() ? 0 : std::sqrt(sum / double(channels[c].size()));
  }
};

// The sound of the files one after the other, each without its first 4096
// samples (the encoder's start).
Sound decode(const std::vector<std::string>& paths, int channels) {
  Sound s;
  s.channels.resize(size_t(channels));
  for (const std::string& path : paths) {
    const std::string raw = path + ".raw";
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:a:0", "-f", "s16le", "-ac",
                                   std::to_string(channels), "-ar", "48000", raw});
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<uint8_t> bytes = host_file_bytes(raw);
    std::remove(raw.c_str());
    for (int c = 0; c < channels; ++c) {
      const std::vector<int16_t> v = channel_of(bytes, channels, c);
      if (v.size() > 4096)
        s.channels[size_t(c)].insert(s.channels[size_t(c)].end(), v.begin() + 4096, v.end());
    }
  }
  EXPECT_GT(s.channels[0].size(), 24000u) << "half a second of sound at least";
  return s;
}

// Stereo at volume 0: both tones at the inputs' level. Mute (the M key): the
// status line says "MUTE REC" and the file is silent. Audio Volume 1 (12
// steps of 0.5 dB) with "Line Mono Left": the left tone at twice the level.
TEST_F(SoundJourney, MuteVolumeAndMonoChannelReachTheRecording) {
  SimBoardOptions opt;
  opt.format = "480p";
  boot(opt, {{"Audio.Input", "1"},
             {"Audio.Channels", "2"},
             {"Audio.VolumeLeft", "0"},
             {"Audio.VolumeRight", "0"},
             {"Recording.Format", "0"}});

  const Sound stereo = decode(record("REC"), 2);
  ASSERT_EQ(2u, stereo.channels.size());
  EXPECT_NEAR(440, tone_hz(stereo.channels[0], 48000), 5);
  EXPECT_NEAR(1000, tone_hz(stereo.channels[1], 48000), 5);
  for (size_t c = 0; c < 2; ++c)
    EXPECT_NEAR(kToneRms, stereo.rms(c), kToneRms * 0.05) << "channel " << c;

  size_t boxes = box_count("Mute");
  key("m");
  ASSERT_TRUE(new_box("Mute", boxes)) << run_->output();
  const Sound muted = decode(record("MUTE REC"), 2);
  ASSERT_EQ(2u, muted.channels.size());
  for (size_t c = 0; c < 2; ++c)
    EXPECT_LT(muted.rms(c), 30) << "channel " << c << " of the muted recording";
  boxes = box_count("Unmute");
  key("m");
  ASSERT_TRUE(new_box("Unmute", boxes));

  ASSERT_NO_FATAL_FAILURE(open_audio_page());
  ASSERT_NO_FATAL_FAILURE(click_row("Audio Volume"));
  ASSERT_TRUE(see("== Audio Volume =="));
  ASSERT_NO_FATAL_FAILURE(click_row("1"));
  ASSERT_TRUE(see("Audio Volume : 1"));
  ASSERT_NO_FATAL_FAILURE(click_row("Audio Input"));
  ASSERT_TRUE(see("== Select Audio Input =="));
  ASSERT_NO_FATAL_FAILURE(click_row("Line Mono Left"));
  ASSERT_TRUE(see("Audio Input : Line Mono Left")) << "the page names the choice";
  ASSERT_NO_FATAL_FAILURE(leave_menus());
  const Sound left = decode(record("REC"), 1);
  EXPECT_NEAR(440, tone_hz(left.channels[0], 48000), 5) << "the left input's tone";
  EXPECT_NEAR(2.0, left.rms(0) / stereo.rms(0), 0.15) << "volume 12 is 6 dB above volume 0";
}

}  // namespace
}  // namespace journey
