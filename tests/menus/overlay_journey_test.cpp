// Journeys of the secondary overlays by keyboard: T twice, a coded overlay
// picked by its code and burned into the picture, Save and Load on each
// single drive, the overlay files of a drive mounted at boot, and the
// Overlays menus' screens.
#include <fstream>
#include <sstream>

#include "capture/osd_font.h"
#include "tests/support/journey.h"
#include "platform/sim/board_settings.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

constexpr int kRowPitch = kCellH + 2;

class OverlayJourney : public Journey {
 protected:
  // Moves the menu cursor to the row that reads text (rows start at x 100) with the arrow keys and takes it
  // with Enter.
  void choose(const std::string& text) {
    int y = -1;
    ASSERT_TRUE(wait_screen([&](const SimOsdPlane& p) { return (y = row_y(p, text)) >= 0; }))
        << text << "\n" << run_->output();
    const int grid = y % kRowPitch;
    for (int tries = 0; tries < 40; ++tries) {
      const int at = cursor_at(screen(), grid);
      ASSERT_GE(at, 0) << "no cursor on the menu";
      if (at == y) {
        key("enter");
        return;
      }
      key("down");
      ASSERT_TRUE(wait_screen([&](const SimOsdPlane& p) { return cursor_at(p, grid) != at; })) << "the cursor moved";
    }
    FAIL() << "never reached " << text;
  }
  // The y of the menu row that reads text, -1 none.
  static int row_y(const SimOsdPlane& p, const std::string& text) {
    for (int y = 0; y + kCellH <= 480; ++y)
      if (osd_read_text(p, 100, y, int(text.size()) + 2, kCellW, kCellH) == text)
        return y;
    return -1;
  }
  // The y of the row the cursor is on (rows on the grid given), -1 none.
  static int cursor_at(const SimOsdPlane& p, int grid) {
    for (int y = grid; y + kCellH <= 480; y += kRowPitch)
      if (osd_read_text(p, kCursorX, y, 1, kCellW, kCellH) == ">")
        return y;
    return -1;
  }
  // Waits until a host file holds data.
  bool file_holds(const std::string& logical, const std::string& data) {
    return wait_screen([&](const SimOsdPlane&) { return read_host(logical) == data; });
  }
  // Waits until the one-line text entry's field reads text.
  bool field_reads(const std::string& text) {
    return wait_screen([&](const SimOsdPlane& p) {
      return osd_read_text(p, 100, 100 + kCellH + 12, int(text.size()), kCellW, kCellH) == text;
    });
  }
  // A screenshot of the menu titled title: a valid PNG, and the title on it.
  void screenshot_shows(const std::string& title) {
    ASSERT_TRUE(see(title)) << run_->output();
    ASSERT_EQ("ok", ctl("screenshot ovl"));
    const ToolResult check = run_tool({"pngcheck", host("/sim/ovl.png")});
    EXPECT_EQ(0, check.status) << title << ": " << check.out << check.err;
    EXPECT_TRUE(osd_find_text(osd_plane_from_dump(host_file_text(host("/sim/ovl.attr"))), title, kCellW, kCellH))
        << title;
  }
  void write_host(const std::string& logical, const std::string& data) {
    std::ofstream(host(logical), std::ios::binary | std::ios::trunc) << data;
  }
  std::string read_host(const std::string& logical) {
    std::ifstream f(host(logical), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Takes a snapshot (output A's picture, with its burn-in) and keeps its luma.
  bool snapshot() {
    const size_t from = log_size();
    key("s");
    // The file is whole once the snapshot recorder has closed it.
    if (!see("Snapshot 0") || !log_has("record files closed", from))
      return false;
    const std::vector<std::string> files = card_files(R"(\d{8}-000\.jpg)");
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1)
      return false;
    const std::string pgm = host("/sim/snap.pgm");
    const ToolResult d =
        run_tool({"djpeg", "-grayscale", "-pnm", "-outfile", pgm, host("/sim/card/DCIM/" + files[0])});
    EXPECT_EQ(d.status, 0) << d.err;
    std::ifstream f(pgm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    f >> magic >> width_ >> height_ >> maxval;
    f.get();
    luma_.assign(size_t(width_) * size_t(height_), 0);
    f.read(reinterpret_cast<char*>(luma_.data()), std::streamsize(luma_.size()));
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(width_, 720) << "the snapshot has the capture's size";
    return magic == "P5" && width_ == 720 && f.good();
  }
  // Waits until the picture shown (output A, as large as the display) has text burned in at x, y in the
  // secondary overlays' first font, 16x16.
  bool burned_at(const std::string& text, int x, int y) {
    return eventually([&] {
      const Shot s = shown_picture(PNG_FORMAT_GRAY);
      luma_ = s.pixels;
      width_ = s.width;
      height_ = s.height;
      return width_ == 720 && mismatches(text, 2, x, y) < 20;
    });
  }
  // Pixels of a text drawn in a burn-in font at x, y (white on black) that differ from the snapshot.
  int mismatches(const std::string& text, int font, int x, int y) const {
    static constexpr int kW[5] = {8, 8, 16, 19, 38}, kH[5] = {13, 13, 16, 32, 64};
    int bad = 0;
    for (size_t i = 0; i < text.size(); ++i)
      for (int r = 0; r < kH[font]; ++r) {
        const uint32_t bits = osd_glyph_row(font, uint8_t(text[i]), r);
        for (int c = 0; c < kW[font]; ++c) {
          const bool on = bits >> (kW[font] - 1 - c) & 1;
          const size_t at = size_t(y + r) * size_t(width_) + size_t(x) + i * size_t(kW[font]) + size_t(c);
          bad += on != (at < luma_.size() && luma_[at] > 128);
        }
      }
    return bad;
  }

  // Keeps the luma of a recording's first picture (its size from ffprobe).
  bool first_picture(const std::string& path) {
    const ToolResult size = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                      "stream=width,height", "-of", "csv=p=0:s=x", path});
    if (std::sscanf(size.out.c_str(), "%dx%d", &width_, &height_) != 2)
      return false;
    const std::string raw = host("/sim/first.gray");
    const ToolResult d =
        run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", raw});
    EXPECT_EQ(d.status, 0) << d.err;
    const std::string bytes = read_host("/sim/first.gray");
    luma_.assign(bytes.begin(), bytes.end());
    return luma_.size() == size_t(width_) * size_t(height_);
  }

  std::vector<uint8_t> luma_;
  int width_ = 0, height_ = 0;
};

// T twice: the first press edits and shows the title overlay, the second
// hides it. Between them F4 moves it: the arrows left and right, each
// re-rendered into the picture; F4 ends the mode, and so does Escape (the
// code of a remote close, which would else move it left). Before, F4 without
// an overlay and Ctrl+Shift+U without a firmware file only say so.
TEST_F(OverlayJourney, TitleKeyTwiceEditsMovesThenHides) {
  SimBoardOptions opt;
  opt.format = "480p";
  opt.usb_input = "keyboard";
  // On the digital output the ch7038b shows capture output A, where the overlay is burned in (the
  // composite output shows output B, which carries none).
  boot(opt, {{"DVR_SecondaryOverlay[0].x", "300"}, {"DVR_SecondaryOverlay[0].y", "300"}, {"Display.Output", "2"}},
       [] { ASSERT_EQ(0, board_setting_set("test_controls", "1")); });
  key("f4");
  ASSERT_TRUE(shown_box("No overlay is active")) << run_->output();
  ctrl_shift("u");
  ASSERT_TRUE(shown_box("File open failed")) << run_->output();

  key("t");
  ASSERT_TRUE(see("Enter title text:")) << run_->output();
  EXPECT_EQ("ok", ctl("type Hello"));
  ASSERT_TRUE(see("Hello"));
  key("esc");
  ASSERT_TRUE(gone("Enter title text:"));
  ASSERT_TRUE(burned_at("Hello", 300, 300)) << run_->output();

  key("f4");
  ASSERT_TRUE(see("== Overlay Position Mode ==")) << run_->output();
  ASSERT_TRUE(see("Use arrows to move, F4 to exit."));
  EXPECT_TRUE(status_is(0x100, 0x100));
  key("left");
  ASSERT_TRUE(gone("== Overlay Position Mode ==")) << "the first key takes the texts away";
  ASSERT_TRUE(burned_at("Hello", 290, 300));
  key("right");
  ASSERT_TRUE(burned_at("Hello", 300, 300));
  key("right");
  ASSERT_TRUE(burned_at("Hello", 310, 300));
  key("f4");
  ASSERT_TRUE(status_is(0x100, 0)) << "F4 ends the mode";

  key("f4");
  ASSERT_TRUE(see("== Overlay Position Mode =="));
  key("esc");
  ASSERT_TRUE(status_is(0x100, 0)) << "Escape ends the mode";
  ASSERT_TRUE(gone("== Overlay Position Mode =="));
  EXPECT_TRUE(burned_at("Hello", 310, 300)) << "and moves nothing";

  key("t");
  ASSERT_TRUE(see("Title Overlay Off")) << run_->output();
  EXPECT_TRUE(status_is(0x100, 0));
}

// The title overlay stays on through a change of the input's resolution
// (1080p30 to 720p60): a recording made after it holds the title at its place
// in its 1280x720 pictures.
TEST_F(OverlayJourney, TitleStaysThroughAnInputChange) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  boot(opt);
  key("t");
  ASSERT_TRUE(see("Enter title text:")) << run_->output();
  EXPECT_EQ("ok", ctl("type Title"));
  ASSERT_TRUE(see("Title"));
  key("esc");
  ASSERT_TRUE(gone("Enter title text:"));
  size_t from = log_size();
  ASSERT_EQ("ok", ctl("format 720p60"));
  ASSERT_TRUE(log_has("main capture loop running: ", from)) << run_->output().substr(from);
  from = log_size();
  key("r");
  ASSERT_TRUE(shown_box("Remaining recording time ")) << run_->output();
  key("down");  // closes the start box
  ASSERT_TRUE(see_time("REC", 1));
  // The recording holds a picture (the encoder of a loaded host starts late).
  ASSERT_TRUE(log_has(" with 1 pictures", from)) << run_->output().substr(from);
  key("esc");
  ASSERT_TRUE(log_has("stopped record stream", from));
  ASSERT_TRUE(log_has("safe to remove", run_->output().find("stopped record stream", from)));
  const std::vector<std::string> files = card_files(R"(\d{8}-\d{3}\.mp4)");
  ASSERT_FALSE(files.empty());
  ASSERT_TRUE(first_picture(host("/sim/card/DCIM/" + files[0])));
  EXPECT_EQ(1280, width_);
  EXPECT_EQ(720, height_);
  // The overlay's place: x 150, y 100, font 2 (16x16), white on black.
  const int title = mismatches("Title", 2, 150, 100), moved = mismatches("Title", 2, 158, 100);
  EXPECT_LT(title, 40) << "the title is in the picture";
  EXPECT_GT(moved, title + 50) << "and nowhere else";
}

// The line "7 message" of coded.txt on the external drive: typing 7 burns "message" alone into output A's
// pictures, which a snapshot shows.
TEST_F(OverlayJourney, CodedMessageIsBurnedInAlone) {
  SimBoardOptions opt;
  opt.format = "480p";
  opt.usb_ext = "64M";
  opt.usb_input = "keyboard";
  boot(opt, {}, [this] { write_host("/sim/usb-ext/coded.txt", "#ovl 2 0 96 64\r\n7 message\r\n12 other\r\n"); });
  ASSERT_TRUE(log_has("loaded overlay coded.txt from External")) << "the drive mounted at boot reloads its files";
  key("c");
  ASSERT_TRUE(see("Enter code:")) << run_->output();
  EXPECT_EQ("ok", ctl("type 7"));
  ASSERT_TRUE(field_reads("7"));
  key("enter");
  ASSERT_TRUE(gone("Enter code:"));
  ASSERT_TRUE(snapshot());
  const int message = mismatches("message", 2, 96, 64), with_code = mismatches("7 message", 2, 96, 64);
  EXPECT_LT(message, 20) << "the message is in the picture";
  EXPECT_GT(with_code, message + 100) << "and the code is not";
}

// A file of 16 lines whose header names font 4 and background 3: it loads as font 1 on black, and only its
// first 14 lines are burned in.
TEST_F(OverlayJourney, HeaderFontFourLoadsAsFontOneAndFourteenLinesShow) {
  SimBoardOptions opt;
  opt.format = "480p";
  opt.usb_ext = "64M";
  opt.usb_input = "keyboard";
  std::string file = "#ovl 4 3 96 32\r\n";
  for (int i = 1; i <= 16; ++i)
    file += "L" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\r\n";
  boot(opt, {}, [&] { write_host("/sim/usb-ext/extra.txt", file); });
  ASSERT_TRUE(log_has("loaded overlay extra.txt from External"));
  ASSERT_TRUE(log_has("extra.txt: font=1 bg=0 x=96 y=32"));
  key("e");
  ASSERT_TRUE(see("Enter free text:")) << run_->output();
  ASSERT_TRUE(see("L01"));
  key("esc");
  ASSERT_TRUE(gone("Enter free text:"));
  ASSERT_TRUE(snapshot());
  for (int j = 0; j < 14; ++j) {
    const std::string line = "L" + std::string(j + 1 < 10 ? "0" : "") + std::to_string(j + 1);
    EXPECT_LT(mismatches(line, 1, 96, 32 + j * 13), 10) << line;
  }
  EXPECT_GT(mismatches("L15", 1, 96, 32 + 14 * 13), 30) << "the 15th line is not shown";
  key("o");
  choose("Setup Extra Overlay (E)");
  ASSERT_TRUE(see("Text Size : 8x13"));
}

// Save, then Load back, on a board with one storage device only.
class OverlayFilesJourney : public OverlayJourney, public ::testing::WithParamInterface<const char*> {};

TEST_P(OverlayFilesJourney, SaveThenLoadBack) {
  const std::string only = GetParam();
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  opt.card_size = only == "card" ? "32G" : "none";
  if (only == "int")
    opt.usb_int = "64M";
  if (only == "ext")
    opt.usb_ext = "64M";
  boot(opt);
  const std::string file = only == "card" ? "/sim/card/extra.txt" : "/sim/usb-" + only + "/extra.txt";
  key("o");
  screenshot_shows("== Overlays ==");
  choose("Setup Extra Overlay (E)");
  screenshot_shows("== Extra Overlay ==");
  choose("Edit Text");
  ASSERT_TRUE(see("Enter free text:")) << run_->output();
  // One line: a key typed before the editor took the Enter before it would overwrite that Enter.
  EXPECT_EQ("ok", ctl("type Line A"));
  ASSERT_TRUE(see("Line A"));
  key("esc");
  choose("Save");
  ASSERT_TRUE(file_holds(file, "#ovl 2 0 150 100\r\nLine A\r\n")) << read_host(file) << run_->output();
  // Changed behind the program's back, then loaded: the editor shows the file's text.
  write_host(file, "#ovl 3 6 150 100\r\nFrom the drive\r\n");
  choose("Load");  // once the "Saved" box has gone and the menu is back
  ASSERT_TRUE(see("Text Size : 19x32")) << "the header's font" << run_->output();
  choose("Edit Text");
  ASSERT_TRUE(see("From the drive"));
  EXPECT_FALSE(osd_find_text(screen(), "Line A", kCellW, kCellH));
  key("esc");
  ASSERT_TRUE(gone("Enter free text:"));
}

INSTANTIATE_TEST_SUITE_P(OneDrive, OverlayFilesJourney, ::testing::Values("card", "int", "ext"));

// Every menu of the overlays: a valid screenshot that shows its title.
TEST_F(OverlayJourney, EveryOverlayMenuShowsItsTitle) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  opt.usb_ext = "64M";
  boot(opt, {}, [this] { write_host("/sim/usb-ext/coded.txt", "1 one\r\n2 two\r\n"); });
  ASSERT_TRUE(log_has("loaded overlay coded.txt from External"));
  key("o");
  screenshot_shows("== Overlays ==");
  choose("Secondary Overlay : Off");
  screenshot_shows("== Select Secondary Overlay ==");
  key("esc");
  choose("Setup Primary Overlay");
  screenshot_shows("== Primary Overlay ==");
  const struct {
    const char* row;
    const char* title;
  } kPrimaryMenus[] = {{"Text", "== Select Overlay Text =="},
                       {"Custom Text", "== Custom Text (USB KB Req'd) =="},
                       {"Date Format", "== Select Date Format =="},
                       {"Time Format", "== Select Time Format =="},
                       {"Background", "== Overlay Background =="}};
  for (const auto& m : kPrimaryMenus) {
    choose(m.row);
    screenshot_shows(m.title);
    key("esc");
    ASSERT_TRUE(see("== Primary Overlay ==")) << m.title;
  }
  key("esc");
  for (const char* setup : {"Setup Title Overlay (T)", "Setup Coded Overlay (C)", "Setup Addtl Overlay (A)"}) {
    choose(setup);
    const std::string name = std::string(setup).substr(6, 5);
    screenshot_shows("== " + name + " Overlay ==");
    key("esc");
    ASSERT_TRUE(see("== Overlays =="));
  }
  key("esc");
  ASSERT_TRUE(gone("== Overlays =="));
  key("c");  // no code typed: the list of the lines
  ASSERT_TRUE(see("Enter code:"));
  key("enter");
  screenshot_shows("== Select Code Message ==");
  key("esc");
  ASSERT_TRUE(gone("== Select Code Message =="));
}

}  // namespace
}  // namespace journey
