#include "core/annexb.h"

#include <bit>
#include <cstring>

uint32_t annexb_start_code_len(const uint8_t* b, uint32_t length, uint32_t at) {
  if (uint64_t(at) + 4 <= length && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1)
    return 4;
  if (uint64_t(at) + 3 <= length && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1)
    return 3;
  return 0;
}

// Eight bytes are loaded at a time (advancing by seven, so every pair of
// neighbours shares a load) and only places where two zero bytes meet are
// looked at: in picture data that is rare.
uint32_t annexb_find_001(const uint8_t* b, uint32_t length, uint32_t from) {
  static_assert(std::endian::native == std::endian::little, "byte k of a load is bits 8k..8k+7");
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  uint32_t i = from;
  while (uint64_t(i) + 10 <= length) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    uint64_t zero = ~(((w & low7) + low7) | w | low7);  // 0x80 in each zero byte
    uint64_t pair = zero & (zero >> 8);                  // byte k and byte k + 1 both zero
    while (pair) {
      uint32_t q = i + uint32_t(__builtin_ctzll(pair) >> 3);
      if (b[q + 2] == 1)
        return q;
      pair &= pair - 1;
    }
    i += 7;
  }
  for (; uint64_t(i) + 3 <= length; i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return i;
  return length;
}

uint32_t annexb_find_start_code(const uint8_t* b, uint32_t length, uint32_t from, uint8_t code) {
  for (uint32_t q = annexb_find_001(b, length, from); uint64_t(q) + 3 < length; q = annexb_find_001(b, length, q + 1))
    if (b[q + 3] == code)
      return q;
  return length;
}

uint32_t annexb_next_start_code(const uint8_t* b, uint32_t length, uint32_t from) {
  const uint32_t q = annexb_find_001(b, length, from);
  if (q >= length)
    return length;
  return (q > from && b[q - 1] == 0) ? q - 1 : q;
}

int annexb_h264_first_nal_type(const uint8_t* b, size_t n) {
  if (n >= 5 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)
    return b[4] & 0x1F;
  return -1;
}

namespace {

bool h264_key(const uint8_t* b, size_t n, const KeyFrameRule& rule) {
  static const uint8_t aud[5] = {0, 0, 0, 1, 0x09};
  if (rule.skip_delimiter && n >= 6 && std::memcmp(b, aud, 5) == 0) {
    b += 6;
    n -= 6;
  }
  const int type = rule.need_start_code ? annexb_h264_first_nal_type(b, n) : n >= 5 ? (b[4] & 0x1F) : -1;
  return type == 5 || type == 7;
}

bool is_start(const uint8_t* b, size_t n, size_t i) { return i + 3 <= n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

// Each header by the length of its fixed part, then on to the next start code.
size_t walk_mpeg4_headers(const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + 4 <= n && is_start(b, n, i)) {
    const uint8_t code = b[i + 3];
    if (code == 0xB0)
      i += 5;
    else if (code == 0xB5)
      i += 6;
    else if (code == 0x00)
      i += 3;
    else if (code == 0x20)
      i += 25;
    else
      break;
    while (i + 3 <= n && !is_start(b, n, i))
      i++;
  }
  return i;
}

// The encoder's layout: VOS, VO and VOL headers of fixed sizes, each only where present.
size_t skip_fixed_mpeg4_headers(const uint8_t* b, size_t n) {
  static const uint8_t vos[4] = {0, 0, 1, 0xB0}, vo[4] = {0, 0, 1, 0xB5};
  static const uint8_t vol[8] = {0, 0, 1, 0, 0, 0, 1, 0x20};
  size_t i = 0;
  if (n - i >= 5 && std::memcmp(b + i, vos, 4) == 0)
    i += 5;
  if (n - i >= 6 && std::memcmp(b + i, vo, 4) == 0)
    i += 6;
  if (n - i >= 28 && std::memcmp(b + i, vol, 8) == 0)
    i += 28;
  return i;
}

bool mpeg4_key(const uint8_t* b, size_t n, const KeyFrameRule& rule) {
  const size_t i = rule.walk_mpeg4_headers ? walk_mpeg4_headers(b, n) : skip_fixed_mpeg4_headers(b, n);
  return i + 5 <= n && is_start(b, n, i) && b[i + 3] == 0xB6 && (b[i + 4] >> 6) == 0;
}

}  // namespace

bool annexb_is_key_frame(const uint8_t* b, size_t n, KeyFrameCodec codec, const KeyFrameRule& rule) {
  if (!b)
    return false;
  return codec == KeyFrameCodec::kH264 ? h264_key(b, n, rule) : mpeg4_key(b, n, rule);
}
