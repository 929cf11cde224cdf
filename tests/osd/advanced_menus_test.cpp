// The advanced configuration menus of the K key, driven by keys: what each
// row stores, what the rows show for the values stored, and the display
// output mode's confirmation.
#include <algorithm>
#include <cstring>

#include "capture/capture_mode.h"
#include "capture/test_access.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {


class AdvancedMenus : public UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    // The Back option is set to 0 here so that menus open without a "Back" row. The 15-row count
    // in OptionRowsCycleAndToggleTheirSettings depends on this, as does the Back-row walk that
    // starts from 0.
    p().keys_menu_back_option = 0;
    // NewDisplayModeIsKeptWithOkAndUndoneWithAnotherKey checks that this value of 3 is back in
    // place after the display-mode confirmation.
    ui_layout().message_box_timeout = 3;
    DisplayEnv* d = getDisplayEnv();
    // Each test starts from passthru, standard 0 and output 2. The display-mode undo case expects
    // the environment to return to exactly 0 and 2.
    d->mode.store(kDisplayPassthru);
    d->standard.store(0);
    d->output.store(2);
  }
  // Returns the live parameter block by reference. Values a test writes are the ones the menus
  // read, and values the menus store are read back here.
  static ParamBlock& p() { return *get_params(); }

  // Opens a menu on the UI's side and waits for its title.
  template <typename Fn>
  void open(Fn fn, const std::string& title) {
    // The menu keeps running after open returns, until finish(), so the lambda holds its own copy
    // of fn. It returns 0, which each test later checks through finish().
    run([fn] {
      fn();
      return 0;
    });
    // ASSERT_TRUE inside a void helper only leaves open, not the test. The streamed title shows
    // which menu appeared instead.
    ASSERT_TRUE(menu_titled(title)) << "shown: " << ui_screen_model().title;
  }

  // The index of the row that is text (or begins with it), -1 none.
  static int row_index(const ScreenModel& m, const std::string& text, bool prefix) {
    // This is a linear scan, so when rows are duplicated the earliest one wins. A prefix match
    // uses rfind(text, 0) == 0, which only matches at position 0. For example, "REC Status"
    // matches "REC Status : Enabled".
    for (size_t i = 0; i < m.rows.size(); i++)
      if (prefix ? m.rows[i].rfind(text, 0) == 0 : m.rows[i] == text)
        return int(i);
    // Returns -1 when nothing matches, which includes an empty row list.
    return -1;
  }

  // Moves the cursor to the row and chooses it; returns once the next menu or box shows or the call ended.
  void pick(const std::string& text, bool prefix = true) {
    ScreenModel m;
    int target = -1;
    // The menu is drawn on the UI side, so this polls until the row exists and a cursor is shown.
    // It asserts if that never happens.
    ASSERT_TRUE(eventually([&] {
      m = ui_screen_model();
      target = row_index(m, text, prefix);
      return target >= 0 && m.cursor >= 0;
    })) << "no row " << text << " in " << m.title;
    int cursor = m.cursor;
    // Steps one row at a time and waits for the shown cursor before the next press. From cursor 2
    // to target 5 that is three DOWN presses, waiting for 3, then 4, then 5. Upward targets use UP
    // the same way.
    while (cursor != target) {
      const int next = cursor < target ? cursor + 1 : cursor - 1;
      press(cursor < target ? KEYPAD_DOWN : KEYPAD_UP);
      ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == next; }));
      cursor = next;
    }
    // The snapshot before OK lets the wait see the effect of OK. A new menu or box bumps its
    // counter, and a row that redraws its own menu also completes the wait. The call ending counts
    // too, as with the reboot-like rows.
    const ScreenModel before = ui_screen_model();
    press(KEYPAD_MENU_OK);
    ASSERT_TRUE(eventually([&] {
      const ScreenModel now = ui_screen_model();
      return now.menus_shown != before.menus_shown || now.boxes_shown != before.boxes_shown || finished();
    }));
  }
  // Waits only on menus_shown or the end of the call. A box that Back opens would not end this
  // wait, unlike in pick.
  void back() {
    const ScreenModel before = ui_screen_model();
    press(MENU_KEY_BACK);
    ASSERT_TRUE(eventually([&] {
      const ScreenModel now = ui_screen_model();
      return now.menus_shown != before.menus_shown || finished();
    }));
  }
  // The row that begins with text in the menu shown now.
  static std::string row(const std::string& text) {
    std::string found;
    // The result of eventually is ignored, so a missing row comes back as an empty string. The
    // caller's EXPECT_EQ then reports the mismatch instead of aborting the test.
    eventually([&] {
      const ScreenModel m = ui_screen_model();
      const int i = row_index(m, text, true);
      if (i >= 0)
        found = m.rows[size_t(i)];
      return i >= 0;
    });
    return found;
  }
};

// ---- advanced options ------------------------------------------------------------------

TEST_F(AdvancedMenus, OptionRowsCycleAndToggleTheirSettings) {
  p().dvr_recording_show = 4;  // the red dot on: the cycle keeps it
  p().keys_menu_back_option = 0;
  p().dvr_disable_ext_ports = 0;
  p().dvr_hide_params_menu = 1;
  p().dvr_status_icons = 0;
  p().dvr_esc_disabled = 0;
  open(advanced_options_menu, "== Advanced Options ==");
  // With the Back option at 0 there is no Back row, so all 15 rows are option rows.
  EXPECT_EQ(ui_screen_model().rows.size(), 15u);

  // REC Status: Enabled -> Disabled -> Hide 5sec -> Enabled.
  const struct {
    const char* text;
    uint8_t show;
  } rec[] = {{"REC Status : Disabled", 5}, {"REC Status : Hide 5sec", 6}, {"REC Status : Enabled", 4}};
  EXPECT_EQ(row("REC Status"), "REC Status : Enabled");
  for (const auto& r : rec) {
    pick("REC Status");
    EXPECT_EQ(row("REC Status"), r.text);
    EXPECT_EQ(p().dvr_recording_show, r.show);
  }
  // After the cycle the red-dot toggle stores 0 in the whole field, not a changed 4.
  pick("Show Status Red Dot");
  EXPECT_EQ(row("Show Status Red Dot"), "Show Status Red Dot : Disabled");
  EXPECT_EQ(p().dvr_recording_show, 0);

  // Each field pointer aims into the live parameter block. Each pick flips the value set at the
  // top of the test: 0 becomes 1, and dvr_hide_params_menu's 1 becomes 0.
  const struct {
    const char* row;
    const char* after;
    const uint8_t* field;
    uint8_t value;
  } toggles[] = {
      {"External USB Ports", "External USB Ports : Disabled", &p().dvr_disable_ext_ports, 1},
      {"Reset/Save/Load Menu", "Reset/Save/Load Menu : Enabled", &p().dvr_hide_params_menu, 0},
      {"Status Icons", "Status Icons : Enabled", &p().dvr_status_icons, 1},
      {"Esc stops recording", "Esc stops recording : Disabled", &p().dvr_esc_disabled, 1},
  };
  for (const auto& t : toggles) {
    SCOPED_TRACE(t.row);
    pick(t.row);
    EXPECT_EQ(row(t.row), t.after);
    EXPECT_EQ(*t.field, t.value);
  }

  // The Back row option steps 0, 1, 2, 0 and the menus follow it at once.
  const struct {
    const char* text;
    uint8_t option;
    int back_row;  // where "Back" stands: 0 first, 1 last, -1 none
  } back_rows[] = {{"Back menu option : on bottom", 1, 1}, {"Back menu option : on top", 2, 0},
                   {"Back menu option : off", 0, -1}};
  // Each pick advances the option and redraws the menu at once. The expected index maps 0 to the
  // first row, 1 to the last row, and -1 to no Back row. For example, 16 rows with option 1 put
  // Back at index 15.
  for (const auto& b : back_rows) {
    pick("Back menu option");
    EXPECT_EQ(row("Back menu option"), b.text);
    EXPECT_EQ(p().keys_menu_back_option, b.option);
    const ScreenModel m = ui_screen_model();
    const int at = row_index(m, "Back", false);
    EXPECT_EQ(at, b.back_row < 0 ? -1 : b.back_row == 0 ? 0 : int(m.rows.size()) - 1) << b.text;
  }
  // With the option back at 0 there is no Back row, so the key leaves the menu and ends the call.
  back();
  EXPECT_EQ(finish(), 0);
}

// Each case opens a picker with a prefix pick, then chooses its row by exact text. This keeps a
// short choice such as "3" from matching a longer row that starts with it. The stored value need
// not equal the row text: "7295" stores 3 and "Unknown" stores 0.
TEST_F(AdvancedMenus, PickersStoreTheRowChosen) {
  const struct {
    const char* option;
    const char* choice;
    const uint8_t* field;
    uint8_t value;
    const char* option_after;  // the option row afterwards ("" unchanged)
  } cases[] = {
      {"Menu Alpha...", "3", &p().dvr_menu_alpha, 3, ""},
      {"Menu Alpha...", "7 - Opaque", &p().dvr_menu_alpha, 7, ""},
      {"Audio Configuration...", "7295", &p().dvr_audio_cfg, 3, ""},
      {"Audio Configuration...", "Unknown", &p().dvr_audio_cfg, 0, ""},
      {"Keyboard layout", "UK", &p().dvr_keyboard_layout, 1, "Keyboard layout : UK"},
      {"Menu Text Size", "16x16", &p().dvr_menu_text_size, 2, "Menu Text Size: 16x16"},
      {"Menu Text Size", "8x13", &p().dvr_menu_text_size, 1, "Menu Text Size: 8x13"},
      {"Splash Screen Time", "10", &p().dvr_splash_screen_time, 10, ""},
      {"Splash Screen Time", "Disabled", &p().dvr_splash_screen_time, 0, ""},
  };
  open(advanced_options_menu, "== Advanced Options ==");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.choice);
    pick(c.option);
    pick(c.choice, false);
    EXPECT_EQ(*c.field, c.value);
    // An empty option_after has a zero first character, so the option row is not checked.
    if (c.option_after[0])
      EXPECT_EQ(row(c.option), c.option_after);
    if (c.field == &p().dvr_menu_alpha)
      EXPECT_EQ(ui_layout().menu_alpha, c.value) << "the menus take the alpha at once";
    // Text size 2 gives 12-pixel-wide cells and size 1 gives 9-pixel-wide cells.
    if (c.field == &p().dvr_menu_text_size)
      EXPECT_EQ(osd_char_w(), c.value == 2 ? 12 : 9) << "the menus take the size at once";
  }
  back();
  EXPECT_EQ(finish(), 0);
  // The text-size cases leave the cell size changed, so it is reset here for the tests that
  // follow.
  osd_set_cell_size(0);
}

TEST_F(AdvancedMenus, StatusPositionMovesWithinTheScreenAndIsStoredOnBack) {
  p().dvr_status_x = 300;  // below the menu's box
  p().dvr_status_y = 300;
  // Copies the status position into the layout before the menu opens, so the status line is drawn
  // at 300,300 from the start.
  ui_update_layout();
  open(advanced_options_menu, "== Advanced Options ==");
  pick("Status Message Position...");
  ASSERT_TRUE(menu_titled("== Status Message Position =="));
  EXPECT_EQ(attr_at(297, 302), ui_layout().menu_alpha) << "STATUS MSG is drawn at the status line";
  // After Reset, one Move Up gives 15 and one Move Left gives 15. So the reset puts both
  // coordinates at 20 with the coarse step of 5, and y stops at 5.
  pick("Reset to default");
  for (int i = 0; i < 4; i++)
    pick("Move Up");  // 15, 10, 5, then held at 5
  pick("Move Left");  // 15
  EXPECT_EQ(row("Movement"), "Movement : Coarse (5 px)");
  pick("Movement");
  EXPECT_EQ(row("Movement"), "Movement : Fine (1 px)");
  pick("Move Right");
  // Two fine steps of 1 take x from 15 to 17, while y stays at 5.
  pick("Move Right");  // 17
  EXPECT_EQ(attr_at(297, 302), 0) << "erased at the old place";
  EXPECT_EQ(attr_at(14, 6), ui_layout().menu_alpha) << "drawn at the new place";
  back();
  ASSERT_TRUE(menu_titled("== Advanced Options =="));
  // The new position reaches both the parameters and the layout once the menu is left with Back.
  EXPECT_EQ(p().dvr_status_x, 17);
  EXPECT_EQ(p().dvr_status_y, 5);
  EXPECT_EQ(ui_layout().status_x, 17);
  EXPECT_EQ(ui_layout().status_y, 5);
  EXPECT_EQ(attr_at(14, 6), 0) << "erased when the menu is left";
  back();
  EXPECT_EQ(finish(), 0);
}

// ---- advanced video -----------------------------------------------------------------------

TEST_F(AdvancedMenus, CameraModeRowsNameTheModeAndItsStandard) {
  const struct {
    uint8_t byte;
    const char* row;
  } cases[] = {
      {0x00, "Force camera 1 mode: Auto"},        {0x41, "Force camera 1 mode: NTSC"},
      {0x02, "Force camera 1 mode: PAL"},         {0x10, "Force camera 1 mode: 1080p30 TVI"},
      {0x4F, "Force camera 1 mode: 1080p25 AHD"}, {0x88, "Force camera 1 mode: 720p60 CVI"},
      {0xC4, "Force camera 1 mode: 720p25 error"}, {0x03, "Force camera 1 mode: error"},
  };
  // Each byte gets its own menu run, closed with Back and finished before the next byte is stored.
  for (const auto& c : cases) {
    p().capture_force_input_mode = c.byte;
    open(advanced_video_menu, "== Advanced Video ==");
    EXPECT_EQ(row("Force camera 1"), c.row);
    back();
    EXPECT_EQ(finish(), 0);
  }
}

TEST_F(AdvancedMenus, ForcingACameraModeAsksTheHdStandardAndRestartsCapture) {
  p().capture_force_input_mode = 0;
  p().capture_force_input_mode2 = 0x86;  // 720p50 CVI
  open(advanced_video_menu, "== Advanced Video ==");
  // Every stored forced mode should add exactly one to this count, and a cancelled choice should
  // add none.
  const int before = capture_settings_changed_count();

  pick("Force camera 2");
  ASSERT_TRUE(menu_titled("== Force Camera Mode =="));
  EXPECT_EQ(cursor_row(), "720p50") << "the cursor on the current mode";
  pick("720p60", false);
  // An HD mode leads to a second menu for the standard. The cursor starts on the standard held in
  // the old byte.
  ASSERT_TRUE(menu_titled("== Select AHD standard =="));
  EXPECT_EQ(cursor_row(), "CVI");
  pick("AHD", false);
  EXPECT_EQ(p().capture_force_input_mode2, 0x48);
  EXPECT_EQ(row("Force camera 2"), "Force camera 2 mode: 720p60 AHD");
  EXPECT_EQ(capture_settings_changed_count(), before + 1);

  // Back at the standard changes nothing; an SD mode stores the mode alone.
  pick("Force camera 1");
  pick("1080p30", false);
  ASSERT_TRUE(menu_titled("== Select AHD standard =="));
  back();
  ASSERT_TRUE(menu_titled("== Advanced Video =="));
  EXPECT_EQ(p().capture_force_input_mode, 0);
  EXPECT_EQ(capture_settings_changed_count(), before + 1);
  pick("Force camera 1");
  pick("PAL", false);
  EXPECT_EQ(p().capture_force_input_mode, 2);
  EXPECT_EQ(capture_settings_changed_count(), before + 2);
  back();
  EXPECT_EQ(finish(), 0);
}

TEST_F(AdvancedMenus, AllowedModesToggleTheirStandardsBits) {
  // Bit n stands for the display standard that display_mode_name names for n: 1080p30 is 14,
  // 1080p25 is 15, 720p60 is 9, 720p50 is 10, 576p50 is 8 and 480p60 is 7.
  p().dvr_allow_modes = 1u << 9;  // 720p60
  open(advanced_video_menu, "== Advanced Video ==");
  pick("Allow display modes...");
  ASSERT_TRUE(menu_titled("== Allow display modes not in EDID =="));
  EXPECT_EQ(row("720p60"), "720p60 Enabled");
  EXPECT_EQ(row("1080p30"), "1080p30 Disabled");
  for (const char* r : {"1080p30", "1080p25", "720p60", "720p50", "576p50", "480p60"})
    pick(r);
  // Each pick flips one bit. 720p60 starts set and ends clear; the other five rows end set.
  EXPECT_EQ(p().dvr_allow_modes, (1u << 14) | (1u << 15) | (1u << 10) | (1u << 8) | (1u << 7));
  EXPECT_EQ(row("480p60"), "480p60 Enabled");
  EXPECT_EQ(row("720p60"), "720p60 Disabled");
  back();
  back();
  EXPECT_EQ(finish(), 0);
}

TEST_F(AdvancedMenus, PictureControlsClampAndHueStopsWhereTheTableStoresIt) {
  p().capture_brightness = 200;
  p().capture_hue = -20;
  open(advanced_video_menu, "== Advanced Video ==");
  EXPECT_EQ(row("Brightness"), "Brightness : 200");
  EXPECT_EQ(row("Hue"), "Hue        : -20");

  pick("Brightness");
  ASSERT_TRUE(menu_titled("== Brightness : 200 =="));
  // 200 + 100 is clamped to 255, and the menu title is rebuilt with the new value.
  pick("+100");
  EXPECT_EQ(p().capture_brightness, 255);
  ASSERT_TRUE(menu_titled("== Brightness : 255 =="));
  back();

  pick("Hue");
  ASSERT_TRUE(menu_titled("== Hue : -20 =="));
  pick("-100");
  EXPECT_EQ(p().capture_hue, -120);
  // -120 - 10 would be -130, and the value stops at -127 instead. The leading space matches the
  // row text exactly as a prefix.
  pick(" -10");
  EXPECT_EQ(p().capture_hue, -127) << "-128 would be reset at the next boot";
  pick("Default");
  EXPECT_EQ(p().capture_hue, 0);
  // From the Default value of 0 this stores -10, which the Advanced Video row shows after Back.
  pick(" -10");
  back();
  EXPECT_EQ(row("Hue"), "Hue        : -10");
  back();
  EXPECT_EQ(finish(), 0);
}

TEST_F(AdvancedMenus, ColourBarsShowTheChosenStandardAndPutTheDisplayTextBack) {
  p().capture_standard = 9;  // 720p60: the cursor starts there
  std::strcpy(p().display_osd.message, "Camera ^d");
  p().display_osd.enabled = 0;
  p().display_osd.x = 7;
  // A byte copy of the display text settings before the menu changes them. The memcmp after Back
  // compares against it.
  const OsdTextSettings saved = p().display_osd;
  open(advanced_video_menu, "== Advanced Video ==");
  pick("Colorbars Test...");
  ASSERT_TRUE(menu_titled("== Video Standard =="));
  EXPECT_EQ(cursor_row(), "720p60");
  // Entering the colour-bars menu replaces the display text settings with the test-mode message,
  // turns it on, and places it at 280,240.
  EXPECT_STREQ(p().display_osd.message, "Colorbars Test Mode ^d ^t");
  EXPECT_EQ(p().display_osd.enabled, 1);
  EXPECT_EQ(p().display_osd.x, 280);
  EXPECT_EQ(p().display_osd.y, 240);

  pick("800x600p60", false);
  // Choosing a standard switches the display to colour bars with that standard's number, 22 here.
  // The menu is then shown again with the cursor on that row.
  EXPECT_EQ(getDisplayEnv()->mode.load(), kDisplayColorbars);
  EXPECT_EQ(getDisplayEnv()->standard.load(), 22);
  ASSERT_TRUE(menu_titled("== Video Standard =="));
  EXPECT_EQ(cursor_row(), "800x600p60") << "shown again on the row";
  back();
  ASSERT_TRUE(menu_titled("== Advanced Video =="));
  // Leaving the menu puts back every byte of the saved settings and returns the display to
  // passthru.
  EXPECT_EQ(0, std::memcmp(&saved, &p().display_osd, sizeof saved)) << "the display text settings are back";
  EXPECT_EQ(getDisplayEnv()->mode.load(), kDisplayPassthru);
  back();
  EXPECT_EQ(finish(), 0);
}

TEST_F(AdvancedMenus, EdidIsNotSavedWithoutASinkEdid) {
  open(advanced_video_menu, "== Advanced Video ==");
  pick("Save EDID to internal");
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Failed to save EDID"; }));
  // The box closes, and the Back key left pending also ends the menu, so finish() sees the call
  // end.
  press(MENU_KEY_BACK);  // closes the box and, left pending, the menu
  EXPECT_EQ(finish(), 0);
}

// ---- display output mode ---------------------------------------------------------------------

TEST_F(AdvancedMenus, DisplayModeRowsAreHiddenUntilRevealed) {
  p().display_standard = 6;
  p().display_output = 0;
  open(display_output_mode_menu, "== Display Output Mode ==");
  // Output 0 with standard 6 shows only the two composite rows. The cursor is on row 1, PAL.
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"NTSC-CVideo", "PAL-CVideo"}));
  EXPECT_EQ(ui_screen_model().cursor, 1);
  press(DVR_KEY_DIAG_MENU);
  // The diagnostics key reveals the hidden rows, which are marked with "~". The cursor follows its
  // row, PAL, now at index 9.
  ASSERT_TRUE(eventually([] { return ui_screen_model().rows.size() == 10; }));
  EXPECT_EQ(row_at(0), "~Auto");
  EXPECT_EQ(row_at(7), "~480p60");
  EXPECT_EQ(ui_screen_model().cursor, 9) << "still on PAL-CVideo";
  back();
  EXPECT_EQ(finish(), 0);
  // Only browsing and Back happened, so the stored standard is still 6.
  EXPECT_EQ(p().display_standard, 6);
}

TEST_F(AdvancedMenus, NewDisplayModeIsKeptWithOkAndUndoneWithAnotherKey) {
  const struct {
    uint32_t key;
    bool kept;
  } cases[] = {{KEYPAD_MENU_OK, true}, {MENU_KEY_BACK, false}};
  // Each case resets parameters and display environment, so both keys start from standard 0,
  // output 2 and no video size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    p().display_standard = 0;
    p().display_output = 2;
    p().video[0].width = 0;
    p().video[0].height = 0;
    getDisplayEnv()->mode.store(kDisplayPassthru);
    open(display_output_mode_menu, "== Display Output Mode ==");
    pick("PAL-CVideo", false);
    // Choosing a mode stores it and resets the display with it before the key is asked for. The
    // countdown is first shown at 14.
    ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Press OK/Enter to confirm... 14"; }));
    EXPECT_EQ(p().display_standard, 6);
    EXPECT_EQ(p().display_output, 0);
    EXPECT_EQ(getDisplayEnv()->mode.load(), kDisplayReset);
    EXPECT_EQ(getDisplayEnv()->standard.load(), 6);
    EXPECT_EQ(getDisplayEnv()->output.load(), 0);
    press(c.key);
    // A key other than OK leads to a reset notice menu, which Close ends.
    if (!c.kept) {
      ASSERT_TRUE(menu_titled("Video Standard Reset"));
      pick("Close", false);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(p().display_standard, c.kept ? 6 : 0);
    EXPECT_EQ(p().display_output, c.kept ? 0 : 2);
    // Only the kept mode stores its size, 720x576 for standard 6. An undo leaves 0.
    EXPECT_EQ(p().video[0].width, c.kept ? 720 : 0);
    EXPECT_EQ(p().video[0].height, c.kept ? 576 : 0);
    EXPECT_EQ(getDisplayEnv()->standard.load(), c.kept ? 6 : 0);
    EXPECT_EQ(getDisplayEnv()->output.load(), c.kept ? 0 : 2);
    EXPECT_EQ(ui_layout().message_box_timeout, 3);
    // The confirming or undoing key is taken, so no key is left pending afterwards.
    EXPECT_EQ(ui_pending_key(), 0u);
  }
}

TEST(DisplayModeName, ByOutputAndStandard) {
  const struct {
    int output, standard;
    const char* name;
  } cases[] = {
      {0, 5, "NTSC-CVideo"}, {0, 6, "PAL-CVideo"}, {0, 0, "error"},  {2, 0, "Auto"},   {2, 18, "1080p60"},
      {1, 14, "1080p30"},    {2, 15, "1080p25"},   {2, 9, "720p60"}, {2, 10, "720p50"}, {2, 7, "480p60"},
      {2, 8, "576p50"},      {2, 5, "NTSC"},       {2, 6, "PAL"},    {2, 11, "error"},
  };
  // Output 0 names only standards 5 and 6, and outputs 1 and 2 share names. Any other pair gives
  // "error", for example 0,0 or 2,11.
  for (const auto& c : cases)
    EXPECT_STREQ(display_mode_name(c.output, c.standard), c.name) << c.output << " " << c.standard;
}

// ---- keypad ------------------------------------------------------------------------------------

TEST_F(AdvancedMenus, KeypadLineDrivesTheRecordingLedAndDefaultsComeBack) {
  // 18 and 17 both show as Recording LED Output. The cursor for 18 sits on 17's row.
  p().keys_map[0] = 18;  // active low
  p().keys_map[1] = 17;
  p().keys_map[2] = 13;
  open(keypad_gpio_menu, "== Configure Keypad ==");
  EXPECT_EQ(row("DIO33V0"), "DIO33V0 = Recording LED Output") << "active low shows like active high";
  EXPECT_EQ(row("DIO33V1"), "DIO33V1 = Recording LED Output");
  EXPECT_EQ(row("DIO33V2"), "DIO33V2 = Unused");

  pick("DIO33V2");
  ASSERT_TRUE(menu_titled("== Select Keypad Action =="));
  EXPECT_EQ(cursor_row(), "Unused");
  pick("Reset Encoder 1", false);
  EXPECT_EQ(p().keys_map[2], 14);

  pick("DIO33V0");
  ASSERT_TRUE(menu_titled("== Select Keypad Action =="));
  EXPECT_EQ(ui_screen_model().cursor, 17) << "18 shows on 17's row";
  pick("Recording LED Output", false);
  ASSERT_TRUE(menu_titled("== Recording LED =="));
  // The LED submenu starts on the polarity held in the map; 18 shows as Active low.
  EXPECT_EQ(cursor_row(), "Active low");
  back();
  ASSERT_TRUE(menu_titled("== Select Keypad Action ==")) << "Back returns to the action list";
  pick("Recording LED Output", false);
  pick("Active high", false);
  EXPECT_EQ(p().keys_map[0], 17);

  p().keys_menu_back_option = 0;
  pick("Load default keypad config");
  // Loading the defaults copies every byte of the default keypad map, and the rows show it at
  // once.
  EXPECT_EQ(0, std::memcmp(p().keys_map, kParamDefaults.keys_map, sizeof p().keys_map));
  EXPECT_EQ(row("DIO33V4"), "DIO33V4 = Menu/Ok");
  EXPECT_EQ(row("DIO33V5"), "DIO33V5 = Unused");
  // Empties the log so that the record=0 line found afterwards comes from leaving this menu.
  log_drain_text();
  back();
  EXPECT_EQ(finish(), 0);
  EXPECT_NE(log_drain_text().find("updateRecordingStatus: record=0"), std::string::npos);
}

}  // namespace
