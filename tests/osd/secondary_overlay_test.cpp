// The secondary overlays and the Overlays menu on the overlay thread: the
// overlay file parser, what an overlay puts into burn-in channel 0's text
// slots, the toggle keys, the pick of a code message, and every parameter a
// menu of the overlays stores at its extremes surviving a reboot and
// "config.txt".
#include <cstring>
#include <string>
#include <vector>

#include "capture/burnin.h"
#include "capture/test_access.h"
#include "core/flash.h"
#include "core/param_table.h"
#include "platform/fileio.h"
#include "ui/secondary_overlay.h"
#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {

std::vector<char> packed(const std::vector<std::string>& lines) {
  std::vector<char> out;
  for (const std::string& l : lines)
    out.insert(out.end(), l.c_str(), l.c_str() + l.size() + 1);
  return out;
}

std::vector<std::string> unpacked(const std::vector<char>& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size(); at += out.back().size() + 1)
    out.emplace_back(text.data() + at);
  return out;
}

// ---- the file parser --------------------------------------------------------------

TEST(OverlayFileParser, HeaderAndLines) {
  struct Case {
    std::string data;
    bool header;
    int font, background, x, y;  // the values before parsing: 2 0 150 100
    std::vector<std::string> lines;
  } cases[] = {
      {"#ovl 4 3 100 200\r\nhello\r\n", true, 1, 0, 100, 200, {"hello"}},
      {"#ovl 2 6 1921 -1\r\n", true, 2, 6, 0, 0, {}},
      {"#ovl 3 2\r\nA", true, 3, 0, 150, 100, {"A"}},
      {"#ovl 1 7 1920 1080\n", true, 1, 0, 1920, 1080, {}},
      {"#ovl -1 -2 5 5\n", true, 1, 0, 5, 5, {}},
      {"#ovl 1 4 +5 5\n", true, 1, 4, 5, 5, {}},
      {"#ovl 99999999999 5 5 5\n", true, 2, 0, 150, 100, {}},  // a number too large ends the header
      {"x\r\n#ovl 2 1 1 1\r\n", false, 2, 0, 150, 100, {"x", "#ovl 2 1 1 1"}},
      {std::string(70, 'a') + "\n", false, 2, 0, 150, 100, {std::string(32, 'a'), std::string(11, 'a')}},
      {std::string("a\0b\nc", 5), false, 2, 0, 150, 100, {"a", "c"}},
      {"one\r\r\n\r\n\n", false, 2, 0, 150, 100, {"one", "", ""}},
      {"", false, 2, 0, 150, 100, {}},
  };
  for (const Case& c : cases) {
    OverlayFile f;
    f.font = 2;
    f.background = 0;
    f.x = 150;
    f.y = 100;
    overlay_parse_file(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
                       1920, 1080, f);
    SCOPED_TRACE(c.data.substr(0, 24));
    EXPECT_EQ(c.header, f.header);
    EXPECT_EQ(c.font, f.font);
    EXPECT_EQ(c.background, f.background);
    EXPECT_EQ(c.x, f.x);
    EXPECT_EQ(c.y, f.y);
    EXPECT_EQ(c.lines, unpacked(f.text));
  }
}

// A file read before the capture knows its input (a start-up under load)
// keeps its place: there is no picture yet to hold it to.
TEST(OverlayFileParser, BeforeTheInputIsKnownThePositionIsKept) {
  const struct {
    std::string data;
    int x, y;
  } cases[] = {{"#ovl 1 0 96 32\r\n", 96, 32}, {"#ovl 1 0 1921 -1\r\n", 1921, 0}, {"#ovl 1 0 -5 7\r\n", 0, 7}};
  for (const auto& c : cases) {
    OverlayFile f;
    overlay_parse_file(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()), 0,
                       0, f);
    SCOPED_TRACE(c.data);
    EXPECT_TRUE(f.header);
    EXPECT_EQ(c.x, f.x);
    EXPECT_EQ(c.y, f.y);
  }
}

// ---- on the overlay thread -----------------------------------------------------------

class SecondaryOverlayTest : public UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    osdInit(&board.params);
    osdSetFrameFormat(0, 1920, 1080, kOsdLayoutUyvy, 3840);
    capture_publish_input(1920, 1080, 0, 30000, CaptureTimings{});
    secondary_overlays_reset();
    for (int n = 1; n <= 4; n++)
      secondary_overlay_get(n);
  }
  void TearDown() override {
    UiBoard::TearDown();
    for (int j = 0; j < kOsdSlots; j++)
      osdFreeSlot(j);
    secondary_overlays_reset();
    capture_input_reset();
  }

  // A transparent overlay's lines are dynamic text slots: their records tell what was put.
  static void transparent(int n, int font, int x, int y) {
    SecondaryOverlay& o = ui_layout().overlays[n - 1];
    o.font = font;
    o.background = 1;
    o.x = x;
    o.y = y;
  }
  struct Shown {
    std::string text;
    int x, y, font;
  };
  static std::vector<Shown> slots() {
    std::vector<Shown> out;
    for (int j = 0; j < kOsdSlots; j++) {
      const OsdSlot s = osd_slot_copy(0, j);
      if (s.state == kOsdSlotEmpty)
        continue;
      EXPECT_EQ(kOsdSlotText, s.state) << j;
      const auto* rec = reinterpret_cast<const OsdTextSettings*>(s.data);
      out.push_back({rec->message, rec->x, rec->y, rec->enabled});
    }
    return out;
  }

 public:
  // Moves the cursor of the menu titled title to the row and chooses it.
  void choose(const std::string& title, const std::string& row) {
    fresh_menu(title);
    const std::vector<std::string> rows = ui_screen_model().rows;
    const auto it = std::find(rows.begin(), rows.end(), row);
    ASSERT_NE(it, rows.end()) << row;
    const int index = int(it - rows.begin());
    while (ui_screen_model().cursor != index) {
      const int before = ui_screen_model().cursor;
      press(0x80);
      ASSERT_TRUE(eventually([before] { return ui_screen_model().cursor != before; }));
    }
    answered_ = ui_screen_model().menus_shown;
    press(0x800);
  }
  void back_from(const std::string& title) {
    fresh_menu(title);
    answered_ = ui_screen_model().menus_shown;
    press(0x2);
  }
  // Waits for a menu titled title drawn after the last one answered (every redraw counts).
  void fresh_menu(const std::string& title) {
    ASSERT_TRUE(eventually([&] {
      const ScreenModel m = ui_screen_model();
      return m.title == title && m.menus_shown > answered_;
    })) << ui_screen_model().title;
  }
  int answered_ = 0;
};

TEST_F(SecondaryOverlayTest, FourteenLinesAtMostTrailingEmptiesDroppedPaddedToTheLongest) {
  transparent(3, 2, 40, 50);
  std::vector<std::string> lines;
  for (int i = 1; i <= 16; i++)
    lines.push_back("l" + std::to_string(i));
  lines[1] = "longest";
  secondary_overlay_set_text(3, packed(lines));
  render_secondary_overlay(3);
  std::vector<Shown> s = slots();
  ASSERT_EQ(14u, s.size());
  EXPECT_EQ("l1     ", s[0].text);
  EXPECT_EQ("longest", s[1].text);
  EXPECT_EQ("l14    ", s[13].text);
  for (size_t j = 0; j < s.size(); j++) {
    EXPECT_EQ(40, s[j].x);
    EXPECT_EQ(50 + int(j) * 16, s[j].y) << "16 pixels a line in the 16x16 font";
    EXPECT_EQ(2, s[j].font);
  }
  // A shorter text afterwards leaves no line of the longer one behind.
  secondary_overlay_set_text(3, packed({"a", "bb", "", ""}));
  transparent(3, 4, 40, 50);
  render_secondary_overlay(3);
  s = slots();
  ASSERT_EQ(2u, s.size()) << "trailing empty lines take no slot";
  EXPECT_EQ("a ", s[0].text);
  EXPECT_EQ(50 + 64, s[1].y) << "64 pixels a line in the 38x64 font";
}

TEST_F(SecondaryOverlayTest, TitleKeyTwiceShowsThenHidesWithItsMessage) {
  transparent(1, 1, 10, 20);
  secondary_overlay_set_text(1, packed({"Title text"}));
  dvr_post_key(DVR_KEY_TITLE_OVERLAY);
  run([] {
    dvr_ui_step();
    return 0;
  });
  // No keyboard on this board: the editor is not opened, the text is shown as it is.
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Connect keyboard to enter text"; }));
  press(0x80);
  finish();
  EXPECT_EQ(1, ui_layout().current_overlay);
  ASSERT_EQ(1u, slots().size());
  EXPECT_EQ("Title text", slots()[0].text);
  EXPECT_EQ(20, slots()[0].y);

  dvr_post_key(DVR_KEY_TITLE_OVERLAY);
  run([] {
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Title Overlay Off"; }));
  press(0x80);
  finish();
  EXPECT_EQ(0, ui_layout().current_overlay);
  EXPECT_TRUE(slots().empty());
  EXPECT_EQ(0u, get_dvr_status() & kDvrMenuOpen);
}

TEST_F(SecondaryOverlayTest, CodedOverlayShowsTheMessageOfTheLinePicked) {
  transparent(2, 2, 300, 200);
  secondary_overlay_set_text(2, packed({"7 message", "12   other msg", "nocode"}));
  run([] {
    toggle_secondary_overlay(2);
    return 0;
  });
  choose("== Select Code Message ==", "12   other msg");
  finish();
  EXPECT_EQ(2, ui_layout().current_overlay);
  std::vector<Shown> s = slots();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ("other msg", s[0].text) << "the code and its blanks are not shown";
  EXPECT_EQ(300, s[0].x);
  EXPECT_EQ(200, s[0].y);

  // The position mode moves the message, not the list of codes.
  ui_layout().overlays[1].x = 290;
  render_secondary_overlay(2);
  s = slots();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(290, s[0].x);

  // C again hides it; then a line without a message selects nothing and shows nothing.
  run([] {
    toggle_secondary_overlay(2);
    return 0;
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Coded Overlay Off"; }));
  press(0x80);
  finish();
  ui_pending_key_clear();  // the key that closed the box stays pending
  run([] {
    toggle_secondary_overlay(2);
    return 0;
  });
  choose("== Select Code Message ==", "nocode");
  finish();
  EXPECT_EQ(0, ui_layout().current_overlay) << secondary_overlay_code_message();
  EXPECT_TRUE(slots().empty());
}

TEST_F(SecondaryOverlayTest, SelectingAnotherOverlayReplacesTheShownOne) {
  transparent(3, 1, 0, 0);
  transparent(4, 1, 500, 500);
  secondary_overlay_set_text(3, packed({"one", "two", "three"}));
  secondary_overlay_set_text(4, packed({"addtl"}));
  select_secondary_overlay(3);
  EXPECT_EQ(3u, slots().size());
  select_secondary_overlay(4);
  const std::vector<Shown> s = slots();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ("addtl", s[0].text);
  // Stream B's companion channel shows the same.
  EXPECT_EQ(osd_slot_copy(0, 0).data, osd_slot_copy(3, 0).data);
  EXPECT_EQ(kOsdSlotEmpty, osd_slot_copy(3, 1).state);
}

TEST_F(SecondaryOverlayTest, PrimaryOverlayOnNearAnEdgeMovesInside) {
  board.params.video[0].osd.enabled = 0;
  board.params.dvr_primary_overlay_font_size = 3;
  board.params.video[0].osd.x = 5;
  board.params.video[0].osd.y = 300;
  run([] {
    overlays_menu();
    return 0;
  });
  choose("== Overlays ==", "Primary Overlay : Disabled");
  ASSERT_TRUE(eventually([] { return row_at(0) == "Primary Overlay : Enabled"; }));
  back_from("== Overlays ==");
  finish();
  EXPECT_EQ(3, board.params.video[0].osd.enabled);
  EXPECT_EQ(100, board.params.video[0].osd.x);
  EXPECT_EQ(400, board.params.video[0].osd.y);
}

// Every value the overlay menus store, at its extremes, survives a reboot
// (flash, then the validation of the loaded block) and "config.txt".
// A secondary overlay's setup saves the settings on leaving only when a row
// changed the overlay: leaving at once, or after saving the overlay's file
// only, writes nothing to flash.
TEST_F(SecondaryOverlayTest, OverlaySetupSavesTheSettingsOnlyAfterAChange) {
  ASSERT_EQ(0, mtd_open());
  static const struct {
    const char* name;
    void (*drive)(SecondaryOverlayTest&);  // ends by leaving the setup
    bool saved;
  } kCases[] = {
      {"Back at once", [](SecondaryOverlayTest& t) { t.back_from("== Extra Overlay =="); }, false},
      {"Save",
       [](SecondaryOverlayTest& t) {
         t.choose("== Extra Overlay ==", "Save");
         t.back_from("== Extra Overlay ==");  // once the outcome's box has closed by itself
       },
       false},
      {"Move Down",
       [](SecondaryOverlayTest& t) {
         t.choose("== Extra Overlay ==", "Move Down");
         t.back_from("== Extra Overlay ==");
       },
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    board.params.dvr_splash_screen_time = 1;
    ASSERT_EQ(0, save_param_block(&board.params));
    board.params.dvr_splash_screen_time = 2;  // changed, not saved yet
    ui_layout().message_box_timeout = 1;
    run([] {
      overlay_setup_menu(3);
      return 0;
    });
    c.drive(*this);
    finish();
    ParamBlock stored{};
    ASSERT_EQ(0, get_cur_param_block(&stored));
    EXPECT_EQ(stored.dvr_splash_screen_time, c.saved ? 2 : 1);
  }
  ui_layout().message_box_timeout = 3;
  mtd_close();
}

TEST_F(SecondaryOverlayTest, EveryStoredRowAtItsExtremesSurvivesRebootAndConfigText) {
  board.params.dvr_disable_overlay_on_boot = 0;
  board.params.display_standard = 0;  // moves reach the capture frame's edges
  ASSERT_EQ(0, mtd_open());
  struct Row {
    const char* name;
    void (*drive)(SecondaryOverlayTest&);  // through the menus, on the menu thread started before
    int64_t value;
    void (*prepare)() = nullptr;  // settings written before the menu thread starts
  };
  static const Row kRows[] = {
      {"DVR_SecondaryOverlay[0].background",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Title Overlay (T)");
         t.choose("== Title Overlay ==", "Background");
         t.choose("== Overlay Background ==", "Blue");
         t.back_from("== Title Overlay ==");
       },
       6},
      {"DVR_SecondaryOverlay[1].background",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Coded Overlay (C)");
         t.choose("== Coded Overlay ==", "Background");
         t.choose("== Overlay Background ==", "Black");
         t.back_from("== Coded Overlay ==");
       },
       0},
      {"DVR_SecondaryOverlay[2].font",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Extra Overlay (E)");
         t.choose("== Extra Overlay ==", "Text Size : 16x16");
         t.choose("== Select Text Size ==", "38x64");
         t.back_from("== Extra Overlay ==");
       },
       4},
      {"DVR_SecondaryOverlay[3].font",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Addtl Overlay (A)");
         t.choose("== Addtl Overlay ==", "Text Size : 16x16");
         t.choose("== Select Text Size ==", "8x13");
         t.back_from("== Addtl Overlay ==");
       },
       1},
      {"DVR_SecondaryOverlay[3].x",
       [](SecondaryOverlayTest& t) {
         ui_layout().overlays[3].x = 1915;
         t.choose("== Overlays ==", "Setup Addtl Overlay (A)");
         t.choose("== Addtl Overlay ==", "Move Right");
         t.choose("== Addtl Overlay ==", "Move Right");
         t.back_from("== Addtl Overlay ==");
       },
       1920},
      {"DVR_SecondaryOverlay[3].y",
       [](SecondaryOverlayTest& t) {
         ui_layout().overlays[3].y = 1075;
         t.choose("== Overlays ==", "Setup Addtl Overlay (A)");
         t.choose("== Addtl Overlay ==", "Move Down");
         t.back_from("== Addtl Overlay ==");
       },
       1080},
      {"DVR_SecondaryOverlay[0].x",
       [](SecondaryOverlayTest& t) {
         ui_layout().overlays[0].x = 5;
         t.choose("== Overlays ==", "Setup Title Overlay (T)");
         t.choose("== Title Overlay ==", "Move Left");
         t.back_from("== Title Overlay ==");
       },
       0},
      {"Video[0].OSD.Transparent",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Primary Overlay");
         t.choose("== Primary Overlay ==", "Background");
         t.choose("== Overlay Background ==", "Outline");
         t.back_from("== Primary Overlay ==");
       },
       6},
      {"DVR_PrimaryOverlayFontSize",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Primary Overlay");
         t.choose("== Primary Overlay ==", "Text Size : 16x16");
         t.choose("== Select Text Size ==", "38x64");
         t.back_from("== Primary Overlay ==");
       },
       4},
      {"Video[0].OSD.DateFormat",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Primary Overlay");
         t.choose("== Primary Overlay ==", "Date Format");
         t.choose("== Select Date Format ==", "YYYYMMMDD");
         t.back_from("== Primary Overlay ==");
       },
       13},
      {"Video[0].OSD.TimeFormat",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Primary Overlay");
         t.choose("== Primary Overlay ==", "Time Format");
         t.choose("== Select Time Format ==", "HH:MM a/p");
         t.back_from("== Primary Overlay ==");
       },
       6},
      {"Video[0].OSD.X",
       [](SecondaryOverlayTest& t) {
         t.choose("== Overlays ==", "Setup Primary Overlay");
         t.choose("== Primary Overlay ==", "Move Right");
         t.back_from("== Primary Overlay ==");
       },
       1920, [] { board.params.video[0].osd.x = 1915; }},
      {"Video[0].OSD.Enabled",
       [](SecondaryOverlayTest& t) { t.choose("== Overlays ==", "Primary Overlay : Disabled"); }, 4,
       [] {
         board.params.video[0].osd.enabled = 0;
         board.params.dvr_primary_overlay_font_size = 4;
       }},
  };
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.name);
    const ParamEntry* row = param_find(r.name);
    ASSERT_NE(row, nullptr);
    if (r.prepare)
      r.prepare();
    run([] {
      overlays_menu();
      return 0;
    });
    r.drive(*this);
    back_from("== Overlays ==");
    finish();
    ASSERT_EQ(r.value, param_read_int(*row, board.params)) << "stored by the menu";
    // Reboot: the block comes back from flash and is validated.
    ParamBlock stored = board.params;
    board.params = kParamDefaults;
    ASSERT_EQ(0, init_param(&board.params));
    EXPECT_EQ(r.value, param_read_int(*row, board.params)) << "after a reboot";
    // config.txt: written, the value changed, read back.
    ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
    param_write_int(*row, board.params, r.value == row->min ? row->max : row->min);
    ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
    EXPECT_EQ(r.value, param_read_int(*row, board.params)) << "after config.txt";
    board.params = stored;
    for (int n = 1; n <= 4; n++)
      secondary_overlay_get(n);
  }
  mtd_close();
}

}  // namespace
