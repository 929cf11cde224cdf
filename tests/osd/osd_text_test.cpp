// The burn-in text drawer against a per-pixel reference, its stated pixel
// rules, its clipping, and the glyph tables.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture/osd_font.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_text_reference.h"
#include "tests/support/run_tool.h"

namespace {

// A frame whose last byte is followed by an inaccessible page, so a write past
// it faults. Its base is 4-byte aligned when the size is.
class GuardedFrame {
 public:
  explicit GuardedFrame(size_t size) : size_(size) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    span_ = (size + page - 1) / page * page + page;
    map_ = static_cast<uint8_t*>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(map_, MAP_FAILED);
    EXPECT_EQ(mprotect(map_ + span_ - page, page, PROT_NONE), 0);
    data_ = map_ + span_ - page - size;
  }
  ~GuardedFrame() { munmap(map_, span_); }
  GuardedFrame(const GuardedFrame&) = delete;
  GuardedFrame& operator=(const GuardedFrame&) = delete;
  uint8_t* data() { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  size_t span_;
  uint8_t* map_;
  uint8_t* data_;
};

void fill_pattern(uint8_t* p, size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; ++i)
    p[i] = uint8_t(rng());
}

OsdTextSettings settings(int font, int style) {
  OsdTextSettings s{};
  s.enabled = uint8_t(font);
  s.transparent = uint8_t(style);
  return s;
}

OsdTextChannel channel(int layout, int pitch, int height, int x, int y, int limit, const std::string& text) {
  OsdTextChannel ch;
  ch.layout = layout;
  ch.pitch = uint32_t(pitch);
  ch.height = uint32_t(height);
  ch.text_offset = uint32_t(y * pitch + x * (layout == OSD_LAYOUT_UYVY ? 2 : 1));
  ch.chars_per_line = limit;
  std::strncpy(ch.text, text.c_str(), sizeof ch.text - 1);
  return ch;
}

size_t first_difference(const std::vector<uint8_t>& a, const uint8_t* b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i])
      return i;
  return a.size();
}

// Texts that exercise the walk: several lines, a tab and other control bytes,
// code page characters, a line longer than the limit.
const char* const kTexts[] = {
    "Ag^d 12:34\n\tWq|\x01!\n\x80\xb3\xc9\xdb\xfe\xff",
    "0123456789ABCDEFGHIJ\nshort\n\nlast",
};

// Every font, style, layout and x mod 4 over a random picture: whole frames
// equal the reference, the text reaching past the right and the bottom edge.
TEST(OsdDrawText, WholeFramesEqualTheReference) {
  constexpr int kWidth = 164, kHeight = 150;
  for (int layout : {OSD_LAYOUT_NV12, OSD_LAYOUT_UYVY}) {
    int pitch = kWidth * (layout == OSD_LAYOUT_UYVY ? 2 : 1);
    size_t size = size_t(pitch) * kHeight;
    GuardedFrame frame(size);
    for (int font = 1; font <= 4; ++font) {
      for (int style = 0; style <= 8; ++style) {
        for (int x : {8, 9, 10, 11, 131}) {
          for (const char* text : kTexts) {
            int y = font == 4 ? 30 : 100;
            int fits = (kWidth - x) / osdFontWidth[font];
            for (int limit : {fits, 7, 40}) {
              SCOPED_TRACE(testing::Message() << "layout " << layout << " font " << font << " style " << style
                                              << " x " << x << " limit " << limit << " text " << text);
              OsdTextChannel ch = channel(layout, pitch, kHeight, x, y, limit, text);
              OsdTextSettings s = settings(font, style);
              fill_pattern(frame.data(), size, uint32_t(font * 100 + style));
              std::vector<uint8_t> before(frame.data(), frame.data() + size);
              // The reference reads the word alignment from the address: it draws in place too.
              osd_reference_draw(ch, s, frame.data());
              std::vector<uint8_t> reference(frame.data(), frame.data() + size);
              std::memcpy(frame.data(), before.data(), size);
              osdDrawText(ch, s, frame.data());
              size_t at = first_difference(reference, frame.data());
              ASSERT_EQ(at, size) << "first difference at line " << at / size_t(pitch) << " byte "
                                  << at % size_t(pitch);
            }
          }
        }
      }
    }
  }
}

// Draws a text on a fresh frame filled with one luma and one chroma value.
struct Drawn {
  std::vector<uint8_t> pixels;
  int pitch;
  uint8_t luma(int x, int y) const { return pixels[size_t(y * pitch + x * bpp + (bpp == 2 ? 1 : 0))]; }
  uint8_t chroma(int x, int y) const { return pixels[size_t(y * pitch + (x & ~1) * 2)]; }
  int bpp;
};

Drawn draw_on_flat(int layout, int font, int style, int x, int limit, const std::string& text,
                   uint8_t luma = 128, uint8_t chroma = 50) {
  constexpr int kWidth = 120, kHeight = 140;
  int bpp = layout == OSD_LAYOUT_UYVY ? 2 : 1;
  Drawn d{std::vector<uint8_t>(size_t(kWidth * bpp * kHeight)), kWidth * bpp, bpp};
  for (size_t i = 0; i < d.pixels.size(); ++i)
    d.pixels[i] = (bpp == 1 || i % 2 == 1) ? luma : chroma;
  osdDrawText(channel(layout, d.pitch, kHeight, x, 4, limit, text), settings(font, style), d.pixels.data());
  return d;
}

bool glyph_fg(int font, char c, int col, int row) {
  return (osd_glyph_row(font, uint8_t(c), row) >> (osdFontWidth[font] - 1 - col)) & 1;
}

TEST(OsdDrawText, UyvyStyle0WritesWholeWordsOfEachCell) {
  for (int x : {10, 11}) {
    SCOPED_TRACE(x);
    Drawn d = draw_on_flat(OSD_LAYOUT_UYVY, 1, 0, x, 10, "AB");
    for (int row = 0; row < 13; ++row) {
      for (int col = 0; col < 16; ++col)
        EXPECT_EQ(d.luma(x + col, 4 + row), glyph_fg(1, "AB"[col / 8], col % 8, row) ? 239 : 16);
      // The words of the cells: pixels x .. x + 15, one further at odd x (the
      // following character's column 0: the end of the text, so black).
      int first_pair = x % 2 ? x + 1 : x, end = x + 16 + x % 2;
      for (int px = first_pair; px < end; px += 2)
        EXPECT_EQ(d.chroma(px, 4 + row), 128) << px;
      if (x % 2) {
        EXPECT_EQ(d.chroma(x, 4 + row), 50) << "the leading pixel alone changes no chroma";
        EXPECT_EQ(d.luma(x + 16, 4 + row), 16);
      }
      EXPECT_EQ(d.luma(end, 4 + row), 128);
      EXPECT_EQ(d.chroma(end, 4 + row), 50);
    }
  }
}

TEST(OsdDrawText, DimmingStylesHalveOrQuarterTheBackground) {
  for (auto [style, bg] : {std::pair{2, 64}, std::pair{3, 32}}) {
    for (int font = 1; font <= 4; ++font) {
      SCOPED_TRACE(testing::Message() << "style " << style << " font " << font);
      Drawn d = draw_on_flat(OSD_LAYOUT_NV12, font, style, 8, 1, "-");
      int fg = 0, dimmed = 0;
      for (int y = 4; y < 4 + osdFontHeight[font]; ++y) {
        for (int x = 8; x < 8 + osdFontWidth[font]; ++x) {
          fg += d.luma(x, y) == 239;
          dimmed += d.luma(x, y) == bg;
        }
      }
      EXPECT_GT(fg, 0);
      EXPECT_EQ(fg + dimmed, osdFontWidth[font] * osdFontHeight[font]);
    }
  }
}

// Which fonts and styles set a UYVY pair's chroma to neutral; the frame's chroma is 50.
TEST(OsdDrawText, ChromaOfForegroundPairsByFontAndStyle) {
  struct Case {
    int font, style;
    bool fg_pairs_neutral;
  } cases[] = {{1, 4, false}, {2, 4, true}, {1, 1, false}, {2, 1, true}, {1, 2, true}, {2, 6, false},
               {3, 0, false}, {3, 5, false}, {4, 0, false}, {4, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "font " << c.font << " style " << c.style);
    Drawn d = draw_on_flat(OSD_LAYOUT_UYVY, c.font, c.style, 8, 4, "\xdb\xdb");  // full blocks
    int neutral = 0, kept = 0;
    for (int y = 0; y < 140; ++y)
      for (int x = 0; x < 120; x += 2)
        (d.chroma(x, y) == 128 ? neutral : kept)++;
    EXPECT_EQ(neutral > 0, c.fg_pairs_neutral);
    EXPECT_EQ(neutral + kept, 140 * 60);
  }
}

TEST(OsdDrawText, LinesAdvanceByTheFontHeight) {
  for (int font = 1; font <= 4; ++font) {
    Drawn two = draw_on_flat(OSD_LAYOUT_NV12, font, 0, 0, 2, "Hg\nHg");
    for (int y = 0; y < osdFontHeight[font] && 4 + osdFontHeight[font] + y < 140; ++y)
      for (int x = 0; x < 2 * osdFontWidth[font]; ++x)
        ASSERT_EQ(two.luma(x, 4 + y), two.luma(x, 4 + osdFontHeight[font] + y)) << font;
  }
}

TEST(OsdDrawText, SkippedCharacterStillShowsThroughTheShiftedWords) {
  // At luma address 1 mod 4 the words carry three columns of the character
  // after the last one drawn: a limit of 1 on "|W" shows W's first columns.
  Drawn cut = draw_on_flat(OSD_LAYOUT_NV12, 1, 1, 9, 1, "|W", 128);
  Drawn bar = draw_on_flat(OSD_LAYOUT_NV12, 1, 1, 9, 1, "|", 128);
  int differ = 0;
  for (int y = 4; y < 17; ++y) {
    for (int x = 17; x < 20; ++x)
      differ += cut.luma(x, y) != bar.luma(x, y);
    EXPECT_EQ(cut.luma(20, y), 128);
  }
  EXPECT_GT(differ, 0);
}

TEST(OsdDrawText, ControlCharactersAndTabDrawBlankCells) {
  for (int font = 1; font <= 4; ++font) {
    Drawn d = draw_on_flat(OSD_LAYOUT_NV12, font, 0, 8, 3, "\t\x01\x1f");
    for (int y = 4; y < 4 + osdFontHeight[font]; ++y)
      for (int x = 8; x < std::min(8 + 3 * osdFontWidth[font], 120); ++x)
        ASSERT_EQ(d.luma(x, y), 16) << font;
  }
}

TEST(OsdDrawText, DrawsNothingForFontOffStyle7OrAnOffsetOutsideTheFrame) {
  std::vector<uint8_t> frame(64 * 64, 77);
  OsdTextChannel ch = channel(OSD_LAYOUT_NV12, 64, 64, 0, 0, 8, "XX");
  for (auto [font, style] : {std::pair{0, 0}, std::pair{5, 0}, std::pair{1, 7}, std::pair{2, 15}}) {
    osdDrawText(ch, settings(font, style), frame.data());
    EXPECT_EQ(std::count(frame.begin(), frame.end(), 77), 64 * 64);
  }
  ch.text_offset = 64 * 64;
  osdDrawText(ch, settings(1, 0), frame.data());
  ch.pitch = 0;
  osdDrawText(ch, settings(1, 0), frame.data());
  EXPECT_EQ(std::count(frame.begin(), frame.end(), 77), 64 * 64);
}

TEST(OsdDrawText, UnterminatedTextStopsAtTheBufferEnd) {
  constexpr int kWidth = 1500;
  std::vector<uint8_t> frame(kWidth * 13, 77);
  auto ch = std::make_unique<OsdTextChannel>(channel(OSD_LAYOUT_NV12, kWidth, 13, 0, 0, 400, ""));
  std::memset(ch->text, 'M', sizeof ch->text);
  osdDrawText(*ch, settings(1, 0), frame.data());
  for (int y = 0; y < 13; ++y) {
    EXPECT_NE(frame[size_t(y * kWidth + 179 * 8)], 77) << "the 180th character is drawn";
    EXPECT_EQ(frame[size_t(y * kWidth + 180 * 8)], 77) << "nothing after the buffer";
  }
}

TEST(OsdMeasureText, WidestLineAndLineCount) {
  struct Case {
    const char* text;
    int width, height;
  } cases[] = {{"", 0, 13}, {"abc", 24, 13}, {"ab\\nabcd\\n", 80, 13}, {"ab\nabcd\n", 32, 39},
               {"\n\n", 0, 39}, {"a\tb", 24, 13}};
  for (const Case& c : cases) {
    OsdTextExtent e = osdMeasureText(c.text, 8, 13);
    EXPECT_EQ(e.width, c.width) << c.text;
    EXPECT_EQ(e.height, c.height) << c.text;
  }
  OsdTextExtent big = osdMeasureText("AB\nC", 38, 64);
  EXPECT_EQ(big.width, 76);
  EXPECT_EQ(big.height, 128);
}

// The committed tables are what the generator makes from the installed faces.
TEST(OsdFontTables, MatchTheGenerator) {
  if (!tool_available("python3") || !tool_available("pcf2bdf"))
    GTEST_SKIP() << "python3 or pcf2bdf not installed";
  ToolResult r = run_tool({"python3", std::string(std::getenv("DVR_SOURCE_DIR") ? std::getenv("DVR_SOURCE_DIR") : DVR_SOURCE_DIR_DEFAULT) + "/tools/osd_fonts.py", "--check"});
  if (r.status == 77)
    GTEST_SKIP() << "the bitmap faces are not installed";
  EXPECT_EQ(r.status, 0) << r.err;
}

// The code page: 157-159 hold accented letters (so they differ from the bare
// ones), and every glyph of the menu fonts stays inside the columns and rows
// the menu cells show.
TEST(OsdFontTables, CodePageAndMenuCellsFit) {
  for (int font = 1; font <= 3; ++font) {
    EXPECT_NE(osd_glyph_row(font, 157, 2) | osd_glyph_row(font, 157, 7), 0u) << font;
    for (int code = 0x20; code < 0x100; ++code) {
      for (int row = 0; row < osdFontHeight[font]; ++row) {
        uint32_t bits = osd_glyph_row(font, uint8_t(code), row);
        if (font == 2)
          EXPECT_EQ(bits & ~0x7FF8u, 0u) << "16x16 glyph " << code << " outside columns 1-12";
        if (font == 3) {
          EXPECT_EQ(bits & ~0x1FFFCu, 0u) << "19x32 glyph " << code << " outside columns 2-16";
          if (row < 5 || row > 30)
            EXPECT_EQ(bits, 0u) << "19x32 glyph " << code << " outside rows 5-30";
        }
      }
    }
  }
  EXPECT_EQ(osd_glyph_row(1, 0x20, 6), 0u);
  EXPECT_EQ(osd_glyph_row(1, 0x05, 6), 0u);
}

}  // namespace
