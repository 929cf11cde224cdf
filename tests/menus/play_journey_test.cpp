// Journeys of the play key on a board with the 480p input: a recording
// played from the file browser, paused (the same picture a second apart) and
// wound on; a 1080p file that neither the composite output nor the 1280x800
// panel on the digital output can show; files that cannot be played or
// viewed, each with its message, and names as long as the browser lists.
#include "tests/support/journey.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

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
  // A 720x480 H.264 file of 28 s at 30 pictures a second with a key frame
  // every second, made by ffmpeg and put on the card before the boot.
  void put_28s(const std::string& name) {
    const std::string path = host("/sim/card/DCIM/" + name);
    std::filesystem::create_directories(host("/sim/card/DCIM"));
    const ToolResult r =
        run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=720x480:rate=30", "-t", "28",
                  "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-keyint_min", "30", "-sc_threshold", "0",
                  "-pix_fmt", "yuv420p", path});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A 720x480 JPEG of one picture with a barcode, made by ffmpeg; its bytes.
  std::vector<uint8_t> barcode_jpeg(uint32_t code) {
    const int w = 720, h = 480;
    std::vector<uint8_t> raw(size_t(w) * h * 3 / 2, 128);
    sim_barcode_write(raw.data(), w, h, w, code);
    const std::string yuv = host("/sim/picture.yuv"), jpg = host("/sim/picture.jpg");
    EXPECT_TRUE(write_file(yuv, raw));
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuvj420p", "-s",
                                   "720x480", "-i", yuv, "-frames:v", "1", "-bitexact", "-vf", "setsar=1", jpg});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(jpg);
  }
  // A 720x480 H.264 recording of two seconds made by ffmpeg, put on the card before the boot.
  void put_480p(const std::string& name) {
    std::filesystem::create_directories(host("/sim/card/DCIM"));
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=720x480:rate=30", "-t", "2", "-g", "15", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", host("/sim/card/DCIM/" + name)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Chooses a file of the browser shown (by the start of its name) and
  // answers the message that refuses it: back to the list titled title.
  void refused(const std::string& name, const std::string& message, const std::string& title) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(click(name)) << run_->output();
    ASSERT_TRUE(see(message)) << run_->output();
    ASSERT_TRUE(click("Close"));
    ASSERT_TRUE(see(title)) << "back to the list";
  }
  // Pictures the output has shown since it started streaming.
  uint64_t frames_shown() {
    const std::string s = ctl("display status");
    const size_t at = s.find("frames=");
    return at == std::string::npos ? 0 : std::stoull(s.substr(at + 7));
  }
  // The time after label on a screen's status line in seconds; -1 when label is not shown.
  static int time_after(const SimOsdPlane& p, const std::string& label) {
    int x = 0, y = 0;
    if (!osd_find_text(p, label + " ", kCellW, kCellH, &x, &y))
      return -1;
    const std::string t = osd_read_text(p, x + int(label.size() + 1) * kCellW, y, 8, kCellW, kCellH);
    int h = 0, m = 0, sec = 0;
    return std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &sec) == 3 ? h * 3600 + m * 60 + sec : -1;
  }
  // Waits until the status line shows label: its time (-1 never).
  int time_of(const std::string& label) {
    int t = -1;
    wait_screen([&](const SimOsdPlane& p) { return (t = time_after(p, label)) >= 0; });
    return t;
  }
};

TEST_F(PlayJourney, PauseHoldsThePictureAndFastForwardGoesByKeyFrames) {
  boot(input_480p_panel(), {{"Recording.SeekAmount", "0"}}, [this] {
    put_1080p("20200101-000.mp4");
    put_28s("20200101-001.mp4");
  });
  // The pointer's menu pauses playback: the status line says so.
  key("p");
  ASSERT_TRUE(see("== Play Video =="));
  ASSERT_TRUE(click("20200101-001.mp4"));
  ASSERT_TRUE(see("PLAY 0:00:0")) << run_->output();
  EXPECT_EQ("ok", ctl("mouse click 600 440"));
  SimOsdPlane with_menu;
  ASSERT_TRUE(wait_screen([&](const SimOsdPlane& p) {
    with_menu = p;
    return osd_find_text(p, "== Playback Menu ==", kCellW, kCellH);
  }));
  EXPECT_GE(time_after(with_menu, "PAUSE"), 0) << "the status line while the menu pauses playback";
  EXPECT_LT(time_after(with_menu, "PLAY"), 0);
  key("enter");  // its first row, "PAUSE": playback stays paused
  ASSERT_TRUE(gone("== Playback Menu =="));

  // A continuous wind through the 28 s file moves at a pace the user can
  // follow: each key frame (one a second) stays on the output for several
  // pictures, where it once flew past in one or two. Counted from the
  // pause, so only the wind's pictures count.
  const int from = time_of("PAUSE");
  ASSERT_GE(from, 0) << run_->output();
  uint64_t frames = frames_shown(), before = 0;
  do {  // the pictures decoded before the pause still reach the output
    before = frames;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    frames = frames_shown();
  } while (frames != before);
  key("f");
  const int end = time_of("END");
  ASSERT_GE(end, 26) << run_->output();
  const uint64_t wound = frames_shown() - before;
  EXPECT_GE(wound, uint64_t(3 * (end - from - 2))) << "from " << from << " s to " << end << " s";

  // Rewinding from the end plays back to the start, where the player pauses
  // (and says so); play goes on from there.
  key("d");
  EXPECT_GE(time_of("REW "), 0) << run_->output();
  ASSERT_TRUE(see("PAUSE 0:00:00")) << run_->output();
  key("p");
  ASSERT_TRUE(see_time("PLAY", 2)) << run_->output();

  // F again ends the wind it started: the file plays on at its pace, and
  // the label says PLAY (it once kept saying FF). The second F goes once the
  // player took the first, long before the wind reaches the end.
  size_t mark = log_size();
  key("f");
  ASSERT_TRUE(log_has("play_video_action: key=2048", mark)) << run_->output();
  mark = log_size();
  key("f");
  ASSERT_TRUE(log_has("play_video_action: key=2048", mark)) << run_->output();
  const int played_on = time_of("PLAY");
  ASSERT_GE(played_on, 2) << run_->output();
  EXPECT_TRUE(see_time("PLAY", played_on + 1)) << run_->output();
  key("esc");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
  key("esc");
  ASSERT_TRUE(gone("== Play Video =="));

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
  // The first picture reaches the screen a moment after the status line says PLAY.
  int before = -1;
  ASSERT_TRUE(wait_screen([&](const SimOsdPlane&) { return (before = shown_barcode()) != -1; }));
  const size_t from = log_size();
  key("f");
  // Once the jump is made the file plays on from there, and the label says
  // so (it once kept saying FF while the file played at its pace).
  ASSERT_TRUE(see_time("PLAY", 10)) << run_->output();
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

  // On to the end, then back: a jump leaves the end paused where it lands,
  // the label says so, and play goes on from there. (A jump past the end
  // shows its target's time, so it may take two jumps back.)
  key("f");
  const int end = time_of("END");
  ASSERT_GE(end, 14) << run_->output();
  // Forward from the end there is nowhere to go: the end stays (it once
  // left a paused player past the end). The player ignores "t": once it has
  // taken it, the screen after the jump was drawn.
  size_t mark = log_size();
  key("f");
  ASSERT_TRUE(log_has("play_video_action: key=2048", mark));
  mark = log_size();
  key("t");
  ASSERT_TRUE(log_has("play_video_action: key=134217728", mark)) << run_->output();
  int back = -1;
  std::string label;
  ASSERT_TRUE(wait_screen([&](const SimOsdPlane& p) {
    for (const char* shown : {"END", "PAUSE", "PLAY", "FF  "})
      if ((back = time_after(p, shown)) >= 0) {
        label = shown;
        return true;
      }
    return false;
  }));
  EXPECT_EQ(label, "END") << "after a jump forward from the end";
  for (int jumps = 0; jumps < 5 && back > 8; jumps++) {
    const int from = back;
    key("d");
    ASSERT_TRUE(wait_screen([&](const SimOsdPlane& p) {
      back = time_after(p, "PAUSE");
      return back >= 0 && back < from;
    })) << run_->output();
  }
  EXPECT_LE(back, 8);
  key("p");
  EXPECT_TRUE(see_time("PLAY", back + 2)) << run_->output();
}

// Files that cannot be shown say so and go back to the list: snapshots that
// do not decode (their headers alone, a size past any the decoder takes, no
// size) or hold nothing, "File not viewable"; recordings that hold nothing or
// no transport stream, "File not playable". A name as long as the browser
// lists plays and shows (the player once built its path in 256 bytes).
TEST_F(PlayJourney, FilesThatCannotBeShownSaySoAndLongNamesPlay) {
  const std::string long_mp4 = "20200102-" + std::string(236, 'x') + ".mp4";
  const std::string long_jpg = "20200102-" + std::string(236, 'y') + ".jpg";
  ASSERT_EQ(long_mp4.size(), 249u);
  boot(input_480p(), {}, [&] {
    const std::vector<uint8_t> good = barcode_jpeg(4711);
    ASSERT_FALSE(good.empty());
    auto put = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
      card_file(name, std::string(bytes.begin(), bytes.end()));
    };
    put("20200101-001.jpg", jpeg_cut_before_scan(good));
    put("20200101-002.jpg", jpeg_declaring_size(good, 65500, 65500));
    put("20200101-003.jpg", jpeg_declaring_size(good, 0, 0));
    put("20200101-004.jpg", {});
    put(long_jpg, good);
    put("20200101-001.mp4", {});
    put("20200101-002.ts", {});
    std::vector<uint8_t> noise(200000);
    std::mt19937 rng(47);
    for (uint8_t& b : noise)
      b = uint8_t(rng());
    put("20200101-003.ts", noise);
    put_480p(long_mp4);
  });
  const std::string long_start = long_mp4.substr(0, 30), long_jpg_start = long_jpg.substr(0, 30);

  ASSERT_EQ("ok", ctl("mouse click 320 400"));
  ASSERT_TRUE(click("View snapshots")) << run_->output();
  ASSERT_TRUE(see("== View Snapshot =="));
  for (const char* name : {"20200101-001.jpg", "20200101-002.jpg", "20200101-003.jpg", "20200101-004.jpg"})
    ASSERT_NO_FATAL_FAILURE(refused(name, "File not viewable", "== View Snapshot =="));
  ASSERT_TRUE(click(long_jpg_start)) << run_->output();
  EXPECT_TRUE(eventually([&] { return shown_barcode() == 4711; })) << run_->output();
  key("esc");
  ASSERT_TRUE(see("== View Snapshot ==")) << "back to the list";
  key("esc");
  ASSERT_TRUE(see("== Menu =="));
  key("esc");
  ASSERT_TRUE(gone("== Menu =="));

  key("p");
  ASSERT_TRUE(see("== Play Video =="));
  for (const char* name : {"20200101-001.mp4", "20200101-002.ts", "20200101-003.ts"})
    ASSERT_NO_FATAL_FAILURE(refused(name, "File not playable", "== Play Video =="));
  ASSERT_TRUE(click(long_start)) << run_->output();
  ASSERT_TRUE(see("PLAY 0:00:0")) << run_->output();
  key("esc");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
}

}  // namespace
}  // namespace journey
