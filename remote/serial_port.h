// The serial port manager's calls that other threads make.
#pragma once

// Asks the serial thread to end (start-up failure and shutdown).
void serial_global_quit();
// The serial thread's event descriptor (the 64-bit value 1 stops it), -1 when not open.
int serial_event_fd();
// Writes the 64-bit value 1 to the event descriptor when it is open.
// Async-signal-safe.
void serial_event_stop();
