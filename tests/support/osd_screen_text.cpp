#include "tests/support/osd_screen_text.h"

#include <cstdio>
#include <cstring>

#include "capture/osd_font.h"

namespace {

// The menu font's row bits for a cell height (the cell's leftmost column in bit cell_w - 1).
uint32_t cell_row(uint8_t code, int row, int cell_h) {
  if (cell_h == 16)
    return osd_glyph_row(2, code, row) >> 3;
  if (cell_h == 26)
    return (osd_glyph_row(3, code, row + 5) << 5) >> 7;
  return osd_glyph_row(1, code, row);
}

bool lit(const SimOsdPlane& p, int x, int y) {
  if (x < 0 || y < 0 || x >= p.width || y >= p.height)
    return false;
  const uint8_t b = p.bytes[size_t(y) * size_t(p.line_length) + size_t(x) / 2];
  return (((x & 1) ? b : b >> 4) & 0xF) == 7;
}

char read_cell(const SimOsdPlane& p, int x, int y, int cell_w, int cell_h) {
  for (int code = 0x20; code < 0x100; code++) {
    bool same = true;
    for (int r = 0; r < cell_h && same; r++) {
      const uint32_t bits = cell_row(uint8_t(code), r, cell_h);
      for (int c = 0; c < cell_w && same; c++)
        same = (((bits >> (cell_w - 1 - c)) & 1) != 0) == lit(p, x + c, y + r);
    }
    if (same)
      return char(code);
  }
  return '?';
}

}  // namespace

std::string osd_read_text(const SimOsdPlane& attr, int x, int y, int count, int cell_w, int cell_h) {
  std::string out;
  for (int i = 0; i < count; i++)
    out.push_back(read_cell(attr, x + i * cell_w, y, cell_w, cell_h));
  while (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

std::string osd_read_lines(const SimOsdPlane& attr, int x0, int y0, int pitch, int rows, int count, int cell_w,
                           int cell_h) {
  std::string out;
  for (int r = 0; r < rows; r++) {
    const std::string line = osd_read_text(attr, x0, y0 + r * pitch, count, cell_w, cell_h);
    if (!line.empty())
      out += line + "\n";
  }
  return out;
}

SimOsdPlane osd_plane_from_dump(const std::string& dump) {
  SimOsdPlane p;
  const size_t eol = dump.find('\n');
  if (eol == std::string::npos || std::sscanf(dump.c_str(), "%d %d %d", &p.width, &p.height, &p.line_length) != 3)
    return p;
  const size_t need = size_t(p.line_length) * size_t(p.height);
  if (p.width <= 0 || p.height <= 0 || dump.size() - eol - 1 < need)
    return SimOsdPlane{};
  p.visible = true;
  p.bpp = 4;
  p.bytes.resize(need);
  std::memcpy(p.bytes.data(), dump.data() + eol + 1, need);  // a block copy: the journeys read the plane often
  return p;
}

namespace {

bool cell_matches(const SimOsdPlane& p, int x, int y, uint8_t code, int cell_w, int cell_h) {
  for (int r = 0; r < cell_h; r++) {
    const uint32_t bits = cell_row(code, r, cell_h);
    for (int c = 0; c < cell_w; c++)
      if ((((bits >> (cell_w - 1 - c)) & 1) != 0) != lit(p, x + c, y + r))
        return false;
  }
  return true;
}

}  // namespace

bool osd_find_text(const SimOsdPlane& attr, const std::string& text, int cell_w, int cell_h, int* x, int* y) {
  if (!attr.visible || text.empty())
    return false;
  const int width = int(text.size()) * cell_w;
  const auto matches = [&](int left, int top) {
    for (size_t i = 0; i < text.size(); i++)
      if (!cell_matches(attr, left + int(i) * cell_w, top, uint8_t(text[i]), cell_w, cell_h))
        return false;
    if (x)
      *x = left;
    if (y)
      *y = top;
    return true;
  };
  // The text's first lit pixel (its anchor): wherever the text stands, the
  // plane has that pixel lit, so only the places that put the anchor on a
  // lit pixel are tried, in the same order as a scan of every place.
  int anchor_x = -1, anchor_y = -1;
  for (size_t i = 0; i < text.size() && anchor_x < 0; i++)
    for (int r = 0; r < cell_h && anchor_x < 0; r++)
      for (int c = 0; c < cell_w && anchor_x < 0; c++)
        if ((cell_row(uint8_t(text[i]), r, cell_h) >> (cell_w - 1 - c)) & 1) {
          anchor_x = int(i) * cell_w + c;
          anchor_y = r;
        }
  if (anchor_x < 0) {
    // Blanks only: every place.
    for (int top = 0; top + cell_h <= attr.height; top++)
      for (int left = 0; left + width <= attr.width; left++)
        if (matches(left, top))
          return true;
    return false;
  }
  for (int top = 0; top + cell_h <= attr.height; top++) {
    const int row = top + anchor_y;
    for (int left = 0; left + width <= attr.width; left++) {
      const int px = left + anchor_x;
      // Two pixels a byte: both unlit when the byte is clear.
      if ((px & 1) == 0 && attr.bytes[size_t(row) * size_t(attr.line_length) + size_t(px) / 2] == 0) {
        left++;
        continue;
      }
      if (lit(attr, px, row) && matches(left, top))
        return true;
    }
  }
  return false;
}
