// Burn-in calls the capture thread makes on its frames.
#pragma once

#include <cstdint>

// Geometry of a channel's frames: height, layout (2 UYVY, 0 NV12) and pitch in bytes.
void osdSetFrameFormat(int channel, int width, int height, int layout, int pitch);
// The channel's contiguous image buffer (virtual and physical address).
void osdSetDMA(int channel, void* virt, uint32_t phys);
// Burns the channel's text and images into one frame.
void osdRender(int channel, void* frame_virt, uint32_t frame_phys);
// Draws a caption into a frame with the channel's settings (no template expansion).
void osdDrawString(int channel, void* frame_virt, const char* text);
