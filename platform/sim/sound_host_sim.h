// The simulated board's sound card on this host. The program uses libasound
// for real; ALSA is pointed at the project's own configuration (the simulated
// card 0 of two plugins, written beside the executables), never at the host's
// cards: no sound device of the host is ever opened.
#pragma once

#include <string>

#include "platform/sound_host.h"

// Selects the simulated card for this process: ALSA_CONFIG_PATH := the
// configuration beside the executable, DVR_ROOT := the board root (the
// plugins find the board's settings there). Call before any thread starts
// (main, and the in-process tests after setting their board root). 0, or -1
// when no configuration lies beside the executable (logged; sound stays off).
int sound_host_configure();
// The configuration file that sound_host_configure selected ("" when none).
std::string sound_host_config_path();
