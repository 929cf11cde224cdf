// Fuzzes the fragmenter's reading of its source: the input is a plain MP4
// file read through a FILE by a writer pair, whose fragments go into a
// window (a new one after each fragment). Whatever comes in, every call
// must end and nothing may be written outside the window; the window is
// large enough for any source of this size (every sample at most the whole
// source), so it never overflows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "record/mux/mp4_internal.h"

namespace {

constexpr size_t kMaxSource = 16 << 10;
constexpr size_t kWindow = 96 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxSource)
    return 0;
  std::vector<uint8_t> copy(data, data + size);
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  if (!f)
    return 0;
  static std::unique_ptr<uint8_t[]> window(new uint8_t[kWindow]);
  muxer* w = mp4_new_writer_pair();
  if (w) {
    mp4_set_file(w, f);
    mp4_buf_put(w, window.get(), uint32_t(kWindow));
    uint32_t seen = 0;
    for (int steps = 0; steps < 200000 && mp4_remux(w) == 1; steps++) {
      if (w->fragment_sequence != seen) {
        seen = w->fragment_sequence;
        mp4_buf_detach(w);
        mp4_buf_put(w, window.get(), uint32_t(kWindow));
      }
    }
    mp4_finish(w);
    mp4_buf_detach(w);
    if (w->overflow_buffer)
      __builtin_trap();
    mp4_delete(w);
  }
  fclose(f);
  return 0;
}
