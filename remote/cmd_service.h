// The program's side of the command server on the loopback interface: the
// handler that answers the program's own command links. Requests run through
// cmd_exec (under the command lock) on the server's thread, never on the
// serial thread, which may be the one waiting for the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Starts the server with the handler: before the threads are created. 0
// running, 1 off by the board's setting, -1 failed (logged; links then time out).
int cmd_service_start();
// Stops it: after the threads have joined, before cmd_cleanup.
void cmd_service_stop();

// The overlay thread's command link (instance 2), opened at the thread's
// set-up and closed at its end; nothing is sent over it. Registered by
// remote_register (ui/overlay_env.h).
void cmd_service_overlay_link_open(const char* thread_name);
void cmd_service_overlay_link_close();

// Whether the server executes an opcode (the others answer 1).
bool cmd_service_serves(uint8_t opcode);
// Answers one datagram from the local port from_port: the reply frame's
// length in reply, or 0 when there is no answer (not one of the program's
// link sockets, not a well-formed request frame).
size_t cmd_service_answer(uint16_t from_port, std::span<const uint8_t> datagram, std::span<uint8_t> reply);
