// The simulated board's devices: each known path is served by a SimDevice
// registered here by the board's installation; the device seam's calls
// (platform/dev.h) reach it through the handle dev_open returned.
#pragma once

#include <memory>
#include <string>

#include "platform/dev.h"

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
