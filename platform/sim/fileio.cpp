// The file seam on the simulated board: every path is mapped into the board
// root at the moment of the call (board_map_path), and every write to an open
// file meets the write policy of the medium first (the simulated card's and
// USB drives', fileio_sim.h). Descriptors and FILE streams are real host ones.
#include "platform/fileio.h"
#include "platform/sim/fileio_sim.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include "platform/sim/board_root.h"

namespace {

struct OpenFile {
  std::string host_path;
  int flags = 0;  // open flags as the program asked, O_DIRECT included while it is on
};

struct FileioState {
  std::mutex lock;
  std::map<int, OpenFile> files;     // descriptors opened through pf_open
  std::map<FILE*, int> streams;      // FILE from pf_fopen for writing -> its descriptor
  std::atomic<FileWritePolicy*> policy{nullptr};
};

FileioState& state() {
  static FileioState s;
  return s;
}

bool lookup(int fd, OpenFile& out) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.files.find(fd);
  if (it == s.files.end())
    return false;
  out = it->second;
  return true;
}

// What the policy needs of a descriptor: its path and flags when it came from
// pf_open, else its flags from the kernel. False (errno set) for a bad descriptor.
bool describe(int fd, OpenFile& of) {
  if (lookup(fd, of))
    return true;
  of.flags = fcntl(fd, F_GETFL);
  return of.flags >= 0;
}

FileWritePolicy* policy() {
  return state().policy.load(std::memory_order_acquire);
}

// 0 to let a change at a logical path through, else -1 with errno set.
int check_change(const std::string& host) {
  FileWritePolicy* p = policy();
  if (p == nullptr)
    return 0;
  if (int rc = p->check_change(host)) {
    errno = rc;
    return -1;
  }
  return 0;
}

// The same for fsync and ftruncate of a descriptor.
int check_fd(int fd) {
  FileWritePolicy* p = policy();
  if (p == nullptr)
    return 0;
  OpenFile of;
  if (!describe(fd, of))
    return -1;
  if (int rc = p->check_fd(of.host_path, fd, of.flags)) {
    errno = rc;
    return -1;
  }
  return 0;
}

// The bytes of a write that the medium keeps (all without a policy).
size_t write_kept(int fd, off_t off, size_t len) {
  FileWritePolicy* p = policy();
  if (p == nullptr)
    return len;
  OpenFile of;
  if (!describe(fd, of))
    return len;
  return std::min(len, p->write_kept(of.host_path, fd, off, len));
}

// 0 to let the write through, else -1 with errno set by the policy.
int check_write(int fd, off_t off, size_t len, bool at_position, const void* buf = nullptr) {
  FileWritePolicy* p = policy();
  if (p == nullptr)
    return 0;
  OpenFile of;
  if (!describe(fd, of))
    return -1;
  if (buf != nullptr) {
    if (int rc = p->check_buffer(of.host_path, of.flags, buf)) {
      errno = rc;
      return -1;
    }
  }
  if (!at_position) {
    if (of.flags & O_APPEND) {
      struct stat st{};
      off = fstat(fd, &st) == 0 ? st.st_size : 0;
    } else {
      off = lseek(fd, 0, SEEK_CUR);
      if (off < 0)
        off = 0;
    }
  }
  int rc = p->check_write(of.host_path, fd, of.flags, off, len);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

// The bytes of a write the medium takes (all of them without a policy).
size_t write_limit(int fd, size_t len) {
  FileWritePolicy* p = policy();
  OpenFile of;
  if (p == nullptr || len == 0 || !describe(fd, of))
    return len;
  return std::min(len, p->write_limit(of.host_path, len));
}

int map(const char* path, std::string& host, bool follow_last = true) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  return board_map_path(path, host, follow_last);
}

// The stream functions of a FILE from pf_fopen for writing.
ssize_t cookie_read(void* c, char* buf, size_t len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
  return ::read(fd, buf, len);
}

ssize_t cookie_write(void* c, const char* buf, size_t len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
  size_t done = 0;
  while (done < len) {
    ssize_t n = pf_write(fd, buf + done, len - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // A short count is the stream's error; errno stays the policy's.
      return static_cast<ssize_t>(done);
    }
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int cookie_seek(void* c, off64_t* off, int whence) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
  off_t r = lseek(fd, static_cast<off_t>(*off), whence);
  if (r < 0)
    return -1;
  *off = r;
  return 0;
}

int cookie_close(void* c) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(c));
  return pf_close(fd);
}

// Open flags of an fopen mode; false for a mode fopen would refuse.
bool mode_flags(const char* mode, int& flags, bool& writes) {
  int acc;
  switch (mode[0]) {
    case 'r': acc = O_RDONLY; flags = 0; break;
    case 'w': acc = O_WRONLY; flags = O_CREAT | O_TRUNC; break;
    case 'a': acc = O_WRONLY; flags = O_CREAT | O_APPEND; break;
    default: return false;
  }
  for (const char* m = mode + 1; *m; ++m) {
    if (*m == '+')
      acc = O_RDWR;
    else if (*m == 'x')
      flags |= O_EXCL;
    else if (*m == 'e')
      flags |= O_CLOEXEC;
  }
  flags |= acc;
  writes = acc != O_RDONLY;
  return true;
}

}  // namespace

void pf_set_write_policy(FileWritePolicy* policy) {
  state().policy.store(policy, std::memory_order_release);
}

FileWritePolicy* pf_write_policy() { return policy(); }

int pf_open(const char* path, int flags, mode_t mode) {
  std::string host;
  if (map(path, host) != 0)
    return -1;
  if (FileWritePolicy* p = state().policy.load(std::memory_order_acquire)) {
    if (int rc = p->check_open(host, flags)) {
      errno = rc;
      return -1;
    }
  }
  // The mapping has resolved every link itself, so the last component is
  // never one; O_NOFOLLOW keeps a link made there meanwhile from leading the
  // kernel out of the board root.
  const int host_flags = flags | O_NOFOLLOW;
  int fd = ::open(host.c_str(), host_flags, mode);
  if (fd < 0 && errno == EINVAL && (flags & O_DIRECT)) {
    // The host's file system may not offer O_DIRECT: keep the flag for the
    // policy (which enforces the alignment) and open without it.
    fd = ::open(host.c_str(), host_flags & ~O_DIRECT, mode);
  }
  if (fd < 0)
    return -1;
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.files[fd] = OpenFile{host, flags};
  return fd;
}

int pf_close(int fd) {
  OpenFile of;
  if (FileWritePolicy* p = policy(); p != nullptr && lookup(fd, of))
    p->closed(of.host_path, fd);
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.files.erase(fd);
  }
  return ::close(fd);
}

FILE* pf_fopen(const char* path, const char* mode) {
  int flags = 0;
  bool writes = false;
  if (mode == nullptr || !mode_flags(mode, flags, writes)) {
    errno = EINVAL;
    return nullptr;
  }
  if (!writes) {
    std::string host;
    if (map(path, host) != 0)
      return nullptr;
    return std::fopen(host.c_str(), mode);
  }
  int fd = pf_open(path, flags, 0666);
  if (fd < 0)
    return nullptr;
  cookie_io_functions_t io{cookie_read, cookie_write, cookie_seek, cookie_close};
  // fopencookie takes the access part of the mode only.
  char cmode[4] = {mode[0], 0, 0, 0};
  if (std::strchr(mode, '+'))
    cmode[1] = '+';
  FILE* f = fopencookie(reinterpret_cast<void*>(static_cast<intptr_t>(fd)), cmode, io);
  if (f == nullptr) {
    int e = errno;
    pf_close(fd);
    errno = e;
    return nullptr;
  }
  if (flags & O_APPEND)
    fseeko(f, 0, SEEK_END);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.streams[f] = fd;
  return f;
}

int pf_fileno(FILE* f) {
  if (f == nullptr) {
    errno = EBADF;
    return -1;
  }
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.streams.find(f);
    if (it != s.streams.end())
      return it->second;
  }
  return ::fileno(f);
}

int pf_fclose(FILE* f) {
  if (f == nullptr) {
    errno = EBADF;
    return EOF;
  }
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.streams.erase(f);
  }
  return std::fclose(f);
}

ssize_t pf_read(int fd, void* buf, size_t len) {
  OpenFile of;
  if (FileWritePolicy* p = policy(); p != nullptr && lookup(fd, of)) {
    if (int rc = p->check_read(of.host_path, fd)) {
      errno = rc;
      return -1;
    }
  }
  return ::read(fd, buf, len);
}

ssize_t pf_write(int fd, const void* buf, size_t len) {
  len = write_limit(fd, len);
  if (check_write(fd, 0, len, false, buf) != 0)
    return -1;
  const off_t off = policy() ? lseek(fd, 0, SEEK_CUR) : 0;
  const size_t kept = write_kept(fd, off < 0 ? 0 : off, len);
  if (kept == len)
    return ::write(fd, buf, len);
  // The medium took only the first bytes: the writer is told all went, and
  // the position moves on as if they had.
  if (kept > 0) {
    const ssize_t n = ::write(fd, buf, kept);
    if (n < 0 || size_t(n) < kept)
      return n;
  }
  if (lseek(fd, off_t(len - kept), SEEK_CUR) < 0)
    return -1;
  return ssize_t(len);
}

ssize_t pf_pwrite(int fd, const void* buf, size_t len, off_t off) {
  len = write_limit(fd, len);
  if (check_write(fd, off, len, true, buf) != 0)
    return -1;
  const size_t kept = write_kept(fd, off, len);
  if (kept == len)
    return ::pwrite(fd, buf, len, off);
  if (kept > 0) {
    const ssize_t n = ::pwrite(fd, buf, kept, off);
    if (n < 0 || size_t(n) < kept)
      return n;
  }
  return ssize_t(len);
}

size_t pf_fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  if (size == 0 || n == 0)
    return 0;
  int fd = -1;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.streams.find(f);
    if (it != s.streams.end())
      fd = it->second;
  }
  // Ask the medium now, so the caller learns of a full or missing card at this
  // call rather than at a later flush (which asks again for the bytes it writes).
  if (fd >= 0 && state().policy.load(std::memory_order_acquire) != nullptr) {
    off_t pos = ftello(f);
    if (check_write(fd, pos < 0 ? 0 : pos, size * n, pos >= 0) != 0)
      return 0;
  }
  return std::fwrite(buf, size, n, f);
}

int pf_fsync(int fd) {
  if (check_fd(fd) != 0)
    return -1;
  return ::fsync(fd);
}

int pf_ftruncate(int fd, off_t len) {
  if (check_fd(fd) != 0)
    return -1;
  return ::ftruncate(fd, len);
}

int pf_set_direct(int fd, bool on) {
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0)
    return -1;
  int want = on ? (fl | O_DIRECT) : (fl & ~O_DIRECT);
  // The host's file system may refuse O_DIRECT; the flag is remembered anyway
  // so the policy can hold the writes to the alignment a card would.
  if (want != fl)
    (void)fcntl(fd, F_SETFL, want);
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.files.find(fd);
  if (it != s.files.end()) {
    if (on)
      it->second.flags |= O_DIRECT;
    else
      it->second.flags &= ~O_DIRECT;
  }
  return 0;
}

namespace {

// stat or lstat of a board path, as the medium's policy shows it.
int stat_mapped(const char* path, struct stat* st, bool follow) {
  std::string host;
  if (map(path, host, follow) != 0)
    return -1;
  if ((follow ? ::stat(host.c_str(), st) : ::lstat(host.c_str(), st)) != 0)
    return -1;
  if (FileWritePolicy* p = policy())
    p->adjust_stat(host, st);
  return 0;
}

}  // namespace

int pf_stat(const char* path, struct stat* st) { return stat_mapped(path, st, true); }

int pf_lstat(const char* path, struct stat* st) { return stat_mapped(path, st, false); }

int pf_statfs(const char* path, struct statfs* st) {
  std::string host;
  if (map(path, host) != 0)
    return -1;
  if (FileWritePolicy* p = policy()) {
    int rc = p->statfs(host, st);
    if (rc == 0)
      return 0;
    if (rc > 0) {
      errno = rc;
      return -1;
    }
  }
  return ::statfs(host.c_str(), st);
}

int pf_access(const char* path, int mode) {
  std::string host;
  if (map(path, host) != 0)
    return -1;
  return ::access(host.c_str(), mode);
}

DIR* pf_opendir(const char* path) {
  std::string host;
  if (map(path, host) != 0)
    return nullptr;
  return ::opendir(host.c_str());
}

int pf_mkdir(const char* path, mode_t mode) {
  std::string host;
  if (map(path, host, false) != 0 || check_change(host) != 0)
    return -1;
  return ::mkdir(host.c_str(), mode);
}

int pf_rmdir(const char* path) {
  std::string host;
  if (map(path, host, false) != 0 || check_change(host) != 0)
    return -1;
  return ::rmdir(host.c_str());
}

int pf_rename(const char* from, const char* to) {
  std::string hf, ht;
  if (map(from, hf, false) != 0 || map(to, ht, false) != 0 || check_change(hf) != 0 || check_change(ht) != 0)
    return -1;
  return ::rename(hf.c_str(), ht.c_str());
}

int pf_unlink(const char* path) {
  std::string host;
  if (map(path, host, false) != 0 || check_change(host) != 0)
    return -1;
  return ::unlink(host.c_str());
}

int pf_truncate(const char* path, off_t len) {
  std::string host;
  if (map(path, host) != 0 || check_change(host) != 0)
    return -1;
  // Through a descriptor opened without following a link, as pf_open does.
  int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return -1;
  int rc = ::ftruncate(fd, len);
  int e = errno;
  ::close(fd);
  errno = e;
  return rc;
}

int pf_symlink(const char* target, const char* linkpath) {
  std::string host;
  if (target == nullptr || map(linkpath, host, false) != 0 || check_change(host) != 0)
    return -1;
  // The target stays a logical path: it is resolved inside the root when used.
  return ::symlink(target, host.c_str());
}

int pf_read_file(const char* path, std::string& out, size_t max_bytes) {
  out.clear();
  int fd = pf_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      rc = -1;
      break;
    }
    if (n == 0)
      break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      errno = EFBIG;
      rc = -1;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  int e = errno;
  pf_close(fd);
  if (rc != 0) {
    out.clear();
    errno = e;
  }
  return rc;
}

int pf_write_file(const char* path, const std::string& data) {
  if (path == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Written beside the file and renamed over it, so a reader sees the old
  // contents or the new ones, never half of them.
  std::string tmp = std::string(path) + ".tmp";
  int fd = pf_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  size_t done = 0;
  int rc = 0;
  while (done < data.size()) {
    ssize_t n = pf_write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      rc = -1;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (rc == 0 && pf_fsync(fd) != 0)
    rc = -1;
  int e = errno;
  pf_close(fd);
  if (rc == 0 && pf_rename(tmp.c_str(), path) != 0) {
    e = errno;
    rc = -1;
  }
  if (rc != 0) {
    pf_unlink(tmp.c_str());
    errno = e;
  }
  return rc;
}

bool host_pwrite_all(int fd, const void* data, size_t len, off_t offset) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd, p + done, len - done, offset + off_t(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n == 0)
        errno = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}
