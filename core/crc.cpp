// Both CRCs work several bytes per step with derived tables (table k gives
// the effect of a byte followed by k zero bytes); the results are those of
// the one-table byte-at-a-time method.
#include "core/crc.h"

#include <array>
#include <cstring>

#include "core/byte_order.h"
#include "platform/byte_order.h"

namespace {

using CrcTables = std::array<std::array<uint32_t, 256>, 16>;

constexpr CrcTables make_reflected_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++)
      c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t i = 0; i < 256; i++)
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables make_msb_tables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int k = 0; k < 8; k++)
      c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
    for (uint32_t i = 0; i < 256; i++)
      t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}

constexpr CrcTables kReflected = make_reflected_tables();
constexpr CrcTables kMsb = make_msb_tables();

// Register value in, register value out (no initial or final inversion here).
uint32_t reflected_update(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kReflected;
  while (n >= 16) {
    uint32_t a = crc ^ le32_get({p, 4}), b = le32_get({p + 4, 4}), c = le32_get({p + 8, 4}), d = le32_get({p + 12, 4});
    crc = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
          t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
          t[7][c & 0xFF] ^ t[6][(c >> 8) & 0xFF] ^ t[5][(c >> 16) & 0xFF] ^ t[4][c >> 24] ^
          t[3][d & 0xFF] ^ t[2][(d >> 8) & 0xFF] ^ t[1][(d >> 16) & 0xFF] ^ t[0][d >> 24];
    p += 16;
    n -= 16;
  }
  while (n--)
    crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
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
  while (n--)
    crc = (crc << 8) ^ t[0][(crc >> 24) ^ *p++];
  return crc;
}

constexpr size_t kProgressStep = 4096;

// Long runs are taken 4096 bytes at a time as four interleaved lanes of 1024
// bytes, each from its own register, so the processor works on four
// independent table chains at once. The lane registers are then joined by the
// linearity of the CRC: the register after A||B is shift_|B|(register after A)
// xor (register after B from 0), where shift_n runs n zero bytes through the
// register; shift_n is linear, so it is four 256-entry tables too.
constexpr size_t kLane = 1024;
constexpr size_t kLanes = 4;
constexpr size_t kBlock = kLane * kLanes;
static_assert(kBlock == kProgressStep);

using ShiftTables = std::array<std::array<uint32_t, 256>, 4>;

struct ReflectedCrc {
  static uint32_t bytes(uint32_t crc, const uint8_t* p, size_t n) {
    while (n--)
      crc = (crc >> 8) ^ kReflected[0][(crc ^ *p++) & 0xFF];
    return crc;
  }
  static uint32_t update(uint32_t crc, const uint8_t* p, size_t n) { return reflected_update(crc, p, n); }
  static inline uint32_t step8(uint32_t crc, const uint8_t* p) {
    const auto& t = kReflected;
    uint32_t a = crc ^ le32_get({p, 4}), b = le32_get({p + 4, 4});
    return t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
           t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
  }
};

struct MsbCrc {
  static uint32_t bytes(uint32_t crc, const uint8_t* p, size_t n) {
    while (n--)
      crc = (crc << 8) ^ kMsb[0][(crc >> 24) ^ *p++];
    return crc;
  }
  static uint32_t update(uint32_t crc, const uint8_t* p, size_t n) { return msb_update(crc, p, n); }
  static inline uint32_t step8(uint32_t crc, const uint8_t* p) {
    const auto& t = kMsb;
    uint32_t a = crc ^ load_be32(p), b = load_be32(p + 4);
    return t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^ t[3][b >> 24] ^
           t[2][(b >> 16) & 0xFF] ^ t[1][(b >> 8) & 0xFF] ^ t[0][b & 0xFF];
  }
};

template <class Crc>
struct LaneJoin {
  ShiftTables shift[kLanes - 1];  // shift[i]: (i + 1) lanes of zero bytes

  LaneJoin() {
    static const uint8_t zeros[kLane] = {};
    for (size_t i = 0; i < kLanes - 1; i++) {
      uint32_t basis[32];
      for (int bit = 0; bit < 32; bit++) {
        uint32_t r = 1u << bit;
        for (size_t k = 0; k <= i; k++)
          r = Crc::bytes(r, zeros, kLane);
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
      r0 = Crc::step8(r0, p + i);
      r1 = Crc::step8(r1, p + kLane + i);
      r2 = Crc::step8(r2, p + 2 * kLane + i);
      r3 = Crc::step8(r3, p + 3 * kLane + i);
    }
    return apply(3, r0) ^ apply(2, r1) ^ apply(1, r2) ^ r3;
  }
};

template <class Crc>
const LaneJoin<Crc>& lane_join() {
  static const LaneJoin<Crc> join;
  return join;
}

template <class Crc>
uint32_t run(uint32_t crc, const uint8_t* p, size_t n) {
  if (n < kBlock)
    return Crc::update(crc, p, n);
  const LaneJoin<Crc>& join = lane_join<Crc>();
  while (n >= kBlock) {
    crc = join.block(crc, p);
    p += kBlock;
    n -= kBlock;
  }
  return Crc::update(crc, p, n);
}

}  // namespace

uint32_t crc32_mpeg2(const void* data, long len) {
  if (len <= 0)
    return 0xFFFFFFFFu;
  return run<MsbCrc>(0xFFFFFFFFu, static_cast<const uint8_t*>(data), static_cast<size_t>(len));
}

uint32_t crc32_progress(const void* data, long len, void (*progress)()) {
  uint32_t crc = 0xFFFFFFFFu;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  if (!progress)
    return ~run<ReflectedCrc>(crc, p, n);
  while (n > 0) {
    progress();
    size_t step = n < kProgressStep ? n : kProgressStep;
    crc = run<ReflectedCrc>(crc, p, step);
    p += step;
    n -= step;
  }
  return ~crc;
}
