/*
 * Storage for the process-wide start-up values and counters, all starting at zero.
 */
#include "core/boot.h"

std::atomic<int> ahd_enabled{0};
std::atomic<time_t> firmware_time{0};
std::atomic<int> soundThreadCrashes{0};
