// Reads of single fields of the live settings from threads other than the
// one that changes them (atomic where the field is aligned).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "core/param_store.h"

inline uint8_t param_read_u8(const uint8_t& field) { return param_load(field); }

inline uint16_t param_read_u16(const uint16_t& field) {
  auto* p = const_cast<uint16_t*>(&field);
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint16_t) == 0)
    return std::atomic_ref<uint16_t>(*p).load(std::memory_order_relaxed);
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t param_read_u32(const uint32_t& field) {
  auto* p = const_cast<uint32_t*>(&field);
  if (reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0)
    return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A copy of a text field (always terminated).
inline void param_read_text(const char* field, size_t field_size, char* out, size_t out_size) {
  size_t n = 0;
  while (n < field_size && n + 1 < out_size && field[n] != '\0')
    ++n;
  std::memcpy(out, field, n);
  out[n] = '\0';
}
