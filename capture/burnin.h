// Burn-in of text and images into the captured frames.
#pragma once

#include <cstdint>

#include "core/param_block.h"

// Lays out channel 0 to 3 with its settings (a channel outside 0-3 or no
// settings does nothing).
void osdApplyParams(int channel, OsdTextSettings* settings);

// Calls of osdApplyParams so far for a channel (tests of its callers).
int osd_apply_params_count(int channel);

// Start-up of the burn-in: fonts, slots and channels from the settings.
void osdInit(ParamBlock* params);

// Calls the capture thread makes on its frames.
// Geometry of a channel's frames: height, layout (2 UYVY, 0 NV12) and pitch in bytes.
void osdSetFrameFormat(int channel, int width, int height, int layout, int pitch);
// The channel's contiguous image buffer (virtual and physical address).
void osdSetDMA(int channel, void* virt, uint32_t phys);
// Burns the channel's text and images into one frame.
void osdRender(int channel, void* frame_virt, uint32_t frame_phys);
// Draws a caption into a frame with the channel's settings (no template expansion).
void osdDrawString(int channel, void* frame_virt, const char* text);
