// The sink's EDID: any bytes (the parser reads only inside them) parsed with
// the dump on, then the lookups the standard choice makes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

#include "display/edid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  static FILE* quiet = std::freopen("/dev/null", "w", stdout);  // reserved-bit messages
  (void)quiet;
  std::lock_guard<std::mutex> lock(edid_lock());
  edid_set_dump(sink);
  edid_parse(std::span<const uint8_t>(data, size));
  edid_set_dump(nullptr);
  edid_find_mode(1920, 1080, 60, 0);
  edid_find_mode(1280, 720, 0, -1);
  return 0;
}
