#include "tests/support/osd_screen_text.h"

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
