// The device seam. The program opens the board's device nodes ("/dev/mtd0",
// "/dev/user_gpio", "/dev/video2" ...) through dev_open and talks to them with
// the real Linux UAPI structures through dev_ioctl, dev_read, dev_write,
// dev_poll and dev_mmap. A handle is a host descriptor, so it can be polled
// beside ordinary ones; it is closed with dev_close. A path the board does not
// serve is refused (ENOENT).
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

int dev_open(const char* path, int flags);
// Closes a handle (never close one with close(2): its number would stay in the table).
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t dev_read(int fd, void* buf, size_t len);
ssize_t dev_write(int fd, const void* buf, size_t len);
ssize_t dev_pread(int fd, void* buf, size_t len, off_t off);
ssize_t dev_pwrite(int fd, const void* buf, size_t len, off_t off);
off_t dev_lseek(int fd, off_t off, int whence);
// Like poll(2); entries may mix device handles and ordinary descriptors. The
// time-out runs on CLOCK_MONOTONIC. The calls below on an ordinary descriptor
// (not a handle) act on the host descriptor as the plain system call would.
int dev_poll(struct pollfd* fds, nfds_t n, int timeout_ms);
void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off);
int dev_munmap(void* addr, size_t len);
// Terminal settings through the seam (tcgetattr, tcsetattr, tcflush on a
// device handle; the plain calls on an ordinary descriptor).
int dev_tcgetattr(int fd, struct termios* t);
int dev_tcsetattr(int fd, int when, const struct termios* t);
int dev_tcflush(int fd, int queue);
// stat of a device path: a character device with the device's numbers; -1 ENOENT when unknown.
int dev_stat(const char* path, struct stat* st);
// Whether a descriptor is a device handle.
bool dev_is_handle(int fd);

// A device handle that closes itself when it goes out of scope.
class DevHandle {
public:
  explicit DevHandle(int fd) : fd_(fd) {}
  ~DevHandle() {
    if (fd_ >= 0)
      dev_close(fd_);
  }
  DevHandle(const DevHandle&) = delete;
  DevHandle& operator=(const DevHandle&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};
