// The command server: the board's end of the program's command links. Each
// datagram longer than 3 bytes that reaches it goes to the handler the program
// installed, on a thread of the server's own; what the handler writes is sent
// back to the datagram's source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Answers one datagram from the local port from_port: the length of the
// reply written into reply, or 0 for none.
using CmdServerHandler = size_t (*)(uint16_t from_port, std::span<const uint8_t> datagram, std::span<uint8_t> reply);

constexpr int kCmdServerDefaultPort = 12200;

// The server's port on this board (the port base of the command links).
int cmd_server_port();
// Binds the port and starts the thread: 0 running, 1 off by the board's
// setting, -1 when the port cannot be bound or the thread cannot start
// (logged; the server stays off).
int cmd_server_start(CmdServerHandler handler);
// Stops the thread and closes the socket (nothing when it is not running).
void cmd_server_stop();
