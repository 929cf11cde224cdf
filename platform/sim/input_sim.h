// The simulated USB input devices: a keyboard, a mouse and a touch screen
// that can be plugged into the board's four input event nodes "/dev/event0"
// to "/dev/event3" (a plugged device takes the lowest free node). Each node
// answers as the kernel's event device does: reads hand out whole host
// `struct input_event` records (EAGAIN when none is queued), EVIOCGBIT
// (event types, key, relative and absolute axis bits), EVIOCGABS (the touch
// screen's axis ranges), EVIOCSREP and EVIOCGREP (the keyboard's repeat delay
// and period: a held key repeats at them), EVIOCGNAME. Caps Lock on the
// keyboard toggles its LED, reported as EV_LED. A device pulled while open
// fails every read and request with ENODEV, and its node goes.
//
// Each open file has its own queue; events happen only for files open at the
// time (as on the board, nothing is kept for a reader that opens later).
// Event time stamps come from the monotonic clock.
//
// The board setting "usb_input" lists the devices plugged at start-up ("none",
// the default, or e.g. "keyboard,mouse", in node order). Controls:
//   usb-input plug|unplug keyboard|mouse|touch
//   kbd press|hold|release KEY   a Linux key name ("KEY_A", "a", "LEFTSHIFT", "BTN_LEFT")
//   type TEXT                    types the text on the US layout (shift as needed)
//   mouse move DX DY             relative motion in display pixels
//   mouse click [X Y]            left button, first moving to OSD pixel X, Y
//   touch tap X Y                a tap at OSD pixel X, Y (ABS_X, ABS_Y, code 50, SYN)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class SimInputKind { kKeyboard, kMouse, kTouch };
constexpr int kSimInputNodes = 4;
// The absolute axis code whose report is a tap.
constexpr uint16_t kSimTouchTapCode = 50;

// Registers the devices the board settings list (after a change of board
// root every device is pulled first).
void sim_input_install();

// Plugs a device into the lowest free node: its node number, or -1 when it is
// plugged already or every node is taken.
int sim_input_plug(SimInputKind kind);
// Pulls a device: 0, or -1 when it is not plugged.
int sim_input_unplug(SimInputKind kind);
// The node number a device is plugged into, -1 when none.
int sim_input_node(SimInputKind kind);

// Queues one event on every open file of a device, stamped now or at a given
// CLOCK_MONOTONIC time in microseconds. 0, or -1 when it is not plugged.
int sim_input_emit(SimInputKind kind, uint16_t type, uint16_t code, int32_t value);
int sim_input_emit_at(SimInputKind kind, uint16_t type, uint16_t code, int32_t value, int64_t mono_us);
// Sets an absolute axis range of the touch screen (ABS_X 0, ABS_Y 1); 0 or -1.
int sim_input_set_abs_range(int axis, int32_t min, int32_t max);
// The keyboard's repeat delay and period in ms as last set (-1 when not plugged).
void sim_input_repeat(int* delay_ms, int* period_ms);
// Whether the keyboard's Caps Lock LED is lit.
bool sim_input_caps_led();

// A Linux key name's code ("KEY_ESC", "esc", "BTN_LEFT"), -1 when unknown.
int sim_input_key_code(const std::string& name);

// The control words above.
int sim_input_control(const std::vector<std::string>& words, std::string& reply);
