// A fresh board with its flash open and the settings store on a block of the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "capture/capture_input.h"
#include "core/board_identity.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_store.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

class ParamFixture : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    gpio_close();
    ASSERT_EQ(0, mtd_open());
    BoardIdentity id{};
    ASSERT_EQ(0, identity_read(&id));
    capture_publish_rate(0, 30000);
    param_set_blink_period_ms(1);
    init_param(&block_);
    param_apply_changes();  // start with an empty change mask
  }
  void TearDown() override {
    mtd_close();
    gpio_close();
    capture_publish_rate(-1, 59940);
  }
  const char* set(const char* name, const char* text) { return param_set_by_text(name, text); }
  std::string get(const char* name) {
    char buf[200];
    const ParamEntry* row = param_find(name);
    if (!row || param_format_value(*row, buf, sizeof buf) < 0)
      return "<none>";
    return buf;
  }

  TestBoard board_;
  ParamBlock block_{};
};
