// Names the simulated board's sound card is known by: the configuration file
// beside the executables and the control plugin's card identity, which the
// program checks before it touches a sound device.
#pragma once

// The ALSA configuration written beside the built executables.
constexpr const char* kAlsaSimConfigName = "d7206-alsa.conf";
// snd_ctl_card_info's id and driver of card 0 on the simulated board.
constexpr const char* kAlsaSimCardId = "DVRSim";
constexpr const char* kAlsaSimDriver = "DVRSim";
