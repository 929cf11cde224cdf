// Helpers of the capture tests: a simulated capture board installed for one
// test (the log is read through LogCapture).
#pragma once

#include <gtest/gtest.h>

#include "core/log.h"
#include "platform/arena.h"
#include "platform/sim/capture_sim.h"
#include "tests/support/log_text.h"

namespace capture_test {

// A simulated capture board for one test.
class CaptureSimTest : public ::testing::Test {
 protected:
  void install(const char* chip, const char* format, const char* source = "moving") {
    ASSERT_EQ(arena_init(), 0);
    ASSERT_EQ(sim_capture_install_with(chip, format, source), 0);
  }
  void TearDown() override { sim_capture_uninstall(); }
};

}  // namespace capture_test
