#include "record/firmware.h"

// Placeholder until the firmware update module reads the image header.
time_t firmware_image_time() { return 0; }
