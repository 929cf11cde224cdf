// The serial port manager's calls that other threads make.
#pragma once

#include <cstddef>

struct ParamBlock;

// Asks the serial thread to stop its mode (shutdown): "serial_global_quit: hi".
// The result of the write, or -1 when the descriptor does not exist.
int serial_global_quit();
// The serial thread's event descriptor (one for the program's life), -1 before the thread made it.
int serial_event_fd();
// Writes the 64-bit value 1 to the event descriptor when it exists.
// Async-signal-safe.
void serial_event_stop();
// Store the new protocol ("Serial.StreamID") or baud rate and tell the
// running mode; -1 while the port is closed (the value stays stored). The
// parameter block is not saved.
int serial_change_protocol(ParamBlock* params, int protocol);
int serial_change_baudrate(ParamBlock* params, int baudrate);

// The four status lines the serial menu shows.
constexpr size_t kSerialLineSize = 64;
constexpr size_t kSerialTitleSize = 80;
struct SerialStatusLines {
  char connection[kSerialLineSize];  // "C: %s"
  char remote[kSerialLineSize];      // "R: %s"
  char counters[kSerialLineSize];    // "Errs: %d, Rx:%d" or "Port: Closed"
  char title[kSerialTitleSize];      // "Stopped", "Serial Command Processor"
};
// A copy of the lines taken under their lock.
SerialStatusLines serial_status_lines();
// The menu's note in the connection line ("baudrate changed").
void serial_set_connection_line(const char* text);
// The remote line, as it stands ("status: 4").
void serial_set_remote_line(const char* text);
