// The decode of an uploaded BMP or PNG on the decoder thread, and the row
// writers and colour conversion of direct decoding into a DMA image.
#pragma once

#include <cstdint>

#include "capture/image_decode.h"

// A Worker task: owns the request copy and its blob; publishes into the slot.
void* osdDecodeTask(void* arg);

// Row writers of direct decoding (layouts 0 and 2), bounded by the context's
// frame and DMA image; each call moves the context's y one row down.
void osdRowNV12(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel);
void osdRowUYVY(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel);

// Full-range luma and chroma centred on 128 (integers, low byte of the result).
inline uint8_t rgbToY(int r, int g, int b) { return uint8_t((77 * r + 150 * g + 29 * b) >> 8); }
inline uint8_t rgbToCb(int r, int g, int b) { return uint8_t((-38 * r - 74 * g + 112 * b + 32768) >> 8); }
inline uint8_t rgbToCr(int r, int g, int b) { return uint8_t((112 * r - 94 * g - 18 * b + 32768) >> 8); }
