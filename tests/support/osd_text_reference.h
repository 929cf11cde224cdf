// A plain per-pixel drawer of burn-in text, written from the drawing rules
// alone (no word tables, no shifting tricks): the text drawer's results are
// compared with it pixel for pixel, and the benchmark measures against it.
#pragma once

#include <cstdint>

#include "capture/osd_font.h"

void osd_reference_draw(const OsdTextChannel& channel, const OsdTextSettings& settings, uint8_t* frame);
