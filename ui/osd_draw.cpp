// The drawing primitives of the menu display on the OSD back buffers.
#include "ui/osd_draw.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "capture/osd_font.h"
#include "core/log.h"
#include "core/framecopy.h"
#include "ui/osd_planes.h"

namespace {

// Latin-1 letters (second byte of C3) and their code page glyphs.
struct Mapping {
  // The byte after 0xC3 that selects the entry. Each value occurs once in kC3, so the linear
  // search in osd_map_char finds at most one glyph for it.
  uint8_t second;
  uint8_t glyph;
};
constexpr Mapping kC3[] = {{0x81, 157}, {0x84, 142}, {0x85, 143}, {0x89, 144}, {0x91, 165}, {0x96, 153},
                           {0x9C, 154}, {0xA0, 133}, {0xA1, 160}, {0xA2, 131}, {0xA3, 158}, {0xA4, 132},
                           {0xA5, 134}, {0xA7, 135}, {0xA8, 138}, {0xA9, 130}, {0xAA, 136}, {0xAB, 137},
                           {0xAC, 141}, {0xAD, 161}, {0xAE, 140}, {0xAF, 139}, {0xB1, 164}, {0xB2, 149},
                           {0xB3, 162}, {0xB4, 147}, {0xB5, 159}, {0xB6, 148}, {0xB9, 151}, {0xBA, 163},
                           {0xBB, 150}, {0xBC, 129}, {0xBF, 152}};

// osd_map_char takes a second byte only when this holds. A 0xC2 or 0xC3 followed by anything else,
// the terminator included, is shown as its own code and the next byte is left for the following
// call.
bool continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Glyph row bits of the menu font for the cell height, the cell's leftmost
// column in bit (cell width - 1).
uint32_t menu_row(uint8_t code, int row, int cell_h) {
  // The cell height picks the font. 16 uses font 2, 26 uses font 3 read five rows further down,
  // and any other height (the 13 of the default cell) uses font 1. Bits above cell width - 1 are
  // never tested by draw_glyph.
  if (cell_h == 16)
    return osd_glyph_row(2, code, row) >> 3;
  if (cell_h == 26)
    return (osd_glyph_row(3, code, row + 5) << 5) >> 7;  // the 24-bit row, shifted right by 7
  return osd_glyph_row(1, code, row);                    // 8 columns in a 9-pixel cell: column 0 empty
}

// Both planes' back buffers taken together. Drawing needs both, so a closed plane makes every
// primitive a no-op.
struct Planes {
  OsdSurface colour;
  OsdSurface attr;
  bool open() const { return colour.pixels && attr.pixels; }
};

// Each caller holds the OSD lock while using the result, because an OsdSurface is only valid under
// it.
Planes surfaces() { return {osd_surface(0), osd_surface(1)}; }

// RGB565 stored little-endian, two bytes per pixel. For example, c = 0xF800 writes 0x00 at x * 2
// and 0xF8 after it.
void put_colour(const OsdSurface& s, int x, int y, uint16_t c) {
  uint8_t* p = s.pixels + size_t(y) * size_t(s.lineLength) + size_t(x) * 2;
  p[0] = uint8_t(c);
  p[1] = uint8_t(c >> 8);
}

// The attribute plane packs two pixels per byte, so pixel x lives in byte x / 2 of its line.
uint8_t& attr_byte(const OsdSurface& s, int x, int y) {
  return s.pixels[size_t(y) * size_t(s.lineLength) + size_t(x) / 2];
}

// Even x takes the high nibble and odd x the low one; the neighbour's nibble is kept. For example,
// x = 4, a = 7 and a byte of 0x03 give 0x73.
void set_attr(const OsdSurface& s, int x, int y, int a) {
  uint8_t& b = attr_byte(s, x, y);
  b = (x & 1) ? uint8_t((b & 0xF0) | (a & 0xF)) : uint8_t((b & 0x0F) | (a & 0xF) << 4);
}

// ORs the level into the pixel's nibble instead of replacing it, so an existing level can only
// gain bits.
void or_attr(const OsdSurface& s, int x, int y, int a) {
  uint8_t& b = attr_byte(s, x, y);
  b |= (x & 1) ? uint8_t(a & 0xF) : uint8_t((a & 0xF) << 4);
}

// Tested against the colour plane only. draw_glyph and overlay_draw_icon use it for the attribute
// plane too, which osd_surface gives the same 640 x 480 size.
bool inside(const OsdSurface& s, int x, int y) { return x >= 0 && y >= 0 && x < s.width && y < s.height; }

// Only set bits are written, in colour and in blend level. Clear bits leave the background as it
// was. Column c reads bit cw - 1 - c.
void draw_glyph(const Planes& p, int x, int y, uint8_t code, uint16_t colour, int attr) {
  const int cw = osd_char_w(), ch = osd_font_h();
  for (int r = 0; r < ch; r++) {
    const uint32_t bits = menu_row(code, r, ch);
    for (int c = 0; c < cw; c++) {
      if (!((bits >> (cw - 1 - c)) & 1) || !inside(p.colour, x + c, y + r))
        continue;
      put_colour(p.colour, x + c, y + r, colour);
      set_attr(p.attr, x + c, y + r, attr);
    }
  }
}

// Rectangle clipped to a plane: false when nothing is left.
bool clip(const OsdSurface& s, int& x, int& y, int& w, int& h) {
  // For example, x = -10 and w = 30 on a 640-wide plane: x1 = 20, x becomes 0 and w becomes 20.
  const int x1 = std::min(x + w, s.width), y1 = std::min(y + h, s.height);
  x = std::max(x, 0);
  y = std::max(y, 0);
  w = x1 - x;
  h = y1 - y;
  return w > 0 && h > 0;
}

// Copies the line at row y into the following lines - 1 rows (the DMA engine's line replication).
void replicate(const OsdSurface& s, int x_bytes, int y, int len, int lines, int bytes_per_unit) {
  // With fewer than two lines, the row already written is the whole fill.
  if (lines < 2)
    return;
  uint8_t* first = s.pixels + size_t(y) * size_t(s.lineLength) + size_t(x_bytes);
  // A length that is not a whole number of units, or a missing copier, falls back to row-by-row
  // memcpy from the first row.
  if (len % bytes_per_unit != 0 || !s.copier) {
    for (int k = 1; k < lines; k++)
      std::memcpy(first + size_t(k) * size_t(s.lineLength), first, size_t(len));
    return;
  }
  // The width is counted in units (2-byte pixels or attribute bytes). The height counts only the
  // lines after row y, which are written from first + lineLength.
  BufferGfx_Dimensions dim;
  dim.width = len / bytes_per_unit;
  dim.height = lines - 1;
  dim.lineLength = s.lineLength;
  Framecopy_replicate_line(s.copier, &dim, first, first + s.lineLength);
}

// x and len are in bytes and are clipped to width * 2 bytes per line, not to lineLength. For
// example, x = 1270 and len = 20 fill 10 bytes. An odd clipped length takes replicate's memcpy
// path.
void fill_bytes_locked(const OsdSurface& s, int x, int y, int len, int lines, uint8_t value) {
  const int line_bytes = s.width * 2;
  const int x1 = std::min(x + len, line_bytes), y1 = std::min(y + lines, s.height);
  x = std::max(x, 0);
  y = std::max(y, 0);
  if (x1 <= x || y1 <= y)
    return;
  std::memset(s.pixels + size_t(y) * size_t(s.lineLength) + size_t(x), value, size_t(x1 - x));
  replicate(s, x, y, x1 - x, y1 - y, 2);
}

void fill_attr_locked(const OsdSurface& s, OsdRect r, int attr) {
  if (!clip(s, r.x, r.y, r.width, r.height))
    return;
  // b0 rounds down and b1 rounds up, so an odd edge takes the whole byte. For example, x = 3 and
  // width = 2 give bytes 1 and 2, which are pixels 2 to 5.
  const int b0 = r.x / 2, b1 = std::min((r.x + r.width + 1) / 2, s.width / 2);
  // Both nibbles of each byte get the same level.
  const uint8_t v = uint8_t((attr & 0xF) << 4 | (attr & 0xF));
  std::memset(s.pixels + size_t(r.y) * size_t(s.lineLength) + size_t(b0), v, size_t(b1 - b0));
  replicate(s, b0, r.y, b1 - b0, r.height, 1);
}

}  // namespace

// Only 0xC2 0xBF and the kC3 entries have glyphs. Any other two-byte 0xC2/0xC3 sequence is logged,
// both bytes are consumed, and a space is shown. Control bytes become spaces, and other bytes are
// used as code page indexes as they are.
uint8_t osd_map_char(const unsigned char*& p) {
  const unsigned char c = *p++;
  if ((c == 0xC2 || c == 0xC3) && continuation(*p)) {
    const unsigned char d = *p++;
    if (c == 0xC2 && d == 0xBF)
      return 168;
    if (c == 0xC3)
      for (const Mapping& m : kC3)
        if (m.second == d)
          return m.glyph;
    log_printf("unhandled unicode %02x %02x\n", c, d);
    return ' ';
  }
  return c < 0x20 ? uint8_t(' ') : c;
}

void overlay_draw_text(OsdRect* rect, const char* text, int count, uint32_t argb) {
  const int cw = osd_char_w(), ch = osd_font_h();
  // ARGB8888 to RGB565 with the top 3 bits as blend level. For example, 0xE0FF8040 gives red 0x1F,
  // green 0x20 and blue 0x08, so the colour is 0xFC08 and attr is 7.
  const uint16_t colour = uint16_t(((argb >> 19) & 0x1F) << 11 | ((argb >> 10) & 0x3F) << 5 | ((argb >> 3) & 0x1F));
  const int attr = int(argb >> 29);
  // Set before the lock and the checks, so the caller gets the size even when nothing is drawn.
  rect->width = count * cw;
  rect->height = ch;
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (!p.open() || !text || rect->y < 0 || rect->x < 0 || rect->y + ch > p.colour.height ||
      rect->x + count * cw > p.colour.width)
    return;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // A mapped two-byte sequence fills one cell. The loop stops at count cells or at the terminator,
  // whichever comes first, so it stays inside the area checked above.
  for (int i = 0; i < count && *s; i++)
    draw_glyph(p, rect->x + i * cw, rect->y, osd_map_char(s), colour, attr);
}

void overlay_draw_icon(int x, int y, const uint16_t icon[16], uint16_t rgb565) {
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (!p.open() || !icon)
    return;
  for (int r = 0; r < 16; r++) {
    for (int c = 0; c < 16; c++) {
      if (!((icon[r] >> (15 - c)) & 1) || !inside(p.colour, x + c, y + r))
        continue;
      put_colour(p.colour, x + c, y + r, rgb565);
      or_attr(p.attr, x + c, y + r, 7);
    }
  }
}

// The single colour byte is written to both bytes of each pixel, so a colour c ends up as the
// RGB565 value c * 0x101.
void fillSquare(const OsdRect& rect, uint8_t colour, int attr) {
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (!p.open())
    return;
  int x = rect.x, y = rect.y, w = rect.width, h = rect.height;
  if (x < 0 || y < 0 || x + w > p.colour.width || y + h > p.colour.height) {
    log_printf("%s: %d,%d %dx%d %ldx%ld\n", "fillSquare", x, y, w, h, long(p.colour.width), long(p.colour.height));
    if (!clip(p.colour, x, y, w, h))
      return;
  }
  // Pixel coordinates become byte offsets, two bytes per colour pixel.
  fill_bytes_locked(p.colour, 2 * x, y, 2 * w, h, colour);
  fill_attr_locked(p.attr, OsdRect{x, y, w, h}, attr);
}

void osd_fill_bytes(int x_bytes, int y, int length, int lines, uint8_t value) {
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (p.open())
    fill_bytes_locked(p.colour, x_bytes, y, length, lines, value);
}

void osd_fill_attr(const OsdRect& rect, int attr) {
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (p.open())
    fill_attr_locked(p.attr, rect, attr);
}

// Each plane is moved whole lines at a time, including any bytes past the visible width. When n
// reaches the height nothing is moved, and the clear below then empties the entire attribute
// plane. The colour plane's bottom rows keep their old pixels.
void osd_scroll(int n) {
  std::lock_guard<std::mutex> g(osd_lock());
  const Planes p = surfaces();
  if (!p.open() || n <= 0)
    return;
  n = std::min(n, p.colour.height);
  const OsdSurface planes[2] = {p.colour, p.attr};
  const int units[2] = {2, 1};
  for (int i = 0; i < 2; i++) {
    const OsdSurface& s = planes[i];
    if (n < s.height) {
      BufferGfx_Dimensions dim;
      dim.width = s.lineLength / units[i];
      dim.height = s.height - n;
      dim.lineLength = s.lineLength;
      Framecopy_move_rect(s.copier, &dim, s.pixels + size_t(n) * size_t(s.lineLength), s.pixels);
    }
  }
  std::memset(p.attr.pixels + size_t(p.attr.height - n) * size_t(p.attr.lineLength), 0,
              size_t(n) * size_t(p.attr.lineLength));
}
