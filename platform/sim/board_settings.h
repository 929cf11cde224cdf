// Settings of the simulated board ("sim/board.conf" in the board root, one
// "key = value" line each): input chip and format, picture source, monitor,
// card, buttons held at boot, arena size, real-time priorities.
#pragma once

#include <cstdint>
#include <string>

// The value of a key (of its last line when it is given more than once), or def
// when the key is absent. Read from the file at each call.
std::string board_setting(const char* key, const char* def);
// An integer setting (decimal or 0x hex); def when absent or not a number.
int64_t board_setting_int(const char* key, int64_t def);
// A size setting in bytes ("32G", "512M", "4096", "none" = 0); def when absent or malformed.
int64_t board_setting_size(const char* key, int64_t def);
// Parses such a size; 0 or -1.
int board_parse_size(const std::string& text, int64_t& bytes);
// Sets (or adds) one key in the file (written beside it and renamed over it); 0 or -1.
int board_setting_set(const char* key, const std::string& value);
