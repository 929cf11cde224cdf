// Decoding of uploaded overlay images (uncompressed BMP and PNG) straight from
// the upload buffer, either row by row into a row writer (direct decoding into
// a channel's DMA image) or into a run-length image for a slot.
#pragma once

#include <cstdint>

#include "capture/osd_slot.h"

struct OsdDecodeContext;
// Called once per image row, top row first, with the row's pixels as R, G, B
// (bytes_per_pixel 3) or R, G, B, A (4); the context's width is the pixel count.
using OsdRowWriter = void (*)(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel);

// One direct decode: where the image goes and what the row writers may touch.
struct OsdDecodeContext {
  int32_t x, y;           // the image's top-left; y moves down one row per call
  int32_t width, height;  // set by the decoder from the image header
  uint32_t alpha;         // background colour (RGB565-like word) of partly transparent pixels
  // Bounds of the target (the channel's DMA image).
  uint8_t* image;
  uint64_t image_size;    // bytes of the DMA image
  int32_t pitch;          // bytes a line
  int32_t frame_height;   // lines
  int32_t pixel_limit;    // pixels a line
  OsdRowWriter layout_writer;  // the layout's row writer (used by wrapping writers)
  int32_t channel;             // the burn-in channel whose DMA image this is
  int32_t layout;
};

// The background colour of a context's alpha word, as R, G, B.
void osd_background_rgb(uint32_t alpha, uint8_t rgb[3]);

// Windows bitmaps, 24 or 32 bits a pixel, uncompressed, bottom-up. The rows
// are rewritten in place inside data. 0, or -1 when the blob is refused
// (nothing is written then).
int bmpDecodeRows(uint8_t* data, uint32_t length, OsdDecodeContext* ctx, OsdRowWriter writer);
// 0 when the request holds a complete RLEA image of the bitmap (data, length,
// width, height, kind 2), -1 otherwise (the request's data is then untouched).
int bmpDecodeToImage(uint8_t* data, uint32_t length, OverlayRequest* req);

// PNG through the system's libpng: 8-bit RGB or RGBA for both forms, grey with
// alpha for the image form too; 16-bit, interlaced and images above 4096 x 4096
// are refused. libpng's errors are logged ("png error: %s").
int pngDecodeRows(const uint8_t* data, uint32_t length, OsdDecodeContext* ctx, OsdRowWriter writer);
int pngDecodeToImage(const uint8_t* data, uint32_t length, OverlayRequest* req);

// Tests: called before every decoded row with the row's number (no lock held).
void osd_set_decode_row_hook(void (*hook)(int row));
// Called by the decoders before every row: yields the processor every 32 rows.
void osd_decode_row_started(int row);
