// Fuzzes the firmware image checks and the upload in chunks. The input is
// taken as an image: the header checks must agree with each other, and the
// same bytes are then uploaded in chunks whose size the first byte picks
// (bit 0 of the second byte re-seals the header CRC so that inputs get past
// it). Whatever arrives, the upload ends with no image held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/crc.h"
#include "core/quit.h"
#include "record/firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> img(data, data + size);
  if (img.size() >= kFirmwareHeaderSize && size > 1 && (data[1] & 1)) {
    std::memset(img.data() + 4, 0, 4);
    store_be32(img.data() + 4, crc32_progress(img.data(), kFirmwareHeaderSize, nullptr));
  }
  const char* refusal = firmware_header_check(img, img.size());
  if (refusal == nullptr && uimage_header_valid(img.data(), img.size()) != 1)
    std::abort();  // an image passed whole must have its magic and length right

  if (firmware_upload_init(img.data(), img.size()) == 0) {
    const size_t step = size > 0 ? 1 + data[0] * 37u : 1;
    for (size_t at = 0; at < img.size(); at += step)
      firmware_upload_data(img.data() + at, img.size() - at < step ? img.size() - at : step);
    upload_finish();
  }
  firmware_join();
  if (firmware_update_in_progress() != 0)
    std::abort();
  firmware_reset_for_tests();
  quit_code_set(kQuitRunning);
  return 0;
}
