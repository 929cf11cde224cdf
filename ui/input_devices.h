// The USB input devices (keyboard, mouse, touch screen), polled by the gpio thread.
#pragma once

// One poll of the input devices (the gpio thread, once per pass).
void keyboard_scan();
// Whether a pointer device (mouse or touch screen) is attached.
bool input_pointer_present();
// Whether a keyboard is attached.
bool input_keyboard_present();
