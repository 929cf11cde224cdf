#include "core/annexb.h"
#include "core/annexb_internal.h"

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

// The wide scans look at the buffer as 16-bit words from the scan's start
// on. A code 00 00 01 at q shows in the word at q when q is at an even
// distance from the start (the word is 00 00), else in the word after q (00
// 01): so a word whose first byte is 0 and whose second is 0 or 1, that is
// (word & 0xFEFF) == 0 read little-endian, is where to look. Picture data
// seldom has one; one load and a mask a vector find them, the same work a
// memchr does for its byte. The word at o (such a candidate) holds the code
// at o or at o - 1, or none; codes are found in order. `from` is the scan's
// start: a code before it does not count.
inline bool code_at_word(const uint8_t* b, uint32_t from, uint32_t o, uint32_t& found) {
  if (b[o + 1] == 0) {
    if (b[o + 2] != 1)
      return false;
    found = o;
    return true;
  }
  if (o == from || b[o - 1] != 0)
    return false;
  found = o - 1;
  return true;
}

// The candidates of one vector's worth of words (bit 2k set for the word
// at o + 2k; the odd bits are ignored), in order.
inline bool code_in_words(const uint8_t* b, uint32_t from, uint32_t o, uint64_t mask, uint32_t& found) {
  for (mask &= 0x5555555555555555ull; mask; mask &= mask - 1)
    if (code_at_word(b, from, o + uint32_t(__builtin_ctzll(mask)), found))
      return true;
  return false;
}

// After the wide steps, which end at i: a code at i - 1 shows only in the
// word at i, which no step looked at; the bytes from there on one by one.
uint32_t find_001_rest(const uint8_t* b, uint32_t length, uint32_t from, uint32_t i) {
  return find_001_bytewise(b, length, i > from ? i - 1 : from);
}

// Eight bytes are loaded at a time (advancing by seven, so every pair of
// neighbours shares a load) and only places where two zero bytes meet are
// looked at: in picture data that is rare. The scan of processors without
// vector steps.
uint32_t find_001_words(const uint8_t* b, uint32_t length, uint32_t from) {
  static_assert(std::endian::native == std::endian::little, "byte k of a load is bits 8k..8k+7");
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  uint32_t i = from;
  while (uint64_t(i) + 10 <= length) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    const uint64_t zero = ~(((w & low7) + low7) | w | low7);  // 0x80 in each zero byte
    for (uint64_t pair = zero & (zero >> 8); pair; pair &= pair - 1) {
      const uint32_t q = i + uint32_t(__builtin_ctzll(pair) >> 3);
      if (b[q + 2] == 1)
        return q;
    }
    i += 7;
  }
  return find_001_bytewise(b, length, i);
}

#if defined(__SSE2__)

// 128 bytes a step: four loads, masked, their least word against zero.
__attribute__((target("avx2"))) uint32_t find_001_avx2(const uint8_t* b, uint32_t length, uint32_t from) {
  const __m256i mask = _mm256_set1_epi16(int16_t(0xFEFF));
  const __m256i zero = _mm256_setzero_si256();
  uint32_t i = from;
  // A code in the step's last word needs the byte after the step.
  while (uint64_t(i) + 129 <= length) {
    const auto* p = reinterpret_cast<const __m256i*>(b + i);
    __m256i w[4];
    for (int k = 0; k < 4; k++)
      w[k] = _mm256_and_si256(_mm256_loadu_si256(p + k), mask);
    const __m256i least = _mm256_min_epu16(_mm256_min_epu16(w[0], w[1]), _mm256_min_epu16(w[2], w[3]));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi16(least, zero)) != 0) {
      for (int k = 0; k < 4; k++) {
        const auto m = uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(w[k], zero)));
        uint32_t found;
        if (m && code_in_words(b, from, i + 32 * uint32_t(k), m, found))
          return found;
      }
    }
    i += 128;
  }
  return find_001_rest(b, length, from, i);
}

// 64 bytes a step (SSE2 has no unsigned 16-bit minimum: the compares are joined).
uint32_t find_001_sse2(const uint8_t* b, uint32_t length, uint32_t from) {
  const __m128i mask = _mm_set1_epi16(int16_t(0xFEFF));
  const __m128i zero = _mm_setzero_si128();
  uint32_t i = from;
  while (uint64_t(i) + 65 <= length) {
    const auto* p = reinterpret_cast<const __m128i*>(b + i);
    __m128i hit[4];
    for (int k = 0; k < 4; k++)
      hit[k] = _mm_cmpeq_epi16(_mm_and_si128(_mm_loadu_si128(p + k), mask), zero);
    const __m128i any = _mm_or_si128(_mm_or_si128(hit[0], hit[1]), _mm_or_si128(hit[2], hit[3]));
    if (_mm_movemask_epi8(any) != 0) {
      uint64_t m = 0;
      for (int k = 0; k < 4; k++)
        m |= uint64_t(uint16_t(_mm_movemask_epi8(hit[k]))) << (16 * k);
      uint32_t found;
      if (code_in_words(b, from, i, m, found))
        return found;
    }
    i += 64;
  }
  return find_001_rest(b, length, from, i);
}

#endif

using Find001 = uint32_t (*)(const uint8_t*, uint32_t, uint32_t);

// The widest scan the processor runs, chosen once.
Find001 best_scan() {
#if defined(__SSE2__)
  static const Find001 scan = __builtin_cpu_supports("avx2") ? find_001_avx2 : find_001_sse2;
  return scan;
#else
  return find_001_words;
#endif
}

}  // namespace

uint32_t annexb_find_001(const uint8_t* b, uint32_t length, uint32_t from) { return best_scan()(b, length, from); }

std::vector<AnnexbScan> annexb_scans() {
  std::vector<AnnexbScan> scans;
#if defined(__SSE2__)
  if (__builtin_cpu_supports("avx2"))
    scans.push_back({"avx2", find_001_avx2});
  scans.push_back({"sse2", find_001_sse2});
#endif
  scans.push_back({"words", find_001_words});
  return scans;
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
