// The serial port manager's shared state: the calls other threads make (a
// stop, a change of settings, the status lines the menu shows) and the serial
// thread's side of them. The serial thread (remote/) owns it; the storage
// loop and the firmware update (record/) stop the thread and the serial menu
// (ui/) reads its lines and changes its settings, floors below it: so the
// state is shared here.
#pragma once

#include <cstddef>
#include <cstdint>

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

// ---- the serial thread's side ----------------------------------------------
// Makes the event descriptor (once for the program's life); the descriptor, or -1 (logged).
int serial_event_open();
// Whether the port is open: changes of settings are recorded only then.
void serial_set_port_open(bool open);
// Changes recorded by serial_change_*; each mode says which of them end it.
constexpr uint32_t kChangeBaud = 1;
constexpr uint32_t kChangeProtocol = 2;
constexpr uint32_t kChangeAny = kChangeBaud | kChangeProtocol;
// Takes (clears and returns) the recorded changes among which.
uint32_t serial_take_changes(uint32_t which);
// An aligned 32-bit setting read while other threads may store it.
uint32_t serial_param_u32(const ParamBlock* params, size_t offset);
// Status lines.
void serial_set_title(const char* text);
void serial_set_lines(const char* connection, const char* remote);
void serial_update_counters_line(uint32_t errors, uint32_t rx_bytes);
void serial_set_counters_closed();
