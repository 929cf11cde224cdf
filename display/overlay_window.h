// The OSD window registers of the video encoder for an output standard.
#pragma once

#include <cstdint>

// Programs the OSD windows for a VideoStd (the video output calls it whenever it sets a standard).
void overlay_set_window(int32_t videoStd);
// Tests: the OSD zoom reads 0, as a board's OSD module does before its first window.
void overlay_window_forget();
// The OSD zoom factor the windows were set for: 1 for the SD standards, 2
// otherwise (readers count a 0 as 1).
int osd_zoom();
