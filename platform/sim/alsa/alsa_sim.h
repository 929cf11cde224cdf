// What the simulated board's two ALSA plugins share: the device address in
// their configuration, the board root and small file writes.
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
// Writes all bytes at an offset; false on failure (errno set).
bool write_all_at(int fd, const std::vector<uint8_t>& bytes, off_t offset);
