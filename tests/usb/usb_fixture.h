// The update drive's image on a test board, and the independent tools that
// read it (mtools on the partition at byte 4096, fsck.fat on a copy of it).
#pragma once

// The product name on the command that loads the gadget as the update drive, and as the card reader.
constexpr const char* kDriveLoaded = "iProduct=\"Model 7206 Firmware Upload\"";
constexpr const char* kReaderLoaded = "iProduct=\"Model 7206 Card Reader\"";

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

class UpdateDriveTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  // The board's "/mnt/image" on the host.
  std::string image() const { return board_.host("/mnt/image"); }
  // mtools' name of the partition: "IMAGE@@4096".
  std::string drive() const { return image() + "@@4096"; }
  // Writes the program's empty update-drive image.
  void make_image();
  // losetup and mkdir of the mount point through the router; asserts success.
  void attach();
  // "mount -t vfat [-o ro] /dev/loop0 /mnt/loop": the status.
  int mount(bool ro, std::string* out = nullptr);
  int umount(std::string* out = nullptr);
  // An mtools command on the partition (argv after the command name, "-i" added), with TZ=UTC.
  ToolResult mtool(const std::string& cmd, std::vector<std::string> args);
  // A host file for a tool's input with the given bytes and modification time (0: now).
  std::string host_input(const std::string& name, const std::string& bytes, time_t mtime = 0);
  // Copies a host file onto the drive under a name (mcopy -m keeps its time).
  void drop(const std::string& name, const std::string& bytes, time_t mtime = 0);
  // A file of the drive as mtools reads it ("" and a failure when it cannot).
  std::string read_back(const std::string& name);
  // fsck.fat -n on a copy of the partition.
  ToolResult fsck();
  // The image's bytes.
  std::vector<uint8_t> image_bytes() const;
  void write_image_bytes(const std::vector<uint8_t>& bytes) const;

  TestBoard board_;
  std::string scratch_;  // a host folder for tool inputs
};

// Writes bytes through the file seam: 0 or the errno of the refusal.
int seam_write(const std::string& path, const std::string& bytes);
// A text of n bytes that differs at every position modulo 251.
std::string pattern(size_t n, int seed = 0);
// A UTC time from its parts.
time_t utc(int y, int mon, int d, int h, int mi, int s);
