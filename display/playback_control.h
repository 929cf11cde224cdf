// The words of the playback control that the user interface uses: the file
// to play, the time stamp of the last picture shown, and the pause state.
#pragma once

#include <cstdint>

// The file the playback reader opens ("" none).
void playback_set_file(const char* path);
void playback_get_file(char* out, int size);
// 90 kHz time stamp of the last picture shown; 0 none (cleared before a splash).
uint32_t playback_last_picture_ts();
void playback_set_last_picture_ts(uint32_t ts);
// Pause state (0 playing, 1 paused; 3 and 4 end of file or failure).
int playback_pause_state();
void playback_set_pause_state(int state);
