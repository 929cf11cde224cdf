// A board for the display tests: the simulated video output of a fresh
// board, the arena, the standards' size rule, and helpers that read what
// the output was told.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>

#include <memory>
#include <string>

#include "capture/capture_mode.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/soc.h"
#include "display/video_output.h"
#include "display/videostd.h"
#include "platform/arena.h"
#include "platform/sim/board_settings.h"
#include "platform/dev.h"
#include "platform/sim/display_sim.h"
#include "platform/v4l2_board.h"
#include "tests/support/log_text.h"
#include "tests/support/program_state.h"
#include "tests/support/test_board.h"

namespace display_test {

inline SimBoardOptions board_options(const std::string& encoder, const std::string& monitor = "1080p") {
  SimBoardOptions o;
  o.encoder = encoder;
  o.monitor = monitor;
  return o;
}

// The DV timings the output holds now.
inline v4l2_dv_timings output_timings() {
  v4l2_dv_timings t{};
  const int fd = dev_open("/dev/video6", O_RDWR);
  if (fd >= 0) {
    dev_ioctl(fd, VIDIOC_G_DV_TIMINGS, &t);
    dev_close(fd);
  }
  return t;
}

// Publishes a capture input with timings (porches and syncs per direction).
inline void publish_input(int w, int h, int interlaced, int rate, uint32_t hfp, uint32_t hsync, uint32_t hbp,
                          uint32_t vfp, uint32_t vsync, uint32_t vbp) {
  CaptureTimings t;
  t.hfrontporch = hfp;
  t.hsync = hsync;
  t.hbackporch = hbp;
  t.vfrontporch = vfp;
  t.vsync = vsync;
  t.vbackporch = vbp;
  capture_publish_input(w, h, interlaced, rate, t);
}

class DisplayBoard : public ::testing::Test {
protected:
  explicit DisplayBoard(const std::string& encoder = "ch7038b", const std::string& monitor = "1080p")
      : board_(board_options(encoder, monitor)) {}
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_NO_FATAL_FAILURE(program_state_fresh());
    capture_input_reset();
  }
  void TearDown() override {
    sim_display_clear_faults();
    sim_display_set_paced(true);
    capture_input_reset();
  }
  TestBoard board_;
};

}  // namespace display_test
