/*
 * Builds little-endian request arguments and runs one command in process: cmd_call builds and
 * checksums a request, COBS-encodes it, then decodes the frame back as the receiving side would
 * and checks its request byte. Only then does cmd_exec fill a reply, whose status and payload
 * CmdReply hands out.
 */
#include "tests/support/cmd_call.h"

#include <algorithm>
#include <cstring>

#include "remote/cmd_exec.h"
#include "remote/cmd_packet.h"

CmdArgs& CmdArgs::u8(uint8_t v) {
  bytes.push_back(v);
  return *this;
}

CmdArgs& CmdArgs::u16(uint16_t v) {
  // Low byte first, so 0x1234 is appended as 34 12.
  for (int i = 0; i < 2; i++)
    bytes.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

CmdArgs& CmdArgs::u32(uint32_t v) {
  for (int i = 0; i < 4; i++)
    bytes.push_back(uint8_t(v >> (8 * i)));
  return *this;
}

CmdArgs& CmdArgs::str(const std::string& s) {
  bytes.insert(bytes.end(), s.begin(), s.end());
  bytes.push_back(0);
  return *this;
}

CmdArgs& CmdArgs::raw(const std::string& s) {
  bytes.insert(bytes.end(), s.begin(), s.end());
  return *this;
}

uint32_t CmdReply::word(size_t at) const {
  if (payload.size() < at + 4)
    return 0xDEADBEEF;
  // Little-endian read of four bytes at at; 0xDEADBEEF when fewer than four remain.
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | payload[at + size_t(i)];
  return v;
}

std::string CmdReply::text(size_t at) const {
  std::string out;
  for (size_t i = at; i < payload.size() && payload[i] != 0; i++)
    out.push_back(char(payload[i]));
  return out;
}

std::string CmdReply::bytes(size_t at, size_t n) const {
  if (at >= payload.size())
    return {};
  n = std::min(n, payload.size() - at);
  return std::string(payload.begin() + long(at), payload.begin() + long(at + n));
}

CmdReply cmd_call(uint8_t op, const CmdArgs& args) {
  CmdPacket out;
  pkt_init_request(&out, op);
  pkt_put_bytes(&out, args.bytes.data(), args.bytes.size());
  pkt_append_checksum(&out);
  CmdReply r;
  // A request that failed while being built leaves status 0xFF and an empty payload.
  if (out.error)
    return r;
  pkt_cobs_encode(&out);
  const auto frame = pkt_frame(&out);
  CmdPacket in{};
  std::memcpy(in.bytes, frame.data(), frame.size());
  pkt_decode_frame(&in, frame.size());
  if (in.error || pkt_get_u8(&in) != kCmdRequest)
    return r;
  CmdPacket reply;
  pkt_init_reply(&reply);
  cmd_exec(&in, &reply);
  // Byte 2 of the reply is the status; the payload runs from byte 3 to the write position.
  r.status = reply.bytes[2];
  r.payload.assign(reply.bytes + 3, reply.bytes + reply.wr);
  return r;
}
