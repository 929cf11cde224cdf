// keyboard_scan over the simulated devices: key scripts (key map, typing in
// a text entry, the UK layout, modifiers, the key mask), the pointer (mouse
// and touch screen, taps, axis ranges) and the presence flags.
#include <climits>

#include "input_fixture.h"
#include "platform/regs.h"
#include "ui/test_access.h"

namespace input_test {
namespace {

// Shorthand for the text-changed key that the expected post lists repeat many times.
constexpr uint32_t TC = DVR_KEY_TEXT_CHANGED;

// One parameterised case. The rows below fill it positionally, so a row that sets layout or
// key_mask must also spell out every field before it.
struct Script {
  const char* name;
  const char* keys;
  std::vector<uint32_t> posts;
  // With a running text entry: its text, size and cursor before, and text and cursor after.
  bool entry = false;
  const char* text = "";
  int size = 20;
  int cursor = 0;
  const char* want_text = "";
  // The mask is stored in ui_layout().key_mask. The tables show that 3 posts both presses and
  // auto-repeats, while 1 posts presses only.
  int want_cursor = -1;  // -1: not checked
  int layout = 0;        // "DVR_KeyboardLayout"
  int key_mask = 3;
};

// Lets gtest print a case as its name and script in failure messages.
void PrintTo(const Script& s, std::ostream* os) { *os << s.name << ": " << s.keys; }

class KeyScripts : public InputBoard, public ::testing::WithParamInterface<Script> {};

TEST_P(KeyScripts, PostTypeAndEdit) {
  const Script& s = GetParam();
  // Layout and mask are set before the keyboard is plugged, so the scan that opens it already sees
  // them.
  board.params.dvr_keyboard_layout = uint8_t(s.layout);
  ui_layout().key_mask.store(s.key_mask);
  plug(SimInputKind::kKeyboard);
  if (s.entry)
    start_text_entry(s.text, s.size, s.cursor);
  // Cleared after the plug and the text entry start, so the comparison covers only what this
  // script posted.
  dvr_post_key_history_clear();
  keys(s.keys);
  EXPECT_EQ(dvr_post_key_history(), s.posts);
  if (s.entry) {
    EXPECT_EQ(entry_text(), s.want_text);
    if (s.want_cursor >= 0)
      EXPECT_EQ(entry_cursor(), s.want_cursor);
  }
}

// Raw numbers in the expected lists are key values as posted; a letter and its alias, such as D, B
// and LEFT, post the same value.
const Script kKeyMap[] = {
    {"Back", "ESC BACKSPACE", {MENU_KEY_BACK, MENU_KEY_BACK}},
    {"Encoders", "1 F6 2", {0x4000, 0x4000, 0x8000}},
    {"Overlays", "E F10 T C A O", {DVR_KEY_EXTRA_OVERLAY, DVR_KEY_EXTRA_OVERLAY, DVR_KEY_TITLE_OVERLAY,
                                   DVR_KEY_CODED_OVERLAY, DVR_KEY_ADDTL_OVERLAY, DVR_KEY_OVERLAY_MENU}},
    {"Record", "R", {DVR_KEY_RECORD}},
    {"PlaySnapshotMute", "P S M", {0x200, 0x4, 0x100}},
    {"Ok", "ENTER SPACE F2 KPENTER", {0x10, 0x10, 0x10, 0x10}},
    {"RewFf", "D B LEFT F RIGHT", {0x1000, 0x1000, 0x1000, 0x800, 0x800}},
    {"Arrows", "UP DOWN PAGEUP PAGEDOWN", {0x40, 0x80, DVR_KEY_PAGE_UP, DVR_KEY_PAGE_DOWN}},
    {"Advanced", "K F4", {DVR_KEY_ADVANCED_CFG, DVR_KEY_OVERLAY_POSITION}},
    {"Unmapped", "G U F1 TAB KP5 CAPSLOCK", {}},
    {"CtrlShiftD", "+LEFTCTRL +LEFTSHIFT D -LEFTSHIFT -LEFTCTRL", {DVR_KEY_DIAG_MENU}},
    {"CtrlDAlone", "+RIGHTCTRL D -RIGHTCTRL +RIGHTSHIFT D -RIGHTSHIFT", {0x1000, 0x1000}},
    {"CtrlShiftU", "+RIGHTCTRL +RIGHTSHIFT U -RIGHTSHIFT -RIGHTCTRL", {DVR_KEY_FIRMWARE_UPDATE}},
    {"CtrlF1", "+LEFTCTRL F1 -LEFTCTRL", {DVR_KEY_F1}},
    // Releasing one shift leaves "either shift" while the other is down.
    {"ModifierRelease", "+LEFTSHIFT +RIGHTSHIFT -LEFTSHIFT +LEFTCTRL D -RIGHTSHIFT D -LEFTCTRL",
     {DVR_KEY_DIAG_MENU, 0x1000}},
    {"MaskPressesOnly", "~DOWN DOWN ~ENTER", {0x80}, false, "", 20, 0, "", -1, 0, 1},
    {"MaskWithRepeats", "~DOWN DOWN ~ENTER", {0x80, 0x80, 0x10}},
};
// The test name is the row's name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(KeyMap, KeyScripts, ::testing::ValuesIn(kKeyMap),
                         [](const auto& info) { return std::string(info.param.name); });

// In these rows the positional fields are: entry on, starting text, size, cursor, wanted text and
// wanted cursor. A trailing 1 after a -1 cursor selects the UK layout.
const Script kTyping[] = {
    // Letters go into the text and do not act (R does not record); Enter, Escape, Up and Down still reach the dialog.
    {"Letters", "H R 1", {TC, TC, TC}, true, "", 20, 0, "hr1", 3},
    {"DialogKeys", "ENTER ESC UP DOWN", {0x10, MENU_KEY_BACK, 0x40, 0x80}, true, "", 20, 0, "", 0},
    {"SpaceIsText", "SPACE", {TC}, true, "", 20, 0, " ", 1},
    {"Shifted", "+LEFTSHIFT H 1 -LEFTSHIFT I", {TC, TC, TC}, true, "", 20, 0, "H!i", 3},
    {"CapsLock", "CAPSLOCK A +LEFTSHIFT B -LEFTSHIFT 2 CAPSLOCK C", {TC, TC, TC, TC}, true, "", 20, 0, "Ab2c", 4},
    {"KeypadAndSlash", "KP7 KPSLASH KPASTERISK KPDOT 102ND", {TC, TC, TC, TC, TC}, true, "", 20, 0, "7/*.\\"},
    {"RepeatTypes", "~X", {TC}, true, "", 20, 0, "x", 1},
    {"RepeatIgnoredWithPressesOnly", "~X", {}, true, "", 20, 0, "", 0, 0, 1},
    {"InsertInTheMiddle", "X", {TC}, true, "abc", 4, 1, "axbc", 2},
    {"FullTextIgnoresMore", "X Y", {}, true, "abc", 3, 3, "abc", 3},
    {"LastPlaceTaken", "X", {}, true, "abc", 3, 1, "abc", 1},
    // Editing keys.
    {"Left", "LEFT", {TC}, true, "abcd", 20, 2, "abcd", 1},
    {"LeftAtStart", "LEFT", {TC}, true, "abcd", 20, 0, "abcd", 0},
    {"Home", "HOME", {TC}, true, "abcd", 20, 2, "abcd", 0},
    {"Right", "RIGHT", {TC}, true, "abcd", 20, 2, "abcd", 3},
    {"RightAtEnd", "RIGHT", {TC}, true, "abcd", 20, 4, "abcd", 4},
    {"End", "END", {TC}, true, "abcd", 20, 1, "abcd", 4},
    {"Delete", "DELETE", {TC}, true, "abcd", 20, 2, "abd", 2},
    {"DeleteAtEnd", "DELETE", {TC}, true, "abcd", 20, 4, "abcd", 4},
    {"Backspace", "BACKSPACE", {TC}, true, "abcd", 20, 2, "acd", 1},
    {"BackspaceAtStart", "BACKSPACE", {TC}, true, "abcd", 20, 0, "abcd", 0},
    {"CtrlDeleteClears", "+LEFTCTRL DELETE -LEFTCTRL", {DVR_KEY_CLEAR_TEXT}, true, "abcd", 20, 2, "abcd", 2},
    // The UK layout.
    {"UkQuoteAndAt", "+LEFTSHIFT APOSTROPHE 2 -LEFTSHIFT", {TC, TC}, true, "", 20, 0, "@\"", -1, 1},
    {"UkPoundAndNot", "+LEFTSHIFT 3 GRAVE -LEFTSHIFT GRAVE", {TC, TC, TC}, true, "", 20, 0, "\x9C\xAA`", -1, 1},
    {"UkHash", "BACKSLASH +RIGHTSHIFT BACKSLASH -RIGHTSHIFT", {TC, TC}, true, "", 20, 0, "#~", -1, 1},
    {"UkAltGr", "+RIGHTALT E +LEFTSHIFT E A -LEFTSHIFT GRAVE A O U I X -RIGHTALT",
     {TC, TC, TC, TC, TC, TC, TC, TC, TC}, true, "", 20, 0, "\x82\x90\x9D\x7C\xA0\xA2\xA3\xA1x", -1, 1},
    {"UsAltGrPlain", "+RIGHTALT E -RIGHTALT +LEFTSHIFT 2 -LEFTSHIFT BACKSLASH", {TC, TC, TC}, true, "", 20, 0,
     "e@\\", -1, 0},
    {"UkLeftAltIsNotAltGr", "+LEFTALT E -LEFTALT", {TC}, true, "", 20, 0, "e", -1, 1},
};
INSTANTIATE_TEST_SUITE_P(Typing, KeyScripts, ::testing::ValuesIn(kTyping),
                         [](const auto& info) { return std::string(info.param.name); });

using Scan = InputBoard;

TEST_F(Scan, ModifiersFollowPressesAndReleases) {
  plug(SimInputKind::kKeyboard);
  keys("+LEFTSHIFT +RIGHTCTRL +RIGHTALT");
  // Each held side sets its own bit plus the shared bit for that modifier, such as kModLeftShift
  // with kModShift.
  EXPECT_EQ(input_modifiers(), kModLeftShift | kModShift | kModRightCtrl | kModCtrl | kModRightAlt | kModAlt);
  keys("+RIGHTSHIFT -LEFTSHIFT +LEFTCTRL -RIGHTCTRL -RIGHTALT");
  // The shared shift and ctrl bits stay set because the other side of each is now held.
  EXPECT_EQ(input_modifiers(), kModRightShift | kModShift | kModLeftCtrl | kModCtrl);
  keys("-RIGHTSHIFT -LEFTCTRL CAPSLOCK");
  EXPECT_EQ(input_modifiers(), kModCapsLock);
  // Only the caps lock LED is caps lock.
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_LED, LED_NUML, 0));
  // A NUM lock LED event leaves caps lock alone; only the caps lock LED changes it.
  keyboard_scan();
  EXPECT_EQ(input_modifiers(), kModCapsLock);
  keys("CAPSLOCK");
  EXPECT_EQ(input_modifiers(), 0u);
}

TEST_F(Scan, KeyboardSetsItsRepeatAndStatusBitAndUnplugClearsThem) {
  LogCapture log;
  EXPECT_FALSE(input_keyboard_present());
  plug(SimInputKind::kKeyboard);
  EXPECT_TRUE(input_keyboard_present());
  EXPECT_FALSE(input_pointer_present());
  EXPECT_TRUE(get_dvr_status() & kDvrKeyboard);
  int delay = 0, period = 0;
  // The scan that opened the keyboard set its repeat to a 500 ms delay and a 100 ms period, and
  // logged it.
  sim_input_repeat(&delay, &period);
  EXPECT_EQ(delay, 500);
  EXPECT_EQ(period, 100);
  EXPECT_TRUE(log.has("keyboard repeat 500 100\n"));
  EXPECT_TRUE(log.has("/dev/event0: bits=120013\n"));
  EXPECT_TRUE(log.has(" (Repeat)\n"));
  EXPECT_TRUE(log.has(" (LEDs)\n"));
  keys("+LEFTSHIFT");
  ASSERT_EQ(0, sim_input_unplug(SimInputKind::kKeyboard));
  // After the unplug, one scan is enough to drop the presence flag and the status bit.
  keyboard_scan();
  EXPECT_FALSE(input_keyboard_present());
  EXPECT_FALSE(get_dvr_status() & kDvrKeyboard);
  // Plugged back: picked up by the next scan.
  ASSERT_GE(sim_input_plug(SimInputKind::kKeyboard), 0);
  // No test-side open is needed; the scan finds the new device on its own.
  keyboard_scan();
  EXPECT_TRUE(get_dvr_status() & kDvrKeyboard);
}

TEST_F(Scan, MouseDrivesTheHardwareCursorWithinTheOsd) {
  plug(SimInputKind::kMouse);
  EXPECT_TRUE(input_pointer_present());
  EXPECT_FALSE(input_keyboard_present());
  // Plugging a mouse turns on the hardware cursor with the same settings the screenshot test
  // writes by hand.
  EXPECT_EQ(regs_read(0x01C71C10), 19u);
  EXPECT_EQ(regs_read(0x01C71C90), 9u);
  EXPECT_EQ(regs_read(0x01C71C94), 9u);
  struct Move {
    int zoom, dx, dy, raw_x, raw_y;
  } moves[] = {
      {1, 0, 0, 100, 100},        {1, 15, -20, 115, 80},       {1, -1000, -1000, 0, 0},
      {1, 5000, 5000, 639, 479},  {2, 0, 0, 639, 479},         {2, 1000000, 1000000, 1279, 959},
      {2, -1279, -958, 0, 1},     {2, INT_MIN, INT_MAX, 0, 959},
  };
  for (const Move& m : moves) {
    // Window 15 gives zoom 2 and window 5 gives zoom 1, which the assert confirms. The raw pointer
    // range is 640 by 480 times the zoom.
    overlay_set_window(m.zoom == 2 ? 15 : 5);
    ASSERT_EQ(osd_zoom(), m.zoom);
    const std::string line = "move " + std::to_string(m.dx) + " " + std::to_string(m.dy);
    ASSERT_EQ(0, sim_input_emit(SimInputKind::kMouse, EV_REL, REL_X, m.dx));
    ASSERT_EQ(0, sim_input_emit(SimInputKind::kMouse, EV_REL, REL_Y, m.dy));
    keyboard_scan();
    int x = 0, y = 0;
    input_pointer_raw(&x, &y);
    EXPECT_EQ(x, m.raw_x) << line;
    EXPECT_EQ(y, m.raw_y) << line;
    EXPECT_EQ(regs_read(0x01C71C88), uint32_t(m.raw_x)) << line;
    EXPECT_EQ(regs_read(0x01C71C8C), uint32_t(m.raw_y)) << line;
    // The pointer position in OSD pixels is the raw position divided by the zoom: after moving by
    // -1279 and -958 from 1279,959, the raw position 0,1 gives pointer 0,0.
    EXPECT_EQ(ui_state().pointer_x.load(), m.raw_x / m.zoom) << line;
    // The INT_MIN and INT_MAX deltas in the last move must clamp to the edges without overflowing,
    // leaving 0,959.
    EXPECT_EQ(ui_state().pointer_y.load(), m.raw_y / m.zoom) << line;
  }
}

// An OSD zoom of 0 (the board's before its first window) counts as 1.
TEST_F(Scan, MouseBeforeTheOsdWindowIsSet) {
  overlay_window_forget();
  ASSERT_EQ(osd_zoom(), 0);
  plug(SimInputKind::kMouse);
  EXPECT_EQ(ui_state().pointer_x.load(), 100);
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kMouse, EV_REL, REL_X, 10000));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kMouse, EV_REL, REL_Y, -7));
  keyboard_scan();
  int x = 0, y = 0;
  input_pointer_raw(&x, &y);
  EXPECT_EQ(x, 639);
  // Starting from 100,100, x clamps at 639 and y becomes 100 - 7 = 93. With zoom 0 counted as 1,
  // the pointer equals the raw position.
  EXPECT_EQ(y, 93);
  EXPECT_EQ(ui_state().pointer_x.load(), 639);
  EXPECT_EQ(ui_state().pointer_y.load(), 93);
}

TEST_F(Scan, MouseButtonsClickAndGoBack) {
  LogCapture log;
  plug(SimInputKind::kMouse);
  overlay_set_window(5);
  ASSERT_EQ(sim_control_run("mouse click 33 44"), "ok");
  keyboard_scan();
  // A left click posts the pointer key once, sets pointer_click and moves the pointer to the
  // clicked OSD pixel.
  EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT}));
  EXPECT_TRUE(ui_state().pointer_click.load());
  EXPECT_EQ(ui_state().pointer_x.load(), 33);
  EXPECT_EQ(ui_state().pointer_y.load(), 44);
  EXPECT_TRUE(log.has("mouse click 33,44\n"));
  // Reset, so the next checks see only what the button presses below cause.
  ui_state().pointer_click.store(false);
  dvr_post_key_history_clear();
  ASSERT_EQ(sim_control_run("kbd press BTN_RIGHT"), "ok");
  ASSERT_EQ(sim_control_run("kbd hold BTN_LEFT"), "ok");
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kMouse, EV_KEY, BTN_LEFT, 2));  // no repeat clicks
  keyboard_scan();
  // The right button posts MENU_KEY_BACK and the held left button posts one pointer key; the
  // value-2 repeat of BTN_LEFT adds nothing.
  EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{MENU_KEY_BACK, DVR_KEY_MOUSE_EVENT}));
  // Unplugged, the mouse no longer counts as a pointer device.
  ASSERT_EQ(0, sim_input_unplug(SimInputKind::kMouse));
  keyboard_scan();
  EXPECT_FALSE(input_pointer_present());
}

// Tap reports (axis code 50) by their own time stamps: one tap per report
// more than 50 ms after the one before.
TEST_F(Scan, TapsCloserThan50msAreOneTap) {
  plug(SimInputKind::kTouch);
  EXPECT_TRUE(input_pointer_present());
  const int64_t base = clock_mono_ns() / 1000;
  struct Report {
    int64_t at_ms10;  // tenths of a millisecond after the first
    bool tap;
  } reports[] = {{0, true}, {300, false}, {900, true}, {1400, false}, {1910, true}, {1920, false}};
  // The reports fall at 0, 30, 90, 140, 191 and 192 ms. Each gap is measured from the report
  // before, tapped or not: 90 is 60 after 30, so it taps, while 140 is exactly 50 after 90 and
  // does not.
  for (const Report& r : reports) {
    dvr_post_key_history_clear();
    ui_state().pointer_click.store(false);
    // at_ms10 is in tenths of a millisecond and the stamps are in microseconds, hence the factor
    // 100.
    ASSERT_EQ(0, sim_input_emit_at(SimInputKind::kTouch, EV_ABS, 50, 1, base + r.at_ms10 * 100));
    ASSERT_EQ(0, sim_input_emit_at(SimInputKind::kTouch, EV_SYN, SYN_REPORT, 0, base + r.at_ms10 * 100));
    keyboard_scan();
    EXPECT_EQ(dvr_post_key_history(), r.tap ? std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT} : std::vector<uint32_t>{})
        << r.at_ms10;
    EXPECT_EQ(ui_state().pointer_click.load(), r.tap) << r.at_ms10;
  }
}

TEST_F(Scan, TouchAxesScaleByTheirOwnRanges) {
  struct Case {
    const char* name;
    int32_t x_min, x_max, y_min, y_max;
    int32_t x, y;
    int want_x, want_y;  // -1: the pointer stays where it was
  } cases[] = {
      {"Plain", 0, 4095, 0, 4095, 2048, 4095, 320, 479},
      {"Offset", 100, 1100, -500, 499, 600, -500, 320, 0},
      {"BelowAndAboveTheRange", 100, 1100, 0, 1000, 0, 5000, 0, 479},
      {"DegenerateX", 500, 500, 0, 479, 500, 240, -1, 240},
      {"InvertedY", 0, 639, 300, 100, 320, 200, 320, -1},
      {"FullInt32", INT_MIN, INT_MAX, INT_MIN, INT_MAX, INT_MAX, INT_MIN, 639, 0},
  };
  for (const Case& c : cases) {
    // Each case resets the scan's device state and plugs a fresh touch screen, so the scan reopens
    // it and reads the new ranges.
    input_devices_reset();
    sim_input_unplug(SimInputKind::kTouch);
    ASSERT_GE(sim_input_plug(SimInputKind::kTouch), 0);
    ASSERT_EQ(0, sim_input_set_abs_range(ABS_X, c.x_min, c.x_max));
    ASSERT_EQ(0, sim_input_set_abs_range(ABS_Y, c.y_min, c.y_max));
    keyboard_scan();
    // Starting the pointer at -1 shows an axis the scan left alone: a degenerate range (500 to
    // 500) or an inverted one (300 to 100).
    ui_state().pointer_x.store(-1);
    ui_state().pointer_y.store(-1);
    ui_pending_key_clear();  // the interface took the last case's key
    dvr_post_key_history_clear();
    ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_ABS, ABS_X, c.x));
    ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_ABS, ABS_Y, c.y));
    ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_SYN, SYN_REPORT, 0));
    // Values outside the range clamp to the edges: 0 under a minimum of 100 gives 0, and 5000 over
    // 1000 gives 479. The full int32 range maps INT_MAX to 639 without overflow.
    keyboard_scan();
    EXPECT_EQ(ui_state().pointer_x.load(), c.want_x) << c.name;
    EXPECT_EQ(ui_state().pointer_y.load(), c.want_y) << c.name;
    // A move without a tap wakes the interface without a click.
    EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT})) << c.name;
    EXPECT_FALSE(ui_state().pointer_click.load()) << c.name;
    EXPECT_TRUE(input_pointer_present()) << c.name;
  }
}

TEST_F(Scan, TouchMoveWakeUpIsNotPostedTwice) {
  plug(SimInputKind::kTouch);
  ASSERT_EQ(sim_control_run("touch tap 100 200"), "ok");
  keyboard_scan();
  // The tap posted the pointer key; the report's end finds it pending.
  EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT}));
  EXPECT_TRUE(ui_state().pointer_click.load());
  EXPECT_EQ(ui_state().pointer_x.load(), 100);
  EXPECT_EQ(ui_state().pointer_y.load(), 200);
  // A move never replaces a pending key (a keypad key, or the on-screen
  // keyboard's Enter posted while the report was read).
  ui_pending_key_clear();
  // A key already pending when the report ends must be kept, so the move posts nothing and 0x4
  // stays pending.
  dvr_post_key(0x4);
  dvr_post_key_history_clear();
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_ABS, ABS_Y, 10));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_SYN, SYN_REPORT, 0));
  keyboard_scan();
  EXPECT_EQ(dvr_post_key_history(), std::vector<uint32_t>{});
  EXPECT_EQ(ui_pending_key(), 0x4u);
  // Two moves before the interface woke: one wake-up.
  ui_pending_key_clear();
  dvr_post_key_history_clear();
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_ABS, ABS_X, 10));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_SYN, SYN_REPORT, 0));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_ABS, ABS_X, 20));
  ASSERT_EQ(0, sim_input_emit(SimInputKind::kTouch, EV_SYN, SYN_REPORT, 0));
  // Two reports in one scan, with no pending key cleared between them, post one pointer key.
  keyboard_scan();
  EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{DVR_KEY_MOUSE_EVENT}));
}

TEST_F(Scan, DevicesOnAllFourNodes) {
  plug(SimInputKind::kTouch);
  plug(SimInputKind::kKeyboard);
  plug(SimInputKind::kMouse);
  // Plugged in the order touch, keyboard, mouse, the mouse gets node 2.
  EXPECT_EQ(sim_input_node(SimInputKind::kMouse), 2);
  EXPECT_TRUE(input_keyboard_present());
  EXPECT_TRUE(input_pointer_present());
  ASSERT_EQ(sim_control_run("type s"), "ok");
  ASSERT_EQ(sim_control_run("mouse click"), "ok");
  ASSERT_EQ(sim_control_run("kbd press KEY_M"), "ok");
  // The keyboard on node 1 is read before the mouse on node 2. Both key values come before the
  // pointer key, even though the click was sent between them.
  keyboard_scan();
  // One pass reads the devices in node order.
  EXPECT_EQ(dvr_post_key_history(), (std::vector<uint32_t>{0x4, 0x100, DVR_KEY_MOUSE_EVENT}));
  // The touch screen stays a pointer while the mouse goes.
  ASSERT_EQ(0, sim_input_unplug(SimInputKind::kMouse));
  keyboard_scan();
  EXPECT_TRUE(input_pointer_present());
  ASSERT_EQ(0, sim_input_unplug(SimInputKind::kTouch));
  keyboard_scan();
  // The pointer flag drops only once neither pointing device is left, and the keyboard flag is
  // unaffected.
  EXPECT_FALSE(input_pointer_present());
  EXPECT_TRUE(input_keyboard_present());
}

}  // namespace
}  // namespace input_test
