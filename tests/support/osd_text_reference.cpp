/*
 * Draws burn-in text straight into a luma or UYVY frame one pixel at a time, as the reference the
 * fast text drawer is checked against. split_lines cuts the channel text into drawn lines, fg_at
 * reads glyph bits from the font tables, and luma_rule sets each covered pixel's luma by style.
 * For UYVY frames at fonts 1 and 2, a second pass then sets chroma to neutral over pixel pairs.
 */
#include "tests/support/osd_text_reference.h"

#include <string>
#include <vector>

namespace {

// Reads glyph pixel (col, row) straight from the table bytes of a font.
bool glyph_pixel(int font, uint8_t code, int col, int row) {
  // Control codes draw as a blank glyph, which also covers the zero that split_lines stores as
  // next at a line's end.
  if (code < 0x20)
    code = 0x20;
  int g = code - 0x20;
  // Font 1 keeps one byte per row and font 2 one 16-bit word, both with the leftmost column in the
  // top bit; every other table number reads the 19x32 table at three bytes per row.
  if (font == 1)
    return (font8x13[g][row] >> (7 - col)) & 1;
  if (font == 2)
    return (font16x16[g][row] >> (15 - col)) & 1;
  const uint8_t* bytes = font19x32[g] + row * 3;
  return (bytes[col / 8] >> (7 - col % 8)) & 1;
}

struct Glyph {
  int width;
  int height;
};

Glyph table_size(int font) {
  if (font == 1)
    return {8, 13};
  if (font == 2)
    return {16, 16};
  return {19, 32};
}

// Out-of-cell positions count as unlit, so ring tests at the glyph's edges need no bounds checks
// of their own.
bool fg_at(int font, uint8_t code, int col, int row) {
  Glyph g = table_size(font);
  if (col < 0 || row < 0 || col >= g.width || row >= g.height)
    return false;
  return glyph_pixel(font, code, col, row);
}

// The new luma of a pixel; returns false when the style leaves it as it is.
bool luma_rule(int style, bool outline, bool fg, bool ring, uint8_t& y) {
  // Outline changes only glyph pixels (to 239) and their four-neighbour ring (to 16); every other
  // pixel keeps its luma.
  if (outline) {
    if (fg || ring) {
      y = fg ? 239 : 16;
      return true;
    }
    return false;
  }
  switch (style) {
    case 0: y = fg ? 239 : 16; return true;
    case 1: if (fg) { y = 239; return true; } return false;
    // Styles 2 and 3 darken the background to half or a quarter of its luma, so a background of
    // 200 becomes 100 or 50.
    case 2: y = fg ? 239 : uint8_t(y / 2); return true;
    case 3: y = fg ? 239 : uint8_t(y / 4); return true;
    case 4: if (fg) { y = 16; return true; } return false;
    case 5: y = fg ? 16 : 239; return true;
    default: return false;
  }
}

struct Line {
  std::vector<uint8_t> drawn;
  uint8_t next = 0;
};

std::vector<Line> split_lines(const char* text, int limit) {
  std::vector<Line> lines(1);
  std::vector<std::vector<uint8_t>> all(1);
  // Text ends at a NUL or after OSD_TEXT_SIZE bytes, whichever comes first; each newline starts a
  // new line, even an empty one.
  for (int i = 0; i < OSD_TEXT_SIZE && text[i]; ++i) {
    if (text[i] == '\n') {
      all.emplace_back();
      continue;
    }
    all.back().push_back(uint8_t(text[i]));
  }
  lines.resize(all.size());
  for (size_t l = 0; l < all.size(); ++l) {
    // A negative chars_per_line draws nothing on any line; a longer line is cut at the limit.
    size_t n = limit < 0 ? 0 : std::min(all[l].size(), size_t(limit));
    lines[l].drawn.assign(all[l].begin(), all[l].begin() + long(n));
    // The byte after the last drawn one: a skipped character, or the end of the line.
    lines[l].next = n < all[l].size() ? all[l][n] : 0;
  }
  return lines;
}

}  // namespace

void osd_reference_draw(const OsdTextChannel& ch, const OsdTextSettings& s, uint8_t* frame) {
  int font = s.enabled, style = s.transparent % 8;
  // Enabled values outside 1 to 4 draw nothing, and so do style 7 (transparent 7, 15, ...) and a
  // zero pitch.
  if (font < 1 || font > 4 || style == 7 || ch.pitch == 0)
    return;
  bool uyvy = ch.layout == 2;
  int bpp = uyvy ? 2 : 1;
  int width = int(ch.pitch) / bpp, height = int(ch.height);
  if (uint64_t(ch.text_offset) >= uint64_t(ch.pitch) * ch.height)
    return;
  int x0 = int(ch.text_offset % ch.pitch) / bpp, y0 = int(ch.text_offset / ch.pitch);
  bool outline = style == 6 && font >= 2;
  // Style 6 outlines only fonts 2 to 4; with font 1 it acts as style 1 and changes only glyph
  // pixels.
  int rule_style = (style == 6 && font == 1) ? 1 : style;
  int table = font == 4 ? 3 : font;
  Glyph g = table_size(table);
  // Font 4 is the 19x32 table doubled, so cell is 38 and advance is 64; lines step down by the
  // scaled glyph height.
  int scale = font == 4 ? 2 : 1;
  int cell = g.width * scale;
  int advance = g.height * scale;

  // Leading pixels of a line drawn alone and trailing columns of the next character.
  uintptr_t addr = reinterpret_cast<uintptr_t>(frame + ch.text_offset);
  int lead = 0, trail = 0;
  if (font <= 2) {
    if (uyvy)
      lead = trail = (addr % 4 == 2) ? 1 : 0;
    else
      trail = int((4 - addr % 4) % 4);
  }

  std::vector<Line> lines = split_lines(ch.text, ch.chars_per_line);
  for (size_t l = 0; l < lines.size(); ++l) {
    const Line& line = lines[l];
    int n = int(line.drawn.size());
    if (n == 0)
      continue;
    int top = y0 + int(l) * advance;
    int span = n * cell + trail;
    for (int fy = top; fy < top + advance && fy < height; ++fy) {
      int row = (fy - top) / scale;
      uint8_t* line_base = frame + size_t(fy) * ch.pitch;
      std::vector<int> fg_of(size_t(span), 0);
      for (int j = 0; j < span; ++j) {
        int px = x0 + j;
        int k = j / cell;
        // Trailing columns past the last drawn character take their pixels from the first skipped
        // character, or from a blank at the line's end.
        uint8_t code = k < n ? line.drawn[size_t(k)] : line.next;
        int col = (j - k * cell) / scale;
        bool fg = fg_at(table, code, col, row);
        bool ring = !fg && (fg_at(table, code, col - 1, row) || fg_at(table, code, col + 1, row) ||
                            fg_at(table, code, col, row - 1) || fg_at(table, code, col, row + 1));
        fg_of[size_t(j)] = fg;
        // Columns beyond the frame's width still record fg_of, because the chroma pass reads it.
        if (px >= width)
          continue;
        luma_rule(rule_style, outline, fg, ring, line_base[px * bpp + (uyvy ? 1 : 0)]);
      }
      if (!uyvy || font > 2)
        continue;
      // Chroma of every whole pixel pair the words cover.
      for (int j = lead; j + 1 < span; j += 2) {
        int px = x0 + j;
        if (px + 1 >= width)
          break;
        bool both_fg = fg_of[size_t(j)] && fg_of[size_t(j) + 1];
        bool neutral = rule_style == 0 || rule_style == 5;
        // Pairs that are both glyph pixels turn neutral under styles 2 and 3, and under styles 1
        // and 4 only for font 2.
        if (!outline && both_fg && (rule_style == 2 || rule_style == 3 || (font == 2 && (rule_style == 1 || rule_style == 4))))
          neutral = true;
        if (outline && style == 6)
          neutral = false;
        if (neutral) {
          line_base[px * 2] = 128;
          line_base[px * 2 + 2] = 128;
        }
      }
    }
  }
}
