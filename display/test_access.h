// What the tests read of the display folder's modules, and nothing the
// program calls: the folder's own sources define these, and only they and the
// tests include this header (the build refuses any other include).
#pragma once

#include <cstdint>

// The display thread's wake-up (display_wakeup.cpp): calls of displayWakeup so far.
int display_wakeup_count();

// The OSD windows (overlay_window.cpp): overlay_set_window calls so far and the last standard given.
int overlay_set_window_count();
int32_t overlay_set_window_last();

// The standard choice (display_std.cpp): whether the last EDID read and parse gave a valid header.
bool display_edid_valid();
