// The board's serial port "/dev/ttyS0". Its handle is one end of a
// pseudo-terminal pair made here; a relay thread copies bytes between that
// pair and a second one, whose far end (its path in "sim/tty" of the board
// root) a controller opens. The platform keeps both far ends open and drops
// bytes like a UART when nobody reads, so the program never blocks on the
// port. Terminal settings go through the device seam and are recorded as the
// program asked for them (a pseudo-terminal keeps no parity); TIOCCONS is
// recorded and never issued.
//
// Control "tty": "far=PATH open=N ispeed=S ospeed=S parity=none|odd|even|mark|space
// cflag=0x.. iflag=0x.. oflag=0x.. lflag=0x.. vmin=N vtime=N sets=N tioccons=N"
// (speeds as termios speed codes, from the last settings asked for).
#pragma once

#include <string>
#include <vector>

// Registers "/dev/ttyS0" (again after a change of board root: forgets the recorded settings).
void sim_serial_install();
// The far end's path (makes the pairs on first use); "" when they cannot be made.
std::string sim_serial_far_path();
int sim_serial_control(const std::vector<std::string>& words, std::string& reply);
