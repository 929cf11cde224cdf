// The command processor: runs one decoded request and fills its reply
// (without checksum and COBS coding). Requests from any thread are executed
// one at a time under the command lock.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "remote/cmd_packet.h"

constexpr int kCmdMaxArgs = 4;

// One parsed request argument: a number, a string or the rest of the payload.
struct CmdArg {
  uint64_t num = 0;
  std::string_view text;
  std::span<const uint8_t> rest;
};

// What a handler sees: the request's arguments and the reply to append its
// payload to. A handler whose status change carries a text it made (the new
// recording's name) leaves it in event_text.
struct CmdCall {
  CmdPacket* request = nullptr;
  CmdPacket* reply = nullptr;
  CmdArg args[kCmdMaxArgs];
  char event_text[128] = {};
  // Zero words a failure reply carries before S (the disk-space answer keeps its shape).
  uint8_t failure_words = 0;
};

// A handler's result is the reply status (0 success).
using CmdHandler = uint8_t (*)(CmdCall& call);

// Runs the request (its read cursor after TYPE) and builds the reply, always
// one that fits with its checksum. Returns the reply status.
uint8_t cmd_exec(CmdPacket* request, CmdPacket* reply);
// The request's error byte as a reply: true to go on (0 or 144); false with
// status 3 for missing data, or the error itself.
bool cmd_check_args(const CmdPacket* request, CmdPacket* reply);
// Sets a non-zero status on the reply; returns it.
uint8_t cmd_reply_status(uint8_t status, CmdPacket* reply);

// Tests and fuzzing: every handler replaced by this one (nullptr restores them).
void cmd_set_handler_override(CmdHandler handler);
