// The board's serial port "/dev/ttyS0". Its handle is one end of a
// pseudo-terminal pair made here; a relay thread copies bytes between that
// pair and a second one, whose far end (its path in "sim/tty" of the board
// root) a controller opens. While a controller holds the far end open the
// line loses nothing: the relay passes the program's bytes on as the
// controller takes them, so a program that writes faster than the controller
// reads waits for it, as on a line that paces its writer. While nobody holds
// the far end, the relay drops what the program writes (it never waits then)
// and the next controller finds nothing old. Bytes from the controller reach
// the program while it has the port open; what does not fit in its input is
// lost, as on a UART nobody reads. Terminal settings go through the device
// seam and are recorded as the program asked for them (a pseudo-terminal
// keeps no parity, and the rate paces nothing); TIOCCONS is recorded and
// never issued.
//
// Control "tty": "far=PATH open=N ispeed=S ospeed=S parity=none|odd|even|mark|space
// cflag=0x.. iflag=0x.. oflag=0x.. lflag=0x.. vmin=N vtime=N sets=N tioccons=N dropped=N"
// (speeds as termios speed codes, from the last settings asked for; dropped:
// the program's bytes dropped while nobody held the far end).
#pragma once

#include <string>
#include <vector>

// Registers "/dev/ttyS0" (again after a change of board root: forgets the recorded settings).
void sim_serial_install();
// The far end's path (makes the pairs on first use); "" when they cannot be made.
std::string sim_serial_far_path();
int sim_serial_control(const std::vector<std::string>& words, std::string& reply);
