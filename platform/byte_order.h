// Little-endian fields of the board's records and files (flash image, WAV, BMP).
#pragma once

#include <cstdint>
#include <span>

inline uint16_t le16_get(std::span<const uint8_t> in) { return uint16_t(in[0] | (in[1] << 8)); }

inline uint32_t le32_get(std::span<const uint8_t> in) {
  return uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
}

inline void le16_put(std::span<uint8_t> out, uint16_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
}

inline void le32_put(std::span<uint8_t> out, uint32_t v) {
  out[0] = uint8_t(v);
  out[1] = uint8_t(v >> 8);
  out[2] = uint8_t(v >> 16);
  out[3] = uint8_t(v >> 24);
}
