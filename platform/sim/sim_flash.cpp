/*
 * Implements the simulated NOR flash device over its image file, which is opened lazily under the
 * device mutex and kept open until the object is destroyed. Reads come straight from the image;
 * writes are read-AND-write passes in 4 KiB chunks, and erases fill whole blocks with 0xFF.
 * Injected faults (failing blocks, a worn cell, a power cut after a byte budget or during the nth
 * erase) are checked inside the same locked call. Every write or erase that gets past the power
 * and image checks is appended to the op log, refused ones included. sim_flash_install registers a
 * device at /dev/mtd0 and keeps it in a process-wide slot that sim_flash_get returns.
 */
#include "platform/sim/sim_flash.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/board_root.h"
#include "platform/sim/dev_sim.h"

namespace {

// Size of the stack buffers for filling and for read-modify-write, and so the most one pread or
// pwrite call moves.
constexpr uint32_t kChunk = 4096;

// Guards only g_flash; dev_register is called before this lock is taken.
std::mutex g_reg_mu;
std::shared_ptr<SimFlash> g_flash;

// Negative offsets give -1, the value the fail fields use for "cleared". For example, offset
// 196608 / 131072 gives block 1.
int64_t block_of(int64_t offset) {
  return offset < 0 ? -1 : offset / kSimFlashBlock;
}

// Fills [off, off + len) of the image with 0xFF.
int fill_ff(int fd, off_t off, size_t len) {
  // A short write advances by what was written. A zero or failed write returns -1 and leaves the
  // range partly filled.
  uint8_t ff[kChunk];
  std::memset(ff, 0xFF, sizeof ff);
  while (len > 0) {
    size_t n = len < sizeof ff ? len : sizeof ff;
    ssize_t w = ::pwrite(fd, ff, n, off);
    if (w <= 0)
      return -1;
    off += w;
    len -= static_cast<size_t>(w);
  }
  return 0;
}

}  // namespace

SimFlash::SimFlash(std::string image_path) : path_(std::move(image_path)) {}

SimFlash::~SimFlash() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Caller holds mu_. The size must equal kSimFlashSize exactly, so bounds checked against
// kSimFlashSize stay inside the file. On failure fd_ stays -1 and the next call retries.
int SimFlash::ensure_image_locked() {
  if (fd_ >= 0)
    return 0;
  int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSimFlashSize)) {
    ::close(fd);
    errno = EIO;  // not a flash image of this board
    return -1;
  }
  fd_ = fd;
  return 0;
}

int SimFlash::on_open(DevFile& f) {
  std::lock_guard<std::mutex> lk(mu_);
  if (ensure_image_locked() != 0) {
    std::fprintf(stderr, "sim flash: cannot open image %s: %s\n", path_.c_str(), std::strerror(errno));
    // Returns a positive errno value rather than -1.
    return EIO;
  }
  return 0;
}

ssize_t SimFlash::pread(DevFile& f, void* buf, size_t len, off_t off) {
  std::lock_guard<std::mutex> lk(mu_);
  if (power_lost_ || ensure_image_locked() != 0) {
    errno = EIO;
    return -1;
  }
  if (off < 0) {
    errno = EINVAL;
    return -1;
  }
  // Reading at or past the end gives 0. A read straddling the end is clamped: off = size - 10 with
  // len 100 reads 10 bytes.
  if (off >= static_cast<off_t>(kSimFlashSize))
    return 0;
  if (len > kSimFlashSize - static_cast<size_t>(off))
    len = kSimFlashSize - static_cast<size_t>(off);
  size_t got = 0;
  while (got < len) {
    ssize_t r = ::pread(fd_, static_cast<uint8_t*>(buf) + got, len - got, off + static_cast<off_t>(got));
    if (r < 0)
      return got ? static_cast<ssize_t>(got) : -1;
    if (r == 0)
      break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

ssize_t SimFlash::pwrite(DevFile& f, const void* buf, size_t len, off_t off) {
  std::lock_guard<std::mutex> lk(mu_);
  // Filled before the checks so refused requests are logged with their asked offset and len, done
  // 0 and ok false.
  SimFlashOp op;
  op.kind = 'w';
  op.offset = static_cast<uint32_t>(off);
  op.len = static_cast<uint32_t>(len);
  if (power_lost_ || ensure_image_locked() != 0) {
    errno = EIO;
    return -1;
  }
  // Written as len > size - off so off + len cannot overflow.
  if (off < 0 || off >= static_cast<off_t>(kSimFlashSize) || len > kSimFlashSize - static_cast<size_t>(off)) {
    ops_.push_back(op);
    errno = EINVAL;
    return -1;
  }
  // An injected failure refuses the whole write before any byte changes.
  if (fail_write_block_ >= 0 && block_of(off) <= fail_write_block_ &&
      fail_write_block_ <= block_of(off + static_cast<off_t>(len) - 1)) {
    // Fails when the chosen block lies between the first and last block touched. A write of 32
    // bytes at 131056 touches blocks 0 and 1.
    ops_.push_back(op);
    errno = EIO;
    return -1;
  }
  size_t allowed = len;
  bool cut = false;
  // The cut fires on the write whose length reaches the remaining budget, and only the budget's
  // bytes are written. With a budget of 100 and writes of 60 and 60, the first passes and leaves
  // 40; the second writes 40 and loses power.
  if (cut_after_bytes_ >= 0 && static_cast<int64_t>(len) >= cut_after_bytes_) {
    allowed = static_cast<size_t>(cut_after_bytes_);
    cut = true;
  }
  const uint8_t* src = static_cast<const uint8_t*>(buf);
  size_t done = 0;
  uint8_t old[kChunk];
  while (done < allowed) {
    size_t n = allowed - done < kChunk ? allowed - done : kChunk;
    off_t at = off + static_cast<off_t>(done);
    if (::pread(fd_, old, n, at) != static_cast<ssize_t>(n)) {
      errno = EIO;
      break;
    }
    for (size_t i = 0; i < n; ++i)
      old[i] &= src[done + i];  // NOR: a write only clears bits
    // The worn byte loses its mask bits on every write covering it, whatever the data, and the
    // write still counts as done.
    if (worn_offset_ >= at && worn_offset_ < at + static_cast<off_t>(n))
      old[worn_offset_ - at] &= static_cast<uint8_t>(~worn_mask_);
    if (::pwrite(fd_, old, n, at) != static_cast<ssize_t>(n)) {
      errno = EIO;
      break;
    }
    done += n;
  }
  op.done = static_cast<uint32_t>(done);
  // The cut is one-shot. It returns -1 although op.done bytes already reached the image.
  if (cut) {
    cut_after_bytes_ = -1;
    power_lost_ = true;
    ops_.push_back(op);
    errno = EIO;
    return -1;
  }
  if (cut_after_bytes_ >= 0)
    cut_after_bytes_ -= static_cast<int64_t>(len);
  // A partial write returns its count; a write with nothing written returns -1.
  op.ok = done == len;
  ops_.push_back(op);
  if (done < len)
    return done ? static_cast<ssize_t>(done) : -1;
  return static_cast<ssize_t>(len);
}

// Called from ioctl with mu_ held and power checked. Start and length must be nonzero,
// block-aligned and inside the flash; for example, start 131072 with length 262144 erases blocks 1
// and 2.
int SimFlash::erase_locked(uint32_t start, uint32_t len) {
  SimFlashOp op;
  op.kind = 'e';
  op.offset = start;
  op.len = len;
  if (len == 0 || start % kSimFlashBlock != 0 || len % kSimFlashBlock != 0 || start >= kSimFlashSize ||
      len > kSimFlashSize - start) {
    ops_.push_back(op);
    errno = EINVAL;
    return -1;
  }
  if (fail_erase_block_ >= 0 && block_of(start) <= fail_erase_block_ &&
      fail_erase_block_ <= block_of(static_cast<int64_t>(start) + len - 1)) {
    ops_.push_back(op);
    errno = EIO;
    return -1;
  }
  uint32_t todo = len;
  bool cut = false;
  // Only erases that pass the checks count down. With nth 2, the first erase leaves 1 and the
  // second is cut after min(bytes_done, len) bytes from start.
  if (cut_erase_nth_ > 0 && --cut_erase_nth_ == 0) {
    todo = cut_erase_done_ < len ? cut_erase_done_ : len;
    cut = true;
  }
  int r = fill_ff(fd_, start, todo);
  // A failed fill logs done 0 even if part of the range was filled.
  op.done = r == 0 ? todo : 0;
  if (cut) {
    power_lost_ = true;
    ops_.push_back(op);
    errno = EIO;
    return -1;
  }
  op.ok = r == 0;
  ops_.push_back(op);
  if (r != 0) {
    errno = EIO;
    return -1;
  }
  return 0;
}

int SimFlash::ioctl(DevFile& f, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  if (power_lost_ || ensure_image_locked() != 0) {
    errno = EIO;
    return -1;
  }
  if (!arg) {
    errno = EFAULT;
    return -1;
  }
  switch (request) {
  case MEMGETINFO: {
    auto* info = static_cast<mtd_info_user*>(arg);
    std::memset(info, 0, sizeof *info);
    // Reports byte-writable NOR flash with the simulated size and erase block.
    info->type = MTD_NORFLASH;
    info->flags = MTD_CAP_NORFLASH;
    info->size = kSimFlashSize;
    info->erasesize = kSimFlashBlock;
    info->writesize = 1;
    return 0;
  }
  case MEMERASE: {
    auto* e = static_cast<erase_info_user*>(arg);
    return erase_locked(e->start, e->length);
  }
  default:
    errno = ENOTTY;
    return -1;
  }
}

// A negative offset maps to block -1, which clears the failure.
void SimFlash::fail_erase_at(int64_t offset) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_erase_block_ = block_of(offset);
}

void SimFlash::fail_write_at(int64_t offset) {
  std::lock_guard<std::mutex> lk(mu_);
  fail_write_block_ = block_of(offset);
}

void SimFlash::wear_bits_at(int64_t offset, uint8_t mask) {
  std::lock_guard<std::mutex> lk(mu_);
  worn_offset_ = offset;
  worn_mask_ = mask;
}

void SimFlash::cut_power_after_bytes(int64_t n) {
  std::lock_guard<std::mutex> lk(mu_);
  cut_after_bytes_ = n;
}

void SimFlash::cut_power_during_erase(int nth, uint32_t bytes_done) {
  std::lock_guard<std::mutex> lk(mu_);
  cut_erase_nth_ = nth;
  cut_erase_done_ = bytes_done;
}

bool SimFlash::power_lost() const {
  std::lock_guard<std::mutex> lk(mu_);
  return power_lost_;
}

// Leaves injected block failures, the worn cell and the op log in place.
void SimFlash::restore_power() {
  std::lock_guard<std::mutex> lk(mu_);
  power_lost_ = false;
  cut_after_bytes_ = -1;
  cut_erase_nth_ = 0;
}

std::vector<SimFlashOp> SimFlash::ops() const {
  std::lock_guard<std::mutex> lk(mu_);
  return ops_;
}

void SimFlash::clear_ops() {
  std::lock_guard<std::mutex> lk(mu_);
  ops_.clear();
}

// Each call makes a new device object for the current root; its image is not opened until the
// first open.
std::shared_ptr<SimFlash> sim_flash_install() {
  if (board_root().empty())
    return nullptr;
  auto flash = std::make_shared<SimFlash>(board_root() + "/dev/mtd0");
  dev_register("/dev/mtd0", flash);
  std::lock_guard<std::mutex> lk(g_reg_mu);
  g_flash = flash;
  return flash;
}

std::shared_ptr<SimFlash> sim_flash_get() {
  std::lock_guard<std::mutex> lk(g_reg_mu);
  return g_flash;
}
