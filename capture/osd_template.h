// Burn-in text templates: plain characters with caret codes for the frame
// counter (^c), the date (^d), the time (^t) and a line break (^n).
#pragma once

#include <cstdint>

#include "core/param_block.h"

struct timeval;

// Room of the expanded text: 179 characters and the terminator.
constexpr int kOsdTextSize = 180;
constexpr int kOsdTextLimit = kOsdTextSize - 1;

// Expands tmpl into out (which holds limit + 1 characters) with the date and
// time formats of the channel's own settings and its frame counter, at the
// wall time of the clock service read once and broken down in local time.
// The output is cut at limit characters and always terminated.
void osdExpandTemplate(const OsdTextSettings& channel_settings, uint32_t frame_counter, const char* tmpl, char* out,
                       int limit);

// The same at a given instant (tests and the benchmark).
void osd_expand_template_at(const OsdTextSettings& channel_settings, uint32_t frame_counter, const timeval& now,
                            const char* tmpl, char* out, int limit);
