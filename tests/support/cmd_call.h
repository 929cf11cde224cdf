// Runs one request of the command protocol in process, as the serial bridge
// would: built, checksummed, COBS-coded, decoded and executed; the reply as
// status and payload (without checksum).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "remote/cmd_packet.h"  // the status codes

// A request's arguments, little-endian as on the wire.
struct CmdArgs {
  std::vector<uint8_t> bytes;
  CmdArgs& u8(uint8_t v);
  CmdArgs& u16(uint16_t v);
  CmdArgs& u32(uint32_t v);
  CmdArgs& str(const std::string& s);  // with its terminator
  CmdArgs& raw(const std::string& s);
};

struct CmdReply {
  uint8_t status = 0xFF;  // 0xFF: the request was not decoded
  std::vector<uint8_t> payload;
  uint32_t word(size_t at) const;
  // The terminated string at byte at ("" when there is none).
  std::string text(size_t at) const;
  std::string bytes(size_t at, size_t n) const;
};

CmdReply cmd_call(uint8_t op, const CmdArgs& args = {});
