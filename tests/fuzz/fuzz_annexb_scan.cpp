// The start-code scan (each variant this processor runs) against a
// byte-at-a-time scan on the same bytes: every code in order, from every
// starting point the input picks. The first byte
// chooses how the rest is read: as it is, or folded onto 0, 1 and 2 so that
// zero runs and codes are dense. The bytes are copied into a buffer of their
// exact length, so a read past the end is caught.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/annexb.h"
#include "core/annexb_internal.h"

namespace {

uint32_t bytewise(const uint8_t* b, uint32_t n, uint32_t from) {
  for (uint32_t i = from; uint64_t(i) + 3 <= n; i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return i;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16))
    return 0;
  const uint8_t mode = data[0];
  const uint32_t n = uint32_t(size - 1);
  auto* b = new uint8_t[n];
  for (uint32_t i = 0; i < n; ++i)
    b[i] = (mode & 1) ? uint8_t(data[i + 1] % 3) : data[i + 1];
  // Walk on from each code found, or step by the mode's stride.
  const uint32_t stride = 1 + (mode >> 1);
  static const std::vector<AnnexbScan> scans = annexb_scans();
  for (uint32_t from = 0; from <= n;) {
    const uint32_t fast = annexb_find_001(b, n, from);
    const uint32_t slow = bytewise(b, n, from);
    if (fast != slow)
      __builtin_trap();
    for (const AnnexbScan& scan : scans)
      if (scan.find_001(b, n, from) != slow)
        __builtin_trap();
    const uint32_t next = annexb_next_start_code(b, n, from);
    if (next > fast || (fast < n && next + 1 < fast))
      __builtin_trap();
    from = fast < n ? fast + 1 : from + stride;
  }
  delete[] b;
  return 0;
}
