// CRC-32/MPEG-2 (MSB first) and the reflected CRC-32 (zlib's). On processors
// with a carry-less multiply, runs of 64 bytes and more of either are folded
// 64 bytes a step (the reflected one with each byte's bits reversed) and the
// rest is taken several bytes a step with derived tables (table k gives the
// effect of a byte followed by k zero bytes). Elsewhere the reflected CRC is
// zlib's and the MPEG-2 CRC is the tables' alone. Both give the results of
// the one-table byte-at-a-time method.
#include "core/crc.h"

#include <zlib.h>

#include <array>
#include <cstring>

#include "core/crc_internal.h"
#include "core/byte_order.h"
#include "platform/byte_order.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x04C11DB7u;

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables make_msb_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++)
      c = (c & 0x80000000u) ? (c << 1) ^ kPoly : c << 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t i = 0; i < 256; i++)
      t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr CrcTables kMsb = make_msb_tables();

// Register value in, register value out (no initial or final inversion here).
uint32_t msb_bytes(uint32_t crc, const uint8_t* p, size_t n) {
  while (n--)
    crc = (crc << 8) ^ kMsb[0][(crc >> 24) ^ *p++];
  return crc;
}

uint32_t msb_update(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kMsb;
  while (n >= 16) {
    uint32_t a = crc ^ load_be32(p), b = load_be32(p + 4), c = load_be32(p + 8), d = load_be32(p + 12);
    crc = t[15][a >> 24] ^ t[14][(a >> 16) & 0xFF] ^ t[13][(a >> 8) & 0xFF] ^ t[12][a & 0xFF] ^
          t[11][b >> 24] ^ t[10][(b >> 16) & 0xFF] ^ t[9][(b >> 8) & 0xFF] ^ t[8][b & 0xFF] ^
          t[7][c >> 24] ^ t[6][(c >> 16) & 0xFF] ^ t[5][(c >> 8) & 0xFF] ^ t[4][c & 0xFF] ^
          t[3][d >> 24] ^ t[2][(d >> 16) & 0xFF] ^ t[1][(d >> 8) & 0xFF] ^ t[0][d & 0xFF];
    p += 16;
    n -= 16;
  }
  return msb_bytes(crc, p, n);
}

inline uint32_t msb_step8(uint32_t crc, const uint8_t* p) {
  const auto& t = kMsb;
  uint32_t a = crc ^ load_be32(p), b = load_be32(p + 4);
  return t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
         t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
}

// Long runs are taken 4096 bytes at a time as four interleaved lanes of 1024
// bytes, each from its own register, so the processor works on four
// independent table chains at once. The lane registers are then joined by the
// linearity of the CRC: the register after A||B is shift_|B|(register after A)
// xor (register after B from 0), where shift_n runs n zero bytes through the
// register; shift_n is linear, so it is four 256-entry tables too.
constexpr size_t kLane = 1024;
constexpr size_t kLanes = 4;
constexpr size_t kBlock = kLane * kLanes;

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

struct LaneJoin {
  ShiftTables shift[kLanes - 1];  // shift[i]: (i + 1) lanes of zero bytes

  LaneJoin() {
    static const uint8_t zeros[kLane] = {};
    for (size_t i = 0; i < kLanes - 1; i++) {
      uint32_t basis[32];
      for (int bit = 0; bit < 32; bit++) {
        uint32_t r = 1u << bit;
        for (size_t k = 0; k <= i; k++)
          r = msb_bytes(r, zeros, kLane);
        basis[bit] = r;
      }
      for (int k = 0; k < 4; k++)
        for (uint32_t v = 0; v < 256; v++) {
          uint32_t r = 0;
          for (int bit = 0; bit < 8; bit++)
            if (v & (1u << bit))
              r ^= basis[8 * k + bit];
          shift[i][size_t(k)][v] = r;
        }
    }
  }

  uint32_t apply(size_t lanes, uint32_t r) const {
    const ShiftTables& t = shift[lanes - 1];
    return t[0][r & 0xFF] ^ t[1][(r >> 8) & 0xFF] ^ t[2][(r >> 16) & 0xFF] ^ t[3][r >> 24];
  }

  uint32_t block(uint32_t crc, const uint8_t* p) const {
    uint32_t r0 = crc, r1 = 0, r2 = 0, r3 = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      r0 = msb_step8(r0, p + i);
      r1 = msb_step8(r1, p + kLane + i);
      r2 = msb_step8(r2, p + 2 * kLane + i);
      r3 = msb_step8(r3, p + 3 * kLane + i);
    }
    return apply(3, r0) ^ apply(2, r1) ^ apply(1, r2) ^ r3;
  }
};

uint32_t msb_tables(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < kBlock)
    return msb_update(crc, p, n);
  static const LaneJoin join;
  while (n >= kBlock) {
    crc = join.block(crc, p);
    p += kBlock;
    n -= kBlock;
  }
  return msb_update(crc, p, n);
}

#if defined(__x86_64__)

// Folding with the carry-less multiply. Sixteen bytes, byte-reversed, are a
// polynomial A of degree below 128 whose top coefficient is the first bit of
// the stream. Moving A d bits on (A * x^d) and reducing modulo P keeps the
// register's meaning: A * x^d = A_hi * x^(d+64) + A_lo * x^d, and each
// x^k is replaced by x^k mod P (degree below 32), so two 64 x 32-bit
// products fold A onto the block d bits further on. At the end the register
// is A * x^32 mod P, reduced to 64 bits by the same step and from 64 to 32
// bits by Barrett's method with mu = floor(x^64 / P).

// x^n mod P.
constexpr uint64_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & 0x100000000ull)
      r ^= 0x100000000ull | kPoly;
  }
  return r;
}

// floor(x^64 / P), a polynomial of degree 32: long division, the remainder
// holding the dividend's bits bit + 32 down to bit as each is brought down.
constexpr uint64_t x64_over_p() {
  uint64_t rem = 0, q = 0;
  for (int bit = 64; bit >= 0; bit--) {
    rem = (rem << 1) | (bit == 64 ? 1 : 0);
    if (rem >> 32) {
      rem ^= 0x100000000ull | kPoly;
      q |= uint64_t(1) << bit;
    }
  }
  return q;
}

constexpr size_t kFoldMin = 64;
// The folding constants: across 512 bits (four registers), across 128
// bits, and the final reduction's.
constexpr uint64_t kX576 = xpow_mod(512 + 64), kX512 = xpow_mod(512);
constexpr uint64_t kX192 = xpow_mod(128 + 64), kX128 = xpow_mod(128);
constexpr uint64_t kX96 = xpow_mod(96), kX64 = xpow_mod(64), kMu = x64_over_p();

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x11), _mm_clmulepi64_si128(a, k, 0x00)), next);
}

// The low 64 bits of a carry-less product of two values below 2^32.
__attribute__((target("pclmul,ssse3"))) inline uint64_t clmul32(uint64_t a, uint64_t b) {
  return uint64_t(_mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0)));
}

// A (128 bits) to the register A * x^32 mod P.
__attribute__((target("pclmul,ssse3"))) uint32_t fold_reduce(__m128i a) {
  // A * x^32 = A_hi * x^96 + A_lo * x^32: below 96 bits.
  __m128i t = _mm_clmulepi64_si128(_mm_unpackhi_epi64(a, a), _mm_cvtsi64_si128(int64_t(kX96)), 0x00);
  t = _mm_xor_si128(t, _mm_slli_si128(_mm_unpacklo_epi64(a, _mm_setzero_si128()), 4));
  // T = T_hi * x^64 + T_lo: below 64 bits.
  const uint64_t t_lo = uint64_t(_mm_cvtsi128_si64(t));
  const uint64_t t_hi = uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(t, t)));
  const uint64_t r = clmul32(t_hi, kX64) ^ t_lo;
  // Barrett: the quotient of R by P, then R minus its multiple.
  const uint64_t q = clmul32(r >> 32, kMu) >> 32;
  return uint32_t(r) ^ uint32_t(clmul32(q, kPoly));
}

// Sixteen bytes of the stream, the first in the top byte. The reflected
// CRC takes each byte's bits the other way round (its first bit is bit 0):
// with the bits of every byte reversed it is the MSB-first CRC of those
// bytes, its register reversed.
template <bool kReflected>
__attribute__((target("pclmul,ssse3"))) inline __m128i load(const uint8_t* at) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  if constexpr (kReflected) {
    const __m128i low = _mm_set1_epi8(0x0F);
    const __m128i rev_low = _mm_setr_epi8(0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15);
    const __m128i rev_high = _mm_slli_epi16(rev_low, 4);
    v = _mm_or_si128(_mm_shuffle_epi8(rev_high, _mm_and_si128(v, low)),
                     _mm_shuffle_epi8(rev_low, _mm_and_si128(_mm_srli_epi16(v, 4), low)));
  }
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(v, reverse);
}

// Folds the whole 16-byte blocks of p (n >= 64) into the MSB-first register
// crc: the register after them; p and n move on to the rest.
template <bool kReflected>
__attribute__((target("pclmul,ssse3"))) uint32_t fold_blocks(uint32_t crc, const uint8_t*& p, size_t& n) {
  // The register goes into the stream's first 32 bits.
  __m128i x0 = _mm_xor_si128(load<kReflected>(p), _mm_set_epi32(int32_t(crc), 0, 0, 0));
  __m128i x1 = load<kReflected>(p + 16), x2 = load<kReflected>(p + 32), x3 = load<kReflected>(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = _mm_set_epi64x(int64_t(kX576), int64_t(kX512));
  while (n >= 64) {
    x0 = fold(x0, k512, load<kReflected>(p));
    x1 = fold(x1, k512, load<kReflected>(p + 16));
    x2 = fold(x2, k512, load<kReflected>(p + 32));
    x3 = fold(x3, k512, load<kReflected>(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k128 = _mm_set_epi64x(int64_t(kX192), int64_t(kX128));
  x0 = fold(fold(fold(x0, k128, x1), k128, x2), k128, x3);
  for (; n >= 16; p += 16, n -= 16)
    x0 = fold(x0, k128, load<kReflected>(p));
  return fold_reduce(x0);
}

bool has_clmul() {
  static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return yes;
}

#endif

uint32_t msb_run(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (n >= kFoldMin && has_clmul()) {
    crc = fold_blocks<false>(crc, p, n);
    return msb_update(crc, p, n);
  }
#endif
  return msb_tables(crc, p, n);
}

constexpr uint32_t reverse_bits(uint32_t v) {
  v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
  v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
  v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
  v = ((v >> 8) & 0x00FF00FFu) | ((v & 0x00FF00FFu) << 8);
  return (v >> 16) | (v << 16);
}

#if defined(__x86_64__)

// Reflected tables (table k: a byte followed by k zero bytes) for the runs
// too short to fold and the rest after the folded blocks, eight bytes a step.
using ReflectedTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr ReflectedTables make_reflected_tables() {
  ReflectedTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ reverse_bits(kPoly) : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr ReflectedTables kReflected = make_reflected_tables();

// Register in, register out.
uint32_t reflected_update(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kReflected;
  for (; n >= 8; p += 8, n -= 8) {
    const uint32_t a = crc ^ le32_get({p, 4}), b = le32_get({p + 4, 4});
    crc = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
          t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
  while (n--)
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#endif

// The reflected CRC-32 of what came before (crc, in zlib's form: the
// register inverted) and these bytes. Where the processor multiplies
// carry-less, ours (folded, the rest by tables) is measurably faster than
// zlib's at every length; elsewhere zlib's.
uLong reflected_run(uLong crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (has_clmul()) {
    uint32_t reg = ~uint32_t(crc);
    if (n >= kFoldMin)
      reg = reverse_bits(fold_blocks<true>(reverse_bits(reg), p, n));
    return ~reflected_update(reg, p, n);
  }
#endif
  return crc32_z(crc, p, n);
}

constexpr size_t kProgressStep = 4096;

}  // namespace

uint32_t crc32_mpeg2(const void* data, long len) {
  if (len <= 0)
    return 0xFFFFFFFFu;
  return msb_run(0xFFFFFFFFu, static_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

uint32_t crc32_mpeg2_tables(const void* data, long len) {
  if (len <= 0)
    return 0xFFFFFFFFu;
  return msb_tables(0xFFFFFFFFu, static_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

uint32_t crc32_progress(const void* data, long len, void (*progress)()) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  uLong crc = 0;
  if (!progress || n == 0)
    return uint32_t(reflected_run(crc, p, n));
  if (n <= kProgressStep) {
    progress();
    return uint32_t(reflected_run(crc, p, n));
  }
  while (n > 0) {
    progress();
    const size_t step = n < kProgressStep ? n : kProgressStep;
    crc = reflected_run(crc, p, step);
    p += step;
    n -= step;
  }
  return uint32_t(crc);
}
