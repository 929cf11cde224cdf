// Reads menu text back from the shown OSD planes by matching each character
// cell's lit pixels (blend level 7) against the menu font's glyphs.
#pragma once

#include <string>

#include "platform/sim/osd_fb_sim.h"

// The text of count cells from (x, y) of the shown attribute plane, in the
// menu cell of the given size (9x13, 12x16 or 15x26); '?' for a cell that
// matches no glyph. Trailing blanks are dropped.
std::string osd_read_text(const SimOsdPlane& attr, int x, int y, int count, int cell_w, int cell_h);
// Every line of text the plane shows in rows starting at y0 every pitch
// pixels from x0 (the menu's rows): the non-empty ones.
std::string osd_read_lines(const SimOsdPlane& attr, int x0, int y0, int pitch, int rows, int count, int cell_w,
                           int cell_h);

// A plane from a screenshot's ".attr" file ("WIDTH HEIGHT LINE_LENGTH" and the
// bytes); not visible when the text is no such dump.
SimOsdPlane osd_plane_from_dump(const std::string& dump);
// Where text stands on the plane in the menu cell given: the first match
// scanning rows from the top, each row from the left; false when nowhere.
bool osd_find_text(const SimOsdPlane& attr, const std::string& text, int cell_w, int cell_h, int* x = nullptr,
                   int* y = nullptr);
