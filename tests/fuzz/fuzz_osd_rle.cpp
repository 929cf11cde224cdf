// Fuzzes the OSD run-length decoder: any stream over a small picture whose
// planes are exactly its size, decoded whole and again in pieces cut at
// places the input chooses; both must leave the same planes and state. An
// input whose first byte has bit 7 set is a picture instead: encoded twice
// against an image, each stream must decode to what the encoder left.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/osd_rle.h"

namespace {

struct Receiver {
  explicit Receiver(uint32_t pixels) : colour(pixels, 0x5555), attr((pixels + 1) / 2, 0x33) {
    osd_rle_decoder_init(&state, colour.data(), attr.data(), pixels);
  }
  std::vector<uint16_t> colour;
  std::vector<uint8_t> attr;
  OsdRleDecoder state;
  std::vector<uint8_t> pending;

  // Takes more bytes and applies every whole code they complete.
  void feed(const uint8_t* data, size_t size) {
    pending.insert(pending.end(), data, data + size);
    for (;;) {
      const size_t used = osd_rle_decode(pending, &state);
      pending.erase(pending.begin(), pending.begin() + long(used));
      if (used == 0)
        break;
    }
  }
};

void decode_both_ways(const uint8_t* data, size_t size) {
  if (size < 3)
    return;
  const uint32_t width = 1 + data[0] % 40, height = 1 + data[1] % 40;
  const uint8_t step = data[2];
  data += 3;
  size -= 3;
  Receiver whole(width * height), pieces(width * height);
  whole.feed(data, size);
  for (size_t at = 0, i = 0; at < size; i++) {
    const size_t n = std::min(size - at, size_t(1 + ((step >> (i % 8)) & 7)));
    pieces.feed(data + at, n);
    at += n;
  }
  if (whole.colour != pieces.colour || whole.attr != pieces.attr || whole.state.position != pieces.state.position ||
      whole.state.blend != pieces.state.blend || whole.state.failed != pieces.state.failed ||
      whole.pending != pieces.pending || whole.state.position > width * height)
    std::abort();
}

void round_trip(const uint8_t* data, size_t size) {
  if (size < 2)
    return;
  const int width = 1 + data[0] % 50, height = 1 + data[1] % 30;
  const size_t n = size_t(width) * size_t(height);
  std::vector<uint32_t> argb(n * 2, 0);
  std::memcpy(argb.data(), data + 2, std::min((size - 2) / 4 * 4, argb.size() * 4));
  OsdRleImage* image = osd_rle_create(width, height);
  OsdRleImage* reference = osd_rle_create(width, height);
  if (!image || !reference)
    std::abort();
  for (int round = 0; round < 2; round++) {
    std::memcpy(reference->colour, image->colour, n * 2);
    std::memcpy(reference->attr, image->attr, (n + 1) / 2);
    if (osd_rle_encode(image, argb.data() + size_t(round) * n) != 0 || osd_rle_check(image, reference) != 0)
      std::abort();
  }
  osd_rle_free(image);
  osd_rle_free(reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  if (data[0] & 0x80)
    round_trip(data + 1, size - 1);
  else
    decode_both_ways(data + 1, size - 1);
  return 0;
}
