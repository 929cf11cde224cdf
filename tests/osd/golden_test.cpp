// Golden images of the bare OSD planes (the shown colour plane blended by its
// blend levels over black): a menu, a message box and the status line while
// recording, compared exactly; the screen-text reader reads the menu back.
// DVR_UPDATE_GOLDEN=1 rewrites the images in tests/osd/golden.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/png_file.h"
#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// The plane moved right by one pixel (two pixels a byte: text at odd x).
SimOsdPlane shifted_right(const SimOsdPlane& p) {
  SimOsdPlane out = p;
  std::fill(out.bytes.begin(), out.bytes.end(), 0);
  for (int y = 0; y < p.height; y++)
    for (int x = 0; x + 1 < p.width; x++) {
      const uint8_t b = p.bytes[size_t(y) * size_t(p.line_length) + size_t(x) / 2];
      const uint8_t v = ((x & 1) ? b : b >> 4) & 0xF;
      uint8_t& o = out.bytes[size_t(y) * size_t(p.line_length) + size_t(x + 1) / 2];
      o |= ((x + 1) & 1) ? v : uint8_t(v << 4);
    }
  return out;
}

// What the shown planes look like over black.
Image shown_planes() {
  const SimOsdPlane colour = sim_osd_plane(0), attr = sim_osd_plane(1);
  Image img;
  img.width = colour.width;
  img.height = colour.height;
  img.rgb.assign(size_t(img.width) * size_t(img.height) * 3, 0);
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      const uint8_t ab = attr.bytes[size_t(y) * size_t(attr.line_length) + size_t(x) / 2];
      const int a = ((x & 1) ? ab : ab >> 4) & 7;
      const size_t at = size_t(y) * size_t(colour.line_length) + size_t(x) * 2;
      const int c = colour.bytes[at] | colour.bytes[at + 1] << 8;
      const int rgb[3] = {(c >> 11) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31};
      for (int k = 0; k < 3; k++)
        img.rgb[(size_t(y) * size_t(img.width) + size_t(x)) * 3 + size_t(k)] = uint8_t(rgb[k] * a / 7);
    }
  return img;
}

std::string golden_path(const std::string& name) {
  const char* src = std::getenv("DVR_SOURCE_DIR");
  return std::string(src ? src : DVR_SOURCE_DIR_DEFAULT) + "/tests/osd/golden/" + name + ".png";
}

bool write_png(const std::string& path, const Image& img) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < img.height; y++)
    png_write_row(png, &img.rgb[size_t(y) * size_t(img.width) * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(f) == 0;
}

bool read_png(const std::string& path, Image& img) {
  PngPixels p;
  if (!png_read_file(path, PNG_FORMAT_RGB, p))
    return false;
  img.width = p.width;
  img.height = p.height;
  img.rgb = std::move(p.pixels);
  return true;
}

void expect_golden(const std::string& name) {
  const Image now = shown_planes();
  if (std::getenv("DVR_UPDATE_GOLDEN")) {
    ASSERT_TRUE(write_png(golden_path(name), now));
    return;
  }
  Image golden;
  ASSERT_TRUE(read_png(golden_path(name), golden)) << golden_path(name);
  ASSERT_EQ(golden.width, now.width);
  ASSERT_EQ(golden.height, now.height);
  size_t differ = 0;
  for (size_t i = 0; i < now.rgb.size(); i++)
    differ += now.rgb[i] != golden.rgb[i];
  EXPECT_EQ(differ, 0u) << name << ": bytes that differ from the golden image";
}

class Golden : public UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    overlay_flip();  // the cleared buffer 1 on screen, drawing continues on buffer 0's copy
    overlay_flip();
  }
};

TEST_F(Golden, Menu) {
  board.params.keys_menu_back_option = 1;
  const int pans = sim_osd_fb_counts(1).pans;
  run([] {
    const char* items[] = {"== Main Menu ==", "Record", "Play Video...", "Setup...", "Espa\xc3\xb1ol \xc2\xbf?"};
    return show_menu(items, 5, 2);
  });
  ASSERT_TRUE(menu_titled("== Main Menu =="));
  ASSERT_TRUE(eventually([&] { return sim_osd_fb_counts(1).pans > pans; }));  // flipped after drawing
  expect_golden("menu");
  const SimOsdPlane attr = sim_osd_plane(1);
  EXPECT_EQ(osd_read_lines(attr, 100, 75 + 15, 15, 5, 20, 9, 13),
            "Record\nPlay Video...\nSetup...\nEspa\xa4ol \xa8?\nBack\n");
  EXPECT_EQ(osd_read_text(attr, 100 - 4, 75, 16, 9, 13), "== Main Menu ==");
  EXPECT_EQ(osd_read_text(attr, 98 - 9, 75 + 30, 1, 9, 13), ">");
  // Found where drawn, the first place scanning rows from the top, also at
  // an odd column; a text with a leading blank; not found when not shown.
  struct Find {
    const char* text;
    int x, y;
  };
  for (const Find& f : {Find{"Setup...", 100, 75 + 45}, Find{"e", 96 + 9 * 9, 75}, Find{" Video", 100 + 4 * 9, 75 + 30},
                        Find{"== Main Menu ==", 96, 75}}) {
    for (int shift = 0; shift < 2; shift++) {
      int x = -1, y = -1;
      EXPECT_TRUE(osd_find_text(shift ? shifted_right(attr) : attr, f.text, 9, 13, &x, &y)) << f.text;
      EXPECT_EQ(x, f.x + shift) << f.text;
      EXPECT_EQ(y, f.y) << f.text;
    }
  }
  EXPECT_FALSE(osd_find_text(attr, "Main Menu  ", 9, 13));
  EXPECT_FALSE(osd_find_text(attr, "Playback", 9, 13));
  press(0x2);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Golden, MessageBox) {
  // The box stays until the key below closes it: a loaded host may take
  // longer than its three seconds to read the screen.
  ui_layout().message_box_timeout = 600;
  const int pans = sim_osd_fb_counts(1).pans;
  run([] { return int(message_box("Storage full or write error\nRecording stopped")); });
  ASSERT_TRUE(eventually([] { return !ui_screen_model().message.empty(); }));
  ASSERT_TRUE(eventually([&] { return sim_osd_fb_counts(1).pans > pans; }));
  expect_golden("message_box");
  EXPECT_EQ(osd_read_lines(sim_osd_plane(1), 100, 100, 15, 2, 30, 9, 13),
            "Storage full or write error\nRecording stopped\n");
  press(0x80);
  finish();
}

TEST_F(Golden, StatusLineWhileRecording) {
  board.params.dvr_recording_show = 4;  // the red dot too
  board.params.dvr_status_icons = 0;
  board.params.dvr_status_x = 70;  // clear of the red dot at (40, 20)
  board.params.dvr_status_y = 20;
  ui_update_layout();
  clock_90k_set(0x10000000);
  ui_state().record_start_ts.store(0x10000000 - 90000 * 65);
  dvr_set_recording_state(1, 0);
  updateRecordingStatus();
  // The time itself follows the running media clock: drawn once more at a fixed count.
  drawTimeStatus(90000 * 3725, message_text(8));
  overlay_flip();
  overlay_flip();
  expect_golden("status_recording");
  EXPECT_EQ(osd_read_text(sim_osd_plane(1), 70, 20, 12, 9, 13), "REC 1:02:05");
}

}  // namespace
