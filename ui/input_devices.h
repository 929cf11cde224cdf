// The USB input devices (keyboard, mouse, touch screen), polled by the gpio thread.
#pragma once

// One poll of the input devices (the gpio thread, once per pass).
void keyboard_scan();
