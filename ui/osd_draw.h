// Drawing on the OSD planes' back buffers: menu text, 16 x 16 icons, filled
// rectangles and scrolling. Nothing is visible before overlay_flip. Each
// operation takes the OSD lock; while the planes are closed it does nothing.
// Every write is clipped to the planes.
#pragma once

#include <cstdint>

struct OsdRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Draws count characters (UTF-8 two-byte sequences of the Latin-1 block map to
// the font's code page) at the rectangle's x, y in the menu cell, in an ARGB
// colour (RGB565 from red, green, blue; the blend level is alpha >> 5). Sets
// the rectangle's width to count x cell width and its height to the cell
// height. A text that would not fit the plane whole is not drawn.
void overlay_draw_text(OsdRect* rect, const char* text, int count, uint32_t argb);
// A 16 x 16 one-bit icon (bit 15 of each row the leftmost pixel): set bits get
// the colour and blend level 7.
void overlay_draw_icon(int x, int y, const uint16_t icon[16], uint16_t rgb565);
// Fills a rectangle of both planes (clipped, with a log line, when it reaches outside).
void fillSquare(const OsdRect& rect, uint8_t colour, int attr);
// Fills a rectangle of the colour plane with one byte value (x and length in bytes).
void osd_fill_bytes(int x_bytes, int y, int length, int lines, uint8_t value);
// Fills a rectangle of the attribute plane; an odd edge also sets its neighbour's nibble.
void osd_fill_attr(const OsdRect& rect, int attr);
// Moves both planes up by n lines; the attribute plane's bottom n lines become transparent.
void osd_scroll(int n);

// The glyph a menu text shows at *p, advancing p past it (one byte, or two
// for a mapped UTF-8 sequence). Returns the code page index (0x20-0xFF).
uint8_t osd_map_char(const unsigned char*& p);
