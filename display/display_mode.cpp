/*
 * Turns a display mode word into a printable name from a table indexed by the DisplayMode values,
 * with "unknown" for any value outside it.
 */
#include "display/display_mode.h"

namespace {

const char* const kModeNames[kDisplayModeCount] = {"Idle",   "Passthru",    "Colorbars", "Flash",    "Stream",
                                                   "Raw",    "Passthru SD", "Reset",     "Power Off"};

}  // namespace

const char* display_mode_name(int32_t mode) {
  return mode >= 0 && mode < kDisplayModeCount ? kModeNames[mode] : "unknown";
}
