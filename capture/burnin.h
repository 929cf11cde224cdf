// Burn-in of text and images into the captured frames: four channels (0
// capture output A, 1 output B, 2 the display's text settings, 3 a copy of
// channel 0), each with its text settings in the parameter block and sixteen
// slots of images or texts.
//
// One lock serialises the module: renders, captions, the DMA image's
// registration, every change of slots or settings and a decode's publication.
// Lock order: the settings store's mutex, then the burn-in lock, then the
// DMA-copy lock.
#pragma once

#include <cstdint>

#include "capture/osd_slot.h"
#include "core/param_block.h"

// Bytes of a channel's DMA image (1920 x 1080 x 2).
constexpr uint32_t kOsdDmaImageSize = 4147200;

// Start-up: zeroes the channels, points them at their settings and starts
// the decoder thread of uploaded images.
void osdInit(ParamBlock* params);
// Ordered shutdown (after the threads have met): ends the decoder thread and
// frees the uploads still queued for it.
void osdDone();

// Lays out channel 0 to 3 with its settings (a channel outside 0-3 or no
// settings does nothing).
void osdApplyParams(int channel, OsdTextSettings* settings);
// Copies the slots (sharing their data) and the text settings of one channel to another.
void osdCopyChannel(int source, int target);
// Channel 0: empties slot 0-15; a higher index switches the channel's text off.
void osdFreeSlot(int slot);
// Puts a text into a slot of channel 0: drawn once into the DMA image when
// static, expanded on every frame when dynamic.
void osdSetText(int slot, int x, int y, const char* text, int font, int style);
// An upload for a slot; takes ownership of the request's data.
void osdLoadSlot(OverlayRequest* request);

// Calls the capture thread makes on its frames.
// Geometry of a channel's frames: height, layout (2 UYVY, 0 NV12) and pitch in bytes.
void osdSetFrameFormat(int channel, int width, int height, int layout, int pitch);
// The channel's contiguous image buffer (virtual and physical address), or none.
void osdSetDMA(int channel, void* virt, uint32_t phys);
// Burns the channel's text and images into one frame.
void osdRender(int channel, void* frame_virt, uint32_t frame_phys);
// Draws a caption into a frame with the channel's settings (no template expansion).
void osdDrawString(int channel, void* frame_virt, const char* text);

