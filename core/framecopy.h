// Rectangle copies between physically contiguous buffers on the DMA copy
// device: a generic two-dimensional copy, a frame copy between two graphics
// buffers (luma, then chroma for NV12), a line fill and an overlap-safe
// rectangle move. Every request is made under the DMA-copy lock shared with
// the framework's frame copier.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai.h"

// Opens the DMA copy device once (start-up).
void Framecopy2_open();
// One request: lines of bytes_per_line bytes between physical addresses; a
// source pitch of 0 copies the same source line into every destination line.
// Pitches may be negative. Logs "[Framecopy] Failed to execute memcpy" on
// failure. 0 or -1.
int dma_copy_2d(uint32_t dst, uint32_t src, uint32_t bytes_per_line, int32_t dst_pitch, int32_t src_pitch,
                uint32_t lines);
// Copies the source buffer's rectangle (its dimensions) to the destination's
// position; NV12 buffers also get their chroma. 0 or -1.
int Framecopy_accel_execute2(Framecopy_Handle fc, Buffer_Handle src, Buffer_Handle dst);
// Fills a rectangle (dim's width and height, dim's line length) at dst with
// copies of the line at src. Virtual addresses in the arena. 0 or -1.
int Framecopy_replicate_line(Framecopy_Handle fc, const BufferGfx_Dimensions* dim, const void* src, void* dst);
// Moves a rectangle between two places with the same line length; overlapping
// moves (scrolls either way) are safe. 0 or -1.
int Framecopy_move_rect(Framecopy_Handle fc, const BufferGfx_Dimensions* dim, const void* src, void* dst);
