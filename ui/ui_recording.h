// The recording start time kept in the user interface's state, in 90 kHz
// ticks (what the recording-time display counts from).
#pragma once

#include <cstdint>

uint32_t ui_recording_start_ts();
