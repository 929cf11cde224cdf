// The user interface core and the menu engine: the status messages of the
// key wait, the storage status codes, menus driven by keys and the pointer,
// and the dispatcher's edge cases.
#include <thread>

#include "platform/clock.h"
#include "record/filesys_internal.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/status_icons.h"
#include "ui/test_access.h"
#include "ui/ui_core.h"
#include "ui/ui_storage.h"
#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {

// Each row pairs a storage status code, the recording flag and the external-ports-disabled flag
// with the expected message id. Codes 4 and 5 give 316 when disabled and 314 or 315 otherwise.
// Code 2 gives 5 only when not recording and disabled. Code 8 gives -1. deferred is set to 7
// before every call, so no row sees state left by the row before it.
TEST(UiStatusCodes, MessageIdByCodeRecordingAndExternalPorts) {
  struct Case {
    int code;
    bool recording, disabled;
    int id;
  } cases[] = {
      {0, false, true, 4},     {0, true, true, 4},      {1, false, false, 1},  {1, true, true, 1},
      {2, true, false, 2},     {2, true, true, 2},      {2, false, true, 5},   {2, false, false, 2},
      {3, false, true, 3},     {4, false, true, 316},   {5, true, true, 316},  {4, false, false, 314},
      {5, false, false, 315},  {6, false, false, 412},  {7, true, true, 412},  {8, false, false, -1},
  };
  for (const Case& c : cases) {
    int deferred = 7;
    EXPECT_EQ(ui_status_message_id(c.code, c.recording, c.disabled, &deferred), c.id)
        << c.code << " " << c.recording << " " << c.disabled;
  }
}

// A deferred value of -1 marks the first insertion since start. That call returns -1 and moves the
// state on, so the same code 0 then yields message 0.
TEST(UiStatusCodes, InternalInsertionIsDeferredUntilTheFirstOneIsPast) {
  int deferred = -1;
  EXPECT_EQ(ui_status_message_id(0, false, false, &deferred), -1) << "the first insertion after start is silent";
  EXPECT_EQ(ui_status_message_id(0, false, false, &deferred), 0);
  deferred = 9;
  // Only the message id decides what happens to deferred here: 315 leaves 9 untouched, while 314
  // and 316 put it back to 0.
  ui_status_message_id(5, false, false, &deferred);  // 315: odd, keeps it
  EXPECT_EQ(deferred, 9);
  ui_status_message_id(4, false, false, &deferred);  // 314 resets it
  EXPECT_EQ(deferred, 0);
  deferred = 9;
  ui_status_message_id(5, false, true, &deferred);  // 316 resets it
  EXPECT_EQ(deferred, 0);
}

// Reads the current status text into an 80-byte buffer and drops the expiry. An empty string means
// no message is showing.
std::string shown_status() {
  char text[80];
  int64_t expiry = 0;
  ui_status_message(text, sizeof text, &expiry);
  return text;
}

// Same call as shown_status, but it returns the expiry. 0 means nothing is pending, as the expiry
// test checks after the erase.
int64_t status_expiry() {
  char text[80];
  int64_t expiry = 0;
  ui_status_message(text, sizeof text, &expiry);
  return expiry;
}

// The body runs once with recording off (2000 ms period) and once with it on (1000 ms). The expiry
// must lie between the clock before and after the wait plus the period. That bounds when the
// message was stamped.
TEST_F(UiBoard, StatusMessageExpiresAfterTwoSecondsOrOneWhileRecording) {
  for (bool recording : {false, true}) {
    SCOPED_TRACE(recording);
    // Set before the event is posted, so the period is chosen from the state at posting time.
    ui_state().recording.store(recording);
    ui_state().paused.store(1);  // no recording-time redraws in between
    custom_event("Hello");
    const int64_t before = clock_mono_ms();
    EXPECT_EQ(dvr_wait_key(0), 0u);
    const int64_t after = clock_mono_ms();
    EXPECT_EQ(shown_status(), "Hello");
    const int64_t expiry = status_expiry(), period = recording ? 1000 : 2000;
    EXPECT_GE(expiry, before + period);
    EXPECT_LE(expiry, after + period);
    // 640 - 5*9 - 50 = 545, a pixel inside the box that holds the five characters of Hello.
    EXPECT_EQ(attr_at(640 - 5 * 9 - 50, 22), ui_layout().menu_alpha) << "a box at the top right";
    // Keeps waiting until the clock passes the expiry. The final zero wait then lets the
    // dispatcher erase the box and clear the text.
    while (clock_mono_ms() <= expiry)
      dvr_wait_key(1);
    dvr_wait_key(0);
    EXPECT_EQ(shown_status(), "");
    EXPECT_EQ(status_expiry(), 0);
    EXPECT_EQ(attr_at(640 - 5 * 9 - 50, 22), 0) << "erased";
  }
}

// Both keys are posted before any read. The second replaces the first in the single pending slot,
// and once it is read the slot is empty, so a zero wait returns 0.
TEST_F(UiBoard, OnlyTheSecondOfTwoKeysIsSeen) {
  dvr_post_key(0x10);
  dvr_post_key(0x80);
  EXPECT_EQ(dvr_wait_key(1), 0x80u);
  EXPECT_EQ(dvr_wait_key(0), 0u);
}

// A wake (the recording state set by a remote pause, a thread's exit) while a
// keypad press waits to be read: the press is still read.
TEST_F(UiBoard, AWakeLeavesAKeyNotYetRead) {
  // This key is read first, because posting 0 wakes the waiter without overwriting a key already
  // pending.
  dvr_post_key(0x10);
  dvr_post_key(0);
  EXPECT_EQ(dvr_wait_key(1), 0x10u);
  dvr_post_key(0x80);
  // Changing the recording state also wakes the waiter, yet the pending 0x80 is still returned
  // afterwards.
  dvr_set_recording_state(1, 1);
  EXPECT_EQ(dvr_wait_key(1), 0x80u);
  // Restores the recording state so later tests start idle.
  dvr_set_recording_state(0, 0);
  EXPECT_EQ(dvr_wait_key(0), 0u);
}

TEST_F(UiBoard, SdCardProblemShowsItsOwnTextTwiceWithoutHanging) {
  // The event is repeated to show that a second identical problem still sets its text and that the
  // key wait still returns.
  for (int i = 0; i < 2; i++) {
    filesys_event(kSourceSdCard, 2);
    dvr_wait_key(0);
    EXPECT_EQ(shown_status(), "SD Card: Unsupported format");
  }
  filesys_event(0, 3);  // external removed: code 6, the USB stall
  dvr_wait_key(0);
  EXPECT_EQ(shown_status(), "USB Stall Detected");
  // Drains earlier log output, so the count that follows sees only the rejected event's line.
  log_drain_text();
  filesys_event(1, 4);
  // Device 1 with event 4 is rejected, and the line is logged exactly once.
  EXPECT_EQ(text_count(log_drain_text(), "filesys_event: invalid storage_device=1 event=4\n"), 1);
}

// Items beginning with ~ are hidden rows. When no row is visible, a message replaces the menu, and
// any key closes it with 0.
TEST_F(UiBoard, MenuWithEveryRowHiddenSaysSo) {
  run([] {
    const char* items[] = {"== T ==", "~a", "~b"};
    return show_menu(items, 3, 0);
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Menu has no options"; }));
  press(0x80);
  EXPECT_EQ(finish(), 0);
}

// Back option 1 appends a Back row after the items. 0x40 moves up, 0x80 moves down and both wrap;
// 0x10 selects, and choosing Back returns 0.
TEST_F(UiBoard, CursorWrapsAndTheBackRowReturnsZero) {
  board.params.keys_menu_back_option = 1;
  run([] {
    const char* items[] = {"== T ==", "a", "b", "c"};
    return show_menu(items, 4, 0);
  });
  ASSERT_TRUE(menu_titled("== T =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"a", "b", "c", "Back"}));
  EXPECT_EQ(ui_screen_model().cursor, 0);
  press(0x40);  // up from the first row
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 3; }));
  press(0x80);  // down from the last
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  press(0x40);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 3; }));
  press(0x10);
  EXPECT_EQ(finish(), 0);
  // (100, 80) lies inside where the menu box was drawn. A zero attribute there shows the box was
  // cleared on exit.
  EXPECT_EQ(attr_at(100, 80), 0) << "the box is erased";
}

// Back option 2 puts Back first, under the title. The hidden ~h takes no row, so item 3 (b) sits
// at visible row 2.
TEST_F(UiBoard, BackRowUnderTheTitleAndTheStartingRow) {
  board.params.keys_menu_back_option = 2;
  run([] {
    const char* items[] = {"== T ==", "a", "~h", "b", "c"};
    return show_menu(items, 5, 3);
  });
  ASSERT_TRUE(menu_titled("== T =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Back", "a", "b", "c"}));
  EXPECT_EQ(ui_screen_model().cursor, 2) << "item 3 is the second visible row, under the Back row";
  // 0x800 ends the menu on the current row and returns its item index 3, not the visible row
  // number 2.
  press(0x800);
  EXPECT_EQ(finish(), 3);
}

// The diagnostics key shows hidden rows with their ~ prefix. Cursor row 1 is then ~h, so selecting
// it returns item index 2.
TEST_F(UiBoard, DiagnosticsKeyRevealsHiddenRows) {
  run([] {
    const char* items[] = {"== T ==", "a", "~h", "b"};
    return show_menu(items, 4, 0);
  });
  ASSERT_TRUE(menu_titled("== T =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"a", "b"}));
  press(DVR_KEY_DIAG_MENU);
  ASSERT_TRUE(eventually([] { return ui_screen_model().rows.size() == 3; }));
  EXPECT_EQ(row_at(1), "~h");
  press(0x80);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 1; }));
  press(0x10);
  EXPECT_EQ(finish(), 2);
}

TEST_F(UiBoard, ExtraReturnMaskReturnsTheCurrentRow) {
  run([] {
    const char* items[] = {"== Play ==", "a", "b"};
    // Set inside the menu thread before show_menu, so it applies to this menu. Keys in the mask
    // end the menu on the current row.
    menu_set_extra_return_mask(0x200 | 0x4);
    return show_menu(items, 3, 2);
  });
  ASSERT_TRUE(menu_titled("== Play =="));
  press(0x200);
  EXPECT_EQ(finish(), 2);
  // Afterwards the getter reports 0x200, not the 0x204 that was set. It is zeroed by hand so no
  // later test inherits it.
  EXPECT_EQ(menu_extra_return_mask(), 0x200u);
  menu_set_extra_return_mask(0);
}

TEST_F(UiBoard, PointerClickChoosesTheRowUnderIt) {
  run([] {
    const char* items[] = {"== T ==", "a", "bb", "c"};
    return show_menu(items, 4, 0);
  });
  ASSERT_TRUE(menu_titled("== T =="));
  // Rows are 15 pixels apart from y 75: row 2 ("bb") spans 105 to 119.
  ui_state().pointer_x.store(105);
  ui_state().pointer_y.store(110);
  // The click flag is set before the pointer key is posted. The menu clears it once the click is
  // handled, which the last check relies on.
  ui_state().pointer_click.store(true);
  press(DVR_KEY_MOUSE_EVENT);
  EXPECT_EQ(finish(), 2);
  EXPECT_FALSE(ui_state().pointer_click.load());
}

TEST_F(UiBoard, ClickOutsideTheRowsIsIgnored) {
  run([] {
    const char* items[] = {"== T ==", "a", "b"};
    return show_menu(items, 3, 0);
  });
  ASSERT_TRUE(menu_titled("== T =="));
  // The points are x 99 left of the rows, y 80 on the title, y 125 below b's 105–119 span, and x
  // 200 to the right. None of them may choose a row.
  for (auto [x, y] : {std::pair{99, 95}, std::pair{105, 80}, std::pair{105, 125}, std::pair{200, 95}}) {
    ui_state().pointer_x.store(x);
    ui_state().pointer_y.store(y);
    ui_state().pointer_click.store(true);
    press(DVR_KEY_MOUSE_EVENT);
    // Waiting for the flag to clear proves each click was handled before the next is staged.
    ASSERT_TRUE(eventually([] { return !ui_state().pointer_click.load(); }));
  }
  EXPECT_FALSE(finished());
  press(0x2);
  EXPECT_EQ(finish(), 0);
}

// Cell size 2 allows 20 rows. With Back at the end, a page holds 18 items plus "..." and Back, so
// 40 items split into 1–18, 19–36 and 37–40: three pages.
TEST_F(UiBoard, FortyRowsPageByEighteen) {
  osd_set_cell_size(2);
  board.params.keys_menu_back_option = 1;
  ASSERT_EQ(menu_max_rows(), 20);
  // These are static because run takes a lambda with no captures. All names are pushed before any
  // c_str is taken, so no reallocation moves the strings the pointers refer to.
  static std::vector<std::string> names;
  static std::vector<const char*> items;
  names.clear();
  items.assign(1, "Files");
  for (int i = 1; i <= 40; i++)
    names.push_back("file" + std::to_string(i));
  for (const std::string& n : names)
    items.push_back(n.c_str());
  run([] { return show_menu(items.data(), int(items.size()), 0); });
  ASSERT_TRUE(menu_titled("Files 1/3"));
  ScreenModel m = ui_screen_model();
  ASSERT_EQ(m.rows.size(), 20u);
  EXPECT_EQ(m.rows[0], "file1");
  EXPECT_EQ(m.rows[17], "file18");
  EXPECT_EQ(m.rows[18], "...");
  EXPECT_EQ(m.rows[19], "Back");
  // From row 0, up wraps to Back at row 19, and a second up lands on "..." at row 18. Selecting it
  // opens the next page.
  press(0x40);
  press(0x40);  // the "..." row
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 18; }));
  press(0x10);
  ASSERT_TRUE(menu_titled("Files 2/3"));
  press(DVR_KEY_PAGE_DOWN);
  ASSERT_TRUE(menu_titled("Files 3/3"));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"file37", "file38", "file39", "file40", "Back"}));
  press(DVR_KEY_PAGE_DOWN);  // not past the last
  ASSERT_TRUE(eventually([] { return ui_pending_key() == 0; }));
  press(DVR_KEY_PAGE_UP);
  ASSERT_TRUE(menu_titled("Files 2/3"));
  press(0x2);  // Back on a later page: the previous page, on its "..." row
  ASSERT_TRUE(menu_titled("Files 1/3"));
  EXPECT_EQ(ui_screen_model().cursor, 18);
  // Down from "..." reaches Back at 19, and the next down wraps to file1 at row 0. One more
  // reaches file2, whose item index 2 is returned.
  press(0x80);
  press(0x80);  // wraps to file1
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  press(0x80);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 1; }));
  press(0x10);
  EXPECT_EQ(finish(), 2);
  // An ordinary selection leaves the extra return mask at 0.
  EXPECT_EQ(menu_extra_return_mask(), 0u);
}

TEST_F(UiBoard, PagingStartsOnThePageOfTheInitialItem) {
  osd_set_cell_size(2);
  board.params.keys_menu_back_option = 1;
  static std::vector<std::string> names;
  static std::vector<const char*> items;
  names.clear();
  items.assign(1, "Files");
  for (int i = 1; i <= 40; i++)
    names.push_back("f" + std::to_string(i));
  for (const std::string& n : names)
    items.push_back(n.c_str());
  // Item 25 falls on page 2 (items 19–36), so the cursor starts on row 25 - 19 = 6.
  run([] { return show_menu(items.data(), int(items.size()), 25); });
  ASSERT_TRUE(menu_titled("Files 2/3"));
  EXPECT_EQ(ui_screen_model().cursor, 6);
  press(0x10);
  EXPECT_EQ(finish(), 25);
}

TEST_F(UiBoard, LongTitlesAreCutInTheirBuffers) {
  // 79 characters is meant to overflow the title buffers. The shown title must be cut to between
  // 50 and 59 characters.
  const std::string longest(79, 'x');
  run([&] {
    const char* items[] = {longest.c_str(), "a"};
    int value = 5;
    // The arguments are step 4, range 0 to 10, default 3. Back leaves the value at 5, and that is
    // what finish returns.
    return value_adjust_menu(longest.c_str(), &value, 4, 0, 10, 3) + (items[1] ? 0 : 1);
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().title.size() >= 50; }));
  EXPECT_LE(ui_screen_model().title.size(), 59u);
  press(0x2);
  EXPECT_EQ(finish(), 5);
}

TEST_F(UiBoard, ValueAdjusterClampsAndWritesAtOnce) {
  // Static so the captureless lambda can reach it. It is reset to 5 because a static keeps its
  // value between runs.
  static int8_t value = 5;
  value = 5;
  // The arguments are step 1, range -20 to 20, default 7. The title reformats %d with the value
  // after each change.
  run([] { return value_adjust_menu("Offset %d", &value, 1, -20, 20, 7); });
  ASSERT_TRUE(menu_titled("Offset 5"));
  press(0x10);  // +100: clamped to 20
  ASSERT_TRUE(menu_titled("Offset 20"));
  // The variable is written as soon as the row is chosen, before the menu ends.
  EXPECT_EQ(value, 20);
  for (int i = 0; i < 5; i++)
    press(0x80);  // to -100
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 5; }));
  press(0x10);
  ASSERT_TRUE(menu_titled("Offset -20"));
  press(0x80);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 6; }));
  EXPECT_EQ(row_at(6), "Default 7");
  press(0x10);
  ASSERT_TRUE(menu_titled("Offset 7"));
  press(0x2);
  EXPECT_EQ(finish(), 7);
}

// message_box returns the key that closed it and leaves that key pending. The next zero wait
// therefore still returns 0x10.
TEST_F(UiBoard, MessageBoxLeavesItsClosingKeyPending) {
  run([] { return int(message_box("line one\nline two")); });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "line one\nline two"; }));
  // (100, 120) lies on the second text line: box top 100 + 15 line pitch + 5.
  EXPECT_EQ(attr_at(100, 100 + 15 + 5), ui_layout().menu_alpha) << "two lines 15 pixels apart in the box";
  press(0x10);
  EXPECT_EQ(finish(), 0x10);
  EXPECT_EQ(ui_pending_key(), 0x10u);
  EXPECT_EQ(dvr_wait_key(0), 0x10u);
}

// In the largest menu cell (15 x 26) a message box breaks a line that would
// run off the right edge at a space; a message shown as a menu takes as many
// title lines as it needs; near the right edge a box moves in.
TEST_F(UiBoard, MessageBoxesFitTheirTextOnTheScreen) {
  overlay_flip();  // the cleared buffer 1 on screen, drawing continues on buffer 0's copy
  overlay_flip();
  // Cell size 3 is the 15 x 26 cell. The reads below take 28-pixel line spacing, two lines and up
  // to 40 columns.
  osd_set_cell_size(3);
  run([] { return int(message_box("System parameters reset to default, again and again")); });
  ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
  // The 51-character text is broken at the space after "default,", so the first line keeps 35
  // characters.
  EXPECT_EQ(ui_screen_model().message, "System parameters reset to default,\nagain and again");
  EXPECT_TRUE(eventually([] {
    return osd_read_lines(sim_osd_plane(1), 100, 100, 28, 2, 40, 15, 26) ==
           "System parameters reset to default,\nagain and again\n";
  })) << osd_read_lines(sim_osd_plane(1), 100, 100, 28, 2, 40, 15, 26);
  press(0x80);
  finish();

  run([] { return message_menu("Unsupported recorded video resolution"); });
  ASSERT_TRUE(menu_titled("Unsupported recorded video\nresolution"));
  EXPECT_TRUE(eventually([] {
    return osd_read_lines(sim_osd_plane(1), 100 - 7, 75, 28, 2, 40, 15, 26) ==
           "Unsupported recorded video\nresolution\n";
  })) << osd_read_lines(sim_osd_plane(1), 100 - 7, 75, 28, 2, 40, 15, 26);
  // The Close row starts at 75 + 2*28 = 131, directly below the title's two lines.
  EXPECT_EQ(osd_read_text(sim_osd_plane(1), 100, 75 + 2 * 28, 5, 15, 26), "Close") << "the row below the title's lines";
  press(MENU_KEY_SELECT);
  EXPECT_EQ(finish(), 1);

  // Cell size 0 gives 9 x 13 cells. Eleven characters at x 600 would pass 640, so the box starts
  // at 640 - 5 - 99 = 536.
  osd_set_cell_size(0);
  ui_layout().notice_x = 600;
  run([] { return int(message_box("Snapshot 12")); });
  ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
  EXPECT_EQ(ui_screen_model().message, "Snapshot 12");
  EXPECT_TRUE(eventually([] { return osd_read_text(sim_osd_plane(1), 640 - 5 - 11 * 9, 100, 11, 9, 13) == "Snapshot 12"; }))
      << "moved in from the right edge";
  press(0x80);
  finish();
  // Restores the notice position so later tests see the usual layout.
  ui_layout().notice_x = 100;
}

// ---- the dispatcher -----------------------------------------------------------

TEST_F(UiBoard, RecordKeyWithoutSignalShowsNoVideoSignal) {
  // The record key is posted from the dispatcher's own thread, and one step handles it. With no
  // signal it shows a message, and recording stays off.
  run([] {
    dvr_post_key(0x400);
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "No video signal"; }));
  dvr_post_key(0x80);
  finish();
  EXPECT_FALSE(ui_state().recording.load());
}

TEST_F(UiBoard, EscapeWhileRecordingWithEscDisabledOnlyTells) {
  board.params.dvr_esc_disabled = 1;
  dvr_set_recording_state(1, 0);
  // Clears any key left over from the state change, so the step handles the Back key posted here.
  ui_pending_key_clear();
  run([] {
    dvr_post_key(MENU_KEY_BACK);
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "Press R to stop recording"; }));
  dvr_post_key(0x80);
  finish();
  EXPECT_TRUE(ui_state().recording.load()) << "still recording";
}

TEST_F(UiBoard, OverlayPositionModeEndsOnARemoteClose) {
  // With overlay 1 current, the moves act on overlays[0]. Each arrow shifts it by 10: 100 to 90.
  ui_layout().current_overlay = 1;
  ui_layout().overlays[0].x = 100;
  ui_layout().overlays[0].y = 100;
  dvr_post_key(DVR_KEY_OVERLAY_POSITION);
  run([] {
    dvr_ui_step();
    return 0;
  });
  press(0x1000);  // the left arrow moves
  // Waiting on the render count ties each check to the handling of one key.
  ASSERT_TRUE(eventually([] { return ui_action_counts().render_overlay == 1; }));
  EXPECT_EQ(ui_layout().overlays[0].x, 90);
  press(0x40);  // up
  ASSERT_TRUE(eventually([] { return ui_action_counts().render_overlay == 2; }));
  EXPECT_EQ(ui_layout().overlays[0].y, 90);
  press(MENU_KEY_BACK);  // Escape or a remote close ends the mode
  finish();
  EXPECT_EQ(ui_layout().overlays[0].x, 90);
  // Leaving the mode keeps the moved position and clears the menu-open bit.
  EXPECT_EQ(get_dvr_status() & kDvrMenuOpen, 0u);
}

TEST_F(UiBoard, OverlayPositionWithoutAnOverlaySaysSo) {
  run([] {
    dvr_post_key(DVR_KEY_OVERLAY_POSITION);
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "No overlay is active"; }));
  dvr_post_key(0x80);
  finish();
}

// With the problem flag set, one dispatcher step opens the restart menu and sets the menu-open bit
// while it is shown.
TEST_F(UiBoard, StorageProblemMenuCloseAsksForAReboot) {
  fs_state().storage_problem.store(true);
  run([] {
    dvr_ui_step();
    return 0;
  });
  ASSERT_TRUE(menu_titled("USB Problem, Restarting now"));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Close"}));
  EXPECT_NE(get_dvr_status() & kDvrMenuOpen, 0u);
  press(0x10);
  finish();
  // Closing the menu requests a reboot and clears both the problem flag and the menu-open bit.
  EXPECT_EQ(quit_code_get(), kQuitReboot);
  EXPECT_FALSE(filesys_storage_problem());
  EXPECT_EQ(get_dvr_status() & kDvrMenuOpen, 0u);
}

// With "DVR_StatusIcons" set each label of the status line is drawn as its
// icon at the status place (centred on the text line); the recording's in red,
// with MUTE beside it while muted. A label without an icon is logged.
TEST_F(UiBoard, StatusIconsStandForTheirLabels) {
  using namespace status_icons;
  board.params.dvr_status_icons = 1;
  const UiLayout& u = ui_layout();
  // Centres a 16-pixel icon on the text line: with a 13-pixel font, (17 - 13) / 2 = 2, so icons
  // start 2 pixels above status_y.
  const int y = u.status_y - (17 - osd_font_h()) / 2;
  struct Case {
    int label, paused, mute;
    const uint16_t* icon;
    uint16_t colour;
  } cases[] = {{7, 0, 0, kPause, kWhite565}, {12, 0, 0, kPlay, kWhite565}, {14, 0, 0, kFf, kWhite565},
               {13, 0, 0, kRew, kWhite565},  {10, 0, 0, kLoad, kWhite565}, {11, 0, 0, kEnd, kWhite565},
               {8, 0, 0, kRec, kRed565},     {8, 1, 0, kPause, kRed565},   {8, 0, 3, kRec, kRed565}};
  for (const Case& c : cases) {
    // The trace id packs the case, for example label 8 with mute 3 gives 83.
    SCOPED_TRACE(c.label * 10 + c.paused + c.mute);
    // Clears the whole screen so pixels from the previous case cannot pass or fail this one.
    fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
    ui_state().paused.store(c.paused);
    board.params.audio_mute = uint8_t(c.mute);
    drawTimeStatus(90000 * 61, message_text(c.label));
    int wrong = 0;
    // Icons are 16 x 16 bitmaps with bit 15 as the left column. Every set bit must be drawn in the
    // case's colour with attribute 7.
    for (int r = 0; r < 16; r++)
      for (int col = 0; col < 16; col++)
        if ((c.icon[r] >> (15 - col)) & 1)
          wrong += colour_at(u.status_x + col, y + r) != c.colour || attr_at(u.status_x + col, y + r) != 7;
    EXPECT_EQ(wrong, 0);
    int mute_pixels = 0, mute_bits = 0;
    for (int r = 0; r < 16; r++)
      mute_bits += __builtin_popcount(kMute[r]);
    // The mute icon sits 16 pixels right of the status icon. Only when muted must all of its set
    // bits be white.
    for (int r = 0; r < 16; r++)
      for (int col = 0; col < 16; col++)
        if ((kMute[r] >> (15 - col)) & 1)
          mute_pixels += colour_at(u.status_x + 16 + col, y + r) == kWhite565;
    if (c.mute)
      EXPECT_EQ(mute_pixels, mute_bits) << "every pixel of the mute icon";
    else
      EXPECT_LT(mute_pixels, mute_bits);
  }
  ui_state().paused.store(0);
  board.params.audio_mute = 0;
  log_drain_text();
  // Label 9 has no icon, so drawing it logs the missing label instead.
  drawTimeStatus(0, message_text(9));
  EXPECT_NE(log_drain_text().find("drawTimeStatus: no icon for STOP\n"), std::string::npos);
}

TEST_F(UiBoard, RecordingStateSetsTheStatusBitsAndPause) {
  // Recording with pause sets both status bits and the paused state. Clearing the recording state
  // drops both bits.
  dvr_set_recording_state(1, 1);
  EXPECT_EQ(get_dvr_status() & (kDvrRecording | kDvrRecordingPaused), kDvrRecording | kDvrRecordingPaused);
  EXPECT_EQ(ui_state().paused.load(), 1);
  dvr_set_recording_state(0, 0);
  EXPECT_EQ(get_dvr_status() & (kDvrRecording | kDvrRecordingPaused), 0u);
}

TEST_F(UiBoard, ShowTextDrawsTheNoticeFromAnotherThread) {
  // Drawing from a thread other than the dispatcher must still place the box at the notice
  // position, (97, 97) being inside it.
  std::thread other([] { dvr_show_text("Updating 50%"); });
  other.join();
  EXPECT_EQ(attr_at(97, 97), ui_layout().menu_alpha) << "a box at the notice position";
  // After the planes close, a draw from another thread must return without touching them, and
  // overlay_hd reports 0.
  overlay_planes_close();
  std::thread closed([] { dvr_show_text("nothing to draw on"); });
  closed.join();
  ASSERT_EQ(0, overlay_hd(nullptr));
}

}  // namespace
