// Settings of the simulated board ("sim/board.conf" in the board root, one
// "key = value" line each): input chip and format, picture source, monitor,
// card, buttons held at boot, arena size, real-time priorities.
#pragma once

#include <cstdint>
#include <string>

// The value of a key, or def when the key is absent. Read from the file at each call.
std::string board_setting(const char* key, const char* def);
int64_t board_setting_int(const char* key, int64_t def);
// Sets (or adds) one key in the file; 0 or -1.
int board_setting_set(const char* key, const std::string& value);
