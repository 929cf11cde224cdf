// The text entry dialog, the overlay text editor and the on-screen keyboard,
// run as the overlay thread runs them while the test plays the gpio thread's
// keyboard feed over the simulated devices.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "input_fixture.h"
#include "tests/support/osd_screen_text.h"

namespace input_test {
namespace {

constexpr int kCellW = 9, kCellH = 13;  // the menu cell of these tests

class TextEntry : public InputBoard {
 protected:
  void SetUp() override {
    InputBoard::SetUp();
    overlay_set_window(5);  // OSD zoom 1: mouse clicks land on OSD pixels as given
    overlay_flip();  // the cleared buffer 1 on screen, drawing continues on buffer 0's copy
    overlay_flip();
  }

  static bool entry_active() {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    return t.active;
  }
  // Runs a control line and the scan that reads what it made, once the
  // interface took the last key and the last click.
  static void feed(const std::string& line) {
    ASSERT_TRUE(osd_test::eventually([] { return ui_pending_key() == 0 && !ui_state().pointer_click.load(); }));
    ASSERT_EQ(sim_control_run(line), "ok") << line;
    keyboard_scan();
  }
  static void post(uint32_t key) {
    press(key);
    ASSERT_TRUE(osd_test::eventually([] { return ui_pending_key() == 0; }));
  }
  // The centre of the on-screen keyboard's cell (col, row), as "X Y".
  static std::string osk_cell(int col, int row) {
    const int box_w = kCellW * 44 + 10, box_h = kCellH * 5 + 30;
    const int x = (640 - box_w) / 2 + 5 + col * kCellW + kCellW / 2;
    const int y = 480 - 5 - box_h + 5 + row * (kCellH + 4) + kCellH / 2;
    return std::to_string(x) + " " + std::to_string(y);
  }
  // The field's first line as shown.
  static std::string shown_field() {
    const UiLayout& u = ui_layout();
    return osd_read_text(sim_osd_plane(1), u.notice_x, u.notice_y + kCellH + 12, 20, kCellW, kCellH);
  }
};

std::vector<char> packed(std::initializer_list<const char*> lines) {
  std::vector<char> v;
  for (const char* l : lines)
    v.insert(v.end(), l, l + std::strlen(l) + 1);
  return v;
}

TEST_F(TextEntry, TypedOnTheKeyboardAndConfirmed) {
  plug(SimInputKind::kKeyboard);
  char name[64] = "old.mp4";
  run([&] { return text_entry_dialog("== Please enter filename ==", name, 50); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  EXPECT_EQ(entry_cursor(), 7);
  feed("kbd press KEY_HOME");
  feed("type new_");
  feed("kbd press KEY_END");
  feed("kbd press KEY_BACKSPACE");
  ASSERT_TRUE(osd_test::eventually([] { return shown_field() == "new_old.mp"; })) << shown_field();
  EXPECT_EQ(osd_read_text(sim_osd_plane(1), ui_layout().notice_x, ui_layout().notice_y, 27, kCellW, kCellH),
            "== Please enter filename ==");
  feed("kbd press KEY_ENTER");
  EXPECT_EQ(finish(), 0);
  EXPECT_STREQ(name, "new_old.mp");
  EXPECT_FALSE(entry_active());
  // The prompt and the field are gone.
  EXPECT_EQ(osd_read_text(sim_osd_plane(1), ui_layout().notice_x, ui_layout().notice_y, 27, kCellW, kCellH), "");
  EXPECT_EQ(shown_field(), "");
}

TEST_F(TextEntry, CancelKeepsTheText) {
  plug(SimInputKind::kKeyboard);
  for (const char* cancel : {"kbd press KEY_ESC", "key press 1"}) {
    char text[16] = "keep";
    run([&] { return text_entry_dialog("Enter text:", text, 10); });
    ASSERT_TRUE(osd_test::eventually(entry_active));
    feed("type zz");
    if (std::string(cancel).rfind("key", 0) == 0)
      post(0x2);  // the keypad's Stop/Back
    else
      feed(cancel);
    EXPECT_EQ(finish(), -1) << cancel;
    EXPECT_STREQ(text, "keep") << cancel;
  }
}

// A caller may allow more than the editor holds: the text stays within the
// 61 characters, the copy back within the caller's buffer and terminated.
TEST_F(TextEntry, CallerMaximumOf100IsClamped) {
  LogCapture log;
  plug(SimInputKind::kKeyboard);
  struct Case {
    std::string before;
    int typed;
    size_t want_length;
  } cases[] = {{"abc", 70, 61}, {std::string(80, 'q'), 5, 61}, {std::string(100, 'r'), 0, 61}};
  for (const Case& c : cases) {
    char text[101 + 32];
    std::memset(text, 0x5A, sizeof text);
    std::memcpy(text, c.before.c_str(), c.before.size() + 1);
    run([&] { return text_entry_dialog("Long:", text, 100); });
    ASSERT_TRUE(osd_test::eventually(entry_active));
    EXPECT_LE(entry_cursor(), 61);
    for (int i = 0; i < c.typed; i += 10)
      feed("type " + std::string(size_t(std::min(10, c.typed - i)), 'x'));
    feed("kbd press KEY_ENTER");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(std::strlen(text), c.want_length) << c.before;
    EXPECT_EQ(std::string(text, std::min(c.before.size(), c.want_length)),
              c.before.substr(0, std::min(c.before.size(), c.want_length)));
    for (size_t i = 101; i < sizeof text; i++)
      ASSERT_EQ(text[i], 0x5A) << "written past the caller's buffer at " << i;
  }
  EXPECT_TRUE(log.has("WARNING: keyboard size 100 > 61 sizeof\n"));
}

TEST_F(TextEntry, UpAndDownMoveByALineWithinTheText) {
  plug(SimInputKind::kKeyboard);
  char text[64];
  std::memset(text, 0, sizeof text);
  std::memset(text, 'm', 45);
  run([&] { return text_entry_dialog("Lines:", text, 60); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  EXPECT_EQ(entry_cursor(), 45);
  const std::pair<uint32_t, int> steps[] = {{0x40, 25}, {0x40, 5}, {0x40, 0}, {0x80, 20}, {0x80, 40}, {0x80, 45}};
  for (const auto& [key, cursor] : steps) {
    post(key);
    EXPECT_TRUE(osd_test::eventually([c = cursor] { return entry_cursor() == c; })) << entry_cursor();
  }
  post(0x10);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(std::string(text), std::string(45, 'm'));
}

// With only a touch screen: Shift then a letter types one capital, and the
// keyboard is back to lower case for the next.
TEST_F(TextEntry, OnScreenKeyboardWithATouchScreen) {
  plug(SimInputKind::kTouch);
  char text[32] = "";
  run([&] { return text_entry_dialog("Enter text:", text, 20); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  // The keyboard is on screen: its second row begins four blanks, a blank, then q.
  ASSERT_TRUE(osd_test::eventually([] {
    return osd_read_text(sim_osd_plane(1), (640 - 406) / 2 + 5, 480 - 5 - 95 + 5 + 17, 44, kCellW, kCellH) ==
           "     q  w  e  r  t  y  u  i  o  p  [  ]  \\";
  }));
  feed("touch tap " + osk_cell(2, 3));   // "Shift "
  feed("touch tap " + osk_cell(21, 2));  // h (its cell)
  feed("touch tap " + osk_cell(25, 1));  // i (the cell before it)
  feed("touch tap " + osk_cell(30, 1));  // o (the cell after it)
  feed("touch tap " + osk_cell(12, 4));  // Space
  feed("touch tap " + osk_cell(0, 2));   // "Caps "
  feed("touch tap " + osk_cell(4, 1));   // the first key's cell before: q, in capitals
  feed("touch tap " + osk_cell(42, 0));  // "BkSp"
  feed("touch tap " + osk_cell(7, 0));   // 2
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "Hio 2"; })) << entry_text();
  feed("touch tap " + osk_cell(40, 2));  // "Enter"
  EXPECT_EQ(finish(), 0);
  EXPECT_STREQ(text, "Hio 2");
  EXPECT_TRUE(input_modifiers() & kModCapsLock);
}

TEST_F(TextEntry, OnScreenKeyboardWithAMouse) {
  plug(SimInputKind::kMouse);
  char text[32] = "ab";
  run([&] { return text_entry_dialog("Enter text:", text, 20); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  feed("mouse click " + osk_cell(45, 3));  // right of "Shift": nothing
  feed("mouse click " + osk_cell(41, 3));  // "Shift" (the suffix)
  feed("mouse click " + osk_cell(16, 0));  // shifted 5: %
  // A click in the field puts the cursor under it.
  const UiLayout& u = ui_layout();
  feed("mouse click " + std::to_string(u.notice_x - 5 + kCellW + 2) + " " + std::to_string(u.notice_y + kCellH + 14));
  ASSERT_TRUE(osd_test::eventually([] { return entry_cursor() == 1; })) << entry_cursor();
  feed("mouse click " + osk_cell(14, 1));  // r
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "arb%"; })) << entry_text();
  feed("mouse click " + osk_cell(2, 4));  // "Exit"
  EXPECT_EQ(finish(), -1);
  EXPECT_STREQ(text, "ab");
}

// A click in a field puts the cursor under it: on the one-field editor's
// second line too, and on the overlay editor's lines (font_h apart). With a
// keyboard attached the on-screen keyboard is not shown and takes no click.
TEST_F(TextEntry, PointerInTheFields) {
  plug(SimInputKind::kKeyboard);
  plug(SimInputKind::kMouse);
  const UiLayout& u = ui_layout();
  char text[64] = "abcdefghijklmnopqrstuvwxyz";
  run([&] { return text_entry_dialog("Enter text:", text, 40); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  // Line 2, column 3 of the field (whose box starts 5 pixels left of the text).
  feed("mouse click " + std::to_string(u.notice_x - 5 + 3 * kCellW + 1) + " " +
       std::to_string(u.notice_y + kCellH + 7 + (kCellH + 2) + 3));
  ASSERT_TRUE(osd_test::eventually([] { return entry_cursor() == 23; })) << entry_cursor();
  feed("mouse click " + osk_cell(21, 2));  // where the keyboard's h would be
  feed("type Q");
  feed("kbd press KEY_ENTER");
  EXPECT_EQ(finish(), 0);
  EXPECT_STREQ(text, "abcdefghijklmnopqrstuvwQxyz");

  // The overlay editor takes pointer clicks with the on-screen keyboard (a mouse alone).
  ASSERT_EQ(0, sim_input_unplug(SimInputKind::kKeyboard));
  keyboard_scan();
  std::vector<char> lines = packed({"zero", "one", "two", "three", "four", "five"});
  run([&] {
    overlay_text_editor(lines, "Enter title text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  feed("mouse click " + std::to_string(u.notice_x + 2 * kCellW + 1) + " " + std::to_string(u.notice_y + 5 * kCellH + 2));
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "five" && entry_cursor() == 2; }))
      << entry_text() << " " << entry_cursor();
  feed("mouse click " + osk_cell(34, 0));  // -
  feed("mouse click " + osk_cell(1, 4));   // "Exit"
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(lines, packed({"zero", "one", "two", "three", "four", "fi-ve"}));
}

TEST_F(TextEntry, ShiftedKeyboardAsDrawn) {
  draw_on_screen_keyboard(2);
  overlay_flip();
  const int x = (640 - 406) / 2 + 5, y = 480 - 5 - 95 + 5;
  const char* const rows[5] = {
       " ~  !  @  #  $  %  ^  &  *  (  )  _  +  BkSp",
      "     Q  W  E  R  T  Y  U  I  O  P  {  }  |",
      "Caps  A  S  D  F  G  H  J  K  L  :  \"  Enter",
      "Shift  Z  X  C  V  B  N  M  <  >  ?  Shift",
      "Exit            Space",
  };
  // A flip shows at the next vertical sync.
  const auto shown = [&](int r) { return osd_read_text(sim_osd_plane(1), x, y + r * (kCellH + 4), 46, kCellW, kCellH); };
  for (int r = 0; r < 5; r++)
    EXPECT_TRUE(osd_test::eventually([&] { return shown(r) == rows[r]; })) << r << ": " << shown(r);
  // Caps lock shows the plain keys' letters in capitals.
  input_toggle_caps_lock();
  draw_on_screen_keyboard(1);
  overlay_flip();
  EXPECT_TRUE(osd_test::eventually([&] { return shown(1) == "     Q  W  E  R  T  Y  U  I  O  P  [  ]  \\"; }))
      << shown(1);
  draw_on_screen_keyboard(0);
  overlay_flip();
  EXPECT_TRUE(osd_test::eventually([&] { return shown(0).empty(); })) << shown(0);
}

TEST_F(TextEntry, OverlayEditorEditsPackedLines) {
  plug(SimInputKind::kKeyboard);
  std::vector<char> text = packed({"line1", "line2"});
  run([&] {
    overlay_text_editor(text, "Enter title text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  feed("type X");
  feed("kbd press KEY_DOWN");  // the cursor keeps its column
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "line2"; }));
  feed("kbd press KEY_RIGHT");
  feed("type Y");
  feed("kbd press KEY_ENTER");  // next row, past the text's end
  ASSERT_TRUE(osd_test::eventually([] { return entry_text().empty(); }));
  feed("type Z");
  feed("kbd press KEY_UP");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "liYne2"; })) << entry_text();
  feed("kbd press KEY_ESC");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(text, packed({"Xline1", "liYne2", "Z"}));
}

// The cursor stays on the row being edited: a row the editor moved away
// from (Enter, Up) shows its text and no cursor after it.
TEST_F(TextEntry, OverlayEditorLeavesNoCursorBehind) {
  plug(SimInputKind::kKeyboard);
  std::vector<char> text;
  run([&] {
    overlay_text_editor(text, "Enter title text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  // Row r as shown, with the cell after its text ('?' where a cursor stands).
  const auto row = [](int r) {
    const UiLayout& u = ui_layout();
    return osd_read_text(sim_osd_plane(1), u.notice_x, u.notice_y + r * kCellH, 6, kCellW, kCellH);
  };
  feed("type Hello");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "Hello"; }));
  feed("kbd press KEY_ENTER");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text().empty(); }));
  feed("type World");
  ASSERT_TRUE(osd_test::eventually([&] { return row(1).rfind("World", 0) == 0; })) << row(1);
  EXPECT_EQ("Hello", row(0)) << "the row left by Enter";
  feed("kbd press KEY_UP");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "Hello"; }));
  ASSERT_TRUE(osd_test::eventually([&] { return row(1) == "World"; })) << "the row left by Up: " << row(1);
  feed("kbd press KEY_ESC");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(text, packed({"Hello", "World"}));
}

TEST_F(TextEntry, OverlayEditorLastRowAndClear) {
  LogCapture log;
  plug(SimInputKind::kKeyboard);
  std::vector<char> text = packed({"a", "b"});
  run([&] {
    overlay_text_editor(text, "Enter free text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  for (int i = 0; i < 16; i++)
    post(0x10);  // Menu/Ok: next row, never past the 14th
  feed("type E");
  post(0x2);
  EXPECT_EQ(finish(), 0);
  std::vector<char> want = packed({"a", "b"});
  want.insert(want.end(), 11, '\0');
  want.push_back('E');
  want.push_back('\0');
  EXPECT_EQ(text, want);
  EXPECT_TRUE(log.has("new textsize="));
  EXPECT_FALSE(log.has("mismatch"));

  // Ctrl+Delete empties every line and starts again on the first.
  run([&] {
    overlay_text_editor(text, "Enter free text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  feed("kbd hold KEY_RIGHTCTRL");
  feed("kbd press KEY_DELETE");
  feed("kbd release KEY_RIGHTCTRL");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text().empty(); }));
  feed("type Q");
  feed("kbd press KEY_ESC");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(text, packed({"Q"}));
}

TEST_F(TextEntry, BlobCheckLogsMismatches) {
  const char blob[] = "ab\0cde\0";  // 7 bytes of lines
  struct Case {
    std::vector<int> lengths;
    int size;
    const char* logged;  // "" none
  } cases[] = {
      {{3, 4}, 7, ""},
      {{3, 5}, 7, "x len mismatch on 1, offset=3, 5 != 4\n"},
      {{3, 4}, 9, "x textsize mismatch 7 != 9\n"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    text_blob_check("x", int(c.lengths.size()), c.lengths.data(), blob, c.size);
    if (*c.logged)
      EXPECT_TRUE(log.has(c.logged)) << log.text();
    else
      EXPECT_FALSE(log.has("mismatch")) << log.text();
  }
}

}  // namespace
}  // namespace input_test

namespace input_test {
namespace {

// The keyboard feed on a thread of its own, as the gpio thread runs it,
// against the editors on theirs (run under the thread sanitizer too).
TEST_F(TextEntry, KeyboardFeedOnItsOwnThreadAgainstTheEditors) {
  ASSERT_GE(sim_input_plug(SimInputKind::kKeyboard), 0);
  ASSERT_GE(sim_input_plug(SimInputKind::kMouse), 0);
  std::atomic<bool> stop{false};
  std::thread gpio([&] {
    while (!stop.load()) {
      keyboard_scan();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(osd_test::eventually([] { return input_keyboard_present() && input_pointer_present(); }));

  char text[48] = "";
  run([&] { return text_entry_dialog("Enter text:", text, 40); });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  // Typed without waiting for the editor: characters go into the text under
  // its lock whenever the feed reads them; only the wake-ups may merge.
  for (int i = 0; i < 30; i++) {
    ASSERT_EQ(sim_control_run(i % 3 == 2 ? "mouse move 3 -2" : "type ab"), "ok");
    (void)input_modifiers();
  }
  ASSERT_TRUE(osd_test::eventually([] { return entry_text().size() == 40; })) << entry_text();
  ASSERT_EQ(sim_control_run("kbd press KEY_ENTER"), "ok");
  EXPECT_EQ(finish(), 0);
  std::string want;
  for (int i = 0; i < 20; i++)
    want += "ab";
  EXPECT_EQ(std::string(text), want);

  std::vector<char> lines = packed({"one", "two"});
  run([&] {
    overlay_text_editor(lines, "Enter title text:");
    return 0;
  });
  ASSERT_TRUE(osd_test::eventually(entry_active));
  ASSERT_EQ(sim_control_run("type xyz"), "ok");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "xyzone"; })) << entry_text();
  ASSERT_EQ(sim_control_run("kbd press KEY_DOWN"), "ok");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "two"; })) << entry_text();
  for (const char* line : {"kbd press KEY_END", "type 2", "kbd press KEY_BACKSPACE", "type !"})
    ASSERT_EQ(sim_control_run(line), "ok");
  ASSERT_TRUE(osd_test::eventually([] { return entry_text() == "two!"; })) << entry_text();
  ASSERT_EQ(sim_control_run("kbd press KEY_ESC"), "ok");
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(lines, packed({"xyzone", "two!"}));
  stop.store(true);
  gpio.join();
}

}  // namespace
}  // namespace input_test
