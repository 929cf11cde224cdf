// The serial thread's pieces: the port and the modes that run on it (the
// event descriptor and the status lines are core/serial_shared.h's).
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>

#include "core/serial_shared.h"

struct ParamBlock;
struct SerialEnv;

// What woke a mode: nothing to act on, a stop (stream 15 stopped or the quit
// code), or a change of settings that asks for the port to be opened again.
enum SerialWake { kWakeNone, kWakeStop, kWakeRestart };

// Reads the event descriptor's value ("serial_read_event: val=%d"), then
// decides: stop wins, else a change in ends_on (taken) restarts.
SerialWake serial_wake(SerialEnv* env, int evfd, uint32_t ends_on);
// Waits up to timeout_ms (-1 without limit) for the event descriptor; kWakeNone when it did not ring.
SerialWake serial_wait(SerialEnv* env, int evfd, uint32_t ends_on, int timeout_ms);
// Whether the mode must stop now (quit code or stream 15 stopped), without reading the descriptor.
bool serial_stopping(SerialEnv* env);
// Empties the event descriptor and forgets recorded changes (a mode starts).
void serial_drain_events(int evfd);
// Writes all bytes to the port, waiting at most a bounded time for room; 0,
// or -1 (logged with what) when the port failed, stayed full or the mode is stopping.
int serial_send_response(SerialEnv* env, int port, const uint8_t* data, size_t n, const char* what);

// The port: opened with the settings' rate and parity, raw. The descriptor,
// or -1 (logged) when the rate is refused or the port cannot be set up.
int serial_port_open(SerialEnv* env, struct termios* saved);
// Puts the saved settings back and closes the port.
void serial_port_close(int port, const struct termios* saved);
// The termios speed code of a rate, or 0 when the rate is refused.
speed_t serial_speed_code(uint32_t rate);
// Applies "Serial_Parity" to the control flags.
void serial_apply_parity(struct termios* t, uint8_t parity);

// The modes.
int serial_bridge_server(SerialEnv* env, int port, int evfd);
int orvel_serial_loop(SerialEnv* env, int port, int evfd);
void serial_stream_output(SerialEnv* env, int mode, int port, int evfd);
int serial_console(SerialEnv* env, int port, int evfd);
