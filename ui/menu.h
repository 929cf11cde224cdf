// The menu engine and the message boxes of the overlay thread: menus are
// arrays of texts (item 0 the title, '~' hides an item) shown by show_menu;
// boxes, the notice and small pickers complete the toolkit. Keys come only
// through dvr_wait_key.
#pragma once

#include <cstddef>
#include <cstdint>

// Returns the chosen item's index, or 0 for Back, Escape, quit or a menu
// without rows. The list ends at n or at its first null entry; the cursor
// starts on item initial.
int show_menu(const char* const* items, int n, int initial);
// Rows a menu page can hold: (OSD height - 85) / (font_h + 2), one less with a Back row, at most 32.
int menu_max_rows();
// Whether menus get a Back row, and where ("Keys.MenuBackOption"; a pointer device without one gets a bottom row).
enum class BackRow { kNone, kBottom, kTop };
BackRow menu_back_row();

// A box of one or more lines ('\n') at the notice position that waits for a
// key or the message-box time-out; the closing key stays pending. Returns it.
uint32_t message_box(const char* text);
// message_box, then a flip unless the closing key was a select key.
void message_notice(const char* text);
// A menu titled text with the single row "Close"; the pending key is cleared first. Returns show_menu's result.
int message_menu(const char* text);
// A one-line box at x, y that waits up to 3 s for a key like message_box.
uint32_t notice_box(int x, int y, const char* text);

// The notice: drawn in a box at the notice position and flipped (a shorter
// new text erases the old box first; null only erases).
void draw_notice(const char* text);
void erase_notice();
// One text in a box with a 5-pixel border (x - 5, y - 5), and its erase.
void draw_text_box(int x, int y, const char* text);
void erase_text_box(int x, int y, const char* text);

// Numeric adjuster: steps of 100, 10 and 1 either way and the default; each
// choice writes the clamped value back at once (width 1: a byte, signed when
// min is negative; otherwise a 32-bit integer). Returns the value on Back.
int value_adjust_menu(const char* format, void* value, int width, int min, int max, int def);
// Font-size picker: 1-4 ("38x64" only when large sizes are allowed); current on Back.
int text_size_menu(int current, bool large_allowed);
// Puts item at the first null entry of a null-terminated list of capacity entries. 0, or -1 when full.
int list_append(const char** list, size_t capacity, const char* item);

// The extra return mask: a key with any of its bits returns from show_menu
// with the current row; the mask then holds key & mask.
void menu_set_extra_return_mask(uint32_t mask);
uint32_t menu_extra_return_mask();
