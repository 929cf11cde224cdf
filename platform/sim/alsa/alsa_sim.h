// What the simulated board's two ALSA plugins share: the device address in
// their configuration, the board root, small file writes and the codec's
// control values, which the control plugin keeps and the PCM plugin obeys.
#pragma once

#include <alsa/asoundlib.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/sim/alsa/alsa_sim_names.h"

// The card must be 0 ("card 0" or "card \"0\""); device (PCM only) is stored
// when present. 0, or -1 for anything else in the node (logged).
int alsa_sim_parse_card(snd_config_t* conf, long* device);
// Takes the board root from $DVR_ROOT (each open: a test may switch boards).
void alsa_sim_board_root();

// The codec's control values live in "sim/mixer.state" of the board root:
// one "name=v0,v1" line per control that was ever set. The values of one
// control (its reset values when the file has none), each clamped to min..max.
std::vector<long> alsa_sim_control_values(const char* name, std::vector<long> reset, long min, long max);
// Stores them (the line replaced, the file rewritten whole); 0 or -EIO.
int alsa_sim_control_store(const char* name, const std::vector<long>& values);

// The capture amplifier (PGA) in front of the analog inputs' converters:
// its gain in 0.5 dB steps from 0 dB and its switch, per channel.
constexpr const char* kAlsaSimPgaVolume = "PGA Capture Volume";
constexpr const char* kAlsaSimPgaSwitch = "PGA Capture Switch";
constexpr long kAlsaSimPgaMaxStep = 119;
constexpr long kAlsaSimPgaVolumeReset = 0;  // 0 dB
constexpr long kAlsaSimPgaSwitchReset = 1;  // on
