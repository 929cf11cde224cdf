// A board with the SD card and a USB drive in both positions (internal and
// external), all three mounted by the storage tick; helpers to put files on
// a drive from the host and read them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/param_block.h"
#include "tests/support/test_board.h"

// The simulated drive of a storage source (0 internal, 1 external, 2 SD card).
int drive_of_source(int source);

class DrivesTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // Capacity of each USB drive ("16M" unless a test's fixture says otherwise).
  virtual std::string usb_size() const { return "16M"; }

  void tick();
  // Ticks until every fitted drive is mounted (at most a few).
  void mount_all();
  // A file of the recording folder of a source, on the host, with size bytes
  // of a pattern chosen by seed; the drive recounts its use.
  void put(int source, const std::string& name, size_t size, uint8_t seed = 1);
  // The bytes of a file in the recording folder of a source ("" when missing).
  std::string bytes(int source, const std::string& name) const;
  bool exists(int source, const std::string& name) const;
  // The names in the recording folder of a source, sorted.
  std::vector<std::string> names(int source) const;
  std::string host_dir(int source) const;
  // Writers on a source's row (the storage lock taken).
  int writers(int source) const;

  std::unique_ptr<TestBoard> board_;
  ParamBlock params_{};
};

// The pattern put() writes.
std::string pattern_bytes(size_t size, uint8_t seed);
