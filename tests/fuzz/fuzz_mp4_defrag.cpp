// Fuzzes the defragmenter: the input is a fragmented stream fed to a
// remuxer in windows cut at places its first bytes pick (a window that ends
// inside a box is followed by one that starts at that box, one that holds no
// whole box by a larger one); the plain file goes nowhere. The same stream
// is then read once more from a FILE. Whatever comes in, every call must end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "record/mux/mp4_internal.h"

namespace {

void defragment_windows(const std::vector<uint8_t>& in, const uint8_t* cuts, size_t ncuts) {
  muxer* r = mp4_new_remuxer();
  if (!r)
    return;
  uint64_t pos = 0;
  size_t turn = 0, more = 0;
  for (int windows = 0; pos < in.size() && windows < 10000; windows++) {
    // Window sizes of 1 to 4096 bytes, from the cut bytes in turn.
    const size_t want = (size_t(cuts[turn % ncuts]) << 4 | (turn % 16)) + 1 + more;
    turn++;
    const size_t n = want < in.size() - pos ? want : in.size() - pos;
    // A copy of just the window, so a read past it is caught.
    std::vector<uint8_t> window(in.begin() + long(pos), in.begin() + long(pos + n));
    mp4_buf_put(r, window.data(), uint32_t(window.size()));
    int result = 1;
    for (int steps = 0; steps < 100000 && (result = mp4_remux(r)) == 1; steps++) {
    }
    mp4_buf_detach(r);
    if (result != 0)
      break;
    const uint64_t now = muxer_pos(r);
    if (now == pos && pos + n == in.size())
      break;  // the rest of the input holds no whole box
    more = now == pos ? more + n : 0;
    pos = now;
  }
  mp4_finish(r);
  mp4_delete(r);
}

void defragment_file(std::vector<uint8_t>& in) {
  FILE* f = fmemopen(in.data(), in.size(), "rb");
  if (!f)
    return;
  muxer* r = mp4_new_remuxer();
  if (r) {
    r->out.file = f;  // the input itself (the pair's setters name the output)
    for (int steps = 0; steps < 100000 && mp4_remux(r) == 1; steps++) {
    }
    mp4_finish(r);
    r->out.file = nullptr;
    mp4_delete(r);
  }
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5 || size > (1u << 20))
    return 0;
  std::vector<uint8_t> in(data + 4, data + size);
  defragment_windows(in, data, 4);
  defragment_file(in);
  return 0;
}
