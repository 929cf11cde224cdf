// A fresh board with its SD card, the storage layer back to its start state,
// the user interface marked started and the shell record emptied.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/param_block.h"
#include "tests/support/test_board.h"

class StorageTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // One storage tick with the test's settings.
  void tick();
  // Ticks until the SD card row is mounted (at most a few).
  void mount_card();
  // Commands run since the start (or the last clear) that contain the text.
  int commands_with(const std::string& text) const;
  // The log text since SetUp (not consumed).
  std::string log_since_start() const;

  TestBoard board_;
  ParamBlock params_{};
};

std::string file_text(const std::string& host_path);
