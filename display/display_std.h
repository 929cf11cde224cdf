// The output standard choice: which standard the output takes, which capture
// output feeds it and what the capture resizer must produce for it, weighed
// from "Display.Standard", "DVR_AllowModes", the capture input and the modes
// of the sink's EDID; the same choice for a decoded or snapshot picture; the
// EDID read through the display encoder sub-device.
#pragma once

#include <cstdint>
#include <span>

#include "platform/dmai/dmai.h"

struct DisplayEnv;

// Makes the passthrough choice for capture stream 6 or 7 (mode, standards,
// scaled size and source colour space in env; the capture mode of the source).
void setup_passthru(DisplayEnv* env, int stream);
// Whether the last passthrough choice found the capture stream read by
// others and so follows the capture output's mode instead of choosing it.
bool display_follows_capture_mode();
// captureStd from the user's standard or the capture input.
void display_capture_std(DisplayEnv* env);
// captureStd and passthruColorSpace from the current mode of that capture output.
void display_std_from_capture_mode(DisplayEnv* env, int stream);
// Index of the sink mode for an input (rate in millihertz), or -1.
int edid_match_mode(int width, int height, int rate, int interlaced);
// A standard the sink accepts for a picture (rate in Hz), or 0.
int get_edid_std(int width, int height, int rate, int interlaced);
// Recreates the output for a decoded or snapshot picture (rate in Hz, 0 for a
// snapshot); UYVY when the chroma offset is 0, else NV12 with that offset. 0 or -1.
int display_hd_set_resolution(int width, int height, int lineLength, int rate, BufTab_Handle bufs,
                              int chromaOffset);
// The 256 EDID bytes of the sink, read again from the sub-device unless the
// ch7038b is present (then the last bytes read). 0, or -1 when the read failed.
int displayGetEdid(std::span<uint8_t, 256> out);
// The EDID is read again at the next match (display thread start).
void display_edid_reset();
// The sink's EDID read and parsed now unless this run has already (a menu
// may come before the display thread's first match); whether it is valid.
bool display_edid_load();
