/*
 * Parses ADTS headers and walks a buffer frame by frame, handing each payload to the owner's
 * decode callback. Bytes without a sync word are passed whole as one raw frame at the owner's
 * rate. The walk resumes after the bytes each decode reports consumed.
 */
#include "capture/sound_adts.h"

#include <algorithm>

#include "platform/codec/aac_rates.h"

namespace {

constexpr size_t kAdtsHeaderBytes = 7;
constexpr size_t kWalkMinBytes = 8;  // a buffer ends when no more than this is left

}  // namespace

bool adts_sync(std::span<const uint8_t> at) { return at.size() >= 2 && at[0] == 0xFF && (at[1] & 0xF0) == 0xF0; }

int adts_parse(std::span<const uint8_t> at, AdtsHeader& h) {
  if (at.size() < kAdtsHeaderBytes || !adts_sync(at))
    return -1;
  // The protection-absent bit set means a 7-byte header; clear means a 2-byte CRC follows it.
  h.header_bytes = (at[1] & 1) ? 7 : 9;
  h.rate_index = (at[2] >> 2) & 0x0F;
  h.rate = aac_rate_of(h.rate_index);
  h.channels = ((at[2] & 1) << 2) | (at[3] >> 6);
  // A 13-bit length across bytes 3 to 5: for example 0x01, 0x20, 0x00 gives 2048 + 256 + 0 = 2304.
  h.frame_bytes = ((at[3] & 3) << 11) | (at[4] << 3) | (at[5] >> 5);
  if (h.rate == 0 || h.frame_bytes < h.header_bytes)
    return -1;
  return 0;
}

size_t adts_walk(std::span<const uint8_t> buf, size_t offset, const AdtsWalkOps& ops, void* ctx) {
  size_t at = offset;
  while (at < buf.size() && buf.size() - at > kWalkMinBytes) {
    const std::span<const uint8_t> rest = buf.subspan(at);
    int32_t rate = ops.raw_rate(ctx);
    int channels = 0;
    size_t header = 0;
    size_t payload = rest.size();
    if (adts_sync(rest)) {
      AdtsHeader h;
      if (adts_parse(rest, h) != 0) {
        ops.refused(ctx, at);
        return buf.size();
      }
      if (!ops.frame_rate(ctx, h.rate))
        return at;
      rate = h.rate;
      channels = h.channels;
      header = size_t(h.header_bytes);
      payload = size_t(h.frame_bytes - h.header_bytes);
    }
    at += header;
    // A truncated frame's window is clamped to the bytes left; decode still learns the stated
    // payload.
    const size_t window = std::min(payload, buf.size() - at);
    const int consumed = ops.decode(ctx, buf.subspan(at, window), rate, channels, int(payload));
    if (consumed <= 0)
      return buf.size();
    at += size_t(consumed);
  }
  return buf.size();
}
