// Process-wide values that start-up (app/boot.h) finds and the subsystems read.
#pragma once

#include <atomic>
#include <ctime>

// The AHD input decoder was found ("tp2825 1-0044" as first sub-device).
extern std::atomic<int> ahd_enabled;
// The build time of the firmware image in flash, as read at start-up.
extern std::atomic<time_t> firmware_time;
// Faults of the sound thread that were survived.
extern std::atomic<int> soundThreadCrashes;
