// Journeys of the play key on a board with the 480p input: a recording
// played from the file browser, paused (the same picture a second apart) and
// wound on; a 1080p file that neither the composite output nor the 1280x800
// panel on the digital output can show.
#include "journey.h"

#include <cstdlib>

#include "tests/support/run_tool.h"

namespace journey {
namespace {

SimBoardOptions input_480p() {
  SimBoardOptions opt;
  opt.format = "480p";
  return opt;
}

// The same behind the hdmitx encoder, whose monitor is a laptop panel that lists 1280x800 alone.
SimBoardOptions input_480p_panel() {
  SimBoardOptions opt = input_480p();
  opt.encoder = "hdmitx";
  opt.monitor = "lgphilips_lp154wx4-tla9";
  return opt;
}

class PlayJourney : public Journey {
 protected:
  // Records until the status line shows at least the time given, then stops.
  void record_until(int seconds) {
    key("r");
    ASSERT_TRUE(shown_box("Recording to SD Card storage")) << run_->output();
    key("down");
    ASSERT_TRUE(see_time("REC", seconds)) << run_->output();
    key("esc");
    ASSERT_TRUE(shown_box("STOP")) << run_->output();
    ASSERT_TRUE(gone("STOP"));
  }
  // Opens the play menu and plays the browser's first file.
  void play_first(const std::string& name) {
    key("p");
    ASSERT_TRUE(see("== Play Video =="));
    ASSERT_TRUE(click(name));
    ASSERT_TRUE(see("PLAY 0:00:0")) << run_->output();
  }
  // A 1080p H.264 recording made by ffmpeg, put on the card before the boot.
  void put_1080p(const std::string& name) {
    const std::string path = host("/sim/card/DCIM/" + name);
    std::filesystem::create_directories(host("/sim/card/DCIM"));
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1920x1080:rate=30",
                                   "-t", "1", "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
    ASSERT_EQ(r.status, 0) << r.err;
  }
};

TEST_F(PlayJourney, PauseHoldsThePictureAndFastForwardGoesByKeyFrames) {
  boot(input_480p_panel(), {{"Recording.SeekAmount", "0"}}, [this] { put_1080p("20200101-000.mp4"); });
  record_until(8);
  const std::string name = card_files(R"(2\d{7}-000\.mp4)").back();
  play_first(name);

  key("p");  // pause
  ASSERT_TRUE(see("PAUSE 0:00:"));
  // Pictures decoded before the pause still reach the screen: then it holds.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int first = shown_barcode();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_NE(first, -1);
  EXPECT_EQ(shown_barcode(), first) << "a paused picture stays";

  key("p");  // play on
  ASSERT_TRUE(see("PLAY 0:00:"));
  key("f");  // fast forward through key frames to the end
  ASSERT_TRUE(see("FF   0:00:")) << run_->output();
  EXPECT_TRUE(log_has("play_video_action: key=2048"));
  ASSERT_TRUE(see("END 0:00:0")) << run_->output();
  key("esc");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";

  // The 1080p file: no output shows it.
  ASSERT_TRUE(click("20200101-000.mp4"));
  ASSERT_TRUE(see("Unsupported recorded video resolution")) << run_->output();
  ASSERT_TRUE(click("Close"));
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
  EXPECT_TRUE(card_has("20200101-000.mp4"));
}

TEST_F(PlayJourney, SeekAmountJumpsAtLeastThatFar) {
  boot(input_480p(), {{"Recording.SeekAmount", "10"}});
  record_until(16);
  play_first(card_files(R"(\d{8}-000\.mp4)").back());
  const int before = shown_barcode();
  ASSERT_NE(before, -1);
  const size_t from = log_size();
  key("f");
  ASSERT_TRUE(see_time("FF  ", 10)) << run_->output();
  // The reader jumped by the seek amount from where it was (about a second in).
  ASSERT_TRUE(log_has("seek to ", from)) << run_->output();
  const size_t at = run_->output().find("seek to ", from);
  EXPECT_GE(std::atof(run_->output().c_str() + at + 8), 10.0) << run_->output().substr(at, 40);
  // The input's frame counter runs at 59.94 pictures a second: the picture
  // shown comes from at least ten seconds further on.
  int after = -1;
  EXPECT_TRUE(wait_screen([&](const SimOsdPlane&) {
    after = shown_barcode();
    return after >= before + 599;
  })) << before << " -> " << after;
}

}  // namespace
}  // namespace journey
