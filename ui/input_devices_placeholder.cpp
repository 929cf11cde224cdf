#include "ui/input_devices.h"

// Placeholders until the input devices exist: nothing is polled and no
// device is ever present.
void keyboard_scan() {}
bool input_keyboard_present() { return false; }
bool input_pointer_present() { return false; }
uint32_t input_modifiers() { return 0; }
void input_toggle_caps_lock() {}
void input_pointer_raw(int* x, int* y) { *x = *y = 0; }
char input_key_char(int, bool) { return 0; }
void input_devices_reset() {}
