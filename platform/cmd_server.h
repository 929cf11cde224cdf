// The command server on the loopback interface: in place of the peer that
// answers the program's command links, a UDP socket on 127.0.0.1 at the
// board's "command_port" and a thread of its own. Each datagram from
// 127.0.0.1 longer than 3 bytes goes to the handler the program installed;
// what the handler writes is sent back to the datagram's source. Board
// settings: "command_port" (default 12200) and "command_server" (1 on, the
// default; 0 none).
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
