/*
 * Tests the GPIO layer against the simulated GPIO device. They check that reads and writes before
 * open fail with a log line, and that open drives the LED lines and reports the model from the
 * flash identity. They also check that inputs read inverted, that safe boot follows an input held
 * at open, and that keypad outputs follow a parameter-block map. Each case that opens the device
 * closes it again, because the open state is shared between cases.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/board_identity.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/log.h"
#include "core/test_access.h"
#include "platform/sim/gpio_device.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace {

TEST(Gpio, NotOpenFailsWithoutErrorLogger) {
  // Closing first makes the "not open" path certain whatever ran before, and log_init empties the
  // ring so log_drain_text sees only these two messages.
  gpio_close();
  log_init();
  testing::internal::CaptureStderr();
  EXPECT_EQ(gpio_read(5), -1);
  EXPECT_EQ(gpio_write(5, 1), -1);
  testing::internal::GetCapturedStderr();
  std::string log = log_drain_text();
  EXPECT_NE(log.find("Failed to read gpio5, not open\n"), std::string::npos);
  EXPECT_NE(log.find("Failed to write gpio5, not open\n"), std::string::npos);
  char status[160];
  status_line_get(status, sizeof status);
  EXPECT_STREQ(status, "");  // no error logger involved
}

TEST(Gpio, OpenSetsLedsAndReadsLowAsOne) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  // The model number comes from the board identity in flash.
  BoardIdentity id{};
  ASSERT_EQ(mtd_open(), 0);
  ASSERT_EQ(identity_read(&id), 0);
  mtd_close();
  gpio_open();
  ASSERT_GE(gpio_fd(), 0);
  EXPECT_STREQ(gpio_model_text(), "Kestrany Model 7206");
  EXPECT_EQ(gpio_safe_boot(), 0);
  EXPECT_EQ(sim_gpio_level(37), 0);
  EXPECT_EQ(sim_gpio_level(35), 0);
  EXPECT_EQ(sim_gpio_level(22), 0);

  // The input is read active low, so level 0 reads as 1 and level 1 as 0.
  sim_gpio_set_input(5, 0);
  EXPECT_EQ(gpio_read(5), 1);
  sim_gpio_set_input(5, 1);
  EXPECT_EQ(gpio_read(5), 0);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_error("something failed");
  gpio_blink_xled(1);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(sim_gpio_level(37), 1);  // the error LED
  EXPECT_EQ(gpio_get_blink_xled(), 1);
  EXPECT_EQ(sim_gpio_level(22), 1);
  gpio_blink_xled(0);
  EXPECT_EQ(gpio_get_blink_xled(), 0);
  gpio_close();
}

TEST(Gpio, SafeBootHeldAtOpen) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  sim_gpio_set_input(25, 0);
  gpio_open();
  EXPECT_EQ(gpio_safe_boot(), 1);
  EXPECT_EQ(sim_gpio_level(22), 1);
  gpio_close();
}

// Keypad lines mapped 17 follow the level, lines mapped 18 the opposite; the rest are untouched.
TEST(Gpio, OutputsFollowKeysMap) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  gpio_open();
  // Entry k configures keypad line 8 - k: entry 0 is GPIO 26, entry 8 GPIO 30.
  ParamBlock block{};
  const uint8_t keys_map[kKeypadLines] = {17, 3, 18, 4, 5, 6, 7, 8, 18};
  std::memcpy(block.keys_map, keys_map, sizeof keys_map);
  // Worked through the map: at level 0, GPIO 26 (entry 0, value 17) is driven 0, while GPIO 61
  // (entry 2, value 18) and GPIO 30 (entry 8, value 18) are driven 1; gpio_set_outputs with 1
  // swaps all three.
  gpio_init_outputs(&block);
  EXPECT_EQ(sim_gpio_level(26), 0);
  EXPECT_EQ(sim_gpio_level(61), 1);
  EXPECT_EQ(sim_gpio_level(30), 1);
  gpio_set_outputs(&block, 1);
  EXPECT_EQ(sim_gpio_level(26), 1);
  EXPECT_EQ(sim_gpio_level(61), 0);
  EXPECT_EQ(sim_gpio_level(30), 0);
  // Entries with the values 3 to 8 must never be written, not even once.
  for (int line : {27, 28, 29, 62, 63, 64})
    EXPECT_EQ(sim_gpio_write_count(line), 0) << line;
  gpio_close();
}

}  // namespace
