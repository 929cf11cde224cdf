#include "ui/input_devices.h"

// Placeholders until the input devices exist (the first menus issue replaces
// them): nothing is polled and no pointer device is ever present.
void keyboard_scan() {}
bool input_pointer_present() { return false; }
bool input_keyboard_present() { return false; }
