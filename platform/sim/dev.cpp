// The device seam on the simulated board: a registry of simulated devices by
// path and a table of open files keyed by their handles. Each known path is
// served by the SimDevice registered for it; every other path is refused
// (ENOENT) without touching the host. A handle is a real host descriptor (an
// eventfd, or the serial port's pseudo-terminal) so it closes and polls like a
// device node; dev_poll asks the device what is ready. Device methods are
// called without the table lock held, so a device may call notify() from
// anywhere.
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"

namespace {

struct DevState {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<SimDevice>> devices;  // by path
  std::map<int, std::shared_ptr<DevFile>> files;              // by handle
  std::multiset<void*> device_maps;                                // addresses from SimDevice::mmap
};

DevState& state() {
  static DevState s;
  return s;
}

std::shared_ptr<DevFile> find_file(int fd) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.files.find(fd);
  return it == s.files.end() ? nullptr : it->second;
}

void drain(int efd) {
  uint64_t v;
  while (::read(efd, &v, sizeof v) == sizeof v) {
  }
}

}  // namespace

int SimDevice::ioctl(DevFile&, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

ssize_t SimDevice::pread(DevFile&, void*, size_t, off_t) {
  errno = EINVAL;
  return -1;
}

ssize_t SimDevice::pwrite(DevFile&, const void*, size_t, off_t) {
  errno = EINVAL;
  return -1;
}

void* SimDevice::mmap(DevFile&, size_t, int, off_t) {
  errno = ENODEV;
  return nullptr;
}

int SimDevice::termios_get(DevFile&, struct termios*) {
  errno = ENOTTY;
  return -1;
}

int SimDevice::termios_set(DevFile&, int, const struct termios*) {
  errno = ENOTTY;
  return -1;
}

int SimDevice::termios_flush(DevFile&, int) {
  errno = ENOTTY;
  return -1;
}

void SimDevice::notify() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const uint64_t one = 1;
  for (auto& [fd, f] : s.files)
    if (f->dev.get() == this)
      (void)!::write(fd, &one, sizeof one);
}

void dev_register(const std::string& path, std::shared_ptr<SimDevice> dev) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (dev)
    s.devices[path] = std::move(dev);
  else
    s.devices.erase(path);
}

void dev_unregister(const std::string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.devices.erase(path);
}

std::shared_ptr<SimDevice> dev_lookup(const std::string& path) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.devices.find(path);
  return it == s.devices.end() ? nullptr : it->second;
}

int dev_open(const char* path, int flags) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Only the simulated board's devices exist; nothing is ever passed to the host.
  std::shared_ptr<SimDevice> dev = dev_lookup(path);
  if (!dev) {
    errno = ENOENT;
    return -1;
  }
  auto f = std::make_shared<DevFile>();
  f->flags = flags;
  f->dev = dev;
  f->path = path;
  int efd = dev->open_descriptor(*f);
  if (efd == -1)
    return -1;
  f->host = efd >= 0;
  if (!f->host)
    efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0)
    return -1;
  f->fd = efd;
  if (int rc = dev->on_open(*f)) {
    ::close(efd);
    errno = rc;
    return -1;
  }
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.files[efd] = std::move(f);
  return efd;
}

int dev_close(int fd) {
  std::shared_ptr<DevFile> f;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.files.find(fd);
    if (it != s.files.end()) {
      f = std::move(it->second);
      s.files.erase(it);
    }
  }
  if (f)
    f->dev->on_close(*f);
  return ::close(fd);
}

bool dev_is_handle(int fd) {
  return find_file(fd) != nullptr;
}

int dev_ioctl(int fd, unsigned long request, void* arg) {
  if (auto f = find_file(fd))
    return f->dev->ioctl(*f, request, arg);
  // An ordinary descriptor the program holds (a pseudo-terminal, a socket).
  return ::ioctl(fd, request, arg);
}

ssize_t dev_pread(int fd, void* buf, size_t len, off_t off) {
  if (auto f = find_file(fd))
    return f->dev->pread(*f, buf, len, off);
  return ::pread(fd, buf, len, off);
}

ssize_t dev_pwrite(int fd, const void* buf, size_t len, off_t off) {
  if (auto f = find_file(fd))
    return f->dev->pwrite(*f, buf, len, off);
  return ::pwrite(fd, buf, len, off);
}

ssize_t dev_read(int fd, void* buf, size_t len) {
  auto f = find_file(fd);
  if (!f || f->host)
    return ::read(fd, buf, len);
  ssize_t n = f->dev->pread(*f, buf, len, f->pos);
  if (n > 0)
    f->pos += n;
  return n;
}

ssize_t dev_write(int fd, const void* buf, size_t len) {
  auto f = find_file(fd);
  if (!f || f->host)
    return ::write(fd, buf, len);
  ssize_t n = f->dev->pwrite(*f, buf, len, f->pos);
  if (n > 0)
    f->pos += n;
  return n;
}

off_t dev_lseek(int fd, off_t off, int whence) {
  auto f = find_file(fd);
  if (!f)
    return ::lseek(fd, off, whence);
  off_t base;
  switch (whence) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = f->pos; break;
    case SEEK_END:
      base = f->dev->size(*f);
      if (base < 0) {
        errno = EINVAL;
        return -1;
      }
      break;
    default: errno = EINVAL; return -1;
  }
  if (off < 0 && base + off < 0) {
    errno = EINVAL;
    return -1;
  }
  f->pos = base + off;
  return f->pos;
}

int dev_poll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  std::vector<std::shared_ptr<DevFile>> files(n);
  bool any_device = false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].fd >= 0)
      files[i] = find_file(fds[i].fd);
    if (files[i] && files[i]->host)
      files[i] = nullptr;  // polled as the host descriptor it is
    any_device = any_device || files[i] != nullptr;
  }
  if (!any_device)
    return ::poll(fds, n, timeout_ms);

  const int64_t deadline = timeout_ms < 0 ? -1 : clock_mono_ms() + timeout_ms;
  std::vector<struct pollfd> host(fds, fds + n);
  for (nfds_t i = 0; i < n; ++i)
    if (files[i])
      host[i].events = POLLIN;  // the eventfd rings on notify()

  for (;;) {
    // What the devices say now. A notify() after this leaves the eventfd
    // readable, so the wait below cannot miss it.
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      fds[i].revents = 0;
      if (files[i]) {
        short ev = files[i]->dev->poll_events(*files[i]) & (fds[i].events | POLLERR | POLLHUP);
        fds[i].revents = ev;
        if (ev)
          ++ready;
      }
    }
    int wait_ms;
    if (ready > 0) {
      wait_ms = 0;  // only to fill in the ordinary descriptors
    } else if (deadline < 0) {
      wait_ms = -1;
    } else {
      int64_t left = deadline - clock_mono_ms();
      wait_ms = left > 0 ? static_cast<int>(left) : 0;
    }
    int r = ::poll(host.data(), n, wait_ms);
    if (r < 0)
      return -1;
    int host_ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
      if (files[i]) {
        if (host[i].revents & POLLIN)
          drain(host[i].fd);
        continue;
      }
      fds[i].revents = host[i].revents;
      if (host[i].revents)
        ++host_ready;
    }
    if (ready > 0 || host_ready > 0) {
      if (ready == 0) {
        // Devices may have become ready along with the descriptors.
        for (nfds_t i = 0; i < n; ++i)
          if (files[i]) {
            short ev = files[i]->dev->poll_events(*files[i]) & (fds[i].events | POLLERR | POLLHUP);
            fds[i].revents = ev;
            if (ev)
              ++ready;
          }
      }
      return ready + host_ready;
    }
    if (r == 0 && deadline >= 0 && clock_mono_ms() >= deadline)
      return 0;
    // An eventfd rang (or the time is not up yet): ask the devices again.
  }
}

void* dev_mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  auto f = find_file(fd);
  if (!f)
    return ::mmap(addr, len, prot, flags, fd, off);
  errno = 0;
  void* p = f->dev->mmap(*f, len, prot, off);
  if (p == nullptr || p == MAP_FAILED) {
    if (errno == 0)
      errno = ENODEV;
    return MAP_FAILED;
  }
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.device_maps.insert(p);
  return p;
}

int dev_munmap(void* addr, size_t len) {
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.device_maps.find(addr);
    if (it != s.device_maps.end()) {
      // Device memory belongs to the device; the mapping only ends.
      s.device_maps.erase(it);
      return 0;
    }
  }
  return ::munmap(addr, len);
}

int dev_tcgetattr(int fd, struct termios* t) {
  if (auto f = find_file(fd))
    return f->dev->termios_get(*f, t);
  return ::tcgetattr(fd, t);
}

int dev_tcsetattr(int fd, int when, const struct termios* t) {
  if (auto f = find_file(fd))
    return f->dev->termios_set(*f, when, t);
  return ::tcsetattr(fd, when, t);
}

int dev_tcflush(int fd, int queue) {
  if (auto f = find_file(fd))
    return f->dev->termios_flush(*f, queue);
  return ::tcflush(fd, queue);
}

int dev_stat(const char* path, struct stat* st) {
  std::shared_ptr<SimDevice> dev = path ? dev_lookup(path) : nullptr;
  if (!dev) {
    errno = ENOENT;
    return -1;
  }
  unsigned major = 0, minor = 0;
  dev->dev_numbers(major, minor);
  *st = {};
  st->st_mode = S_IFCHR | 0660;
  st->st_rdev = makedev(major, minor);
  st->st_nlink = 1;
  st->st_blksize = 4096;
  return 0;
}
