#include "record/firmware.h"

#include <cstdio>

// Placeholder until the firmware update module reads the image header.
time_t firmware_image_time() { return 0; }

// Placeholder until the firmware update module flashes an image file.
int firmware_upload_file(const char* path) {
  std::printf("%s: %s: firmware update not available\n", "firmware_upload_file", path ? path : "(null)");
  return -1;
}
