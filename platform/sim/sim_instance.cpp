// The instance lock of the simulated board: a flock on a file in the board
// root, checked again through /proc before any signal (instance_sim.h).
#include "platform/instance.h"
#include "platform/sim/instance_sim.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/clock.h"

namespace {

// Closing fd drops the flock, so it stays open while held. root lets a change of board root be
// noticed, so the lock is taken again for the new root.
struct InstanceState {
  std::mutex mu;
  int fd = -1;          // the lock file while this process holds the lock
  std::string root;     // the root it was taken for
};

InstanceState g_inst;

// Reads until end, error or at least max bytes, then truncates to max. A read error part way still
// returns true with what was read.
bool read_small_file(const std::string& path, std::string& out, size_t max = 1 << 16) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  out.clear();
  char buf[4096];
  while (out.size() < max) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0)
      break;
    out.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  if (out.size() > max)
    out.resize(max);
  return true;
}

// Strips the " (deleted)" suffix the kernel adds for unlinked targets, so an executable replaced
// on disk still matches by path. Returns "" on failure.
std::string read_link(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0)
    return "";
  std::string s(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0)
    s.resize(s.size() - deleted.size());
  return s;
}

// A trailing NUL adds no empty element: "a\0b\0" gives {"a", "b"}, and an empty string gives none.
std::vector<std::string> split_nul(const std::string& s) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\0', i);
    if (j == std::string::npos)
      j = s.size();
    v.emplace_back(s, i, j - i);
    i = j + 1;
  }
  return v;
}

// A relative dir is resolved against base, the process's working directory. realpath needs the
// path to exist; otherwise the result is "".
std::string canonical(const std::string& dir, const std::string& base) {
  std::string p = dir;
  if (p.empty())
    return "";
  if (p[0] != '/') {
    if (base.empty())
      return "";
    p = base + "/" + p;
  }
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf))
    return "";
  return buf;
}

int pidfd_open(int pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfd_send(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Process ids holding a flock on the file with these numbers, from /proc/locks.
std::vector<int> flock_holders(dev_t dev, ino_t ino) {
  std::vector<int> pids;
  FILE* f = std::fopen("/proc/locks", "re");
  if (!f)
    return pids;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    // "1: FLOCK  ADVISORY  WRITE 7511 fe:00:10953010 0 EOF"
    char kind[32], adv[32], mode[32];
    int pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long inode = 0;
    const char* p = std::strchr(line, ':');
    if (!p)
      continue;
    if (std::sscanf(p + 1, " %31s %31s %31s %d %x:%x:%llu", kind, adv, mode, &pid, &maj, &min, &inode) != 7)
      continue;
    if (std::strcmp(kind, "FLOCK") != 0)
      continue;
    if (maj == major(dev) && min == minor(dev) && inode == static_cast<unsigned long long>(ino))
      pids.push_back(pid);
  }
  std::fclose(f);
  return pids;
}

// The id recorded in the lock file ("pid=N\nroot=DIR\n"), or -1.
int recorded_pid(int fd, std::string* root) {
  // Reads from offset 0 whatever the file position. The record must start with "pid=" and a
  // positive id. root receives the text after "\nroot=" up to the next newline.
  char buf[PATH_MAX + 64];
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0)
    return -1;
  buf[n] = 0;
  int pid = -1;
  if (std::sscanf(buf, "pid=%d", &pid) != 1 || pid <= 0)
    return -1;
  if (root) {
    const char* r = std::strstr(buf, "\nroot=");
    root->clear();
    if (r) {
      r += 6;
      const char* e = std::strchr(r, '\n');
      root->assign(r, e ? static_cast<size_t>(e - r) : std::strlen(r));
    }
  }
  return pid;
}

// Whether pid is an instance of this program on this board root holding the
// lock file fd refers to; why receives the reason when it is not.
bool verify_instance(int pid, int lock_fd, std::string* why) {
  // Checks in order: another process, a flock holder of this very inode, the same executable path
  // as this process, and the same canonical board root. A stale record whose id now belongs to
  // another program fails the executable check.
  auto fail = [&](const std::string& w) {
    if (why)
      *why = w;
    return false;
  };
  if (pid <= 0 || pid == getpid())
    return fail("not another process");
  struct stat st {};
  if (fstat(lock_fd, &st) != 0)
    return fail("cannot stat the lock file");
  bool holds = false;
  for (int h : flock_holders(st.st_dev, st.st_ino))
    holds = holds || h == pid;
  if (!holds)
    return fail("process " + std::to_string(pid) + " does not hold the instance lock");
  std::string self_exe = read_link("/proc/self/exe");
  std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (self_exe.empty() || exe != self_exe)
    return fail("process " + std::to_string(pid) + " runs " + (exe.empty() ? "an unknown program" : exe));
  std::string root = instance_process_root(pid);
  if (root.empty() || root != board_root())
    return fail("process " + std::to_string(pid) + " runs on board root '" + root + "'");
  return true;
}

// A descriptor on the lock file (created when missing), or -1.
int open_lock_file() {
  std::string path = instance_lock_path();
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  // mkdir errors are ignored; an existing directory is the usual case, and any real problem
  // surfaces from open.
  std::string dir = path.substr(0, path.rfind('/'));
  ::mkdir(dir.c_str(), 0755);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace

std::string instance_lock_path() {
  // With no root set the path is empty, which open_lock_file turns into ENOENT.
  if (board_root().empty())
    return "";
  return board_sim_path("d7206.lock");
}

// The first "--root DIR" or "--root=DIR" after argv[0] wins; otherwise DVR_ROOT from the initial
// environment is used. With cwd /home/x, "--root board" gives the realpath of /home/x/board; with
// neither, the result is "".
std::string instance_process_root(int pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string cmdline, environ;
  std::string cwd = read_link(base + "/cwd");
  if (read_small_file(base + "/cmdline", cmdline)) {
    auto args = split_nul(cmdline);
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--root" && i + 1 < args.size())
        return canonical(args[i + 1], cwd);
      if (args[i].rfind("--root=", 0) == 0)
        return canonical(args[i].substr(7), cwd);
    }
  }
  if (read_small_file(base + "/environ", environ, 1 << 20)) {
    for (const auto& kv : split_nul(environ))
      if (kv.rfind("DVR_ROOT=", 0) == 0)
        return canonical(kv.substr(9), cwd);
  }
  return "";
}

// Returns 1 when held, already or now, 0 when another descriptor holds it, and -1 on error. A lock
// held for an older root is closed only after the new one is taken.
int instance_lock_try() {
  std::lock_guard<std::mutex> lk(g_inst.mu);
  if (g_inst.fd >= 0 && g_inst.root == board_root())
    return 1;
  int fd = open_lock_file();
  if (fd < 0) {
    std::fprintf(stderr, "instance lock %s: %s\n", instance_lock_path().c_str(), std::strerror(errno));
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return 0;
    std::fprintf(stderr, "instance lock flock: %s\n", std::strerror(e));
    return -1;
  }
  std::string rec = "pid=" + std::to_string(getpid()) + "\nroot=" + board_root() + "\n";
  // Truncating first keeps a shorter record from leaving the tail of an older one. A failed record
  // is only reported; the lock stays held.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) {
    std::fprintf(stderr, "instance lock record: %s\n", std::strerror(errno));
  }
  if (g_inst.fd >= 0)
    ::close(g_inst.fd);
  g_inst.fd = fd;
  g_inst.root = board_root();
  return 1;
}

// The lock file and its record stay on disk; only the flock is dropped.
void instance_lock_release() {
  std::lock_guard<std::mutex> lk(g_inst.mu);
  if (g_inst.fd >= 0)
    ::close(g_inst.fd);
  g_inst.fd = -1;
  g_inst.root.clear();
}

// Returns 0 when this process holds the lock or nobody does, and a verified holder's id otherwise.
// Returns -1 when the file cannot be opened or the holder cannot be verified. It creates the lock
// file when missing.
int instance_holder(std::string* why) {
  {
    std::lock_guard<std::mutex> lk(g_inst.mu);
    if (g_inst.fd >= 0 && g_inst.root == board_root())
      return 0;
  }
  int fd = open_lock_file();
  if (fd < 0) {
    if (why)
      *why = "cannot open the lock file";
    return -1;
  }
  struct stat st {};
  int result = -1;
  if (fstat(fd, &st) == 0 && flock_holders(st.st_dev, st.st_ino).empty()) {
    result = 0;  // free
  } else {
    // A missing record gives -1, which verify_instance rejects as "not another process".
    int pid = recorded_pid(fd, nullptr);
    result = verify_instance(pid, fd, why) ? pid : -1;
  }
  ::close(fd);
  return result;
}

int instance_signal(int pid, int sig) {
  if (pid <= 0 || pid == getpid())
    return -1;
  // Pin the process first: while the pidfd is open its id cannot be reused,
  // so the checks below and the signal concern the same process.
  int pfd = pidfd_open(pid);
  if (pfd < 0)
    return -1;
  int fd = open_lock_file();
  std::string why;
  // The record must name this very pid, so an id taken from elsewhere is refused even if it holds
  // the lock.
  bool ok = fd >= 0 && recorded_pid(fd, nullptr) == pid && verify_instance(pid, fd, &why);
  if (fd >= 0)
    ::close(fd);
  int r = -1;
  if (ok)
    r = pidfd_send(pfd, sig) == 0 ? 0 : -1;
  else
    std::fprintf(stderr, "instance: not signalling %d: %s\n", pid, why.c_str());
  ::close(pfd);
  return r;
}

// Returns 0 when the process is already gone or exits within the timeout, and -1 on timeout or a
// poll error.
int instance_wait_exit(int pid, int timeout_ms) {
  int pfd = pidfd_open(pid);
  if (pfd < 0)
    return 0;  // already gone
  int64_t deadline = clock_mono_ms() + timeout_ms;
  int result = -1;
  for (;;) {
    // After EINTR only the remaining time is polled: a 500 ms timeout interrupted at 200 ms polls
    // 300 ms more.
    int64_t left = deadline - clock_mono_ms();
    if (left < 0)
      left = 0;
    struct pollfd p {pfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) {
      result = 0;
      break;
    }
    if (r < 0 && errno == EINTR)
      continue;
    break;
  }
  ::close(pfd);
  return result;
}
