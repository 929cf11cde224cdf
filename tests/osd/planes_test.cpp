// The OSD planes: double buffering through the simulated frame buffers, the
// menu cell, the window registers, and the drawing primitives on the back
// buffers (clipping included).
#include <thread>

#include "capture/osd_font.h"
#include "display/video_output.h"
#include "tests/support/osd_fixture.h"
#include "platform/regs.h"

using namespace osd_test;

namespace {

// Two window mode registers that SizeAndZoomByStandard presets before each display set-up, so the
// checks can tell the bits the set-up keeps from the ones it sets.
constexpr uint32_t kWinMode0 = 0x01C71C08, kWinMode1 = 0x01C71C0C;

TEST_F(PlanesBoard, FirstFlipShowsTheBlankBufferSecondShowsEverything) {
  fillSquare(OsdRect{10, 20, 30, 5}, 0xFF, 7);
  SimOsdPlane shown = sim_osd_plane(1);
  ASSERT_TRUE(shown.visible);
  EXPECT_EQ(shown_attr(shown, 10, 20), 7) << "before the first flip the back buffer is the shown one";

  // From here drawing goes to the other buffer, so the next square is not on screen until the
  // second flip.
  overlay_flip();
  shown = sim_osd_plane(1);
  EXPECT_EQ(shown_attr(shown, 10, 20), 0) << "the first flip pans to the cleared buffer 1";
  fillSquare(OsdRect{100, 100, 4, 4}, 0xFF, 5);

  overlay_flip();
  shown = sim_osd_plane(1);
  EXPECT_EQ(shown_attr(shown, 10, 20), 7);
  EXPECT_EQ(shown_attr(shown, 100, 100), 5) << "the second flip shows everything drawn so far";
  EXPECT_EQ(back_bytes(1), shown.bytes) << "the back buffer continues on a copy of the shown picture";
  EXPECT_EQ(back_bytes(0), sim_osd_plane(0).bytes);

  overlay_flip();
  EXPECT_EQ(back_bytes(1), sim_osd_plane(1).bytes);
  EXPECT_EQ(shown_attr(sim_osd_plane(1), 100, 100), 5);
  // Three flips so far, so plane 1's frame buffer has seen at least three waits for vertical sync.
  EXPECT_GE(sim_osd_fb_counts(1).vsync_waits, 3);
  EXPECT_EQ(sim_osd_fb_counts(0).userptr_configs, 1) << "the planes live in the program's own memory";
}

TEST_F(PlanesBoard, MenuCellFollowsTheTextSize) {
  struct Case {
    // Sizes 0 and 1 share the 9x13 cell and 3 and 4 the 15x26 one; size 5 also gets the 9x13 cell.
    int size, w, h;
  } cases[] = {{0, 9, 13}, {1, 9, 13}, {2, 12, 16}, {3, 15, 26}, {4, 15, 26}, {5, 9, 13}};
  for (const Case& c : cases) {
    osd_set_cell_size(c.size);
    EXPECT_EQ(osd_char_w(), c.w) << c.size;
    EXPECT_EQ(osd_font_h(), c.h) << c.size;
  }
}

TEST_F(PlanesBoard, TextLengthCountsUtf8Characters) {
  EXPECT_EQ(osd_text_length(""), 0);
  EXPECT_EQ(osd_text_length("Back"), 4);
  // Eight bytes, but the two-byte C3 B1 counts as one character, giving 7.
  EXPECT_EQ(osd_text_length("Espa\xc3\xb1ol"), 7);
  EXPECT_EQ(osd_text_length("\xc3\xc3\xa9"), 2) << "a lead byte counts, its continuation does not";
  EXPECT_EQ(osd_text_length("\xa9x"), 2) << "a continuation byte without a lead counts";
}

// Windows for the output standards, through the video output's own set-up.
class Windows : public PlanesBoard {};

TEST_F(Windows, SizeAndZoomByStandard) {
  struct Case {
    int std, output;
    uint32_t width, height;
    int zoom;
    bool sd_bit;
  } cases[] = {{7, 0, 640, 480, 1, false},   {5, 0, 640, 480, 1, true},    {6, 2, 640, 480, 1, true},
               {9, 2, 1280, 960, 2, false},  {24, 2, 1024, 960, 2, false}, {14, 2, 1280, 960, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    regs_write(kWinMode0, 0xFFFFFFFF);
    regs_write(kWinMode1, 0x00000F00);
    Display_Attrs a;
    a.videoStd = c.std;
    a.videoOutput = c.output;
    Display_Handle d = Display_create(nullptr, &a);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(regs_read(0x01C71C70), c.width);
    EXPECT_EQ(regs_read(0x01C71C74), c.height);
    EXPECT_EQ(regs_read(0x01C71C80), c.width);
    EXPECT_EQ(regs_read(0x01C71C84), c.height);
    EXPECT_EQ(osd_zoom(), c.zoom);
    // Worked for standard 5: mode 0 preset to all ones keeps 0xF0FD and gains 0x2, reading 0xF0FF,
    // while mode 1 loses its preset 0xF00 and reads 0x2.
    const uint32_t chosen = (c.sd_bit ? 0x2u : 0u) | (c.zoom == 2 ? 0x500u : 0u);
    EXPECT_EQ(regs_read(kWinMode0), 0xF0FDu | chosen) << "bits 0, 2-7 and 12-15 are kept";
    EXPECT_EQ(regs_read(kWinMode1), chosen);
    Display_delete(d);
  }
}

TEST_F(PlanesBoard, TextDrawsSetBitsOnlyInTheCell) {
  OsdRect r{100, 50, 0, 0};
  // A background of attribute 3 and colour 0 under the cell, so untouched pixels can be told from
  // cleared ones.
  fillSquare(OsdRect{90, 40, 100, 40}, 0x00, 3);
  overlay_draw_text(&r, "M", 1, 0xFFFF0000);  // opaque red
  EXPECT_EQ(r.width, 9);
  EXPECT_EQ(r.height, 13);
  int set = 0;
  for (int y = 50; y < 63; y++) {
    EXPECT_EQ(attr_at(100, y), 3) << "the 9x13 cell leaves its first column untouched";
    EXPECT_EQ(colour_at(100, y), 0);
    for (int x = 101; x < 109; x++) {
      // Font 1's eight columns land on x 101 to 108, column c reading bit 7-c, so x 101 reads bit
      // 7 and x 108 bit 0. Opaque red becomes the RGB565 value 0xF800.
      const bool on = (osd_glyph_row(1, 'M', y - 50) >> (108 - x)) & 1;
      EXPECT_EQ(attr_at(x, y), on ? 7 : 3);
      EXPECT_EQ(colour_at(x, y), on ? 0xF800 : 0);
      set += on;
    }
  }
  EXPECT_GT(set, 10);
}

TEST_F(PlanesBoard, TextCellsOfTheLargerMenuFonts) {
  struct Case {
    int size, font, col_shift, row_shift;
  } cases[] = {{2, 2, 1, 0}, {3, 3, 2, 5}};
  for (const Case& c : cases) {
    osd_set_cell_size(c.size);
    fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
    OsdRect r{200, 100, 0, 0};
    overlay_draw_text(&r, "g", 1, 0xE0FFFFFF);
    for (int y = 0; y < osd_font_h(); y++)
      for (int x = 0; x < osd_char_w(); x++) {
        const int col = x + c.col_shift, row = y + c.row_shift;
        const bool on = (osd_glyph_row(c.font, 'g', row) >> (osdFontWidth[c.font] - 1 - col)) & 1;
        ASSERT_EQ(attr_at(200 + x, 100 + y), on ? 7 : 0) << c.size << " " << x << "," << y;
      }
  }
}

TEST_F(PlanesBoard, Utf8MappingAndUnhandledSequences) {
  fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
  OsdRect a{100, 100, 0, 0}, b{200, 100, 0, 0}, c{300, 100, 0, 0};
  overlay_draw_text(&a, "\xc3\xbc", 1, 0xFFFFFFFF);
  // Drains earlier log lines so the count below covers only the next draw.
  log_drain_text();
  overlay_draw_text(&b, "\xc3\x80", 1, 0xFFFFFFFF);
  EXPECT_EQ(text_count(log_drain_text(), "unhandled unicode c3 80\n"), 1);
  overlay_draw_text(&c, "\x81", 1, 0xFFFFFFFF);
  int differ = 0, blank = 0;
  for (int y = 0; y < 13; y++)
    for (int x = 0; x < 9; x++) {
      // The raw byte 0x81 is glyph 129 itself, so both cells must match pixel for pixel.
      differ += attr_at(100 + x, 100 + y) != attr_at(300 + x, 100 + y);  // glyph 129 both ways
      blank += attr_at(200 + x, 100 + y);
    }
  EXPECT_EQ(differ, 0) << "C3 BC draws glyph 129";
  EXPECT_EQ(blank, 0) << "an unhandled sequence draws a space";
}

TEST_F(PlanesBoard, TextThatWouldLeaveThePlaneIsNotDrawn) {
  fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
  const std::vector<uint8_t> before = back_bytes(1);
  struct Case {
    int x, y, count;
  } cases[] = {{640 - 9 * 4 + 1, 10, 4}, {-1, 10, 1}, {10, -1, 1}, {10, 480 - 12, 1}};
  for (const Case& c : cases) {
    OsdRect r{c.x, c.y, 0, 0};
    overlay_draw_text(&r, "MMMM", c.count, 0xFFFFFFFF);
  }
  EXPECT_EQ(back_bytes(1), before);
  // Ends exactly at x 640 and y 480, one pixel inside each of the first and last cases.
  OsdRect fits{640 - 9 * 4, 480 - 13, 0, 0};
  overlay_draw_text(&fits, "MMMM", 4, 0xFFFFFFFF);
  EXPECT_NE(back_bytes(1), before) << "text ending exactly at the edges is drawn";
}

TEST_F(PlanesBoard, IconsClipAtThePlaneEdges) {
  static const uint16_t block[16] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                     0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
  // The 16x16 icon at 630,470 keeps only its 10x10 top-left part; the one at 1915 lies wholly
  // outside, and the one at -8,-8 keeps its bottom-right 8x8, covering pixels 0 to 7.
  overlay_draw_icon(630, 470, block, 0x07E0);
  overlay_draw_icon(1915, 20, block, 0x07E0);
  overlay_draw_icon(-8, -8, block, 0x07E0);
  EXPECT_EQ(attr_at(639, 479), 7);
  EXPECT_EQ(colour_at(630, 470), 0x07E0);
  EXPECT_EQ(attr_at(7, 7), 7);
  EXPECT_EQ(attr_at(8, 8), 0);
  EXPECT_EQ(attr_at(629, 470), 0);
}

TEST_F(PlanesBoard, FillSquareClipsWithAMessage) {
  fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
  log_drain_text();
  // The logged text gives the requested rectangle and the plane size, while the fill covers only x
  // 0 to 9 on rows 5 to 7.
  fillSquare(OsdRect{-10, 5, 20, 3}, 0xFF, 6);
  EXPECT_EQ(text_count(log_drain_text(), "fillSquare: -10,5 20x3 640x480\n"), 1);
  for (int x = 0; x < 12; x++)
    EXPECT_EQ(attr_at(x, 6), x < 10 ? 6 : 0) << x;
  EXPECT_EQ(colour_at(9, 7), 0xFFFF);
  EXPECT_EQ(colour_at(10, 7), 0);
  // Clipped on the right and bottom to the 10x10 block ending at 639,479.
  fillSquare(OsdRect{630, 470, 100, 100}, 0xFF, 2);
  EXPECT_EQ(attr_at(639, 479), 2);
  fillSquare(OsdRect{700, 10, 5, 5}, 0xFF, 2);  // wholly outside: nothing
}

TEST_F(PlanesBoard, AttributeFillOfAnOddEdgeSetsTheNeighbour) {
  fillSquare(OsdRect{0, 0, 640, 480}, 0, 0);
  osd_fill_attr(OsdRect{11, 30, 4, 2}, 5);
  // Bytes 5 up to 8: pixels 10 to 15.
  for (int x = 9; x < 17; x++)
    EXPECT_EQ(attr_at(x, 31), (x >= 10 && x <= 15) ? 5 : 0) << x;
  // A height of 2 covers rows 30 and 31 only.
  EXPECT_EQ(attr_at(12, 32), 0);
}

TEST_F(PlanesBoard, ScrollMovesBothPlanesAndClearsTheBottomAttributes) {
  fillSquare(OsdRect{0, 0, 640, 480}, 0xFF, 4);
  fillSquare(OsdRect{0, 100, 640, 1}, 0x00, 2);
  // Row 100 moves up to 80, and row 100 now holds the former row 120, which had attribute 4.
  osd_scroll(20);
  EXPECT_EQ(attr_at(5, 80), 2);
  EXPECT_EQ(colour_at(5, 80), 0);
  EXPECT_EQ(attr_at(5, 100), 4);
  for (int y = 460; y < 480; y++)
    EXPECT_EQ(attr_at(300, y), 0) << y;
  EXPECT_EQ(colour_at(300, 470), 0xFFFF) << "the colour plane's bottom lines keep their content";
  // A scroll larger than the plane leaves no row to move, so the attributes at the top are cleared
  // too.
  osd_scroll(1000);
  EXPECT_EQ(attr_at(300, 0), 0);
}

TEST_F(PlanesBoard, NothingIsDrawnWhileThePlanesAreClosed) {
  overlay_planes_close();
  OsdRect r{10, 10, 0, 0};
  // The call still reports the cell size in the rectangle, as the width check below shows, though
  // nothing is drawn.
  overlay_draw_text(&r, "x", 1, 0xFFFFFFFF);
  fillSquare(OsdRect{0, 0, 10, 10}, 0xFF, 7);
  osd_scroll(3);
  overlay_flip();
  EXPECT_FALSE(osd_planes_open());
  EXPECT_EQ(r.width, 9);
  ASSERT_EQ(0, overlay_hd(nullptr));
}

}  // namespace
