#include "ui/input_devices.h"

// Placeholder until the input devices exist.
void keyboard_scan() {}
