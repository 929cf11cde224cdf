// The simulated SD card: slot, mount commands and the write rules of the medium.
#include "platform/sim/card.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/board_root.h"
#include "platform/board_settings.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/control.h"

namespace {

constexpr const char* kCardFolder = "/sim/card";  // logical path of the card's folder
constexpr int64_t kDefaultSize = 32ll << 30;
constexpr uint64_t kFatFileLimit = 0xFFFFFFFFull;  // largest file on FAT32
constexpr long kMsdosMagic = 0x4d44;

using InodeKey = std::pair<dev_t, ino_t>;

struct Growth {
  uint64_t base = 0;  // size when first written since the last count
  uint64_t end = 0;   // furthest end written since
};

class CardPolicy : public FileWritePolicy {
public:
  int check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) override;
  int check_open(const std::string& host_path, int flags) override;
  int check_buffer(const std::string& host_path, int flags, const void* buf) override;
  int check_change(const std::string& host_path) override;
  int check_fd(const std::string& host_path, int fd, int flags) override;
  int statfs(const std::string& host_path, struct statfs* st) override;
  size_t write_kept(const std::string& host_path, int fd, off_t off, size_t len) override;
};

struct CardState {
  std::mutex lock;
  // The slot and the mount, as the settings and the mount table say.
  bool present = false;
  bool protect = false;
  int64_t capacity = kDefaultSize;
  bool mounted = false;
  bool read_only = true;
  bool usefree = false;  // mounted with the option
  std::string point;     // logical mount point
  std::string dir;       // host folder of the card
  // Injected behaviour.
  std::deque<int> mount_failures;
  int write_error = 0;
  int write_error_count = 0;
  bool usefree_supported = true;
  bool bad_free_count = false;
  // A power cut: writes past cut_left more bytes are dropped (cut_armed), and
  // once it came (cut_done) the card answers nothing else.
  bool cut_armed = false;
  bool cut_done = false;
  uint64_t cut_left = 0;
  // Files that were open when the card was pulled: their writes fail for good.
  std::set<InodeKey> dead;
  // Bytes in use: a count of the folder plus what has been written since.
  bool counted = false;
  uint64_t counted_bytes = 0;
  uint64_t grown_bytes = 0;
  std::map<InodeKey, Growth> grown;
  CardPolicy policy;
};

CardState& card() {
  static CardState s;
  return s;
}

// One field of the card's state, read and written under its lock.
template <typename T>
T card_field(T CardState::*field) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  return c.*field;
}

template <typename T>
void card_set(T CardState::*field, const T& value) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  c.*field = value;
}

bool on_card(const CardState& c, const std::string& host) {
  if (c.dir.empty() || host.compare(0, c.dir.size(), c.dir) != 0)
    return false;
  return host.size() == c.dir.size() || host[c.dir.size()] == '/';
}

bool writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

uint64_t count_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2))
      total += it->file_size(e2);
  }
  return total;
}

// Called with the lock held.
uint64_t used_bytes(CardState& c) {
  if (!c.counted) {
    c.counted_bytes = c.dir.empty() ? 0 : count_folder(c.dir);
    c.grown.clear();
    c.grown_bytes = 0;
    c.counted = true;
  }
  return c.counted_bytes + c.grown_bytes;
}

// Descriptors of this process open on the card: all of them, or those open for writing.
std::vector<int> open_on_card(const std::string& dir, bool for_writing) {
  std::vector<int> fds;
  if (dir.empty())
    return fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr)
    return fds;
  const int own = dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own)
      continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    const std::string t(target);
    if (t.compare(0, dir.size(), dir) != 0 || (t.size() > dir.size() && t[dir.size()] != '/'))
      continue;
    if (for_writing) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY)
        continue;
    }
    fds.push_back(fd);
  }
  ::closedir(d);
  return fds;
}

// ---- the write policy ------------------------------------------------------

int CardPolicy::check_open(const std::string& host_path, int flags) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.mounted || !on_card(c, host_path))
    return 0;
  if (!c.present || (c.cut_done && writes(flags)))
    return EIO;
  if (writes(flags) && (c.read_only || c.protect))
    return EROFS;
  if (flags & O_TRUNC)
    c.counted = false;
  return 0;
}

int CardPolicy::check_buffer(const std::string& host_path, int flags, const void* buf) {
  if (!(flags & O_DIRECT) || reinterpret_cast<uintptr_t>(buf) % kSimCardDirectAlign == 0)
    return 0;
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  return c.mounted && on_card(c, host_path) ? EINVAL : 0;
}

int CardPolicy::check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.mounted || !on_card(c, host_path))
    return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return EBADF;
  const InodeKey key{st.st_dev, st.st_ino};
  if (!c.present || c.dead.count(key))
    return EIO;
  if (c.write_error_count != 0) {
    if (c.write_error_count > 0)
      --c.write_error_count;
    return c.write_error;
  }
  if (c.read_only || c.protect)
    return EROFS;
  if ((flags & O_DIRECT) && (off % kSimCardDirectAlign != 0 || len % kSimCardDirectAlign != 0))
    return EINVAL;
  const uint64_t end = static_cast<uint64_t>(off) + len;
  if (end > kFatFileLimit)
    return EFBIG;
  // Only asks: the same bytes may be asked about again (a stream asks when it
  // takes them and when it flushes them), so growth is kept per file as the
  // furthest end written.
  const uint64_t used = used_bytes(c);
  auto it = c.grown.find(key);
  const uint64_t known_end = it == c.grown.end() ? static_cast<uint64_t>(st.st_size)
                                                 : std::max<uint64_t>(it->second.end, st.st_size);
  if (end <= known_end)
    return 0;
  const uint64_t more = end - known_end;
  if (used + more > static_cast<uint64_t>(c.capacity))
    return ENOSPC;
  if (it == c.grown.end())
    it = c.grown.emplace(key, Growth{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_size)}).first;
  it->second.end = end;
  c.grown_bytes += more;
  return 0;
}

int CardPolicy::check_change(const std::string& host_path) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.mounted || !on_card(c, host_path))
    return 0;
  if (!c.present || c.cut_done)
    return EIO;
  if (c.read_only || c.protect)
    return EROFS;
  c.counted = false;
  return 0;
}

int CardPolicy::check_fd(const std::string& host_path, int fd, int flags) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.mounted || !on_card(c, host_path))
    return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return EBADF;
  if (!c.present || c.cut_done || c.dead.count({st.st_dev, st.st_ino}))
    return EIO;
  c.counted = false;  // ftruncate may change the size
  return 0;
}

// Counts the bytes written while a power cut is armed. The write that
// reaches the cut keeps its whole 512-byte sectors below it (a card commits
// whole sectors); that write and every later one are dropped silently.
size_t CardPolicy::write_kept(const std::string& host_path, int, off_t off, size_t len) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.cut_armed || !c.mounted || !on_card(c, host_path))
    return len;
  if (c.cut_done)
    return 0;
  if (len <= c.cut_left) {
    c.cut_left -= len;
    return len;
  }
  const uint64_t start = static_cast<uint64_t>(off);
  const uint64_t end = (start + c.cut_left) / kSimCardDirectAlign * kSimCardDirectAlign;
  c.cut_left = 0;
  c.cut_done = true;
  std::fprintf(stderr, "card: power cut\n");
  return end > start ? static_cast<size_t>(end - start) : 0;
}

int CardPolicy::statfs(const std::string& host_path, struct statfs* st) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.mounted || !on_card(c, host_path))
    return -1;
  if (!c.present)
    return EIO;
  const uint64_t used = std::min<uint64_t>(used_bytes(c), c.capacity);
  std::memset(st, 0, sizeof *st);
  st->f_type = kMsdosMagic;
  st->f_bsize = kSimCardClusterSize;
  st->f_frsize = kSimCardClusterSize;
  st->f_blocks = static_cast<uint64_t>(c.capacity) / kSimCardClusterSize;
  st->f_bfree = (static_cast<uint64_t>(c.capacity) - used) / kSimCardClusterSize;
  st->f_bavail = st->f_bfree;
  if (c.usefree && c.bad_free_count)
    st->f_bavail = st->f_bfree = st->f_blocks + 1000;  // the file system's own count is wrong
  st->f_namelen = 1530;
  st->f_flags = c.read_only ? ST_RDONLY : 0;
  return 0;
}

// ---- the mount point ---------------------------------------------------------

// Where the contents of a non-empty mount point wait while the card covers it.
std::string covered_path(const std::string& point) {
  std::string name = point;
  for (char& ch : name)
    if (ch == '/')
      ch = '_';
  return board_sim_path("covered" + name);
}

// Makes the mount point show the card's folder. 0 or an errno value.
int cover_point(const std::string& point) {
  const std::string host = board_root() + point;
  struct stat st{};
  if (::lstat(host.c_str(), &st) != 0)
    return ENOENT;
  if (!S_ISDIR(st.st_mode))
    return ENOTDIR;
  if (::rmdir(host.c_str()) != 0) {
    if (errno != ENOTEMPTY && errno != EEXIST)
      return errno;
    ::mkdir(board_sim_path("").c_str(), 0755);
    if (::rename(host.c_str(), covered_path(point).c_str()) != 0)
      return errno;
  }
  if (::symlink(kCardFolder, host.c_str()) != 0) {
    const int e = errno;
    if (::rename(covered_path(point).c_str(), host.c_str()) != 0)
      ::mkdir(host.c_str(), 0755);
    return e;
  }
  return 0;
}

void uncover_point(const std::string& point) {
  const std::string host = board_root() + point;
  struct stat st{};
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ::unlink(host.c_str());
  if (::rename(covered_path(point).c_str(), host.c_str()) != 0)
    ::mkdir(host.c_str(), 0755);
}

// A logical path without repeated or trailing slashes.
std::string tidy(const std::string& p) {
  std::string out;
  for (char ch : p)
    if (!(ch == '/' && !out.empty() && out.back() == '/'))
      out += ch;
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}

bool settle_device_node(bool present) {
  std::string node;
  if (board_map_path(kSimCardDevice, node, false) != 0)
    return false;
  if (present) {
    const int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    ::close(fd);
  } else {
    ::unlink(node.c_str());
  }
  return true;
}

// ---- commands ----------------------------------------------------------------

const std::set<std::string>& known_options() {
  static const std::set<std::string> k = {"ro", "rw", "remount", "usefree", "noatime", "relatime", "sync",
                                          "async", "utf8", "flush", "nodev", "nosuid", "noexec", "dirsync"};
  return k;
}

bool known_option(const std::string& o) {
  if (known_options().count(o))
    return true;
  static const char* const keyed[] = {"shortname=", "iocharset=", "codepage=", "umask=", "fmask=",
                                      "dmask=",     "uid=",       "gid=",      "errors="};
  for (const char* k : keyed)
    if (o.rfind(k, 0) == 0)
      return true;
  return false;
}

int sh_mount(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() == 1) {
    out = shell_mount_text();
    return 0;
  }
  std::vector<std::string> pos;
  std::vector<std::string> opts;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if ((a == "-o" || a == "-t") && i + 1 < argv.size()) {
      if (a == "-o") {
        size_t b = 0;
        const std::string& list = argv[++i];
        while (b <= list.size()) {
          size_t e = list.find(',', b);
          if (e == std::string::npos)
            e = list.size();
          if (e > b)
            opts.push_back(list.substr(b, e - b));
          b = e + 1;
        }
      } else {
        ++i;  // the type: the card is vfat whatever is asked
      }
    } else if (a == "-r") {
      opts.push_back("ro");
    } else if (a == "-w") {
      opts.push_back("rw");
    } else if (!a.empty() && a[0] == '-') {
      out = "mount: invalid option -- '" + a.substr(1) + "'\n";
      return 1;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    out = "mount: need a device and a mount point\n";
    return 1;
  }
  const std::string dev = tidy(pos[0]);
  const std::string point = tidy(pos[1]);
  const auto fail = [&](int e) {
    out = "mount: mounting " + pos[0] + " on " + pos[1] + " failed: " + std::strerror(e) + "\n";
    return 255;
  };
  bool remount = false, ro = false, usefree = false;
  std::string rest;
  for (const auto& o : opts) {
    if (!known_option(o))
      return fail(EINVAL);
    if (o == "remount") {
      remount = true;
    } else if (o == "ro" || o == "rw") {
      ro = o == "ro";
    } else {
      usefree |= o == "usefree";
      rest += "," + o;
    }
  }

  CardState& c = card();
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.mount_failures.empty()) {
      const int e = c.mount_failures.front();
      c.mount_failures.pop_front();
      return fail(e);
    }
    if (usefree && !c.usefree_supported)
      return fail(EINVAL);
  }

  if (remount) {
    ShellMount entry;
    bool found = false;
    for (const auto& m : shell_mounts())
      if (m.point == point || m.device == point || m.device == dev) {
        entry = m;
        found = true;
        break;
      }
    if (!found || entry.device != kSimCardDevice)
      return fail(EINVAL);
    std::string dir;
    {
      std::lock_guard<std::mutex> g(c.lock);
      if (!c.present && !ro)
        return fail(EIO);
      if (!ro && c.protect)
        return fail(EACCES);
      dir = c.dir;
    }
    // A file system with files open for writing cannot become read-only.
    if (ro && !open_on_card(dir, true).empty())
      return fail(EBUSY);
    entry.options = std::string(ro ? "ro" : "rw") + rest;
    if (shell_mount_add(entry) != 0)
      return fail(EIO);
    std::lock_guard<std::mutex> g(c.lock);
    c.read_only = ro;
    c.usefree = usefree;
    return 0;
  }

  struct stat st{};
  if (pf_stat(dev.c_str(), &st) != 0)
    return fail(ENOENT);
  if (dev != kSimCardDevice)
    return fail(ENODEV);
  if (point.empty() || point[0] != '/' || pf_stat(point.c_str(), &st) != 0)
    return fail(ENOENT);
  if (!S_ISDIR(st.st_mode))
    return fail(ENOTDIR);
  for (const auto& m : shell_mounts())
    if (m.point == point || m.device == dev)
      return fail(EBUSY);
  {
    std::lock_guard<std::mutex> g(c.lock);
    if (!c.present)
      return fail(ENOMEDIUM);
    if (!ro && c.protect) {
      out = "mount: " + pos[0] + " is write-protected, mounting read-only\n";
      ro = true;
    }
  }
  if (const int e = cover_point(point))
    return fail(e);
  if (shell_mount_add({kSimCardDevice, point, "vfat", std::string(ro ? "ro" : "rw") + rest}) != 0) {
    uncover_point(point);
    return fail(EIO);
  }
  std::lock_guard<std::mutex> g(c.lock);
  c.mounted = true;
  c.read_only = ro;
  c.usefree = usefree;
  c.point = point;
  c.counted = false;
  return 0;
}

int sh_umount(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 2) {
    out = "umount: need a mount point\n";
    return 1;
  }
  const std::string target = tidy(argv[1]);
  for (const auto& m : shell_mounts()) {
    if (m.point != target && m.device != target)
      continue;
    if (m.device == kSimCardDevice) {
      CardState& c = card();
      std::string dir;
      {
        std::lock_guard<std::mutex> g(c.lock);
        dir = c.dir;
      }
      if (!open_on_card(dir, false).empty()) {
        out = "umount: can't unmount " + argv[1] + ": " + std::strerror(EBUSY) + "\n";
        return 1;
      }
      uncover_point(m.point);
    }
    shell_mount_remove(m.point);
    if (m.device == kSimCardDevice) {
      CardState& c = card();
      std::lock_guard<std::mutex> g(c.lock);
      c.mounted = false;
      c.read_only = true;
      c.usefree = false;
      c.point.clear();
      c.dead.clear();
    }
    return 0;
  }
  out = "umount: can't unmount " + argv[1] + ": " + std::strerror(EINVAL) + "\n";
  return 1;
}

// Sizes as "df -h" prints them.
std::string human(uint64_t bytes) {
  static const char units[] = {'K', 'M', 'G', 'T'};
  if (bytes < 1024)
    return std::to_string(bytes);
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%c", v, units[u]);
  return buf;
}

int sh_df(const std::vector<std::string>& argv, std::string& out) {
  bool h = false;
  std::vector<std::string> paths;
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "-h")
      h = true;
    else if (argv[i] == "-k")
      h = false;
    else if (!argv[i].empty() && argv[i][0] == '-') {
      out = "df: invalid option -- '" + argv[i].substr(1) + "'\n";
      return 1;
    } else
      paths.push_back(tidy(argv[i]));
  }
  const auto mounts = shell_mounts();
  struct Row {
    std::string device, point;
  };
  std::vector<Row> rows;
  if (paths.empty()) {
    rows.push_back({"rootfs", "/"});
    for (const auto& m : mounts)
      rows.push_back({m.device, m.point});
  } else {
    for (const auto& p : paths) {
      Row r{"rootfs", "/"};
      for (const auto& m : mounts)
        if ((p == m.point || p.rfind(m.point + "/", 0) == 0) && m.point.size() > r.point.size())
          r = {m.device, m.point};
      rows.push_back(r);
    }
  }
  out = h ? "Filesystem                Size      Used Available Use% Mounted on\n"
          : "Filesystem           1K-blocks      Used Available Use% Mounted on\n";
  int status = 0;
  for (const auto& r : rows) {
    uint64_t total, avail;
    if (r.device == "rootfs") {
      total = 64ull << 20;  // the board's root file system
      avail = 40ull << 20;
    } else {
      struct statfs sf{};
      if (pf_statfs((r.point + "/.").c_str(), &sf) != 0) {
        out += "df: " + r.point + ": " + std::strerror(errno) + "\n";
        status = 1;
        continue;
      }
      total = static_cast<uint64_t>(sf.f_blocks) * sf.f_bsize;
      avail = static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize;
    }
    const uint64_t used = total > avail ? total - avail : 0;
    const unsigned pct = total == 0 ? 0 : static_cast<unsigned>((used * 100 + total - 1) / total);
    std::string line = r.device;
    line += line.size() > 20 ? "\n" + std::string(20, ' ') : std::string(20 - line.size(), ' ');
    char buf[160];
    if (h)
      std::snprintf(buf, sizeof buf, " %9s %9s %9s %3u%% %s\n", human(total).c_str(), human(used).c_str(),
                    human(avail).c_str(), pct, r.point.c_str());
    else
      std::snprintf(buf, sizeof buf, " %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %3u%% %s\n", total / 1024, used / 1024,
                    avail / 1024, pct, r.point.c_str());
    out += line + buf;
  }
  return status;
}

int errno_by_name(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"EIO", EIO},       {"EBUSY", EBUSY},   {"ENXIO", ENXIO},   {"ENOMEDIUM", ENOMEDIUM}, {"EINVAL", EINVAL},
      {"ENOSPC", ENOSPC}, {"EROFS", EROFS},   {"EACCES", EACCES}, {"ENODEV", ENODEV},       {"ENOENT", ENOENT},
  };
  auto it = names.find(name);
  return it == names.end() ? 0 : it->second;
}

}  // namespace

// ---- the interface -------------------------------------------------------------

void sim_card_install() {
  CardState& c = card();
  const bool present = board_setting_int("card_present", 0) != 0;
  const int64_t size = board_setting_size("card_size", kDefaultSize);
  const bool protect = board_setting_int("card_write_protect", 0) != 0;
  std::string dir;
  board_map_path(kCardFolder, dir);
  ShellMount entry;
  bool mounted = false;
  for (const auto& m : shell_mounts())
    if (m.device == kSimCardDevice) {
      entry = m;
      mounted = true;
    }
  settle_device_node(present);
  {
    std::lock_guard<std::mutex> g(c.lock);
    c.present = present;
    c.capacity = size > 0 ? size : kDefaultSize;
    c.protect = protect;
    c.dir = dir;
    c.mounted = mounted;
    c.point = mounted ? entry.point : "";
    c.read_only = !mounted || entry.options.rfind("rw", 0) != 0;
    c.usefree = mounted && entry.options.find("usefree") != std::string::npos;
    c.mount_failures.clear();
    c.write_error = 0;
    c.write_error_count = 0;
    c.usefree_supported = true;
    c.bad_free_count = false;
    c.cut_armed = false;
    c.cut_done = false;
    c.dead.clear();
    c.counted = false;
  }
  shell_register("mount", sh_mount);
  shell_register("umount", sh_umount);
  shell_register("df", sh_df);
  pf_set_write_policy(&c.policy);
}

int sim_card_insert(const std::string& size) {
  int64_t bytes = 0;
  std::string text = size.empty() ? board_setting("card_size", "32G") : size;
  if (board_parse_size(text, bytes) != 0 || bytes <= 0) {
    if (!size.empty()) {
      std::fprintf(stderr, "card: bad size \"%s\"\n", size.c_str());
      return -1;
    }
    text = "32G";
    bytes = kDefaultSize;
  }
  std::string dir;
  if (board_map_path(kCardFolder, dir) != 0)
    return -1;
  ::mkdir(board_sim_path("").c_str(), 0755);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return -1;
  if (board_setting_set("card_present", "1") != 0 || board_setting_set("card_size", text) != 0 ||
      !settle_device_node(true))
    return -1;
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  c.present = true;
  c.capacity = bytes;
  c.dir = dir;
  c.counted = false;
  c.cut_armed = false;  // a card put back has its power again
  c.cut_done = false;
  return 0;
}

int sim_card_remove() {
  CardState& c = card();
  std::string dir;
  {
    std::lock_guard<std::mutex> g(c.lock);
    c.present = false;
    dir = c.dir;
  }
  // What was open on the card stays broken, even if it comes back.
  for (int fd : open_on_card(dir, false)) {
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard<std::mutex> g(c.lock);
      c.dead.insert({st.st_dev, st.st_ino});
    }
  }
  settle_device_node(false);
  return board_setting_set("card_present", "0");
}

int sim_card_set_write_protect(bool on) {
  card_set(&CardState::protect, on);
  return board_setting_set("card_write_protect", on ? "1" : "0");
}

void sim_card_fail_mounts(int err, int count) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  for (int i = 0; i < count; ++i)
    c.mount_failures.push_back(err);
}

void sim_card_fail_writes(int err, int count) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  c.write_error = err;
  c.write_error_count = count;
}

void sim_card_cut_after(int64_t bytes) {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  c.cut_armed = bytes >= 0;
  c.cut_done = false;
  c.cut_left = bytes >= 0 ? static_cast<uint64_t>(bytes) : 0;
}

int64_t sim_card_cut_left() {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  if (!c.cut_armed)
    return -1;
  return c.cut_done ? 0 : static_cast<int64_t>(c.cut_left);
}

bool sim_card_cut_done() { return card_field(&CardState::cut_done); }

void sim_card_set_usefree(bool supported) { card_set(&CardState::usefree_supported, supported); }

void sim_card_set_bad_free_count(bool on) { card_set(&CardState::bad_free_count, on); }

void sim_card_rescan() { card_set(&CardState::counted, false); }

bool sim_card_present() { return card_field(&CardState::present); }

bool sim_card_mounted() { return card_field(&CardState::mounted); }

bool sim_card_read_only() { return card_field(&CardState::read_only); }

bool sim_card_write_protected() { return card_field(&CardState::protect); }

int64_t sim_card_capacity() { return card_field(&CardState::capacity); }

int64_t sim_card_used() {
  CardState& c = card();
  std::lock_guard<std::mutex> g(c.lock);
  return static_cast<int64_t>(used_bytes(c));
}

std::string sim_card_mount_point() { return card_field(&CardState::point); }

std::string sim_card_host_dir() { return card_field(&CardState::dir); }

namespace {

// A byte count in plain decimal digits (at most 18 of them).
bool plain_number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 18)
    return false;
  out = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9')
      return false;
    out = out * 10 + static_cast<uint64_t>(ch - '0');
  }
  return true;
}

}  // namespace

int sim_card_control(const std::vector<std::string>& words, std::string& reply) {
  const auto done = [&](int rc, const std::string& why) {
    reply = rc == 0 ? "ok" : why;
    return rc == 0 ? 0 : -1;
  };
  if (words.size() < 2 || words[0] != "card")
    return done(-1,
                "card: insert [SIZE] | remove | protect on|off | fail-mount ERRNO [COUNT] |"
                " fail-writes ERRNO [COUNT|always] | cut-after BYTES|off");
  const std::string& w = words[1];
  if (w == "insert" && words.size() <= 3) {
    int64_t bytes = 0;
    if (words.size() == 3 && (board_parse_size(words[2], bytes) != 0 || bytes <= 0))
      return done(-1, "card: bad size \"" + words[2] + "\" (bytes, or a number with K, M, G or T)");
    return done(sim_card_insert(words.size() == 3 ? words[2] : ""), "card: cannot insert");
  }
  if (w == "remove" && words.size() == 2)
    return done(sim_card_remove(), "card: cannot remove");
  if (w == "protect" && words.size() == 3 && (words[2] == "on" || words[2] == "off"))
    return done(sim_card_set_write_protect(words[2] == "on"), "card: cannot set write-protect");
  if ((w == "fail-mount" || w == "fail-writes") && (words.size() == 3 || words.size() == 4)) {
    const int e = errno_by_name(words[2]);
    if (e == 0)
      return done(-1, "card: unknown error name \"" + words[2] + "\"");
    int n = 1;
    std::string why;
    if (words.size() == 4 && sim_control_count(words[3], w == "fail-writes", n, why) != 0)
      return done(-1, "card: " + why);
    if (w == "fail-mount")
      sim_card_fail_mounts(e, n);
    else
      sim_card_fail_writes(e, n);
    return done(0, "");
  }
  if (w == "cut-after" && words.size() == 2) {
    const int64_t left = sim_card_cut_left();
    reply = left < 0 ? "off" : sim_card_cut_done() ? "cut" : "left " + std::to_string(left);
    return 0;
  }
  if (w == "cut-after" && words.size() == 3) {
    if (words[2] == "off") {
      sim_card_cut_after(-1);
      return done(0, "");
    }
    uint64_t bytes = 0;
    if (!plain_number(words[2], bytes))
      return done(-1, "card: bad byte count \"" + words[2] + "\" (decimal digits)");
    sim_card_cut_after(static_cast<int64_t>(bytes));
    return done(0, "");
  }
  return done(-1, "card: unknown request");
}
