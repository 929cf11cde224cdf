// Bitmap fonts and the text drawer of the burn-in (and the glyphs of the menus).
//
// Four fonts, numbered as the font byte of OsdTextSettings: 1 is 8x13, 2 is
// 16x16, 3 is 19x32 and 4 is the 19x32 glyphs drawn as 2 x 2 blocks (38x64).
// Every table holds 224 glyphs, character codes 0x20 to 0xFF (code page 437
// with A-acute, a-tilde and o-tilde at 157-159).
#pragma once

#include <cstdint>

#include "core/param_block.h"

enum OsdFont : uint8_t {
  OSD_FONT_OFF = 0,
  OSD_FONT_8X13 = 1,
  OSD_FONT_16X16 = 2,
  OSD_FONT_19X32 = 3,
  OSD_FONT_38X64 = 4,
};

// Cell sizes by font number 0-4 (entry 0 serves only the layout of a text that is off).
inline constexpr int osdFontWidth[5] = {8, 8, 16, 19, 38};
inline constexpr int osdFontHeight[5] = {13, 13, 16, 32, 64};

inline constexpr int OSD_GLYPH_COUNT = 224;
inline constexpr int OSD_GLYPH_FIRST = 0x20;

// One byte a row, bit 7 the leftmost column.
extern const uint8_t font8x13[OSD_GLYPH_COUNT][13];
// One 16-bit word a row, bit 15 the leftmost column.
extern const uint16_t font16x16[OSD_GLYPH_COUNT][16];
// Three bytes a row: columns 0-7 are bits 7-0 of the first byte, 8-15 of the
// second, 16-18 bits 7-5 of the third.
extern const uint8_t font19x32[OSD_GLYPH_COUNT][96];

// Frame layouts of the text drawer: 0 an 8-bit luma plane (the first plane of
// NV12, chroma untouched), 2 UYVY. Any code but 2 draws as luma.
inline constexpr int OSD_LAYOUT_NV12 = 0;
inline constexpr int OSD_LAYOUT_UYVY = 2;

inline constexpr int OSD_TEXT_SIZE = 180;  // at most 179 characters and the terminator

// The fields of a burn-in channel that the text drawer reads.
struct OsdTextChannel {
  uint32_t text_offset = 0;    // byte offset of the text's top-left pixel in the frame
  uint32_t pitch = 0;          // bytes a frame line
  uint32_t height = 0;         // frame lines (of the luma plane for layout 0)
  int32_t layout = 0;          // OSD_LAYOUT_*
  int32_t chars_per_line = 0;  // characters drawn on a text line; the rest are skipped
  char text[OSD_TEXT_SIZE] = {};
};

// A glyph row of a table font (1-3) as bits, the leftmost column in bit
// (osdFontWidth[font] - 1). Codes below 0x20 give the blank glyph.
uint32_t osd_glyph_row(int font, uint8_t code, int row);

struct OsdTextExtent {
  int width;   // the longest line's character count x font width
  int height;  // (newlines + 1) x font height
};

// Measures a NUL-terminated text; every character but the newline counts.
OsdTextExtent osdMeasureText(const char* text, int font_width, int font_height);

// Draws the channel's text into a frame at the channel's text offset, in the
// settings' font and background style (style taken modulo 8). Writes stay
// inside the frame (pitch x height bytes; layout 0 never touches the chroma
// plane): lines below the frame and columns past its right edge are dropped.
void osdDrawText(const OsdTextChannel& channel, const OsdTextSettings& settings, uint8_t* frame);
