// Little-endian fields of the overlay uploads and bitmap headers (the shared
// byte-order helpers of core/ hold big-endian ones only, and flash's own).
#pragma once

#include <cstdint>

inline uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
