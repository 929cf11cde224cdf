// Fuzzes the run-length blits: any data at any place, size and weight over a
// small NV12 luma plane or UYVY frame held in a buffer of exactly its size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/rle_image.h"

namespace {

int32_t take32(const uint8_t*& p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  p += 4;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHeader = 4 * 4 + 3;
  if (size < kHeader)
    return 0;
  const uint8_t* p = data;
  OsdSlot s{};
  s.x = take32(p) % 100000;
  s.y = take32(p) % 100000;
  s.width = take32(p);
  s.height = take32(p);
  s.alpha = *p++;
  const int frame_width = 1 + *p++ % 64, frame_height = 1 + *p++ % 32;
  std::vector<uint8_t> runs(p, data + size);
  s.data = runs.data();
  s.length = uint32_t(runs.size());
  std::vector<uint8_t> luma(size_t(frame_width) * frame_height, 100);
  std::vector<uint8_t> uyvy(size_t(frame_width) * 2 * frame_height, 100);
  rleBlitLuma(s, luma.data(), frame_width, frame_height);
  rleaBlitLuma(s, luma.data(), frame_width, frame_height);
  rleBlitUyvy(s, uyvy.data(), frame_width * 2, frame_height);
  rleaBlitUyvy(s, uyvy.data(), frame_width * 2, frame_height);
  return 0;
}
