// The simulated loop device and its FAT mount.
#include "platform/sim/loop_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "platform/sim/board_root.h"
#include "platform/fileio.h"
#include "platform/sim/fileio_sim.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/fat12.h"
#include "platform/sim/mount_point.h"

namespace {

// Logical folder, mapped through board_path, into which mount unpacks the root files and from
// which umount collects them; the mount point becomes a link to it.
constexpr const char* kFilesFolder = "/sim/loop0";        // logical: where the mounted files live
// read_partition refuses backing files larger than this (64 MiB) with EFBIG, whatever the offset.
constexpr uint64_t kLargestImage = 64ull << 20;          // what the board's loop device takes
// Reported as f_type by LoopPolicy::statfs for every path on the mounted drive.
constexpr long kMsdosMagic = 0x4d44;

// A write policy that is consulted for every file operation. Each method first asks on_drive
// whether the path lies in the mounted folder. Paths outside it go to `next`, the policy that was
// installed before this one, and a default answer is used when there is none.
class LoopPolicy : public FileWritePolicy {
public:
  int check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) override;
  int check_open(const std::string& host_path, int flags) override;
  int check_buffer(const std::string& host_path, int flags, const void* buf) override;
  int check_change(const std::string& host_path) override;
  int check_fd(const std::string& host_path, int fd, int flags) override;
  int statfs(const std::string& host_path, struct statfs* st) override;
  void adjust_stat(const std::string& host_path, struct stat* st) override;
  int check_read(const std::string& host_path, int fd) override;
  size_t write_limit(const std::string& host_path, size_t len) override;
  size_t write_kept(const std::string& host_path, int fd, off_t off, size_t len) override;
  void closed(const std::string& host_path, int fd) override;
  // Set once by sim_loop_install before this policy is installed; atomic so that policy calls on
  // other threads read it without taking the loop lock.
  std::atomic<FileWritePolicy*> next{nullptr};  // the policy of the other media
};

// Process-wide state of the single loop device, guarded by `lock`. `attached` is set by losetup
// and `mounted` by mount, and umount refuses nothing on its own; detach is refused while `mounted`
// is true.
struct LoopState {
  std::mutex lock;
  bool attached = false;
  std::string backing;  // logical path of the attached file
  // Byte position in the backing file where the FAT partition starts; read_partition and
  // write_partition both use it.
  uint64_t offset = 0;
  bool mounted = false;
  // Starts true and is set back to true on unmount, so a drive that is not mounted is never
  // treated as writable.
  bool read_only = true;
  // Tidied logical mount point; umount accepts it or the device name.
  std::string point;
  std::string dir;      // host folder of the mounted files
  Fat12Root root;       // what the mount read
  // Set at mount to the bytes in the served files' cluster chains plus the free clusters.
  // check_write and statfs compare usage against it.
  uint64_t capacity = 0;  // bytes the served files may take (their clusters and the free ones)
  // Copy of root.skipped from the last mount; it survives umount so that sim_loop_skipped still
  // reports it.
  std::vector<std::string> skipped;
  LoopPolicy policy;
};

// Function-local static, so the state is built on first use from any of the shell, policy or query
// functions.
LoopState& loop() {
  static LoopState s;
  return s;
}

// True when host is dir itself or lies below it. For example, dir "/a/b" matches "/a/b" and
// "/a/b/x" but not "/a/bc". An empty dir (nothing mounted) matches nothing.
bool under(const std::string& dir, const std::string& host) {
  if (dir.empty() || host.compare(0, dir.size(), dir) != 0)
    return false;
  return host.size() == dir.size() || host[dir.size()] == '/';
}

// Any write or read-write access mode counts, and so does a read-only open that carries O_CREAT or
// O_TRUNC, since both change the drive.
bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0; }

// The mounted folder and its read-only flag, when the path lies in it.
bool on_drive(const std::string& host, bool& ro, uint64_t& capacity, std::string& dir) {
  // Copies the fields under the lock and releases it before returning, so callers can scan the
  // folder without holding the loop lock.
  LoopState& s = loop();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.mounted || !under(s.dir, host))
    return false;
  ro = s.read_only;
  capacity = s.capacity;
  dir = s.dir;
  return true;
}

// Bytes the folder's files take in clusters, with one file's size replaced by a new end.
uint64_t used_with(const std::string& dir, const Fat12Geometry& geo, ino_t ino, uint64_t end) {
  // A folder that cannot be opened counts as 0 bytes used.
  uint64_t used = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr)
    return 0;
  while (dirent* e = ::readdir(d)) {
    struct stat st{};
    // Uses lstat semantics, so links and subfolders are not counted; only regular files take
    // clusters here.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    uint64_t size = uint64_t(st.st_size);
    // Only a growth is applied. A write that ends inside the file keeps the file's current size,
    // so overwrites never need more room.
    if (st.st_ino == ino && end > size)
      size = end;
    // The size is rounded to whole clusters by fat12_cluster_bytes_for. Calling with ino 0 and end
    // 0, as statfs does, matches no file, which gives the plain current usage.
    used += fat12_cluster_bytes_for(geo, size);
  }
  ::closedir(d);
  return used;
}

int LoopPolicy::check_open(const std::string& host_path, int flags) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    FileWritePolicy* n = next.load();
    return n ? n->check_open(host_path, flags) : 0;
  }
  // On the drive, opening for change on a read-only mount gives EROFS. Read-only opens, and every
  // open on a read-write mount, pass.
  return writes(flags) && ro ? EROFS : 0;
}

int LoopPolicy::check_buffer(const std::string& host_path, int flags, const void* buf) {
  bool ro;
  uint64_t cap;
  std::string dir;
  // Buffers written to the drive are not checked here; only other media's policy sees them.
  if (on_drive(host_path, ro, cap, dir))
    return 0;
  FileWritePolicy* n = next.load();
  return n ? n->check_buffer(host_path, flags, buf) : 0;
}

int LoopPolicy::check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    FileWritePolicy* n = next.load();
    return n ? n->check_write(host_path, fd, flags, off, len) : 0;
  }
  if (ro)
    return EROFS;
  struct stat st{};
  // The inode from fstat identifies which directory entry used_with should treat as growing.
  if (::fstat(fd, &st) != 0)
    return EBADF;
  Fat12Geometry geo;
  {
    LoopState& s = loop();
    std::lock_guard<std::mutex> g(s.lock);
    // The geometry is copied under the lock, because used_with runs without it.
    geo = s.root.geo;
  }
  // Example with 512-byte clusters: a 100-byte file written at offset 0 with length 600 is counted
  // at its new end of 600 bytes, which is 2 clusters if the rounding is upward. Any total above
  // the mount's capacity refuses the whole write.
  if (used_with(dir, geo, st.st_ino, uint64_t(off) + len) > cap)
    return ENOSPC;
  return 0;
}

int LoopPolicy::check_change(const std::string& host_path) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    FileWritePolicy* n = next.load();
    return n ? n->check_change(host_path) : 0;
  }
  // Renames, deletions and similar changes on the drive are refused only on a read-only mount.
  return ro ? EROFS : 0;
}

int LoopPolicy::check_fd(const std::string& host_path, int fd, int flags) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    FileWritePolicy* n = next.load();
    return n ? n->check_fd(host_path, fd, flags) : 0;
  }
  return 0;
}

int LoopPolicy::statfs(const std::string& host_path, struct statfs* st) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    FileWritePolicy* n = next.load();
    // With no other policy, -1 lets the caller answer statfs by its own means.
    return n ? n->statfs(host_path, st) : -1;
  }
  Fat12Geometry geo;
  {
    LoopState& s = loop();
    std::lock_guard<std::mutex> g(s.lock);
    geo = s.root.geo;
  }
  // Clamped so that `cap - used` below cannot wrap when the folder holds more than the capacity.
  const uint64_t used = std::min<uint64_t>(used_with(dir, geo, 0, 0), cap);
  std::memset(st, 0, sizeof *st);
  st->f_type = kMsdosMagic;
  st->f_bsize = geo.cluster_bytes;
  st->f_frsize = geo.cluster_bytes;
  st->f_blocks = geo.clusters;
  // Free space is the remaining capacity in whole clusters, not the host file system's free space.
  st->f_bfree = (cap - used) / geo.cluster_bytes;
  st->f_bavail = st->f_bfree;
  st->f_namelen = 1530;
  // ST_RDONLY is reported exactly when the mount is read-only.
  st->f_flags = ro ? ST_RDONLY : 0;
  return 0;
}

void LoopPolicy::adjust_stat(const std::string& host_path, struct stat* st) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (!on_drive(host_path, ro, cap, dir)) {
    if (FileWritePolicy* n = next.load())
      n->adjust_stat(host_path, st);
    return;
  }
  // FAT keeps modification times in 2 s steps.
  st->st_mtim.tv_sec -= st->st_mtim.tv_sec & 1;
  st->st_mtim.tv_nsec = 0;
  st->st_ctim = st->st_mtim;
}

int LoopPolicy::check_read(const std::string& host_path, int fd) {
  bool ro;
  uint64_t cap;
  std::string dir;
  // Reads on the drive are always allowed; other media's checks are skipped for it.
  if (on_drive(host_path, ro, cap, dir))
    return 0;
  FileWritePolicy* n = next.load();
  return n ? n->check_read(host_path, fd) : 0;
}

size_t LoopPolicy::write_limit(const std::string& host_path, size_t len) {
  bool ro;
  uint64_t cap;
  std::string dir;
  // The drive never shortens a write. Room was already decided in check_write.
  if (on_drive(host_path, ro, cap, dir))
    return len;
  FileWritePolicy* n = next.load();
  return n ? n->write_limit(host_path, len) : len;
}

size_t LoopPolicy::write_kept(const std::string& host_path, int fd, off_t off, size_t len) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (on_drive(host_path, ro, cap, dir))
    return len;
  FileWritePolicy* n = next.load();
  return n ? n->write_kept(host_path, fd, off, len) : len;
}

void LoopPolicy::closed(const std::string& host_path, int fd) {
  bool ro;
  uint64_t cap;
  std::string dir;
  if (on_drive(host_path, ro, cap, dir))
    return;
  if (FileWritePolicy* n = next.load())
    n->closed(host_path, fd);
}

// ---- the image ------------------------------------------------------------------------

// The attached file from the offset on. 0 or an errno value.
int read_partition(const std::string& backing, uint64_t offset, std::vector<uint8_t>& part) {
  // `backing` is the logical path recorded by losetup; it is mapped to the host path before
  // opening.
  std::string host;
  if (board_map_path(backing, host) != 0)
    return ENXIO;
  // O_NOFOLLOW refuses to open the image through a symlink at the last component.
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return ENXIO;
  struct stat st{};
  int rc = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = ENXIO;
  } else if (uint64_t(st.st_size) > kLargestImage) {
    rc = EFBIG;
  } else if (uint64_t(st.st_size) <= offset) {
    rc = EINVAL;
  } else {
    part.resize(size_t(uint64_t(st.st_size) - offset));
    size_t done = 0;
    while (done < part.size()) {
      // pread at an explicit position, so the file offset is not used and a read interrupted by a
      // signal (EINTR) is simply retried.
      const ssize_t n = ::pread(fd, part.data() + done, part.size() - done, off_t(offset + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += size_t(n);
    }
    // rc stays 0 even when fewer bytes arrive than fstat reported; the partition is just shorter.
    part.resize(done);  // a file cut meanwhile: what is there
  }
  ::close(fd);
  return rc;
}

int write_partition(const std::string& backing, uint64_t offset, const std::vector<uint8_t>& part) {
  std::string host;
  if (board_map_path(backing, host) != 0)
    return ENXIO;
  // Opened without O_TRUNC, so bytes before the offset and past the partition's length keep their
  // contents.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return EIO;
  int rc = host_pwrite_all(fd, part.data(), part.size(), off_t(offset)) ? 0 : EIO;
  // fsync makes the write-back durable before umount reports success. A sync failure turns an
  // otherwise successful write into EIO.
  if (::fsync(fd) != 0 && rc == 0)
    rc = EIO;
  ::close(fd);
  return rc;
}

void empty_folder(const std::string& dir) {
  std::error_code ec;
  // Errors are ignored; a failure shows up later when fill_folder's exclusive create fails.
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir, ec);
}

// Puts the file system's files into the folder with their times.
int fill_folder(const std::string& dir, const Fat12Root& root) {
  // The folder is emptied first, so O_EXCL succeeds for each name. Two files with the same name
  // would make the second create fail with EIO.
  empty_folder(dir);
  for (const Fat12File& f : root.files) {
    const std::string path = dir + "/" + f.name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
      return EIO;
    size_t done = 0;
    while (done < f.data.size()) {
      const ssize_t n = ::write(fd, f.data.data() + done, f.data.size() - done);
      if (n <= 0)
        break;
      done += size_t(n);
    }
    // Both access and modification time are set to the FAT time, in whole seconds.
    struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
    ::futimens(fd, times);
    ::close(fd);
    // On a short write the files already made stay in the folder; mount reports EIO.
    if (done != f.data.size())
      return EIO;
  }
  return 0;
}

// The folder's regular files, to be written back.
int collect_folder(const std::string& dir, std::vector<Fat12NewFile>& files, std::string& why) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    // Links, subfolders and entries whose status cannot be read are reported on stderr and left
    // out, without failing the write-back.
    if (ec || !fs::is_regular_file(status)) {
      std::fprintf(stderr, "FAT-fs (loop0): %s is not a plain file, not written back\n",
                   it->path().filename().c_str());
      continue;
    }
    Fat12NewFile f;
    f.name = it->path().filename().string();
    struct stat st{};
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // A plain file that cannot be opened or examined stops the whole collection. The reason is
    // handed back so that nothing is written.
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0)
        ::close(fd);
      why = f.name + ": " + std::strerror(errno);
      return -1;
    }
    // Reads at most the size that fstat reported; the data is cut to what was actually read.
    f.data.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < f.data.size()) {
      const ssize_t n = ::read(fd, f.data.data() + done, f.data.size() - done);
      if (n <= 0)
        break;
      done += size_t(n);
    }
    ::close(fd);
    f.data.resize(done);
    // Only whole seconds are kept; the FAT layer takes the time from here.
    f.mtime = st.st_mtim.tv_sec;
    files.push_back(std::move(f));
  }
  return 0;
}

// ---- commands ----------------------------------------------------------------------------

int sh_losetup(const std::vector<std::string>& argv, std::string& out) {
  LoopState& s = loop();
  // Detaching is refused while mounted (EBUSY) or when nothing is attached (ENXIO). On success the
  // device node file is removed.
  if (argv.size() == 3 && argv[1] == "-d") {
    if (argv[2] != kSimLoopDevice) {
      out = "losetup: " + argv[2] + ": detach failed: No such device or address\n";
      return 1;
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.attached || s.mounted) {
      out = "losetup: " + argv[2] + ": detach failed: " + std::strerror(s.mounted ? EBUSY : ENXIO) + "\n";
      return 1;
    }
    s.attached = false;
    ::unlink(board_path(kSimLoopDevice).c_str());
    return 0;
  }
  uint64_t offset = 0;
  size_t i = 1;
  if (argv.size() == 5 && argv[1] == "-o") {
    char* end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, octal with a leading 0, and hex, so "0x8000" gives 32768. A leading
    // '-' is rejected explicitly, because strtoull would otherwise accept and negate it.
    offset = std::strtoull(argv[2].c_str(), &end, 0);
    if (errno != 0 || end == argv[2].c_str() || *end != '\0' || argv[2][0] == '-') {
      out = "losetup: invalid offset '" + argv[2] + "' specified\n";
      return 1;
    }
    i = 3;
  }
  // Without -o, argv must be exactly "losetup DEV FILE". With it, argv must be exactly "losetup -o
  // N DEV FILE".
  if (argv.size() != i + 2) {
    out = "losetup: usage: losetup [-o OFFSET] /dev/loop0 FILE | losetup -d /dev/loop0\n";
    return 1;
  }
  const std::string& dev = argv[i];
  const std::string file = sim_tidy_path(argv[i + 1]);
  if (dev != kSimLoopDevice) {
    out = "losetup: " + dev + ": failed to set up loop device: No such device\n";
    return 1;
  }
  struct stat st{};
  // The file is checked before the lock is taken; only regular files can be attached.
  if (file.empty() || pf_stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    out = "losetup: " + argv[i + 1] + ": failed to set up loop device: No such file or directory\n";
    return 1;
  }
  std::lock_guard<std::mutex> g(s.lock);
  if (s.attached) {
    out = "losetup: " + dev + ": failed to set up loop device: Device or resource busy\n";
    return 1;
  }
  const std::string node = board_path(kSimLoopDevice);
  // The node under the board root only marks the device as attached; it holds no data. An empty
  // board path fails like an open error.
  const int fd = node.empty() ? -1 : ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    out = "losetup: " + dev + ": failed to set up loop device: " + std::strerror(errno) + "\n";
    return 1;
  }
  ::close(fd);
  s.attached = true;
  s.backing = file;
  s.offset = offset;
  return 0;
}

int do_mount(const std::vector<std::string>& argv, std::string& out) {
  std::vector<std::string> pos;
  bool ro = false;
  std::string type = "vfat";
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-t" && i + 1 < argv.size()) {
      type = argv[++i];
    } else if (a == "-o" && i + 1 < argv.size()) {
      const std::string& list = argv[++i];
      size_t b = 0;
      // The `<=` bound runs once past the last comma, so "ro," yields a trailing empty option,
      // which is ignored. In "ro,rw" the later option wins, giving read-write.
      while (b <= list.size()) {
        size_t e = list.find(',', b);
        if (e == std::string::npos)
          e = list.size();
        const std::string o = list.substr(b, e - b);
        if (o == "ro")
          ro = true;
        else if (o == "rw")
          ro = false;
        else if (!o.empty() && o != "noatime" && o != "sync" && o != "utf8" && o.rfind("shortname=", 0) != 0) {
          out = "mount: mounting " + std::string(kSimLoopDevice) + " failed: Invalid argument\n";
          return 255;
        }
        b = e + 1;
      }
    } else if (a == "-r") {
      ro = true;
    } else {
      pos.push_back(a);
    }
  }
  // All later failures share this message and exit status 255, naming the mount point when two
  // positional arguments were given.
  const auto fail = [&](int e) {
    out = "mount: mounting " + std::string(kSimLoopDevice) + " on " + (pos.size() == 2 ? pos[1] : "?") +
          " failed: " + std::strerror(e) + "\n";
    return 255;
  };
  if (pos.size() != 2 || pos[0] != kSimLoopDevice)
    return fail(EINVAL);
  if (type != "vfat" && type != "msdos")
    return fail(ENODEV);
  const std::string point = sim_tidy_path(pos[1]);
  struct stat st{};
  if (point.empty() || point[0] != '/' || pf_stat(point.c_str(), &st) != 0)
    return fail(ENOENT);
  if (!S_ISDIR(st.st_mode))
    return fail(ENOTDIR);
  // Refuses a point that already carries any mount, and refuses the device if it is mounted
  // anywhere in the shell's table.
  for (const auto& m : shell_mounts())
    if (m.point == point || m.device == kSimLoopDevice)
      return fail(EBUSY);
  LoopState& s = loop();
  // The lock is held from here through the read, the unpacking and the state update, so losetup -d
  // and umount cannot interleave with a mount in progress.
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.attached)
    return fail(ENXIO);
  std::vector<uint8_t> part;
  if (const int e = read_partition(s.backing, s.offset, part))
    return fail(e);
  Fat12Root root;
  std::string why;
  // A partition that does not parse fails with EINVAL after its reason goes to stderr. Unreadable
  // single entries only land in root.skipped.
  if (fat12_read_root(part, root, why) != 0) {
    std::fprintf(stderr, "FAT-fs (loop0): %s\n", why.c_str());
    return fail(EINVAL);
  }
  for (const auto& sk : root.skipped)
    std::fprintf(stderr, "FAT-fs (loop0): skipped %s\n", sk.c_str());
  const std::string dir = board_path(kFilesFolder);
  if (dir.empty() || fill_folder(dir, root) != 0)
    return fail(EIO);
  // The folder is filled before the point is covered, so the link never shows a half-empty drive.
  if (const int e = sim_cover_point(point, kFilesFolder))
    return fail(e);
  // If the table entry cannot be added, the point is uncovered again, so the mount fails without
  // leaving a link behind.
  if (shell_mount_add({kSimLoopDevice, point, "vfat", ro ? "ro" : "rw"}) != 0) {
    sim_uncover_point(point);
    return fail(EIO);
  }
  uint64_t served = 0;
  for (const auto& f : root.files)
    served += uint64_t(f.chain.size()) * root.geo.cluster_bytes;
  s.capacity = served + uint64_t(fat12_free_clusters(part, root.geo)) * root.geo.cluster_bytes;
  // The state changes only after every step above has succeeded, so a failed mount leaves the
  // device merely attached.
  s.mounted = true;
  s.read_only = ro;
  s.point = point;
  s.dir = dir;
  s.skipped = root.skipped;
  s.root = std::move(root);
  return 0;
}

// Writes the folder back into the file system. 0, or -1 with the reason.
int write_back(LoopState& s, std::string& why) {
  std::vector<Fat12NewFile> files;
  // The folder is collected before the image is touched, so a collection error leaves the image as
  // it was.
  if (collect_folder(s.dir, files, why) != 0)
    return -1;
  std::vector<uint8_t> part;
  // The partition is read afresh from the backing file rather than kept from mount time;
  // fat12_replace_root_files edits it using the root recorded at mount.
  if (const int e = read_partition(s.backing, s.offset, part)) {
    why = std::strerror(e);
    return -1;
  }
  if (fat12_replace_root_files(part, s.root, files, why) != 0)
    return -1;
  // The whole partition is written back at the same offset.
  if (const int e = write_partition(s.backing, s.offset, part)) {
    why = std::strerror(e);
    return -1;
  }
  return 0;
}

int do_umount(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 2) {
    out = "umount: need a mount point\n";
    return 1;
  }
  LoopState& s = loop();
  std::lock_guard<std::mutex> g(s.lock);
  const std::string target = sim_tidy_path(argv[1]);
  // Either the recorded mount point or the device name unmounts. Anything else, or nothing
  // mounted, gives EINVAL.
  if (!s.mounted || (target != s.point && target != kSimLoopDevice)) {
    out = "umount: can't unmount " + argv[1] + ": " + std::strerror(EINVAL) + "\n";
    return 1;
  }
  int status = 0;
  std::string why;
  // Read-only mounts skip the write-back entirely.
  if (!s.read_only && write_back(s, why) != 0) {
    // The drive keeps what it held before this mount; the folder's files are lost.
    std::fprintf(stderr, "FAT-fs (loop0): changes not written back: %s\n", why.c_str());
    out = "umount: " + argv[1] + ": " + why + "\n";
    status = 1;
  }
  // Teardown runs even when the write-back failed, so the drive is always unmounted here and
  // status alone reports the failure.
  sim_uncover_point(s.point);
  shell_mount_remove(s.point);
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
  s.mounted = false;
  s.read_only = true;
  s.point.clear();
  // The device stays attached after unmounting; only losetup -d detaches it.
  s.root = Fat12Root{};
  return status;
}

int sh_loop_device(const std::vector<std::string>& argv, std::string& out) {
  // The same handler serves both commands that name the device; anything other than "mount" is
  // treated as umount.
  if (argv[0] == "mount")
    return do_mount(argv, out);
  return do_umount(argv, out);
}

}  // namespace

void sim_loop_install() {
  LoopState& s = loop();
  {
    // Everything is reset under the lock, so repeated installs start from a detached, unmounted
    // device.
    std::lock_guard<std::mutex> g(s.lock);
    // A fresh boot: a mount left in the table by an earlier run is gone.
    for (const auto& m : shell_mounts())
      if (m.device == kSimLoopDevice) {
        sim_uncover_point(m.point);
        shell_mount_remove(m.point);
      }
    s.attached = false;
    s.mounted = false;
    s.read_only = true;
    s.point.clear();
    s.dir.clear();
    s.root = Fat12Root{};
    s.skipped.clear();
    // A node file left from an earlier run would otherwise look like an attached device.
    const std::string node = board_path(kSimLoopDevice);
    if (!node.empty())
      ::unlink(node.c_str());
  }
  shell_register("losetup", sh_losetup);
  shell_register_device(kSimLoopDevice, sh_loop_device);
  FileWritePolicy* current = pf_write_policy();
  // The comparison keeps a second install from making the policy its own `next`, which would
  // forward in a loop. Otherwise the policy is set in front of whatever policy was current.
  if (current != &s.policy) {
    s.policy.next.store(current);
    pf_set_write_policy(&s.policy);
  }
}

bool sim_loop_attached() {
  LoopState& s = loop();
  std::lock_guard<std::mutex> g(s.lock);
  return s.attached;
}

bool sim_loop_mounted() {
  LoopState& s = loop();
  std::lock_guard<std::mutex> g(s.lock);
  return s.mounted;
}

// Returns a copy, taken under the lock.
std::vector<std::string> sim_loop_skipped() {
  LoopState& s = loop();
  std::lock_guard<std::mutex> g(s.lock);
  return s.skipped;
}
