// The firmware image in flash.
#pragma once

#include <ctime>

// The build time of the firmware image in flash (0 when unknown), read at start-up.
time_t firmware_image_time();
