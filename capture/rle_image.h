// Run-length burn-in images: 4-bit codes in runs of 1 to 271 pixels, encoded
// once from decoded pictures and drawn straight onto every frame.
//
// A code byte b with a non-zero low nibble is a run of (b & 0x0F) pixels of
// value b >> 4; a byte with a zero low nibble and the byte n after it is a run
// of 16 + n pixels. Value 0 is transparent.
#pragma once

#include <cstdint>

#include "capture/osd_slot.h"

constexpr int kRleMaxRun = 271;

// Kinds of image (the slot states they become).
constexpr int32_t kRleKindRle = kOsdSlotRle;
constexpr int32_t kRleKindRlea = kOsdSlotRlea;

// An image being encoded, then its finished data.
struct RleImage {
  uint8_t* data;
  uint32_t length;
  int32_t width;
  int32_t height;
  uint8_t run_value;   // pending run: code byte (value in the high nibble)
  int32_t run_count;
  int32_t kind;        // kRleKindRle or kRleKindRlea
  uint64_t capacity;   // bytes allocated for data
};

// Starts an image of width x height pixels of the given kind: a buffer of
// width x height bytes (enough for any image), nothing pending. 0, or -1 when
// the buffer cannot be allocated (the image is then empty).
int rleBegin(RleImage* img, int32_t width, int32_t height, int32_t kind = kRleKindRlea);
// Encodes one row of width pixels: R, G, B, A (4 bytes a pixel) or R, G, B.
void rleEncodeRowRGBA(RleImage* img, const uint8_t* row);
void rleEncodeRowRGB(RleImage* img, const uint8_t* row);
// Writes a run of count pixels of a code byte (value in the high nibble).
void rleEmitRun(RleImage* img, uint8_t value, int32_t count);
// Writes the pending run and shrinks the buffer to the data's length.
void rleFinish(RleImage* img);
// Frees the data (a discarded image).
void rleDiscard(RleImage* img);

// The code of one pixel of an image of the given kind (alpha 255 for RGB).
uint8_t rle_pixel_code(int32_t kind, uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool has_alpha);

// Blits of a state-1 (RLE) or state-2 (RLEA) slot onto a frame of pitch bytes
// a line and height lines: the NV12 luma plane (1 byte a pixel) or UYVY (luma
// in the second byte of each pixel, chroma kept). Everything outside the
// frame and outside the slot's rectangle is left alone.
void rleBlitLuma(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height);
void rleaBlitLuma(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height);
void rleBlitUyvy(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height);
void rleaBlitUyvy(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height);
