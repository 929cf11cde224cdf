// The whole program on a board with a USB keyboard and mouse: the gpio
// thread finds both, and a mouse click moves the hardware cursor, which the
// board's screenshot shows where the click went.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/support/host_file.h"
#include "tests/support/png_file.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  bool white(int x, int y) const {
    const uint8_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 3];
    return p[0] == 255 && p[1] == 255 && p[2] == 255;
  }
};

bool read_png(const std::string& path, Rgb& img) {
  PngPixels p;
  if (!png_read_file(path, PNG_FORMAT_RGB, p))
    return false;
  img.width = p.width;
  img.height = p.height;
  img.px = std::move(p.pixels);
  return true;
}

TEST(InputProgram, MouseClickMovesTheHardwareCursorOnScreen) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard,mouse";
  TestBoard tb(opt);
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("keyboard repeat 500 100")) << run.output();
  ASSERT_TRUE(run.wait_for("/dev/event1: bits=")) << run.output();
  ASSERT_TRUE(run.wait_for("passthru start, ")) << run.output();
  // The default board shows NTSC: the OSD is not zoomed, so OSD pixels are screen pixels.
  std::string info;
  for (int i = 0; i < 600 && info.find("zoom=1") == std::string::npos; i++) {
    ASSERT_EQ("ok", run.ctl("screenshot input"));
    info = host_file_text(tb.host("/sim/input.txt"));
    usleep(100000);
  }
  ASSERT_NE(std::string::npos, info.find("window=640x480 zoom=1")) << info;

  ASSERT_EQ("ok", run.ctl("mouse click 50 60"));
  ASSERT_TRUE(run.wait_for("mouse click 50,60")) << run.output();
  ASSERT_EQ("ok", run.ctl("screenshot input"));
  Rgb img;
  ASSERT_TRUE(read_png(tb.host("/sim/input.png"), img));
  ASSERT_GE(img.width, 100);
  // A 9 x 9 outline from (50, 60) (its inside shows the live picture).
  for (int i = 0; i < 9; i++) {
    EXPECT_TRUE(img.white(50 + i, 60) && img.white(50 + i, 68)) << i;
    EXPECT_TRUE(img.white(50, 60 + i) && img.white(58, 60 + i)) << i;
  }

  run.signal(SIGTERM);
  const int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
}

}  // namespace
