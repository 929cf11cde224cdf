// Text entry: the one-field editor, the overlay text editor and the
// on-screen keyboard. The editors run on the overlay thread and share the
// text-entry state with the keyboard feed of the gpio thread; they hold its
// mutex except while they flip and wait for a key.
#include "ui/text_entry.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/quit.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

constexpr uint32_t kWhite = 0xFFFFFFFF;
constexpr int kFieldCols = 20;      // characters per line of the one-field editor
constexpr int kEditorRows = 14;     // lines of the overlay text editor
constexpr int kEditorCols = 32;     // characters per line there
constexpr int kKeyboardCells = 44;  // the on-screen keyboard's width in cells
constexpr int kCursorColour = 255;

// The on-screen keyboard's four key rows.
struct OskRow {
  const char* prefix;
  const char* plain;
  const char* shifted;
  const char* suffix;
};
// Row r here is keyboard row r. A row's cells are its prefix, one blank, three cells per key, then
// the suffix. So row 0, with 13 keys and "BkSp", fills 0 + 1 + 39 + 4 = 44 cells, the whole
// kKeyboardCells width.
const OskRow kOskRows[4] = {
    {"", "`1234567890-=", "~!@#$%^&*()_+", "BkSp"},
    {"    ", "qwertyuiop[]\\", "QWERTYUIOP{}|", ""},
    {"Caps ", "asdfghjkl;'", "ASDFGHJKL:\"", "Enter"},
    {"Shift ", "zxcvbnm,./", "ZXCVBNM<>?", "Shift"},
};
const char kOskLastLine[] = "Exit            Space";
// On row 4, cells 0 to 4 act as Exit and cells 10 to 26 as the space bar; osk_cell_hit treats any
// other cell there as no key.
constexpr int kExitCells = 5, kSpaceFirst = 10, kSpaceLast = 26;

// The alpha passed to fillSquare under drawn text; fills with colour and alpha both 0 are used
// where areas are cleared on closing.
int menu_alpha() { return ui_layout().menu_alpha; }

// Only the position is passed; the rectangle's width and height stay 0.
void draw_chars(int x, int y, const char* text, int count) {
  OsdRect r{x, y, 0, 0};
  overlay_draw_text(&r, text, count, kWhite);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Caps lock inverts the case of letters.
char with_caps(char c) { return (is_letter(c) && (input_modifiers() & kModCapsLock)) ? char(c ^ 0x20) : c; }

// The box is 44 cells plus 10 px wide and five text lines plus 30 px tall, centred horizontally
// and 5 px above the display's bottom. Text inside starts 5 px in from its top-left corner.
OsdRect keyboard_box() {
  const int w = osd_char_w() * kKeyboardCells + 10, h = osd_font_h() * 5 + 30;
  return OsdRect{(ui_osd_width() - w) / 2, ui_osd_height() - 5 - h, w, h};
}

// Vertical spacing of keyboard lines, used both to draw them and, in osk_pointer_hit, to turn a
// pointer y into a row.
int keyboard_pitch() { return osd_font_h() + 4; }

// The text of key row r as drawn: prefix, a blank cell, each key and two blanks, the suffix.
std::string osk_row_text(const OskRow& row, int shift) {
  std::string s = std::string(row.prefix) + " ";
  // shift 2 selects the shifted set and any other value the plain set. Caps lock still inverts
  // letters, so Shift with Caps gives lower case.
  for (const char* k = shift == 2 ? row.shifted : row.plain; *k; k++)
    s += std::string(1, with_caps(*k)) + "  ";
  return s + row.suffix;
}

// Bounded by the buffer size minus 1, so a buffer without a terminator still reports at most that
// many characters.
int text_length(const TextEntryState& t) { return int(strnlen(t.buffer, sizeof t.buffer - 1)); }

// Whether the one-field editor or the overlay editor types with the on-screen keyboard.
bool use_on_screen_keyboard() { return !input_keyboard_present() && input_pointer_present(); }

// What a click on the keyboard's cell (col, row) does. True when it is on a key.
bool osk_cell_hit(int* shift, int col, int row) {
  // Row 4 is the Exit/Space line, not a kOskRows entry.
  if (row == 4) {
    if (col < kExitCells) {
      // Cancels through the key queue: field_key treats KEYPAD_STOP_BACK as cancel.
      dvr_post_key(KEYPAD_STOP_BACK);
      return true;
    }
    if (col >= kSpaceFirst && col <= kSpaceLast) {
      keyboard_insert(' ');
      // shift 2 is a one-shot shift: after one character it drops back to 1 and the keyboard is
      // redrawn with plain keys.
      if (*shift == 2) {
        *shift = 1;
        draw_on_screen_keyboard(*shift);
      }
      return true;
    }
    return false;
  }
  const OskRow& r = kOskRows[row];
  const int prefix = int(std::strlen(r.prefix)), keys = int(std::strlen(r.plain));
  if (col < prefix) {
    // Only the Caps and Shift prefixes act. A click on row 1's blank prefix still counts as a hit
    // and just redraws.
    if (std::strcmp(r.prefix, "Caps ") == 0)
      input_toggle_caps_lock();
    else if (std::strcmp(r.prefix, "Shift ") == 0)
      *shift = *shift == 2 ? 1 : 2;
    // Redrawn so the shown keys follow the new caps or shift state.
    draw_on_screen_keyboard(*shift);
    return true;
  }
  // Key k's character is in cell prefix + 1 + 3k; it owns the cell before and the one after.
  const int k = (col - prefix) / 3;
  if (k < keys) {
    keyboard_insert(with_caps((*shift == 2 ? r.shifted : r.plain)[k]));
    if (*shift == 2) {
      *shift = 1;
      draw_on_screen_keyboard(*shift);
    }
    return true;
  }
  // The suffix also owns the blank cell before it. On row 2 it spans cells 38 to 43 and on row 3
  // cells 36 to 41, so row 3's cells 42 and 43 hit nothing.
  const int suffix_first = prefix + 3 * keys, suffix_end = prefix + 1 + 3 * keys + int(std::strlen(r.suffix));
  if (col < suffix_first || col >= suffix_end || r.suffix[0] == '\0')
    return false;
  if (std::strcmp(r.suffix, "BkSp") == 0)
    keyboard_backspace();
  else if (std::strcmp(r.suffix, "Enter") == 0)
    dvr_post_key(KEYPAD_MENU_OK);
  else
    *shift = *shift == 2 ? 1 : 2;
  draw_on_screen_keyboard(*shift);
  return true;
}

// ---- The one-field editor ----------------------------------------------------

struct Field {
  int x = 0, y = 0;       // the prompt's position (the notice position)
  // Kept so a shorter text can erase the previous, larger box first; it is also the area where
  // pointer positions move the cursor.
  OsdRect box;            // the field as last drawn
  int drawn_length = 0;
  bool cursor_visible = true;
};

OsdRect field_rect(const Field& f, int length, int size) {
  // Rows needed, with one extra cell for the cursor when the text is shorter than its size.
  // Example: length 20 and size 30 give (20+1+19)/20 = 2 rows; length 20 and size 20 give 1.
  const int rows = (length + (length < size ? 1 : 0) + kFieldCols - 1) / kFieldCols;
  return OsdRect{f.x - 5, f.y + osd_font_h() + 7, std::min(length, kFieldCols) * osd_char_w() + 13,
                 rows * (osd_font_h() + 2) + 10};
}

// Draws the field and its text (the mutex held).
void field_draw(Field& f, const TextEntryState& t) {
  const int length = text_length(t);
  // The new box may be narrower or shorter, so the old one is cleared before the background is
  // refilled.
  if (length < f.drawn_length)
    fillSquare(f.box, 0, 0);
  f.box = field_rect(f, length, t.size);
  f.drawn_length = length;
  fillSquare(f.box, 0, menu_alpha());
  // Text starts 5 px inside the box, which begins at f.y + font height + 7. Lines are font height
  // + 2 apart, with 20 characters each.
  const int top = f.y + osd_font_h() + 12;
  for (int off = 0; off < length; off += kFieldCols)
    draw_chars(f.x, top + off / kFieldCols * (osd_font_h() + 2), t.buffer + off, std::min(kFieldCols, length - off));
}

void field_draw_cursor(const Field& f, int cursor, int size) {
  int col = cursor % kFieldCols, row = cursor / kFieldCols;
  // Without this, a full field whose size is a multiple of 20 would put the cursor at column 0 of
  // a row field_rect never allots. Example: size 40 and cursor 40 give row 2, column 0, which is
  // drawn instead at column 20 of row 1.
  if (cursor > 0 && cursor == size && col == 0) {  // a full field: after the last character
    col = kFieldCols;
    row--;
  }
  const OsdRect r{f.x + col * osd_char_w(), f.y + osd_font_h() + 12 + row * (osd_font_h() + 2), 2, osd_font_h()};
  fillSquare(r, kCursorColour, 7);
}

// Takes the text into the state (the mutex held): its size clamped, the cursor at its end.
void field_load(TextEntryState& t, const char* text, int max_len) {
  const int length = int(std::strlen(text));
  int size = max_len;
  // A text longer than max_len widens the size to keep the text whole; only kTextEntryMax then
  // truncates it.
  if (max_len < length) {
    log_printf("WARNING: keyboard pos %d > %d size\n", length, max_len);
    size = length;
  }
  if (size > kTextEntryMax) {
    log_printf("WARNING: keyboard size %d > %d sizeof\n", size, kTextEntryMax);
    size = kTextEntryMax;
  }
  t.size = uint8_t(size);
  // Zeroing the whole buffer leaves every byte after the text NUL. keyboard_insert relies on this:
  // a non-zero buffer[size - 1] means the field is full. A size of 0 refuses all typing.
  std::memset(t.buffer, 0, sizeof t.buffer);
  std::memcpy(t.buffer, text, size_t(std::min(length, size)));
  t.cursor = uint8_t(std::min(length, size));
  t.active = true;
}

// One key for the field (the mutex held): 1 confirmed, -1 cancelled, 0 going on.
int field_key(Field& f, TextEntryState& t, uint32_t key, int* shift) {
  const int length = text_length(t);
  // Checked before OK, so a key carrying both bits cancels.
  if (key & KEYPAD_STOP_BACK)
    return -1;
  if (key & KEYPAD_MENU_OK)
    return 1;
  if (key & KEYPAD_DOWN) {
    // Down and up move by a whole field line, 20 characters, clamped to the text's end or start.
    t.cursor = uint8_t(std::min(t.cursor + kFieldCols, length));
    f.cursor_visible = true;
  } else if (key & KEYPAD_UP) {
    t.cursor = uint8_t(std::max(t.cursor - kFieldCols, 0));
    f.cursor_visible = true;
  } else if (key == DVR_KEY_MOUSE_EVENT) {
    // osk_pointer_hit may type a key or move the cursor. The cursor is shown only if the pointer
    // hit the keyboard or the field.
    f.cursor_visible = osk_pointer_hit(shift, f.box, nullptr) != 0;
  } else if (key == DVR_KEY_TEXT_CHANGED) {
    f.cursor_visible = true;
  } else {
    // Any other value flips the cursor, so it blinks across passes that bring no handled key.
    f.cursor_visible = !f.cursor_visible;
  }
  return 0;
}

// ---- The overlay text editor -------------------------------------------------

struct Editor {
  int x = 0, y = 0;  // the box's text origin (the notice position)
  // The row being edited, kept between 0 and kEditorRows - 1. Its text lives in the text-entry
  // state until it is stored.
  int row = 0;
  bool cursor_visible = true;
};

// Offsets and lengths (+1) of the packed lines.
void packed_lines(const std::vector<char>& text, std::vector<int>& offsets, std::vector<int>& lengths) {
  offsets.clear();
  lengths.clear();
  // The text is a run of NUL-separated lines; at most kEditorRows are listed and later ones are
  // ignored. Example: "ab\0cd" (5 bytes) gives offsets {0, 3} and lengths {3, 3}, so a last line
  // without a terminator still counts one.
  for (size_t off = 0; off < text.size() && offsets.size() < size_t(kEditorRows);) {
    const size_t len = strnlen(&text[off], text.size() - off);
    offsets.push_back(int(off));
    lengths.push_back(int(len) + 1);
    off += len + 1;
  }
}

std::string packed_line(const std::vector<char>& text, int row) {
  std::vector<int> offsets, lengths;
  packed_lines(text, offsets, lengths);
  // A row past the listed lines reads as empty, and any line is cut to 32 characters.
  if (row >= int(offsets.size()))
    return "";
  const size_t off = size_t(offsets[size_t(row)]);
  return std::string(&text[off], strnlen(&text[off], text.size() - off)).substr(0, kEditorCols);
}

// Writes the edited row back into the packed text.
void editor_store(std::vector<char>& text, int row, const char* line) {
  if (row < 0 || row >= kEditorRows) {
    log_printf("old_row=%d max=%d\n", row, kEditorRows - 1);
    return;
  }
  std::vector<int> offsets, lengths;
  packed_lines(text, offsets, lengths);
  // Logs, without changing anything, any disagreement between the lengths and the text; this runs
  // both before and after the edit.
  text_blob_check("pre", int(lengths.size()), lengths.data(), text.data(), int(text.size()));
  // Appends one NUL per missing line. Example: "ab\0" has one line; storing row 3 appends 3 NULs,
  // giving lines "ab", "", "", "" with row 3 at offset 5.
  if (row >= int(offsets.size())) {
    // Past the text's end: empty lines up to the row.
    const int offset = int(text.size());
    text.insert(text.end(), size_t(row + 1 - int(offsets.size())), '\0');
    log_printf("new textsize=%d  offset=%d\n", int(text.size()), offset);
    packed_lines(text, offsets, lengths);
  }
  const size_t off = size_t(offsets[size_t(row)]);
  if (off > text.size()) {
    log_printf("offset=%d strlen(text)=%d  textsize=%d\n", int(off), int(strnlen(text.data(), text.size())),
               int(text.size()));
    return;
  }
  // Takes the old line's length without its terminator and the new line capped at 32. The bytes
  // are replaced in place and the line's terminator stays, so replacing "abc" with "hello" grows
  // the text by 2.
  const size_t old_len = size_t(lengths[size_t(row)]) - 1, new_len = strnlen(line, kEditorCols);
  text.erase(text.begin() + std::ptrdiff_t(off), text.begin() + std::ptrdiff_t(off + old_len));
  text.insert(text.begin() + std::ptrdiff_t(off), line, line + new_len);
  packed_lines(text, offsets, lengths);
  text_blob_check("post", int(lengths.size()), lengths.data(), text.data(), int(text.size()));
}

OsdRect editor_box(const Editor& e) {
  // A box around the 32 × 14 character area with a 5 px margin.
  return OsdRect{e.x - 5, e.y - 5, osd_char_w() * kEditorCols + 10, osd_font_h() * kEditorRows + 10};
}

void editor_draw_all(const Editor& e, const std::vector<char>& text) {
  fillSquare(editor_box(e), 0, menu_alpha());
  for (int r = 0; r < kEditorRows; r++) {
    const std::string line = packed_line(text, r);
    draw_chars(e.x, e.y + r * osd_font_h(), line.c_str(), int(line.size()));
  }
}

// The current row as edited, and its cursor when visible (the mutex held).
void editor_draw_row(const Editor& e, const TextEntryState& t) {
  const int y = e.y + e.row * osd_font_h();
  // The strip is 2 px wider than 32 characters, so a cursor after the last column is cleared too.
  fillSquare(OsdRect{e.x, y, osd_char_w() * kEditorCols + 2, osd_font_h()}, 0, menu_alpha());
  draw_chars(e.x, y, t.buffer, text_length(t));
  if (e.cursor_visible)
    fillSquare(OsdRect{e.x + t.cursor * osd_char_w(), y, 2, osd_font_h()}, kCursorColour, 7);
}

// Loads a row into the state (the mutex held), the cursor at column (clamped to the row's end).
void editor_load_row(TextEntryState& t, const std::vector<char>& text, int row, int column) {
  const std::string line = packed_line(text, row);
  std::memset(t.buffer, 0, sizeof t.buffer);
  std::memcpy(t.buffer, line.data(), line.size());
  // Every row takes kEditorCols as its size, so keyboard_insert refuses a 33rd character.
  t.size = kEditorCols;
  // Example: moving down from column 10 onto a 4-character row puts the cursor at 4.
  t.cursor = uint8_t(std::clamp(column, 0, int(line.size())));
}

// Moves to another row: the edited one is stored first and drawn without
// its cursor (only the current row is drawn again on each pass).
void editor_move(Editor& e, TextEntryState& t, std::vector<char>& text, int row, int column) {
  // Stored first because editor_load_row overwrites the buffer. The old row is then redrawn
  // without its cursor, since later passes draw only the new row.
  editor_store(text, e.row, t.buffer);
  e.cursor_visible = false;
  editor_draw_row(e, t);
  // Clamped, so Up on row 0 or Down on the last row stores and reloads the same row.
  e.row = std::clamp(row, 0, kEditorRows - 1);
  editor_load_row(t, text, e.row, column);
  e.cursor_visible = true;
}

enum class EditorStep { kGoOn, kLeave, kRestart };

// One key for the editor (the mutex held).
EditorStep editor_key(Editor& e, TextEntryState& t, std::vector<char>& text, uint32_t key, int* shift) {
  // Back stores the current row so its edits reach the text.
  if (key & MENU_KEY_BACK) {
    editor_store(text, e.row, t.buffer);
    return EditorStep::kLeave;
  }
  if (key == DVR_KEY_CLEAR_TEXT) {
    // Clears the whole text without storing the row; the restart then redraws and reloads from row
    // 0.
    text.clear();
    return EditorStep::kRestart;
  }
  if (key & KEYPAD_MENU_OK) {
    const int next = std::min(e.row + 1, kEditorRows - 1);
    // Passing kEditorCols puts the cursor at the next row's end after clamping. On the last row
    // the editor stays on that row.
    editor_move(e, t, text, next, kEditorCols);
  } else if (key & KEYPAD_UP) {
    editor_move(e, t, text, e.row - 1, t.cursor);
  } else if (key & KEYPAD_DOWN) {
    editor_move(e, t, text, e.row + 1, t.cursor);
  } else if (key == DVR_KEY_MOUSE_EVENT && *shift != 0) {
    int row = e.row;
    // One column wider than the text, so a click after a line's end can place the cursor there;
    // rows are one font height apart, as drawn.
    const OsdRect box{e.x, e.y, osd_char_w() * (kEditorCols + 1), osd_font_h() * kEditorRows};
    const uint8_t before = t.cursor;
    // osk_pointer_hit sets the cursor to the clicked column. When another row was hit, the old
    // cursor is restored so the old row is stored and redrawn as it was, and the clicked column
    // goes to the new row.
    if (osk_pointer_hit(shift, box, &row, osd_font_h()) && row != e.row) {
      const int column = t.cursor;
      t.cursor = before;
      editor_move(e, t, text, row, column);
    }
    // osk_pointer_hit clamps only to the size, 32, so the cursor is pulled back to the row's text
    // length.
    t.cursor = uint8_t(std::min(int(t.cursor), text_length(t)));
    e.cursor_visible = true;
  } else if (key == DVR_KEY_TEXT_CHANGED) {
    e.cursor_visible = true;
  } else {
    e.cursor_visible = !e.cursor_visible;
  }
  return EditorStep::kGoOn;
}

}  // namespace

TextEntryState& text_entry_state() {
  static TextEntryState* s = new TextEntryState;  // never destroyed: the gpio thread may type at exit
  return *s;
}

void keyboard_insert(char c) {
  TextEntryState& t = text_entry_state();
  // Takes no lock itself; when called from osk_cell_hit it runs under the editor's lock.
  if (t.cursor >= t.size) {
    log_printf("keyboard pos %d >= size %d\n", t.cursor, t.size);
    return;
  }
  // A non-NUL last slot means size - 1 characters are already there, so the character is dropped
  // silently.
  if (t.buffer[t.size - 1] != '\0')
    return;
  // Shifts the bytes from the cursor up to size - 2 right by one, overwriting the NUL at size - 1.
  // Example: size 5, text "abc", cursor 1; inserting 'x' gives "axbc" and cursor 2.
  std::memmove(&t.buffer[t.cursor + 1], &t.buffer[t.cursor], size_t(t.size - 1 - t.cursor));
  t.buffer[t.cursor++] = c;
  // Wakes the editor loop so it redraws with the cursor shown.
  dvr_post_key(DVR_KEY_TEXT_CHANGED);
}

void keyboard_backspace() {
  TextEntryState& t = text_entry_state();
  // Shifts everything after the cursor, up to the buffer's end, left by one and terminates the
  // last byte. At cursor 0 the buffer is left unchanged, but the change is still posted.
  if (t.cursor > 0 && t.cursor < sizeof t.buffer) {
    t.cursor--;
    std::memmove(&t.buffer[t.cursor], &t.buffer[t.cursor + 1], sizeof t.buffer - 1u - t.cursor);
    t.buffer[sizeof t.buffer - 1] = '\0';
  }
  dvr_post_key(DVR_KEY_TEXT_CHANGED);
}

// Returns 0 when confirmed, with text replaced, and -1 when cancelled. If the quit code stops the
// loop it returns 0 with text unchanged. text must hold the state's size plus 1 bytes, which
// exceeds max_len + 1 when the given text is longer.
int text_entry_dialog(const char* prompt, char* text, int max_len) {
  const bool osk = use_on_screen_keyboard();
  Field f;
  f.x = ui_layout().notice_x;
  f.y = ui_layout().notice_y;
  // The prompt is drawn and flipped before the lock is taken.
  draw_text_box(f.x, f.y, prompt);
  overlay_flip();
  TextEntryState& t = text_entry_state();
  // 0 means no on-screen keyboard, 1 plain keys and 2 a one-shot shift.
  int shift = osk ? 1 : 0;
  int result = 0;
  std::unique_lock<std::mutex> lock(t.lock);
  field_load(t, text, max_len);
  if (osk)
    draw_on_screen_keyboard(shift);
  while (quit_code_get() == kQuitRunning) {
    field_draw(f, t);
    // Copied under the lock, since the cursor is drawn after unlocking.
    const int cursor = t.cursor, size = t.size;
    // Released while flipping and waiting, so the gpio thread's keyboard feed can change the text
    // meanwhile.
    lock.unlock();
    if (f.cursor_visible)
      field_draw_cursor(f, cursor, size);
    overlay_flip();
    const uint32_t key = dvr_wait_key(1);
    lock.lock();
    const int step = field_key(f, t, key, &shift);
    if (step == 1) {
      // At most size bytes are copied, followed by a terminator.
      const size_t n = strnlen(t.buffer, t.size);
      std::memcpy(text, t.buffer, n);
      text[n] = '\0';
    }
    if (step != 0) {
      result = step == 1 ? 0 : -1;
      break;
    }
  }
  fillSquare(f.box, 0, 0);
  // Cleared under the lock, after the field's box is erased.
  t.active = false;
  lock.unlock();
  // Drawing with shift 0 clears the keyboard's box.
  if (osk)
    draw_on_screen_keyboard(0);
  erase_text_box(f.x, f.y, prompt);
  overlay_flip();
  return result;
}

void overlay_text_editor(std::vector<char>& text, const char* prompt) {
  const bool osk = use_on_screen_keyboard();
  Editor e;
  e.x = ui_layout().notice_x;
  e.y = ui_layout().notice_y;
  // The prompt sits one font height plus 5 px above the text area.
  const int prompt_y = e.y - osd_font_h() - 5;
  int shift = osk ? 1 : 0;
  TextEntryState& t = text_entry_state();
  std::unique_lock<std::mutex> lock(t.lock);
  // True at the start, so the first pass draws the box and loads row 0.
  bool restart = true;
  while (quit_code_get() == kQuitRunning) {
    if (restart) {
      restart = false;
      e.row = 0;
      e.cursor_visible = true;
      editor_draw_all(e, text);
      editor_load_row(t, text, 0, 0);
      t.active = true;
      draw_text_box(e.x, prompt_y, prompt);
      if (osk)
        draw_on_screen_keyboard(shift);
    }
    // Each pass redraws only the current row; other rows are drawn by editor_draw_all, or by
    // editor_move when they are left.
    editor_draw_row(e, t);
    lock.unlock();
    overlay_flip();
    const uint32_t key = dvr_wait_key(1);
    lock.lock();
    const EditorStep step = editor_key(e, t, text, key, &shift);
    if (step == EditorStep::kLeave)
      break;
    restart = step == EditorStep::kRestart;
  }
  t.active = false;
  lock.unlock();
  fillSquare(editor_box(e), 0, 0);
  erase_text_box(e.x, prompt_y, prompt);
  if (osk)
    draw_on_screen_keyboard(0);
  overlay_flip();
}

void draw_on_screen_keyboard(int shift) {
  log_printf("%s: shift=%d\n", "draw_on_screen_keyboard", shift);
  const OsdRect box = keyboard_box();
  if (shift == 0) {
    fillSquare(box, 0, 0);
    return;
  }
  fillSquare(box, 0, menu_alpha());
  for (int r = 0; r < 4; r++) {
    const std::string line = osk_row_text(kOskRows[r], shift);
    draw_chars(box.x + 5, box.y + 5 + r * keyboard_pitch(), line.c_str(), int(line.size()));
  }
  draw_chars(box.x + 5, box.y + 5 + 4 * keyboard_pitch(), kOskLastLine, int(sizeof kOskLastLine - 1));
}

int osk_pointer_hit(int* shift, const OsdRect& field, int* row_out, int row_pitch) {
  UiState& ui = ui_state();
  const int px = ui.pointer_x.load(), py = ui.pointer_y.load();
  // The click flag is consumed even when no keyboard is shown, so a click is acted on at most
  // once.
  if (ui.pointer_click.exchange(false) && *shift != 0) {
    const OsdRect box = keyboard_box();
    const int col = (px - box.x - 5) / osd_char_w(), row = (py - box.y - 5) / keyboard_pitch();
    // The lower-bound checks matter because integer division truncates toward zero; without them,
    // a pointer a few pixels left of the text origin would give col 0.
    if (px >= box.x + 5 && py >= box.y + 5 && col < kKeyboardCells && row <= 4 && osk_cell_hit(shift, col, row))
      return 1;
  }
  log_printf("%d,%d  %ld,%ld %ldx%ld \n", px, py, long(field.x), long(field.y), long(field.width),
             long(field.height));
  // The field part needs no click: any pointer inside the field moves the cursor.
  if (px < field.x || py < field.y || px >= field.x + field.width || py >= field.y + field.height)
    return 0;
  if (row_pitch <= 0)
    row_pitch = osd_font_h() + 2;
  TextEntryState& t = text_entry_state();
  const int col = (px - field.x) / osd_char_w(), row = (py - field.y) / row_pitch;
  // With row_out, the editor gets the row and a column clamped to the size. Otherwise row and
  // column flatten into a field index clamped to the text length; for example, row 1, col 3 gives
  // 23.
  if (row_out) {
    *row_out = row;
    t.cursor = uint8_t(std::min(col, int(t.size)));
  } else {
    t.cursor = uint8_t(std::min(row * kFieldCols + col, text_length(t)));
  }
  return 1;
}

// Only logs. It walks the NUL-separated lines comparing each with lengths[i], then compares the
// lengths' total with size. An unterminated last line counts one byte more than size, so that case
// logs a textsize mismatch.
void text_blob_check(const char* name, int count, const int* lengths, const char* text, int size) {
  int offset = 0, total = 0;
  for (int i = 0; i < count && offset < size; i++) {
    const int len = int(strnlen(text + offset, size_t(size - offset)));
    if (lengths[i] != len + 1)
      log_printf("%s len mismatch on %d, offset=%d, %d != %d\n", name, i, offset, lengths[i], len + 1);
    total += lengths[i];
    offset += len + 1;
  }
  if (total != size)
    log_printf("%s textsize mismatch %d != %d\n", name, total, size);
}
