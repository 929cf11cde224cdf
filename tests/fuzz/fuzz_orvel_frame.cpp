// Fuzzes the orvel frame collector: whatever the port sends, every frame it
// accepts has its start byte, its length, its checksum and its end byte, and
// nothing is collected past the buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "remote/orvel_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OrvelCollector c;
  for (size_t i = 0; i < size; i++) {
    OrvelVerdict v = orvel_collect(&c, data[i]);
    if (c.count > kOrvelFrameMax)
      std::abort();
    if (v != OrvelVerdict::kFrame)
      continue;
    auto f = orvel_frame(&c);
    const size_t n = f.size();
    if (n < kOrvelFrameMin || n != f[kOrvelLen] || f[0] != kOrvelStart || f[n - 1] != kOrvelEnd ||
        orvel_checksum(f.first(n - 2)) != f[n - 2] || orvel_frame_data(f).size() != n - kOrvelOverhead)
      std::abort();
  }
  return 0;
}
