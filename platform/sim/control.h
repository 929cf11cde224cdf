// The simulated board's control channel: one text line in, a reply out. A
// running program serves it on the Unix socket "sim/ctl" in its board root
// (`tools/board ctl DIR WORDS...` is the client); tests run the same
// controls in-process with sim_control_run.
//
// A reply's first line begins with "ok" or "error:". Controls of the board:
//   help [WORD]                  the control words registered, from the table
//                                the channel dispatches on, or WORD's arguments
//   key press|hold|release N     keypad key by its "Keys.Map" index (0-8)
//   gpio press|hold|release G    an input line by GPIO number ("press" holds
//                                it low for half a second, then releases it)
//   gpio get G                   the level of a line (1 high, 0 low)
//   button front|safe_boot 0|1   the front button (GPIO 0) or the safe-boot
//                                input (GPIO 25) held (1) or not; kept in the
//                                board settings, so the next boot sees it too
//   leds                         "red=L sleep=L error=L" (1 lit)
//   watchdog                     "open=0|1 kicks=N"
//   power                        what was written to "/sys/power/state"
// and those of the video input (signal, format, source, fault: capture_sim.h),
// of the video output (display, screenshot: display_sim.h), of the card and
// the USB drives (card, usb-drive: card.h), of the USB hub (usb-hub:
// usb_hub.h), of the serial port (tty: serial_tty.h) and of the sound
// devices (sound: sound_sim.h) and of the USB input devices (usb-input, kbd,
// type, mouse, touch: input_sim.h).
#pragma once

#include <string>
#include <vector>

// A control: the words of the line (the first is the control's own word);
// fills reply (without "ok"); 0, or -1 with reply as the error text.
using SimControlHandler = int (*)(const std::vector<std::string>& words, std::string& reply);
// Adds a control word with the synopsis of its arguments for "help WORD" ("" none); a later
// registration replaces an earlier one; nullptr removes it.
void sim_control_register(const std::string& word, SimControlHandler handler, const std::string& args = "");
// The board's own words (without those a program registered), in the order of their table.
std::vector<std::string> sim_control_board_words();
// Runs one line: "ok[ text]" or "error: text".
std::string sim_control_run(const std::string& line);

// Serves the board root's socket on a thread of its own. 0, or -1 (logged on standard error).
int sim_control_start();
void sim_control_stop();
// Number words of the controls. A number is decimal digits only: no sign,
// no space, no other base, at most nine digits. 0 and out, or -1 with a
// reply that names the word and what it must be.
int sim_control_number(const std::string& word, int lo, int hi, int& out, std::string& reply);
// The largest count of a fault switch (failures, frames).
constexpr int kSimMaxCount = 100000;
// The count of a fault switch: 0 (no more) to kSimMaxCount, or "always"
// (-1, until cleared) where the switch allows it. 0 and out, or -1 with the
// reason.
int sim_control_count(const std::string& word, bool allow_always, int& out, std::string& reply);

// The socket path of a board root.
std::string sim_control_socket(const std::string& root);
// Sends one line to the program running on the board root: 0 with its reply, or -1 with an error text.
int sim_control_send(const std::string& root, const std::string& line, std::string& reply);
