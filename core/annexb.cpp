#include "core/annexb.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

uint32_t annexb_start_code_len(const uint8_t* b, uint32_t length, uint32_t at) {
  if (uint64_t(at) + 4 <= length && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 0 && b[at + 3] == 1)
    return 4;
  if (uint64_t(at) + 3 <= length && b[at] == 0 && b[at + 1] == 0 && b[at + 2] == 1)
    return 3;
  return 0;
}

namespace {

// The bytes from `i` on, one at a time (the last few of a buffer).
uint32_t find_001_bytewise(const uint8_t* b, uint32_t length, uint32_t i) {
  for (; uint64_t(i) + 3 <= length; i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return i;
  return length;
}

// Where two zero bytes meet (bit k: bytes k and k + 1 of the block are zero)
// the third byte decides; the first such place in the block, or none.
inline bool first_in_pairs(const uint8_t* b, uint32_t length, uint32_t i, uint64_t pair, uint32_t& found) {
  while (pair) {
    const uint32_t q = i + uint32_t(__builtin_ctzll(pair));
    if (uint64_t(q) + 3 > length)
      return false;
    if (b[q + 2] == 1) {
      found = q;
      return true;
    }
    pair &= pair - 1;
  }
  return false;
}

#if defined(__SSE2__)

// Zero pairs are found by OR-ing each byte with its right neighbour (a
// second load one byte on): a zero result is bytes k and k + 1 both zero.
// A block is first asked whether it holds a pair at all (one compare of the
// loads' minimum); picture data seldom does. Only then are the masks of its
// pairs made and their third bytes looked at. AVX2 takes 128 bytes a step
// where the processor has it, SSE2 64 bytes.

// Each step function: true with `i` at the first code, or false with `i`
// where the bytes too few for a whole step begin.
__attribute__((target("avx2"))) bool find_001_avx2(const uint8_t* b, uint32_t length, uint32_t& i) {
  const __m256i zero = _mm256_setzero_si256();
  while (uint64_t(i) + 129 <= length) {
    const uint8_t* p = b + i;
    __m256i pairs[4];
    for (int k = 0; k < 4; k++)
      pairs[k] = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k)),
                                 _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k + 1)));
    const __m256i least = _mm256_min_epu8(_mm256_min_epu8(pairs[0], pairs[1]), _mm256_min_epu8(pairs[2], pairs[3]));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(least, zero)) != 0) {
      uint64_t mask[2];
      for (int h = 0; h < 2; h++)
        mask[h] = uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pairs[2 * h], zero)))) |
                  uint64_t(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi8(pairs[2 * h + 1], zero)))) << 32;
      if (first_in_pairs(b, length, i, mask[0], i) || first_in_pairs(b, length, i + 64, mask[1], i))
        return true;
    }
    i += 128;
  }
  return false;
}

bool find_001_sse2(const uint8_t* b, uint32_t length, uint32_t& i) {
  const __m128i zero = _mm_setzero_si128();
  while (uint64_t(i) + 65 <= length) {
    const uint8_t* p = b + i;
    __m128i pairs[4];
    for (int k = 0; k < 4; k++)
      pairs[k] = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1)));
    const __m128i least = _mm_min_epu8(_mm_min_epu8(pairs[0], pairs[1]), _mm_min_epu8(pairs[2], pairs[3]));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) != 0) {
      uint64_t mask = 0;
      for (int k = 0; k < 4; k++)
        mask |= uint64_t(uint16_t(_mm_movemask_epi8(_mm_cmpeq_epi8(pairs[k], zero)))) << (16 * k);
      if (first_in_pairs(b, length, i, mask, i))
        return true;
    }
    i += 64;
  }
  return false;
}

using BlockScan = bool (*)(const uint8_t*, uint32_t, uint32_t&);

// The widest scan the processor runs, chosen once.
BlockScan block_scan() {
  static const BlockScan scan = __builtin_cpu_supports("avx2") ? find_001_avx2 : find_001_sse2;
  return scan;
}

}  // namespace

uint32_t annexb_find_001(const uint8_t* b, uint32_t length, uint32_t from) {
  uint32_t i = from;
  if (block_scan()(b, length, i))
    return i;
  return find_001_bytewise(b, length, i);
}

#else

}  // namespace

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
    const uint64_t zero = ~(((w & low7) + low7) | w | low7);  // 0x80 in each zero byte
    uint64_t pair = zero & (zero >> 8);                        // byte k and byte k + 1 both zero
    // One bit per byte for the shared pair walk.
    uint64_t bits = 0;
    for (; pair; pair &= pair - 1)
      bits |= uint64_t(1) << (__builtin_ctzll(pair) >> 3);
    uint32_t found;
    if (bits && first_in_pairs(b, length, i, bits, found))
      return found;
    i += 7;
  }
  return find_001_bytewise(b, length, i);
}

#endif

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
