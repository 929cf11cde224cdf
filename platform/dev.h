// The device seam. The program opens device nodes ("/dev/mtd0",
// "/dev/user_gpio", "/dev/video2" ...) through dev_open and uses the real
// Linux UAPI structures with dev_ioctl. On the simulated board each known path
// is served by a SimDevice registered here; every other path is refused
// (ENOENT) without touching the host. A descriptor returned by dev_open is a
// real host descriptor (an eventfd) so it can be closed and polled like one;
// dev_poll asks the device what is ready.
#pragma once

#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

class SimDevice;

// One open file of a simulated device.
struct DevFile {
  int fd = -1;                 // the handle the program holds
  int flags = 0;               // open flags
  off_t pos = 0;               // file position for read/write
  std::shared_ptr<SimDevice> dev;
  std::string path;
  void* priv = nullptr;        // per-open state of the device
  // The handle is a host descriptor of the device's own (the serial port's
  // pseudo-terminal): reads, writes and polls go to it directly.
  bool host = false;
};

class SimDevice {
public:
  virtual ~SimDevice() = default;
  // Called on dev_open; a non-zero errno refuses the open.
  virtual int on_open(DevFile& f) { return 0; }
  // A device that serves a host descriptor of its own returns a new one here
  // (it becomes the handle); -1 with errno set refuses the open. The default
  // (-2) gives the usual eventfd handle.
  virtual int open_descriptor(DevFile& f) { return -2; }
  virtual void on_close(DevFile& f) {}
  // Returns >= 0, or -1 with errno set (ENOTTY for an unknown request).
  virtual int ioctl(DevFile& f, unsigned long request, void* arg);
  virtual ssize_t pread(DevFile& f, void* buf, size_t len, off_t off);
  virtual ssize_t pwrite(DevFile& f, const void* buf, size_t len, off_t off);
  // Which of POLLIN, POLLOUT, POLLPRI, POLLERR are ready now.
  virtual short poll_events(DevFile& f) { return POLLIN | POLLOUT; }
  // The device's memory for dev_mmap; nullptr with errno set (ENODEV by default).
  virtual void* mmap(DevFile& f, size_t len, int prot, off_t off);
  // Size for lseek SEEK_END; -1 when the device has none.
  virtual off_t size(DevFile& f) { return -1; }
  // Character device numbers for stat (major, minor).
  virtual void dev_numbers(unsigned& major, unsigned& minor) { major = 0; minor = 0; }
  // Terminal settings of a serial device (ENOTTY by default): 0 or -1 with errno.
  virtual int termios_get(DevFile& f, struct termios* t);
  virtual int termios_set(DevFile& f, int when, const struct termios* t);
  virtual int termios_flush(DevFile& f, int queue);
  // Wakes every dev_poll waiting on an open file of this device. Call it after
  // the state that poll_events reports has changed; any thread, any lock.
  void notify();
};

// Registers the device that answers a path ("/dev/mtd0"); replaces an earlier one.
void dev_register(const std::string& path, std::shared_ptr<SimDevice> dev);
void dev_unregister(const std::string& path);
std::shared_ptr<SimDevice> dev_lookup(const std::string& path);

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
