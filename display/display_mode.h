// The display modes: the word that picks what the display shows. The display
// owns the word; the capture (its reset), the menus and the remote commands
// set it.
#pragma once

#include <cstdint>

#include "capture/capture_display.h"

enum DisplayMode : int32_t {
  kDisplayIdle = 0,
  kDisplayPassthru = 1,
  kDisplayColorbars = 2,
  kDisplayFlash = 3,  // a name without behaviour
  kDisplayStream = 4,
  kDisplayRaw = 5,    // a name without behaviour
  kDisplayPassthruSd = 6,
  kDisplayReset = 7,
  kDisplayPowerOff = 8,
};
constexpr int kDisplayModeCount = 9;
static_assert(kDisplayReset == kCaptureDisplayReset, "the capture's reset stores the display's Reset mode");
// "Idle", "Passthru", ... "Power Off"; "unknown" outside the table.
const char* display_mode_name(int32_t mode);
