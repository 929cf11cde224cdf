// Display-mode setters: each changes the display thread's environment and
// wakes the thread (called by the settings, the menus, the remote commands
// and the power code).
#pragma once

#include <string_view>

// Copies "Display.Standard", "Display.DisplayMode" and "Display.Output" into the display environment.
void updateDisplayFromParams();
// Live picture, with the audio pass-through of "DVR_AudioPassthru".
void setDisplayPassthru();
void setDisplayStd(int std);
void setDisplayPowerOff();
// Display power: the SoC's modules and display-off flag (soc_display_power,
// core/soc.h), then the display thread: the settings' mode again, or off.
void set_display_power(int on);
void setDisplayIdle();
// The display mode (0 idle, 1 Passthru, 2 colour bars, 8 power off).
int getDisplayMode();
// Parsers of "Display.Passthru" and "Display.Colorbars": a non-zero number
// selects the mode, zero leaves it only if it was selected. Null or an error text.
const char* setOutputPassthru(std::string_view text);
const char* setOutputColorbars(std::string_view text);
