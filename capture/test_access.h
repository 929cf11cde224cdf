// What the tests read of the capture folder's modules, and nothing the
// program calls: the folder's own sources define these, and only they and
// the tests include this header (the build refuses any other include).
#pragma once

#include <cstdint>

#include "capture/osd_slot.h"

struct OsdTextChannel;
struct Worker;

// Burn-in (burnin.cpp): a channel's frame counter, expanded text and a copy of a slot.
uint32_t osd_frame_count(int channel);
void osd_channel_text(int channel, char* out, int size);
OsdSlot osd_slot_copy(int channel, int slot);
// The channel's layout as the text drawer reads it (text offset, pitch,
// height, layout code, characters per line).
void osd_channel_layout(int channel, OsdTextChannel* out);
// The decoder thread (tasks queued on it run after every upload before them).
Worker* osd_decoder_for_tests();

// The capture modes (capture_mode.cpp): captureSettingsChanged requests made so far.
int capture_settings_changed_count();

// The capture thread (capture_thread.cpp): -1 after it gave up (a set-up failure), else 0.
int capture_error_state();
