// The frame-number barcode of the simulated picture sources. A frame number
// (16 bits) is drawn into the luma plane as big black and white blocks that
// survive scaling and H.264 or JPEG coding: a row of 24 cells, each 1/24 of
// the picture's width and 2/27 of its height, one cell height below the top
// edge (start marker white-black, 16 data bits most significant first, a
// 4-bit check, end marker black-black), with a marker row of alternating
// cells below it. Reading it back tells whether the picture was mirrored
// left-right and turned upside down.
#pragma once

#include <cstdint>

struct SimBarcode {
  int value = -1;        // frame number modulo 65536, -1 when none was found
  bool h_mirrored = false;
  bool v_flipped = false;
};

// Draws the barcode of value into a luma plane (and grey chroma is the caller's).
void sim_barcode_write(uint8_t* luma, int width, int height, int pitch, uint32_t value);
// Reads the barcode back from a luma plane.
SimBarcode sim_barcode_read(const uint8_t* luma, int width, int height, int pitch);
// The same from a packed UYVY picture (luma at odd bytes).
SimBarcode sim_barcode_read_uyvy(const uint8_t* frame, int width, int height, int pitch);
