// The USB input devices (keyboard, mouse, touch screen): "/dev/event0" to
// "/dev/event3", polled by the gpio thread. Keys become DvrKeyCode posts,
// typed characters go into a running text entry, pointer moves and clicks set
// the pointer state the menus and the on-screen keyboard read.
#pragma once

#include <cstdint>

// One poll of the input devices (the gpio thread, once per pass): opens the
// devices not open yet, reads what each has queued, never blocks.
void keyboard_scan();

// Whether an open device is a keyboard (it has key repeat), a pointer (a
// mouse, or a touch screen with both absolute axes). Recomputed from the open
// devices; read from any thread.
bool input_keyboard_present();
bool input_pointer_present();

// The modifier word: caps lock and the shift, ctrl and alt keys.
constexpr uint32_t kModCapsLock = 0x1;
constexpr uint32_t kModLeftShift = 0x2;
constexpr uint32_t kModRightShift = 0x4;
constexpr uint32_t kModShift = 0x8;
constexpr uint32_t kModLeftCtrl = 0x10;
constexpr uint32_t kModRightCtrl = 0x20;
constexpr uint32_t kModCtrl = 0x40;
constexpr uint32_t kModLeftAlt = 0x80;
constexpr uint32_t kModRightAlt = 0x100;  // AltGr
constexpr uint32_t kModAlt = 0x200;
uint32_t input_modifiers();
// Caps lock as the on-screen keyboard's Caps key toggles it.
void input_toggle_caps_lock();


// The character of a Linux key code on the US layout (0 for none).
char input_key_char(int code, bool shift);

// Closes every device and forgets the modifier and pointer state (tests).
void input_devices_reset();
