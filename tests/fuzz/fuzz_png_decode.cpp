// Fuzzes the PNG decoders (see image_decoder_fuzz.h).
#include "tests/fuzz/image_decoder_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_image_decoder(data, size, pngDecodeRows, pngDecodeToImage);
}
