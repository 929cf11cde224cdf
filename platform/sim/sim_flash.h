// The board's NOR flash behind "/dev/mtd0": 16 MiB in 128 KiB erase blocks,
// kept in the board root's dev/mtd0 image file. An erase sets a block to 0xFF,
// a write ANDs into what is there, and every change goes straight through to
// the image, so a killed process leaves the flash as a power cut would.
// Tests can make erases or writes of a chosen block fail, cut the power part
// way through a write or an erase, and read the order of the changes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/board_init.h"

constexpr uint32_t kSimFlashBlock = 128u << 10;

// One change of the flash, in the order it happened.
struct SimFlashOp {
  char kind = 0;        // 'w' write, 'e' erase
  uint32_t offset = 0;
  uint32_t len = 0;     // bytes asked for
  uint32_t done = 0;    // bytes that reached the flash
  bool ok = false;
};

class SimFlash : public SimDevice {
public:
  explicit SimFlash(std::string image_path);
  ~SimFlash() override;

  int on_open(DevFile& f) override;
  int ioctl(DevFile& f, unsigned long request, void* arg) override;
  ssize_t pread(DevFile& f, void* buf, size_t len, off_t off) override;
  ssize_t pwrite(DevFile& f, const void* buf, size_t len, off_t off) override;
  void dev_numbers(unsigned& major, unsigned& minor) override { major = 90; minor = 0; }

  const std::string& image_path() const { return path_; }

  // Failure injection. A block is named by any offset inside it; -1 clears.
  void fail_erase_at(int64_t offset);
  void fail_write_at(int64_t offset);
  // The power goes after n more bytes have been written (counted over the
  // following writes); -1 clears.
  void cut_power_after_bytes(int64_t n);
  // The power goes during the nth erase from now (1 = the next one), after
  // bytes_done bytes of its range have been erased; 0 clears.
  void cut_power_during_erase(int nth, uint32_t bytes_done);
  // A worn cell: a write over the byte at offset reports success but leaves
  // the bits of mask at 0 there (only a read-back finds it); -1 clears.
  void wear_bits_at(int64_t offset, uint8_t mask);
  // After a power cut every request fails with EIO until the power returns
  // (the test's "reboot").
  bool power_lost() const;
  void restore_power();

  // The changes since the last clear.
  std::vector<SimFlashOp> ops() const;
  void clear_ops();

private:
  int ensure_image_locked();
  int erase_locked(uint32_t start, uint32_t len);

  std::string path_;
  mutable std::mutex mu_;
  int fd_ = -1;
  int64_t fail_erase_block_ = -1;
  int64_t fail_write_block_ = -1;
  int64_t cut_after_bytes_ = -1;
  int64_t worn_offset_ = -1;
  uint8_t worn_mask_ = 0;
  int cut_erase_nth_ = 0;
  uint32_t cut_erase_done_ = 0;
  bool power_lost_ = false;
  std::vector<SimFlashOp> ops_;
};

// Registers "/dev/mtd0" for the current board root (its dev/mtd0 image, which
// "board init" creates) and returns the device; nullptr when no root is set.
std::shared_ptr<SimFlash> sim_flash_install();
// The registered flash device, or nullptr.
std::shared_ptr<SimFlash> sim_flash_get();
