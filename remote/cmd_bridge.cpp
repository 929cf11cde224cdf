#include "remote/cmd_bridge.h"

#include <cstring>

#include "remote/cmd_exec.h"

namespace {

// Checks the frame collected (len bytes with its delimiter) and answers it.
void answer_frame(CmdBridgeState* s, size_t len, CmdReplySink sink, void* ctx) {
  std::memcpy(s->request.bytes, s->frame, len);
  pkt_decode_frame(&s->request, len);
  const uint8_t type = pkt_get_u8(&s->request);
  if (s->request.error != 0 || type != kCmdRequest)
    return;
  pkt_init_reply(&s->reply);
  cmd_exec(&s->request, &s->reply);
  pkt_append_checksum(&s->reply);
  pkt_cobs_encode(&s->reply);
  sink(ctx, pkt_frame(&s->reply));
}

void take_byte(CmdBridgeState* s, uint8_t b, CmdReplySink sink, void* ctx) {
  if (s->collected == kCmdPacketSize) {
    // An overlong run: dropped up to and including its delimiter.
    if (b == 0)
      s->collected = 0;
    return;
  }
  s->frame[s->collected++] = b;
  if (b != 0)
    return;
  const size_t len = s->collected;
  s->collected = 0;
  if (len > 3)
    answer_frame(s, len, sink, ctx);
}

}  // namespace

void cmd_bridge_feed(CmdBridgeState* s, std::span<const uint8_t> bytes, CmdReplySink sink, void* ctx) {
  for (uint8_t b : bytes)
    take_byte(s, b, sink, ctx);
}
