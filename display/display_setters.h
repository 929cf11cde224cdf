// Display-mode setters that the settings and the remote commands call: each
// changes the display thread's environment and wakes the thread.
#pragma once

#include <string_view>

void setDisplayStd(int std);
// The display mode (1 Passthru, 2 colour bars, ...).
int getDisplayMode();
// Parsers of "Display.Passthru" and "Display.Colorbars": a non-zero number
// selects the mode, zero leaves it only if it was selected. Null or an error text.
const char* setOutputPassthru(std::string_view text);
const char* setOutputColorbars(std::string_view text);

// The last standard set (tests of the callers).
int display_last_std();
