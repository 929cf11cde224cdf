// The burn-in text drawer: glyphs of the four fonts in eight background styles,
// into an 8-bit luma plane or a UYVY frame, in studio-range colours.
//
// Fonts 1 and 2 are laid down the way the word-wide drawers of the device do:
// a line whose first pixel is not on a word boundary (a luma address that is
// not a multiple of 4, a UYVY pixel that is the second of its pair) draws the
// leading columns of its first character alone, then whole words that end with
// the leading columns of the character after the last one drawn; chroma is
// written per pixel pair. Every write is clipped to the frame.
#include "capture/osd_font.h"

#include <array>
#include <cstring>

namespace {

constexpr uint8_t kWhite = 239;
constexpr uint8_t kBlack = 16;
constexpr uint8_t kNeutral = 128;
constexpr int kOutline = 6;

constexpr int glyph_index(uint8_t code) {
  return code < OSD_GLYPH_FIRST ? 0 : code - OSD_GLYPH_FIRST;
}

// Width and height of a font's glyph table, and how many frame pixels a glyph pixel covers.
template <int Font> constexpr int kGlyphW = Font == 1 ? 8 : Font == 2 ? 16 : 19;
template <int Font> constexpr int kGlyphH = Font == 1 ? 13 : Font == 2 ? 16 : 32;
template <int Font> constexpr int kScale = Font == 4 ? 2 : 1;

template <int Font>
uint32_t glyph_bits(uint8_t code, int row) {
  if (row < 0 || row >= kGlyphH<Font>)
    return 0;
  int g = glyph_index(code);
  if constexpr (Font == 1) {
    return font8x13[g][row];
  } else if constexpr (Font == 2) {
    return font16x16[g][row];
  } else {
    const uint8_t* p = &font19x32[g][row * 3];
    return ((uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]) >> 5) & 0x7FFFF;
  }
}

// Background pixels of a glyph row that touch a foreground pixel of the glyph
// left, right, above or below (the outline style's black ring).
template <int Font>
uint32_t outline_bits(uint8_t code, int row) {
  constexpr uint32_t mask = (1u << kGlyphW<Font>) - 1;
  uint32_t fg = glyph_bits<Font>(code, row);
  uint32_t near = (fg << 1) | (fg >> 1) | glyph_bits<Font>(code, row - 1) | glyph_bits<Font>(code, row + 1);
  return near & ~fg & mask;
}

// The luma rule of a style for one pixel.
template <int Style>
inline void plot(uint8_t& y, bool fg, bool edge) {
  if constexpr (Style == kOutline) {
    if (fg)
      y = kWhite;
    else if (edge)
      y = kBlack;
  } else if (fg) {
    y = (Style == 4 || Style == 5) ? kBlack : kWhite;
  } else if constexpr (Style == 0) {
    y = kBlack;
  } else if constexpr (Style == 2) {
    y = uint8_t(y >> 1);
  } else if constexpr (Style == 3) {
    y = uint8_t(y >> 2);
  } else if constexpr (Style == 5) {
    y = kWhite;
  }
}

// Whether a UYVY pixel pair of the word drawers gets neutral chroma.
template <int Font, int Style>
constexpr bool neutral_chroma(bool both_fg) {
  if (Style == 0 || Style == 5)
    return true;
  if (!both_fg || Style == kOutline)
    return false;
  return Style == 2 || Style == 3 || (Font == 2 && (Style == 1 || Style == 4));
}

struct Frame {
  uint8_t* base;
  int pitch;
  int height;
  int width;  // pixels a line
};

// One text line: the characters drawn and the byte that follows the last of them.
struct TextLine {
  const uint8_t* codes;
  int count;
  uint8_t next;
};

// Draws one frame row of a text line: glyph row `row`, frame line `fy`.
template <int Font, int Style, bool Uyvy>
void draw_row(const Frame& f, int x, int fy, int row, const TextLine& line, int extra) {
  constexpr int gw = kGlyphW<Font>;
  constexpr int scale = kScale<Font>;
  constexpr bool words = Font <= 2;  // the word drawers also set chroma
  constexpr int bpp = Uyvy ? 2 : 1;
  uint8_t* dst = f.base + size_t(fy) * size_t(f.pitch);
  bool prev_fg = false;
  for (int k = 0; k <= line.count; ++k) {
    uint8_t code = k < line.count ? line.codes[k] : line.next;
    int cols = k < line.count ? gw : extra;
    uint32_t fg = glyph_bits<Font>(code, row);
    uint32_t edge = Style == kOutline ? outline_bits<Font>(code, row) : 0;
    for (int c = 0; c < cols; ++c) {
      bool on = (fg >> (gw - 1 - c)) & 1;
      bool ring = (edge >> (gw - 1 - c)) & 1;
      for (int dx = 0; dx < scale; ++dx) {
        int px = x + (k * gw + c) * scale + dx;
        if (px >= f.width)
          return;
        plot<Style>(dst[px * bpp + (Uyvy ? 1 : 0)], on, ring);
        if constexpr (Uyvy && words) {
          bool second = (reinterpret_cast<uintptr_t>(dst + px * 2) & 2) != 0;
          if (second && px > x && neutral_chroma<Font, Style>(on && prev_fg)) {
            dst[px * 2 - 2] = kNeutral;
            dst[px * 2] = kNeutral;
          }
        }
        prev_fg = on;
      }
    }
  }
}

// Columns of the following character that the word drawers add at a line's end.
template <int Font, bool Uyvy>
int trailing_columns(const uint8_t* start) {
  if constexpr (Font > 2)
    return 0;
  auto addr = reinterpret_cast<uintptr_t>(start);
  if constexpr (Uyvy)
    return (addr & 3) == 2 ? 1 : 0;
  return int((4 - (addr & 3)) & 3);
}

// Splits the next text line off the walk: the characters within the per-line limit.
TextLine take_line(const uint8_t* text, int& pos, int limit) {
  TextLine line{text + pos, 0, 0};
  int columns = 0;
  while (pos < OSD_TEXT_SIZE && text[pos] && text[pos] != '\n') {
    if (++columns <= limit)
      line.count++;
    pos++;
  }
  int after = int(line.codes - text) + line.count;
  line.next = after < OSD_TEXT_SIZE ? text[after] : 0;
  return line;
}

template <int Font, int Style, bool Uyvy>
void draw_text(const OsdTextChannel& ch, uint8_t* frame) {
  constexpr int bpp = Uyvy ? 2 : 1;
  Frame f{frame, int(ch.pitch), int(ch.height), int(ch.pitch) / bpp};
  int x = int(ch.text_offset % ch.pitch) / bpp;
  int top = int(ch.text_offset / ch.pitch);
  int extra = trailing_columns<Font, Uyvy>(frame + ch.text_offset);
  const auto* text = reinterpret_cast<const uint8_t*>(ch.text);
  int pos = 0;
  for (; top < f.height; top += osdFontHeight[Font]) {
    TextLine line = take_line(text, pos, ch.chars_per_line);
    for (int r = 0; r < kGlyphH<Font> && line.count > 0; ++r) {
      for (int dy = 0; dy < kScale<Font>; ++dy) {
        int fy = top + r * kScale<Font> + dy;
        if (fy < f.height)
          draw_row<Font, Style, Uyvy>(f, x, fy, r, line, extra);
      }
    }
    if (pos >= OSD_TEXT_SIZE || text[pos] != '\n')
      break;
    pos++;
  }
}

using Drawer = void (*)(const OsdTextChannel&, uint8_t*);

// One drawer per font (1-4), style (0-6) and layout (luma, UYVY).
template <int Font, int Style>
constexpr std::array<Drawer, 2> layouts() {
  // Font 1 has no outline: style 6 draws as style 1.
  constexpr int s = (Font == 1 && Style == kOutline) ? 1 : Style;
  return {&draw_text<Font, s, false>, &draw_text<Font, s, true>};
}

template <int Font, size_t... S>
constexpr std::array<std::array<Drawer, 2>, 7> styles(std::index_sequence<S...>) {
  return {layouts<Font, int(S)>()...};
}

constexpr std::array<std::array<std::array<Drawer, 2>, 7>, 4> kDrawers = {
    styles<1>(std::make_index_sequence<7>{}), styles<2>(std::make_index_sequence<7>{}),
    styles<3>(std::make_index_sequence<7>{}), styles<4>(std::make_index_sequence<7>{})};

}  // namespace

uint32_t osd_glyph_row(int font, uint8_t code, int row) {
  switch (font) {
    case 1:
      return glyph_bits<1>(code, row);
    case 2:
      return glyph_bits<2>(code, row);
    case 3:
      return glyph_bits<3>(code, row);
    default:
      return 0;
  }
}

OsdTextExtent osdMeasureText(const char* text, int font_width, int font_height) {
  int lines = 1, widest = 0, columns = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') {
      lines++;
      columns = 0;
    } else if (++columns > widest) {
      widest = columns;
    }
  }
  return {widest * font_width, lines * font_height};
}

void osdDrawText(const OsdTextChannel& channel, const OsdTextSettings& settings, uint8_t* frame) {
  int font = settings.enabled;
  int style = settings.transparent % 8;
  if (font < 1 || font > 4 || style == 7 || !frame || channel.pitch == 0)
    return;
  if (channel.text_offset >= uint64_t(channel.pitch) * channel.height)
    return;
  kDrawers[font - 1][style][channel.layout == OSD_LAYOUT_UYVY ? 1 : 0](channel, frame);
}
