// Fuzzes the buffered reader: the input is split into a window at a place
// that its first byte picks, and mp4_get_mdat runs over the window. Whatever
// comes in, every call must end, and every payload handed out must lie
// inside the window.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "record/mux/mp4_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // A copy of just the window's size, so a read past it is caught.
  size_t cut = size - 1;
  if (data[0] != 0xFF && size > 2)
    cut = (size - 1) * data[0] / 255;
  std::vector<uint8_t> window(data + 1, data + 1 + cut);
  muxer* m = mp4_new_reader();
  mp4_buf_put(m, window.data(), uint32_t(window.size()));
  uint8_t* out = nullptr;
  uint32_t length = 0;
  for (int i = 0; i < 100000 && mp4_get_mdat(m, &out, &length) == 0; i++) {
    if (out < window.data() || length > window.size() || out + length > window.data() + window.size())
      abort();
    // Touch the payload: a wrong pointer shows under the sanitizers.
    volatile uint8_t sum = 0;
    for (uint32_t k = 0; k < length; k++)
      sum = uint8_t(sum + out[k]);
  }
  mp4_buf_detach(m);
  mp4_delete(m);
  return 0;
}
