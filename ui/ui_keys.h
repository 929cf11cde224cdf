// Key codes posted to the user interface (bit n = key n).
#pragma once

#include <cstdint>
#include <vector>

// Posts a key code to the user interface's key slot.
void dvr_post_key(uint32_t key);

// The last code posted and the number of posts (tests of the callers).
uint32_t dvr_post_key_last();
int dvr_post_key_count();
// The codes posted so far, oldest first (the last 64), and forgetting them (tests).
std::vector<uint32_t> dvr_post_key_history();
void dvr_post_key_history_clear();
