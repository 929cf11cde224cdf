/*
 * Holds one process-wide descriptor for /dev/mtd0, together with the boot-loader word cached when
 * the descriptor is opened. Every function takes the flash lock, so opening, closing, reads,
 * writes and erases never overlap. mtd_open must come first. Before it, or after mtd_close, each
 * access logs "flash not open" and returns -1.
 */
#include "core/flash.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <mtd/mtd-user.h>
#include <mutex>

#include "core/log.h"
#include "platform/byte_order.h"
#include "platform/dev.h"

namespace {

// The first instruction word of the oldest boot loader, which carries no version.
constexpr uint32_t kOldestBootloaderWord = 0xE3A0C000;

struct FlashState {
  std::mutex lock;  // the flash lock: one request at a time
  int fd = -1;
  uint32_t bootloader = 0;
};

FlashState g_flash;

}  // namespace

int mtd_open() {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  // An open descriptor is kept as it is: the call returns 0 without reopening the partition or
  // rereading the word.
  if (g_flash.fd >= 0)
    return 0;
  int fd = dev_open("/dev/mtd0", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    log_printf("open /dev/mtd0: %s\n", std::strerror(e));
    // The failure comes back as a negative errno, and as -EIO when errno is 0.
    return -(e ? e : EIO);
  }
  g_flash.fd = fd;
  uint8_t w[4];
  uint32_t word = 0;
  // A failed or short read leaves the word at 0.
  if (dev_pread(fd, w, sizeof w, kBootloaderWordOffset) == static_cast<ssize_t>(sizeof w))
    word = le32_get({w, 4});
  // The oldest boot loader's word is an instruction, not a version, so it is reported as
  // 0x00010000, which is major 1, minor 0, patch 0.
  g_flash.bootloader = word == kOldestBootloaderWord ? 0x00010000u : word;
  return 0;
}

void mtd_close() {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  if (g_flash.fd >= 0)
    dev_close(g_flash.fd);
  // The descriptor is reset in every case, so a second close does nothing.
  g_flash.fd = -1;
}

bool mtd_is_open() {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  return g_flash.fd >= 0;
}

uint32_t bootloader_version() {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  return g_flash.bootloader;
}

int mtd_read(void* buf, uint32_t offset, size_t size) {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  if (g_flash.fd < 0) {
    log_printf("%s: flash not open\n", __func__);
    return -1;
  }
  // A short read is not an error: the smaller count is returned as it is.
  ssize_t r = dev_pread(g_flash.fd, buf, size, offset);
  if (r < 0) {
    log_printf("%s: read returned %d  offset=%u: %s\n", __func__, static_cast<int>(r), offset,
               std::strerror(errno));
    return -1;
  }
  return static_cast<int>(r);
}

int mtd_write(const void* buf, uint32_t offset, size_t len) {
  std::lock_guard<std::mutex> lk(g_flash.lock);
  if (g_flash.fd < 0) {
    log_printf("%s: flash not open\n", __func__);
    return -1;
  }
  ssize_t r = dev_pwrite(g_flash.fd, buf, len, offset);
  // A short write is logged and returns its positive byte count; a failed write returns a negative
  // errno.
  if (r < 0 || static_cast<size_t>(r) != len) {
    int e = errno;
    if (r < 0)
      log_printf("write: %s\n", std::strerror(e));
    log_printf("%s: write returned %d  offset=%u len=%zu\n", "mtd_write", static_cast<int>(r), offset, len);
    return r < 0 ? -(e ? e : EIO) : static_cast<int>(r);
  }
  return static_cast<int>(r);
}

int mtd_erase_block(uint32_t offset, uint32_t len) {
  // Done in 64 bits so that offset plus len cannot wrap. For offset 0x30000 and len 0x100, start
  // is 0x20000 and end is 0x40000, which erases one block.
  uint64_t start = offset / kMtdEraseBlock * static_cast<uint64_t>(kMtdEraseBlock);
  uint64_t end = (static_cast<uint64_t>(offset) + len + kMtdEraseBlock - 1) / kMtdEraseBlock * kMtdEraseBlock;
  // With len 0 on a block boundary, start equals end, so one whole block is still erased.
  if (end == start)
    end = start + kMtdEraseBlock;
  erase_info_user e{};
  e.start = static_cast<uint32_t>(start);
  e.length = static_cast<uint32_t>(end - start);
  std::lock_guard<std::mutex> lk(g_flash.lock);
  if (g_flash.fd < 0) {
    log_printf("%s: flash not open\n", __func__);
    return -1;
  }
  int r = dev_ioctl(g_flash.fd, MEMERASE, &e);
  if (r < 0) {
    int err = errno;
    log_printf("%s: ioctl MEMERASE returned %d  offset=%u\n", "mtd_erase_block", r, e.start);
    return -(err ? err : EIO);
  }
  return r;
}
