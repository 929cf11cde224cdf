// The serial command processor's framing: bytes in, one reply frame out per
// well-formed request. It knows nothing of the port: the caller hands it the
// bytes it read and a sink for the reply frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "remote/cmd_packet.h"

struct CmdBridgeState {
  uint32_t errors = 0;    // failed polls
  uint32_t rx_bytes = 0;  // bytes received
  size_t collected = 0;   // bytes of the frame collected so far (0..255)
  uint8_t frame[kCmdPacketSize] = {};
  CmdPacket request{};
  CmdPacket reply{};
};

// Receives each reply frame (COBS-coded, with its delimiter).
using CmdReplySink = void (*)(void* ctx, std::span<const uint8_t> frame);

// Collects the bytes into frames; each well-formed request (TYPE 0x00) is
// executed and its reply handed to the sink before the next byte is looked at.
// Frames with an error or of another type are dropped without an answer.
void cmd_bridge_feed(CmdBridgeState* s, std::span<const uint8_t> bytes, CmdReplySink sink, void* ctx);
