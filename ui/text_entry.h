// Text entry: a one-field editor and the 14-line editor of the secondary
// overlay texts, typed on a USB keyboard (the input devices' feed on the gpio
// thread inserts characters under the state's mutex) or on the on-screen
// keyboard when only a pointer device is attached.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ui/osd_draw.h"

constexpr int kTextEntryMax = 61;  // characters the editors hold

struct TextEntryState {
  std::mutex lock;  // guards every field
  uint8_t cursor = 0;
  char buffer[kTextEntryMax + 1] = {};
  uint8_t size = 0;     // the most characters the text being edited may have
  bool active = false;  // an editor runs: the keyboard feed types into the buffer
};
TextEntryState& text_entry_state();

// The keyboard feed's edits, with the state's mutex held: insert a character
// at the cursor (ignored when the text is full), delete the character before
// the cursor. Both post DVR_KEY_TEXT_CHANGED.
void keyboard_insert(char c);
void keyboard_backspace();

// Edits text in place: at most max_len characters (and never more than
// kTextEntryMax); text holds at least max(strlen(text), max_len) + 1 bytes and
// is always left terminated. 0 when confirmed (also on quit), -1 when cancelled.
int text_entry_dialog(const char* prompt, char* text, int max_len);

// Edits packed lines (NUL-terminated lines one after the other, up to 14 of
// up to 32 characters; text.size() counts every byte). The text may be
// resized; an empty vector is an empty text.
void overlay_text_editor(std::vector<char>& text, const char* prompt);

// The on-screen keyboard: shift 0 hides it, 1 plain, 2 shifted (one-shot).
void draw_on_screen_keyboard(int shift);
// A pointer click on the keyboard (its keys type, Caps and Shift switch),
// or the pointer on the field (the cursor goes under it); 1 when it hit
// either. With row_out the field is a box of lines row_pitch apart (font_h + 2
// when 0): row_out gets the line under the pointer and the cursor its column;
// without, the field is the one-field editor's (20 characters a line).
int osk_pointer_hit(int* shift, const OsdRect& field, int* row_out, int row_pitch = 0);

// Consistency check of packed lines against their length table (each entry
// the line's length + 1): logs mismatches only.
void text_blob_check(const char* name, int count, const int* lengths, const char* text, int size);
