// A board with the OSD planes created on it, and readers of what the planes
// show and hold.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/framecopy.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/soc.h"
#include "display/overlay_window.h"
#include "display/videostd.h"
#include "platform/arena.h"
#include "platform/sim/osd_fb_sim.h"
#include "tests/support/log_text.h"
#include "tests/support/program_state.h"
#include "tests/support/test_board.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"

namespace osd_test {

class PlanesBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_NO_FATAL_FAILURE(program_state_fresh());
    Framecopy2_open();
    osd_set_cell_size(0);
    osd_set_standard(4);
    ASSERT_EQ(0, overlay_hd(nullptr));
  }
  void TearDown() override { overlay_planes_close(); }

  // The colour plane's back buffer pixel and the attribute plane's back nibble.
  static uint16_t colour_at(int x, int y) {
    std::lock_guard<std::mutex> g(osd_lock());
    const OsdSurface s = osd_surface(0);
    const uint8_t* p = s.pixels + size_t(y) * size_t(s.lineLength) + size_t(x) * 2;
    return uint16_t(p[0] | p[1] << 8);
  }
  static int attr_at(int x, int y) {
    std::lock_guard<std::mutex> g(osd_lock());
    const OsdSurface s = osd_surface(1);
    const uint8_t b = s.pixels[size_t(y) * size_t(s.lineLength) + size_t(x) / 2];
    return (x & 1) ? b & 0xF : b >> 4;
  }
  // A copy of a whole back buffer.
  static std::vector<uint8_t> back_bytes(int plane) {
    std::lock_guard<std::mutex> g(osd_lock());
    const OsdSurface s = osd_surface(plane);
    return {s.pixels, s.pixels + size_t(s.lineLength) * size_t(s.height)};
  }
  static int shown_attr(const SimOsdPlane& p, int x, int y) {
    const uint8_t b = p.bytes[size_t(y) * size_t(p.line_length) + size_t(x) / 2];
    return (x & 1) ? b & 0xF : b >> 4;
  }

  TestBoard board_;
};

}  // namespace osd_test
