/*
 * Builds the expected on-screen-display output for tests by drawing, into a plain frame buffer,
 * what a channel should show. ref_render draws the channel's own text line first, placed by
 * ref_layout and expanded by ref_expand. It then draws each slot in order: run-length bitmaps
 * through ref_rle, windows copied from the channel's dma buffer, and text records stored in a
 * slot. ref_static_text draws a text box into a dma buffer and returns a window slot stamped with
 * the channel's layout and pitch, which ref_copy_window requires before it copies anything. Layout
 * 2 is treated as two bytes a pixel; other layouts as one luma byte a pixel, followed by a
 * half-height chroma plane.
 */
#include "tests/support/burnin_reference.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tests/support/osd_text_reference.h"

namespace {

const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date, formatted field by field (no string concatenation: GCC 12 at -O3
// misreads its copies).
std::string ref_date(const tm& t, int format) {
  char year[16], out[64];
  if (format & 2)
    std::snprintf(year, sizeof year, "%02d", t.tm_year % 100);
  else
    std::snprintf(year, sizeof year, "%d", t.tm_year + 1900);
  const int mm = t.tm_mon + 1, dd = t.tm_mday;
  const char* name = kMonths[t.tm_mon];
  // Bit 1 only picks the two-digit year; bit 0 and the bits from 2 up pick the order. Format 5
  // (binary 101) gives index 1 | 2 = 3, dd-Mon-yyyy, and format 20 gives index 10, the year alone.
  switch ((format & 1) | ((format >> 2) << 1)) {
    case 0: std::snprintf(out, sizeof out, "%02d-%02d-%s", mm, dd, year); break;
    case 1: std::snprintf(out, sizeof out, "%02d-%02d-%s", dd, mm, year); break;
    case 2: std::snprintf(out, sizeof out, "%s-%02d-%s", name, dd, year); break;
    case 3: std::snprintf(out, sizeof out, "%02d-%s-%s", dd, name, year); break;
    case 4: std::snprintf(out, sizeof out, "%s %d, %s", name, dd, year); break;
    case 5: std::snprintf(out, sizeof out, "%02d%s%s", dd, name, year); break;
    case 6: std::snprintf(out, sizeof out, "%s%02d%02d", year, mm, dd); break;
    case 7: std::snprintf(out, sizeof out, "%s%s%02d", year, name, dd); break;
    case 8: std::snprintf(out, sizeof out, "%s-%02d-%02d", year, mm, dd); break;
    case 9: std::snprintf(out, sizeof out, "%s-%s-%02d", year, name, dd); break;
    default: std::snprintf(out, sizeof out, "%s", year); break;
  }
  return out;
}

std::string ref_time(const tm& t, long usec, int format) {
  char out[64];
  // Hour 0 shows as 12 AM and hour 13 as 1 PM; cases 5 and 6 start with a space and leave the hour
  // unpadded.
  const int h12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
  const bool pm = t.tm_hour >= 12;
  const int h = t.tm_hour, m = t.tm_min, s = t.tm_sec;
  switch (format) {
    case 0: std::snprintf(out, sizeof out, "%02d:%02d:%02d", h, m, s); break;
    // The fraction is truncated, not rounded: usec 345678 shows as .3, .34 or .345 in cases 1 to
    // 3.
    case 1: std::snprintf(out, sizeof out, "%02d:%02d:%02d.%ld", h, m, s, usec / 100000); break;
    case 2: std::snprintf(out, sizeof out, "%02d:%02d:%02d.%02ld", h, m, s, usec / 10000); break;
    case 3: std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03ld", h, m, s, usec / 1000); break;
    case 4: std::snprintf(out, sizeof out, "%02d:%02d", h, m); break;
    case 5: std::snprintf(out, sizeof out, " %d:%02d%s", h12, m, pm ? "PM" : "AM"); break;
    case 6: std::snprintf(out, sizeof out, " %d:%02d%s", h12, m, pm ? "p" : "a"); break;
    default: out[0] = 0; break;
  }
  return out;
}

bool font_ok(int font) { return font >= 0 && font <= 4; }

void ref_copy_window(const RefChannel& ch, const OsdSlot& s, uint8_t* frame) {
  // Only a slot drawn for this channel's current layout and pitch is copied; any other slot leaves
  // the frame unchanged.
  if (!ch.dma || s.drawn_layout != ch.layout || s.drawn_pitch != int32_t(ch.pitch))
    return;
  const int bpp = ch.layout == 2 ? 2 : 1;
  // The window inside the frame.
  const int64_t x0 = std::max<int64_t>(s.x, 0), y0 = std::max<int64_t>(s.y, 0);
  // Negative x or y clip at 0 and the far edges clip at the frame; the copy goes by bytes, so
  // layout 2 copies both bytes of each pixel.
  const int64_t x1 = std::min<int64_t>(int64_t(s.x) + s.width, ch.pitch / bpp);
  const int64_t y1 = std::min<int64_t>(int64_t(s.y) + s.height, ch.height);
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t b = x0 * bpp; b < x1 * bpp; ++b)
      frame[size_t(y) * ch.pitch + size_t(b)] = ch.dma[size_t(y) * ch.pitch + size_t(b)];
  if (bpp == 2 || y1 <= y0)
    return;
  // NV12: (height / 2) chroma lines from line y / 2 of the chroma plane.
  for (int64_t k = 0; k < (y1 - y0) / 2; ++k)
    for (int64_t x = x0; x < x1; ++x) {
      const size_t at = size_t(ch.pitch) * (ch.height + size_t(y0 / 2 + k)) + size_t(x);
      frame[at] = ch.dma[at];
    }
}

void ref_dynamic_text(const RefChannel& ch, const OsdSlot& s, uint8_t* frame) {
  OsdTextSettings rec;
  // The slot data holds a whole text record, but the date and time formats come from the channel's
  // settings, not from the record.
  std::memcpy(&rec, s.data, sizeof rec);
  int32_t x, y;
  OsdTextChannel t = ref_layout(ch.layout, ch.pitch, ch.height, rec, &x, &y);
  const std::string text = ref_expand(rec.message, ch.settings, ch.counter, ch.now);
  std::snprintf(t.text, sizeof t.text, "%s", text.c_str());
  osd_reference_draw(t, rec, frame);
}

}  // namespace

OsdTextChannel ref_layout(int32_t layout, uint32_t pitch, uint32_t height, const OsdTextSettings& s, int32_t* x,
                          int32_t* y) {
  const int bpp = layout == 2 ? 2 : 1;
  // Font values above 4 fall back to font 0.
  const int font = s.enabled <= 4 ? s.enabled : 0;
  const int32_t width = int32_t(pitch) / bpp;
  *x = std::clamp(s.x, 0, width);
  *y = std::max(0, std::min(std::max(s.y, 0), int32_t(height) - osdFontHeight[font]));
  OsdTextChannel t;
  t.layout = layout;
  t.pitch = pitch;
  t.height = height;
  t.chars_per_line = (width - *x) / osdFontWidth[font];
  // Byte offset of the first text pixel: layout 2, pitch 1920, x = 100, y = 10 gives 200 + 19200 =
  // 19400.
  t.text_offset = uint32_t(*x * bpp) + pitch * uint32_t(*y);
  return t;
}

std::string ref_expand(const char* tmpl, const OsdTextSettings& formats, uint32_t counter, const timeval& now) {
  tm t{};
  const time_t secs = now.tv_sec;
  localtime_r(&secs, &t);
  char out[1024];
  size_t n = 0;
  auto put = [&](const std::string& piece) {
    for (char c : piece)
      if (n + 1 < sizeof out)
        out[n++] = c;
  };
  for (const char* p = tmpl; *p; ++p) {
    if (*p != '^') {
      put(std::string(1, *p));
      continue;
    }
    // A '^' as the last character ends the expansion with no output for it. ^n becomes a newline,
    // and any other code, '^' included, is written as it stands.
    const char code = *++p;
    if (!code)
      break;
    char counter_text[16];
    // The counter is zero-padded to seven digits: 42 gives 0000042.
    std::snprintf(counter_text, sizeof counter_text, "%07d", int32_t(counter));
    if (code == 'c')
      put(counter_text);
    else if (code == 'd')
      put(ref_date(t, formats.date_format));
    else if (code == 't')
      put(ref_time(t, long(now.tv_usec), formats.time_format));
    else
      put(std::string(1, code == 'n' ? '\n' : code));
  }
  // Characters past 1023 were already dropped by put; the result is then cut to at most 179.
  out[std::min<size_t>(n, 179)] = 0;
  return out;
}

void ref_rle(const OsdSlot& s, bool rlea, int32_t layout, uint8_t* frame, uint32_t pitch, uint32_t height) {
  static const uint8_t grey[8] = {43, 71, 99, 127, 155, 183, 211, 239};
  if (s.width <= 0 || s.height <= 0 || !s.data)
    return;
  const int bpp = layout == 2 ? 2 : 1;
  // Blend weight in eighths, taken from the alpha's low byte and capped at 8, where the pixel is
  // replaced outright.
  const int a = std::min<int>(s.alpha & 0xFF, 8);
  std::vector<int> grid(size_t(s.width) * size_t(s.height), 0);
  size_t pos = 0;
  for (size_t i = 0; i < s.length && pos < grid.size();) {
    const uint8_t b = s.data[i++];
    // The low nibble is the run length. Zero means the next byte holds the length minus 16, so
    // 0x20 0x04 is a run of 20 of value 2.
    size_t n = b & 15;
    if (!n) {
      if (i >= s.length)
        break;
      n = 16 + s.data[i++];
    }
    // Value 0 is a transparent skip, and it may run past the end of a row.
    if (b >> 4 == 0) {
      pos += n;
      continue;
    }
    // A coloured run stops at its row's end: with width 10, pos 8 and byte 0x35 it fills pixels 8
    // and 9 only, and the next byte starts the next row.
    const size_t row_end = (pos / size_t(s.width) + 1) * size_t(s.width);
    for (size_t k = 0; k < n && pos < row_end; ++k)
      grid[pos++] = b >> 4;
    pos = std::min(pos, row_end);
  }
  for (int64_t r = 0; r < s.height; ++r)
    for (int64_t c = 0; c < s.width; ++c) {
      const int v = grid[size_t(r * s.width + c)];
      const int64_t x = s.x + c, y = s.y + r;
      if (!v || x < 0 || y < 0 || x >= int64_t(pitch / bpp) || y >= int64_t(height))
        continue;
      // With two bytes a pixel, the second byte of the pair is the one changed.
      uint8_t& l = frame[size_t(y) * pitch + size_t(x) * bpp + (bpp - 1)];
      if (rlea) {
        // Alpha runs mix 16*v into the pixel: v = 10, a = 4 over 100 gives (640 + 400) / 8 = 130.
        l = uint8_t((16 * v * a + l * (8 - a)) / 8);
        continue;
      }
      const uint8_t rules[7] = {uint8_t(l - l / 8), uint8_t(l - l / 4), uint8_t(l / 2 + l / 8), uint8_t(l / 2),
                                uint8_t(l / 2 - l / 8), uint8_t(l / 4), 16};
      // Values 1 to 6 darken the pixel by a fraction of itself (200 becomes 175 for 1 and 100 for
      // 4). Value 7 sets it to 16, and values 8 to 15 set fixed greys.
      l = v <= 7 ? rules[v - 1] : grey[v - 8];
    }
}

void ref_render(const RefChannel& ch, uint8_t* frame) {
  if (ch.settings.enabled != 0) {
    int32_t x, y;
    OsdTextChannel t = ref_layout(ch.layout, ch.pitch, ch.height, ch.settings, &x, &y);
    const std::string text = ref_expand(ch.settings.message, ch.settings, ch.counter, ch.now);
    std::snprintf(t.text, sizeof t.text, "%s", text.c_str());
    osd_reference_draw(t, ch.settings, frame);
  }
  // Slots draw in order over the text, so a later slot covers an earlier one; states other than 1
  // to 4 draw nothing.
  for (const OsdSlot& s : ch.slots) {
    if (s.state == 1 || s.state == 2)
      ref_rle(s, s.state == 2, ch.layout, frame, ch.pitch, ch.height);
    else if (s.state == 3)
      ref_copy_window(ch, s, frame);
    else if (s.state == 4)
      ref_dynamic_text(ch, s, frame);
  }
}

OsdSlot ref_static_text(const RefChannel& ch, uint8_t* dma, int x, int y, const char* text, int font, int style) {
  // Fonts 3 and 4 don't take styles 2 and 3; those draw as style 0.
  if ((font == 3 || font == 4) && (style == 2 || style == 3))
    style = 0;
  OsdTextSettings s{};
  s.enabled = uint8_t(font);
  s.transparent = uint8_t(style == 5 ? 5 : 0);
  s.x = x;
  s.y = y;
  int32_t cx, cy;
  OsdTextChannel t = ref_layout(ch.layout, ch.pitch, ch.height, s, &cx, &cy);
  // The text is cut to what fits on one line from the clamped x, and never goes past 179
  // characters.
  const size_t n = std::min<size_t>(std::strlen(text), size_t(std::max(0, std::min(t.chars_per_line, 179))));
  std::memcpy(t.text, text, n);
  t.text[n] = 0;
  // The box: widest line x font width, lines x font height, inside the frame.
  int lines = 1, widest = 0, cols = 0;
  // Lines are counted only within the kept characters: "ab\ncde" gives 2 lines, widest 3.
  for (size_t i = 0; i < n; ++i) {
    cols = text[i] == '\n' ? 0 : cols + 1;
    lines += text[i] == '\n';
    widest = std::max(widest, cols);
  }
  const int f = font_ok(font) ? font : 0;
  const int bpp = ch.layout == 2 ? 2 : 1;
  const int w = std::min(widest * osdFontWidth[f], int(ch.pitch) / bpp - cx);
  const int h = std::min(lines * osdFontHeight[f], int(ch.height) - cy);
  // One-byte layouts clear the box's luma to 0 before the text is drawn over it.
  if (bpp == 1)
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        dma[size_t(cy + r) * ch.pitch + size_t(cx + c)] = 0;
  s.transparent = uint8_t(style == 5 ? 5 : 0);
  osd_reference_draw(t, s, dma);
  auto luma = [&](int64_t c, int64_t l) {
    return c >= 0 && l >= 0 && c < int64_t(ch.pitch) && l < int64_t(ch.height) ? dma[size_t(l) * ch.pitch + size_t(c)]
                                                                             : 0;
  };
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) {
      const int64_t px = cx + c, line = cy + r;
      if (bpp == 2) {
        // With two bytes a pixel, only fonts 3 and 4 change anything, setting the first byte of
        // the pair to 128.
        if (font == 3 || font == 4)
          dma[size_t(line) * ch.pitch + size_t(px) * 2] = 128;
        continue;
      }
      // One chroma byte serves two lines, so odd rows and rows past half the frame height are
      // skipped.
      if (r % 2 || (cy / 2 + r / 2) >= int(ch.height) / 2)
        continue;
      // Style 6 marks a 2x2 block whose four luma bytes are all 16, where px ^ 1 is the other
      // column of the chroma pair. Luma outside the frame reads 0, so a block at the edge is never
      // dark.
      const bool dark = style == 6 && luma(px, line) == 16 && luma(px ^ 1, line) == 16 &&
                        luma(px, line + 1) == 16 && luma(px ^ 1, line + 1) == 16;
      // Dark blocks get 0xB0 on even columns and 0x50 on odd ones; every other block gets 0x80.
      dma[size_t(ch.pitch) * (ch.height + size_t(cy / 2 + r / 2)) + size_t(px)] =
          dark ? ((px & 1) ? 0x50 : 0xB0) : 0x80;
    }
  OsdSlot slot{};
  slot.x = cx;
  slot.y = cy;
  slot.width = std::max(w, 0);
  slot.height = std::max(h, 0);
  // State 3 plus the channel's layout and pitch lets ref_render copy this box back through
  // ref_copy_window, from the channel's own dma buffer.
  slot.state = slot.kind = 3;
  slot.drawn_layout = ch.layout;
  slot.drawn_pitch = int32_t(ch.pitch);
  return slot;
}
