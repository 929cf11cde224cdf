#include "ui/text_entry.h"

// Placeholders until the text entry exists: every entry is cancelled.
TextEntryState& text_entry_state() {
  static TextEntryState* s = new TextEntryState;
  return *s;
}
void keyboard_insert(char) {}
void keyboard_backspace() {}
int text_entry_dialog(const char*, char*, int) { return -1; }
void overlay_text_editor(std::vector<char>&, const char*) {}
void draw_on_screen_keyboard(int) {}
int osk_pointer_hit(int*, const OsdRect&, int*) { return 0; }
void text_blob_check(const char*, int, const int*, const char*, int) {}
