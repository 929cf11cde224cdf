// Journeys of the "== Menu ==" rows and the keys that do the same on a board
// with the 480p input: Mute Toggle on the keyboard and the keypad, the
// recording rows (start, pause, mute, stop) and the status line's icons; the
// players' rows: the snapshot viewer from its browser, the video player with
// its pointer menu, the Overlays menu and the key help.
#include <fstream>

#include "tests/support/journey.h"
#include "platform/sim/board_settings.h"
#include "tests/support/run_tool.h"
#include "tests/support/status_icons.h"

namespace journey {
namespace {

using status_icons::kMute;
using status_icons::kPause;
using status_icons::kPlay;
using status_icons::kRec;
// Where the icons stand: the status line's default place (50, 50), less half
// the difference of the icon's and the menu font's heights; the mute icon 16
// pixels right. The OSD's pixels are the screen's on the 720x480 output.
constexpr int kIconX = 50, kIconY = 50 - (17 - kCellH) / 2, kMuteX = kIconX + 16;

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb kRed{255, 0, 0}, kWhite{255, 255, 255};

class MainMenuJourney : public Journey {
 protected:
  // The 480p board with a keyboard and a mouse, the board's test controls on.
  void boot_480p(const std::vector<std::pair<std::string, std::string>>& settings,
                 const std::function<void()>& prepare = {}) {
    SimBoardOptions opt;
    opt.format = "480p";
    boot(opt, settings, [&] {
      ASSERT_EQ(0, board_setting_set("test_controls", "1"));
      if (prepare)
        prepare();
    });
  }
  // A click where no menu is: the main menu opens.
  void open_main_menu() {
    ASSERT_EQ("ok", ctl("mouse click 320 400"));
    ASSERT_TRUE(see("== Menu ==")) << run_->output();
  }
  // The main menu, then its row reading text.
  void menu_row(const std::string& text) {
    open_main_menu();
    ASSERT_TRUE(click(text)) << text << "\n" << run_->output();
  }

  static bool same(const uint8_t* px, Rgb c) {
    return std::abs(px[0] - c.r) < 24 && std::abs(px[1] - c.g) < 24 && std::abs(px[2] - c.b) < 24;
  }
  // Whether the screen shows icon at (x, y) in colour c: every pixel of a set
  // bit in c; with whole set, also no pixel of a clear bit (the status box's
  // blanks lie under the icon), else only the set bits count.
  bool icon_shown(int x, int y, const uint16_t icon[16], Rgb c, bool whole = true) {
    return eventually([&] {
      const Shot s = shown_picture(PNG_FORMAT_RGB);
      if (s.width < x + 16 || s.height < y + 16)
        return false;
      for (int r = 0; r < 16; r++)
        for (int col = 0; col < 16; col++) {
          const bool set = (icon[r] >> (15 - col)) & 1;
          const uint8_t* px = &s.pixels[(size_t(y + r) * size_t(s.width) + size_t(x + col)) * 3];
          if (set != same(px, c) && (set || whole))
            return false;
        }
      return true;
    });
  }
  // Whether no mute icon shows: the two columns of it that stand over the
  // status text's second blank hold none of its pixels.
  bool no_mute_icon() {
    return eventually([&] {
      const Shot s = shown_picture(PNG_FORMAT_RGB);
      if (s.width < kMuteX + 16)
        return false;
      for (int r = 0; r < 16; r++)
        for (int col = 0; col < 2; col++)
          if (same(&s.pixels[(size_t(kIconY + r) * size_t(s.width) + size_t(kMuteX + col)) * 3], kWhite))
            return false;
      return true;
    });
  }

  // The barcode of a snapshot on the card (-1 none).
  int file_barcode(const std::string& name) {
    const std::string pgm = host("/sim/" + name + ".pgm");
    const ToolResult d = run_tool({"djpeg", "-grayscale", "-pnm", "-outfile", pgm, host("/sim/card/DCIM/" + name)});
    EXPECT_EQ(d.status, 0) << d.err;
    std::ifstream f(pgm, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    f >> magic >> w >> h >> maxval;
    f.get();
    std::vector<uint8_t> luma(size_t(w) * size_t(h));
    f.read(reinterpret_cast<char*>(luma.data()), std::streamsize(luma.size()));
    return f.good() && magic == "P5" ? sim_barcode_read(luma.data(), w, h, w).value : -1;
  }
  // Waits until the screen shows the picture whose barcode is value, twice half a second apart (a live
  // picture's barcode runs on).
  bool still_shows(int value) {
    return eventually([&] {
      if (shown_barcode() != value)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return shown_barcode() == value;
    });
  }
};

// Mute Toggle from the keyboard (M) and from a keypad line mapped to it, the
// menu's Mute row (which reads Unmute while muted), then a recording started,
// paused, resumed, muted and stopped from the menu; the status line's icons
// switched on meanwhile from the Advanced Options, and the player's.
TEST_F(MainMenuJourney, RecordingRowsMuteKeysAndStatusIcons) {
  boot_480p({{"Keys.Map[5]", "8"}});  // keypad line 5: Mute Toggle
  int mute = boxes_of("Mute"), unmute = boxes_of("Unmute");
  key("m");
  ASSERT_TRUE(new_box("Mute", mute)) << run_->output();
  ASSERT_TRUE(saved("Audio.Mute", "3"));
  ASSERT_EQ("ok", ctl("key press 5"));
  ASSERT_TRUE(new_box("Unmute", unmute)) << run_->output();
  ASSERT_TRUE(saved("Audio.Mute", "0"));

  mute = boxes_of("Mute");
  menu_row("Mute");
  ASSERT_TRUE(new_box("Mute", mute));
  ASSERT_TRUE(saved("Audio.Mute", "3"));
  unmute = boxes_of("Unmute");
  menu_row("Unmute");
  ASSERT_TRUE(new_box("Unmute", unmute));
  ASSERT_TRUE(saved("Audio.Mute", "0"));

  menu_row("Start Recording");
  ASSERT_TRUE(shown_box("Recording to SD Card storage")) << run_->output();
  key("down");  // closes the start box (and means nothing while recording)
  ASSERT_TRUE(see_time("REC", 1)) << run_->output();
  EXPECT_EQ("ok 1", ctl("stream 13"));
  EXPECT_TRUE(status_is(0x41, 0x1));

  ASSERT_EQ("ok", ctl("mouse click 320 400"));
  EXPECT_EQ(rows_of("== Menu =="), (std::vector<std::string>{"Stop Recording", "Pause Recording", "Mute", "Snapshot",
                                                               "Overlays", "Back"}))
      << "while recording";
  ASSERT_TRUE(click("Pause Recording"));
  ASSERT_TRUE(see("PAUSE 0:00:")) << run_->output();
  EXPECT_TRUE(status_is(0x41, 0x41));
  EXPECT_EQ("ok 1", ctl("stream 13")) << "a pause keeps the recording";
  menu_row("Pause Recording");
  ASSERT_TRUE(see("REC 0:00:"));
  EXPECT_TRUE(status_is(0x41, 0x1));
  mute = boxes_of("Mute");
  menu_row("Mute");
  ASSERT_TRUE(see("MUTE REC 0:00:")) << run_->output();
  ASSERT_TRUE(saved("Audio.Mute", "3"));
  EXPECT_EQ(boxes_of("Mute"), mute) << "while recording the status line says it";

  // The icons: REC in red with MUTE in white beside it, PAUSE in red.
  key("k");
  ASSERT_TRUE(click("Advanced options..."));
  ASSERT_TRUE(click("Status Icons : Disabled"));
  ASSERT_TRUE(see("Status Icons : Enabled"));
  key("esc");
  ASSERT_TRUE(see("== Advanced Configuration =="));
  key("esc");
  ASSERT_TRUE(gone("== Advanced Configuration =="));
  ASSERT_TRUE(saved("DVR_StatusIcons", "1"));
  EXPECT_TRUE(icon_shown(kIconX, kIconY, kRec, kRed)) << run_->output();
  EXPECT_TRUE(icon_shown(kMuteX, kIconY, kMute, kWhite, false));
  EXPECT_FALSE(osd_find_text(screen(), "REC", kCellW, kCellH)) << "an icon instead of the label";
  key("m");  // unmute while recording
  ASSERT_TRUE(saved("Audio.Mute", "0"));
  EXPECT_TRUE(no_mute_icon());
  key("p");
  EXPECT_TRUE(status_is(0x41, 0x41));
  EXPECT_TRUE(icon_shown(kIconX, kIconY, kPause, kRed));

  menu_row("Stop Recording");
  ASSERT_TRUE(shown_box("STOP")) << run_->output();
  EXPECT_TRUE(status_is(0x41, 0));
  EXPECT_EQ("ok 0", ctl("stream 13"));
  std::string recording;
  ASSERT_NO_FATAL_FAILURE(expect_one_h264_recording(&recording));

  // The player's icons: PLAY, then PAUSE, in white.
  ASSERT_TRUE(gone("STOP"));
  key("p");
  ASSERT_TRUE(click(recording)) << run_->output();
  EXPECT_TRUE(icon_shown(kIconX, kIconY, kPlay, kWhite)) << run_->output();
  key("p");
  EXPECT_TRUE(status_is(0x82, 0x82));
  EXPECT_TRUE(icon_shown(kIconX, kIconY, kPause, kWhite));
  key("esc");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
  EXPECT_TRUE(status_is(0x82, 0));
}

// The players from the menu: two snapshots viewed from their browser (each
// shown as taken, the next and the previous one by the arrows), a video
// driven by the pointer's playback menu; the Overlays menu and the key help.
TEST_F(MainMenuJourney, PlayersFromTheMenuOverlaysAndKeyHelp) {
  boot_480p({{"Recording.SeekAmount", "0"}}, [this] {
    std::filesystem::create_directories(host("/sim/card/DCIM"));
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=720x480:rate=30", "-t", "10", "-g", "15", "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                   host("/sim/card/DCIM/20200101-000.mp4")});
    ASSERT_EQ(r.status, 0) << r.err;
  });
  // The second S closes the first snapshot's box and is then taken itself.
  for (const char* expected : {"Snapshot 0", "Snapshot 1"}) {
    key("s");
    ASSERT_TRUE(shown_box(expected)) << run_->output();
  }
  const std::vector<std::string> snaps = card_files(R"(\d{8}-00[01]\.jpg)");
  ASSERT_EQ(snaps.size(), 2u);
  const int first = file_barcode(snaps[0]), second = file_barcode(snaps[1]);
  ASSERT_NE(first, -1);
  ASSERT_NE(second, -1);
  ASSERT_NE(first, second);

  // The browser lists the newest first; the arrows step through the files.
  menu_row("View snapshots");
  ASSERT_TRUE(see("== View Snapshot =="));
  int y0 = 0, y1 = 0;
  ASSERT_TRUE(see(snaps[1], nullptr, &y0));
  ASSERT_TRUE(see(snaps[0], nullptr, &y1));
  EXPECT_LT(y0, y1) << "newest first";
  // Each file's name shows in a box; an arrow closes it and is then taken by the viewer.
  ASSERT_TRUE(click(snaps[1]));
  ASSERT_TRUE(shown_box(snaps[1])) << run_->output();
  EXPECT_TRUE(status_is(0x202, 0x202));
  EXPECT_TRUE(still_shows(second)) << run_->output();
  key("down");
  ASSERT_TRUE(shown_box(snaps[0]));
  EXPECT_TRUE(still_shows(first));
  int boxes = boxes_of(snaps[1]);
  key("up");
  ASSERT_TRUE(new_box(snaps[1], boxes));
  EXPECT_TRUE(still_shows(second));
  key("esc");
  ASSERT_TRUE(see("== View Snapshot ==")) << "back to the list";
  EXPECT_TRUE(status_is(0x202, 0));
  key("esc");
  ASSERT_TRUE(see("== Menu ==")) << "back to the menu";

  // The video: the pointer's menu pauses, plays, winds and stops.
  ASSERT_TRUE(click("Play video"));
  ASSERT_TRUE(see("== Play Video =="));
  ASSERT_TRUE(click("20200101-000.mp4"));
  ASSERT_TRUE(see("PLAY 0:00:0")) << run_->output();
  EXPECT_TRUE(status_is(0x82, 0x2));
  // The pointer's menu: its rows read (the first PAUSE while playing, PLAY while paused; "" either), then
  // the row given clicked.
  const auto pointer_menu = [&](const std::string& first, const std::string& choose) {
    ASSERT_EQ("ok", ctl("mouse click 320 300"));
    int x = 0, y = 0;
    ASSERT_TRUE(see("== Playback Menu ==", &x, &y)) << run_->output();
    const std::vector<std::string> want = {first, "STOP", "REW", "FF", "Back"};
    const SimOsdPlane p = screen();
    int at = -1;
    for (size_t i = 0; i < want.size(); i++) {
      const int row_y = y + int(i + 1) * (kCellH + 2);
      const std::string row = osd_read_text(p, 100, row_y, 10, kCellW, kCellH);
      if (want[i].empty())
        EXPECT_TRUE(row == "PAUSE" || row == "PLAY") << row;
      else
        EXPECT_EQ(row, want[i]);
      if (want[i] == choose)
        at = row_y;
    }
    EXPECT_TRUE(status_is(0x182, 0x182)) << "paused while the menu shows";
    ASSERT_GE(at, 0);
    ASSERT_EQ("ok", ctl("mouse click " + std::to_string(100 + kCellW / 2) + " " + std::to_string(at + kCellH / 2)));
  };
  pointer_menu("PAUSE", "PAUSE");
  ASSERT_TRUE(see("PAUSE 0:00:"));
  EXPECT_TRUE(status_is(0x182, 0x82));
  pointer_menu("PLAY", "PLAY");
  ASSERT_TRUE(see("PLAY 0:00:"));
  EXPECT_TRUE(status_is(0x182, 0x2));
  pointer_menu("PAUSE", "FF");
  ASSERT_TRUE(see_any({"FF   0:00:", "END 0:00:"}) >= 0) << run_->output();
  // Fast forward may have reached the end, where the player pauses itself.
  pointer_menu("", "REW");
  ASSERT_TRUE(see("REW  0:00:")) << run_->output();
  pointer_menu("", "STOP");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
  EXPECT_TRUE(status_is(0x182, 0));
  key("esc");
  ASSERT_TRUE(see("== Menu =="));

  ASSERT_TRUE(click("Overlays"));
  ASSERT_TRUE(see("== Overlays =="));
  key("esc");
  ASSERT_TRUE(see("== Menu =="));

  ASSERT_TRUE(click("Help with Keys"));
  EXPECT_EQ(rows_of("== Key Help =="), (std::vector<std::string>{
                                           "Key                function",        "R                Rec/Stop",
                                           "S                Snapshot",        "P                Play/Pause",
                                           "M                Mute Toggle",     "F                FF/Ok",
                                           "D                Rew/Back",        "O                Overlays menu",
                                           "T                Title overlay",   "C                Coded overlay",
                                           "E                Extra overlay",   "A                Addtl Overlay",
                                           "esc/left         Stop/Back",       "spc/enter/right  Menu/Ok",
                                           "Back",
                                       }));
  ASSERT_TRUE(click("M                Mute Toggle"));
  ASSERT_TRUE(see("== Menu ==")) << "a row closes the help";
  EXPECT_TRUE(saved("Audio.Mute", "0")) << "and does nothing else";
  key("esc");
  ASSERT_TRUE(gone("== Menu =="));
}

}  // namespace
}  // namespace journey
