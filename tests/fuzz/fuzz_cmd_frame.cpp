// Fuzzes the serial command processor's input side: the frame collector,
// the frame check and COBS decoding, and cmd_exec's argument parsing, guards
// and ranges, with every handler stubbed (succeeding, so status changes and
// the word are applied). The first byte sets the status word's low bits, so
// guarded opcodes get past their guards too. Every reply must be one
// well-formed frame of at most 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "core/dvr_status.h"
#include "remote/cmd_bridge.h"
#include "remote/cmd_exec.h"

namespace {

uint8_t stub(CmdCall& c) {
  // A handler that fills its payload up to what its argument asks for.
  size_t n = static_cast<size_t>(c.args[0].num % (kCmdPayloadMax + 2));
  static const uint8_t fill[kCmdPayloadMax + 2] = {};
  pkt_put_bytes(c.reply, fill, n);
  return static_cast<uint8_t>(c.args[1].num % 3);
}

void check_reply(void*, std::span<const uint8_t> frame) {
  if (frame.size() > kCmdPacketSize || frame.empty() || frame.back() != 0)
    std::abort();
  CmdPacket p{};
  std::memcpy(p.bytes, frame.data(), frame.size());
  pkt_decode_frame(&p, frame.size());
  if (p.error != 0 || pkt_get_u8(&p) != kCmdReply)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  cmd_set_handler_override(stub);
  set_dvr_status(data[0], 0x3FF, nullptr);
  CmdBridgeState state;
  cmd_bridge_feed(&state, {data + 1, size - 1}, check_reply, nullptr);
  return 0;
}
