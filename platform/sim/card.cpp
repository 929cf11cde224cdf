// The simulated storage drives: slots, mount commands and the write rules of the medium.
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
#include <tuple>
#include <utility>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/fileio.h"
#include "platform/sim/fileio_sim.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/control.h"
#include "platform/sim/mount_point.h"

namespace {

// check_write refuses with EFBIG any write whose offset plus length passes this limit. For
// example, offset 0xFFFFFF00 with 0x200 bytes ends at 0x100000100 and is refused.
constexpr uint64_t kFatFileLimit = 0xFFFFFFFFull;  // largest file on FAT32
// statfs reports this as f_type for every mounted drive, so callers see an MSDOS/FAT file system
// whatever the host folder really is.
constexpr long kMsdosMagic = 0x4d44;

// What tells the drives apart: device, folder and settings.
struct DriveKind {
  // Compared with mount-table devices and by sim_drive_of_device. Its last path component names
  // the drive's folder under /sys/class/block.
  const char* device;
  // Mapped to a host folder by board_map_path; sim_cover_point puts it over the mount point when
  // mounting.
  const char* folder;       // logical path of the drive's folder
  const char* size_key;     // capacity; for a USB position also whether one is fitted
  // Read at install with a default of 0 for the card and 1 for the USB positions. Set to "1" by
  // insert and "0" by remove.
  const char* present_key;
  const char* protect_key;
  // Used when the size setting is unset or does not parse to a positive size.
  const char* default_size;
  const char* name;         // in replies and messages
};

// Indexed by drive number, so the row order is the drive numbering used by every array and
// function below.
constexpr DriveKind kDriveKinds[kSimDrives] = {
    {kSimCardDevice, "/sim/card", "card_size", "card_present", "card_write_protect", "32G", "card"},
    {kSimUsbIntDevice, "/sim/usb-int", "usb_int", "usb_int_present", "usb_int_write_protect", "8G", "usb-drive int"},
    {kSimUsbExtDevice, "/sim/usb-ext", "usb_ext", "usb_ext_present", "usb_ext_write_protect", "8G", "usb-drive ext"},
};

using InodeKey = std::pair<dev_t, ino_t>;
// A descriptor and the file it is open on.
using OpenKey = std::tuple<int, dev_t, ino_t>;

// One entry per file (device and inode) in Drive::grown. check_write reads end so that a range
// already counted is not charged to the drive twice.
struct Growth {
  uint64_t base = 0;  // size when first written since the last count
  uint64_t end = 0;   // furthest end written since
};

// Every hook first finds the mounted drive whose host folder holds the path. Paths on no mounted
// drive are let through with 0 (statfs answers -1 for them). Otherwise a hook answers 0 to allow,
// or an errno value. sim_card_install installs this through pf_set_write_policy.
class DrivePolicy : public FileWritePolicy {
public:
  int check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) override;
  int check_open(const std::string& host_path, int flags) override;
  int check_buffer(const std::string& host_path, int flags, const void* buf) override;
  int check_change(const std::string& host_path) override;
  int check_fd(const std::string& host_path, int fd, int flags) override;
  int statfs(const std::string& host_path, struct statfs* st) override;
  size_t write_limit(const std::string& host_path, size_t len) override;
  int check_read(const std::string& host_path, int fd) override;
  void closed(const std::string& host_path, int fd) override;
  size_t write_kept(const std::string& host_path, int fd, off_t off, size_t len) override;
};

// The state of one slot or port. Every field is read and written only under DriveSet::lock.
struct Drive {
  // The slot and the mount, as the settings and the mount table say.
  bool fitted = false;
  bool present = false;  // in its slot
  bool powered = true;   // its hub port's power (a drive on no hub port always has power)
  bool hung = false;     // stopped answering, until its power goes off or it is pulled
  bool protect = false;
  // In bytes; check_write compares the used count plus new growth against it.
  int64_t capacity = 0;
  bool mounted = false;
  // Stays true unless the current mount is rw; umount sets it back to true.
  bool read_only = true;
  bool usefree = false;  // mounted with the option
  std::string point;     // logical mount point
  std::string dir;       // host folder of the drive
  // Injected behaviour.
  std::deque<int> mount_failures;
  int write_error = 0;
  // Counts down on each failing write; a negative count is never decremented, so every write then
  // fails until it is reset. For example, 2 fails two writes and then writes pass.
  int write_error_count = 0;
  int read_error = 0;
  int read_error_count = 0;
  size_t short_limit = 0;
  // Same countdown as write_error_count: a positive value shortens that many oversized writes, a
  // negative one shortens all of them.
  int short_count = 0;
  // When false, a mount asking for usefree fails with EINVAL.
  bool usefree_supported = true;
  // Only takes effect while the drive is mounted with usefree; statfs then reports more free
  // blocks than the drive has.
  bool bad_free_count = false;
  // Counts successful mkfs.vfat runs on the drive.
  int formats = 0;
  // Descriptors that were open when the drive was pulled: they fail for good
  // (until closed; the same file opened again works once the drive is back).
  std::set<OpenKey> dead;
  // A power cut (the card only): writes past cut_left more bytes are
  // dropped (cut_armed), and once it came (cut_done) the card answers
  // nothing else.
  bool cut_armed = false;
  bool cut_done = false;
  uint64_t cut_left = 0;
  // Bytes in use: a count of the folder plus what has been written since.
  bool counted = false;
  // counted says whether counted_bytes is current. Operations that can shrink or replace files
  // clear it, which forces a fresh folder scan on the next used_bytes call.
  uint64_t counted_bytes = 0;
  uint64_t grown_bytes = 0;
  // Bytes added past each file's known end since the last scan, summed into grown_bytes.
  std::map<InodeKey, Growth> grown;
};

struct DriveSet {
  std::mutex lock;  // guards every drive's fields
  Drive drives[kSimDrives];
  // Lives inside the function-local static, so the pointer handed to pf_set_write_policy stays
  // valid for the life of the program.
  DrivePolicy policy;
};

// A function-local static, built on first use; its construction is thread-safe under C++11.
DriveSet& drives() {
  static DriveSet s;
  return s;
}

bool valid_drive(int drive) { return drive >= 0 && drive < kSimDrives; }

// Whether the drive answers: in, powered and not hung. A drive that does not
// has no device node, and every file on it fails with EIO.
bool on_bus(const Drive& d) { return d.present && d.powered && !d.hung; }

// One field of a drive, read and written under the lock.
template <typename T>
T drive_field(int drive, T Drive::*field) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  // An out-of-range drive reads as T{}: false, 0 or an empty string.
  return valid_drive(drive) ? s.drives[drive].*field : T{};
}

template <typename T>
void drive_set(int drive, T Drive::*field, const T& value) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (valid_drive(drive))
    s.drives[drive].*field = value;
}

// A prefix match that must end on a path component. With dir "/a/card", "/a/card/x" matches and
// "/a/card2/x" does not. An empty dir matches nothing, so a drive with no mapped folder claims no
// paths.
bool on_dir(const std::string& dir, const std::string& host) {
  if (dir.empty() || host.compare(0, dir.size(), dir) != 0)
    return false;
  return host.size() == dir.size() || host[dir.size()] == '/';
}

// The mounted drive a host path lies on (lock held), or null.
Drive* mounted_drive_of(DriveSet& s, const std::string& host) {
  // Returns the first mounted drive whose folder holds the path; an unmounted drive never claims
  // it here.
  for (Drive& d : s.drives)
    if (d.mounted && on_dir(d.dir, host))
      return &d;
  return nullptr;
}

// Whether a descriptor was open on a drive when it was pulled (lock held):
// it fails for good, mounted or not.
bool dead_file(DriveSet& s, const std::string& host, int fd) {
  // If fstat fails the descriptor is not treated as dead, and the caller's own fstat check
  // decides.
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return false;
  // The key includes device and inode, so a descriptor number reused for a different file after
  // the pull is not taken for a dead one.
  for (Drive& d : s.drives)
    if (on_dir(d.dir, host) && d.dead.count({fd, st.st_dev, st.st_ino}))
      return true;
  return false;
}

bool writes(int flags) {
  // An O_RDONLY open still counts as a write when it creates or truncates.
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0;
}

uint64_t count_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  uint64_t total = 0;
  // An iteration error stops the walk and returns the total so far. Per-entry errors only skip
  // that entry; symlinks are skipped so their targets are not counted.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2) && !it->is_symlink(e2))
      total += it->file_size(e2);
  }
  return total;
}

// Called with the lock held.
uint64_t used_bytes(Drive& d) {
  // A recount starts growth tracking over, because the scanned sizes already include everything
  // written so far.
  if (!d.counted) {
    d.counted_bytes = d.dir.empty() ? 0 : count_folder(d.dir);
    d.grown.clear();
    d.grown_bytes = 0;
    d.counted = true;
  }
  return d.counted_bytes + d.grown_bytes;
}

// Descriptors of this process open on a folder: all of them, or those open for writing.
std::vector<int> open_on_dir(const std::string& dir, bool for_writing) {
  std::vector<int> fds;
  if (dir.empty())
    return fds;
  // Lists this process's descriptors through procfs, which is Linux-only. If it cannot be opened,
  // the result is an empty list.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr)
    return fds;
  // The directory stream's own descriptor appears in the listing and is skipped.
  const int own = dirfd(d);
  while (dirent* e = ::readdir(d)) {
    // Skips the "." and ".." entries.
    if (e->d_name[0] == '.')
      continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own)
      continue;
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate its result, hence the explicit terminator below; targets longer
    // than the buffer are cut.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    if (!on_dir(dir, target))
      continue;
    // Writers are found by the access mode from F_GETFL; any mode other than O_RDONLY counts.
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

int DrivePolicy::check_open(const std::string& host_path, int flags) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr)
    return 0;
  // Off-bus comes before read-only, so a pulled drive answers EIO rather than EROFS. After a power
  // cut only writing opens fail; reads still pass.
  if (!on_bus(*d) || (d->cut_done && writes(flags)))
    return EIO;
  if (writes(flags) && (d->read_only || d->protect))
    return EROFS;
  // Truncation can shrink a file, so the byte count must be rescanned.
  if (flags & O_TRUNC)
    d->counted = false;
  return 0;
}

int DrivePolicy::check_buffer(const std::string& host_path, int flags, const void* buf) {
  // An unaligned O_DIRECT buffer is refused only for paths on a mounted drive; elsewhere it
  // passes.
  if (!(flags & O_DIRECT) || reinterpret_cast<uintptr_t>(buf) % kSimCardDirectAlign == 0)
    return 0;
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  return mounted_drive_of(s, host_path) ? EINVAL : 0;
}

// Cuts a write down to short_limit while short_count allows. With limit 100 and count 1, a
// 4096-byte write is cut to 100 and the count drops to 0, so the next 4096-byte write goes through
// whole. Writes no longer than the limit pass and do not use up the count.
size_t DrivePolicy::write_limit(const std::string& host_path, size_t len) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr || d->short_count == 0 || len <= d->short_limit)
    return len;
  if (d->short_count > 0)
    --d->short_count;
  return d->short_limit;
}

int DrivePolicy::check_read(const std::string& host_path, int fd) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  // Checked before the mount lookup, so a dead descriptor keeps failing after the drive is
  // unmounted.
  if (dead_file(s, host_path, fd))
    return EIO;
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr)
    return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return EBADF;
  if (!on_bus(*d))
    return EIO;
  if (d->read_error_count == 0)
    return 0;
  // Same countdown as writes: a positive count runs out, a negative one fails every read.
  if (d->read_error_count > 0)
    --d->read_error_count;
  return d->read_error;
}

// Drops every dead entry with this descriptor number on drives holding the path, whatever the
// inode. The number can then be reused without inheriting the failure.
void DrivePolicy::closed(const std::string& host_path, int fd) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  for (Drive& d : s.drives)
    if (on_dir(d.dir, host_path))
      std::erase_if(d.dead, [fd](const OpenKey& k) { return std::get<0>(k) == fd; });
}

// Order matters: dead descriptor, then drive lookup, bus, injected error, read-only, O_DIRECT
// alignment, FAT size limit and space. An injected error therefore wins even on a read-only or
// full drive.
int DrivePolicy::check_write(const std::string& host_path, int fd, int flags, off_t off, size_t len) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (dead_file(s, host_path, fd))
    return EIO;
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr)
    return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return EBADF;
  const InodeKey key{st.st_dev, st.st_ino};
  if (!on_bus(*d))
    return EIO;
  if (d->write_error_count != 0) {
    if (d->write_error_count > 0)
      --d->write_error_count;
    return d->write_error;
  }
  if (d->read_only || d->protect)
    return EROFS;
  if ((flags & O_DIRECT) && (off % kSimCardDirectAlign != 0 || len % kSimCardDirectAlign != 0))
    return EINVAL;
  const uint64_t end = static_cast<uint64_t>(off) + len;
  if (end > kFatFileLimit)
    return EFBIG;
  // Only asks: the same bytes may be asked about again (a stream asks when it
  // takes them and when it flushes them), so growth is kept per file as the
  // furthest end written.
  const uint64_t used = used_bytes(*d);
  auto it = d->grown.find(key);
  // The known end is the larger of the recorded end and the current size. For a 1000-byte file, a
  // write at 900 of 300 bytes ends at 1200 and adds 200. Asking again finds 1200 recorded, so
  // nothing is added.
  const uint64_t known_end = it == d->grown.end() ? static_cast<uint64_t>(st.st_size)
                                                  : std::max<uint64_t>(it->second.end, st.st_size);
  if (end <= known_end)
    return 0;
  const uint64_t more = end - known_end;
  // Growth that would pass capacity fails the whole write with ENOSPC; nothing is counted for it.
  if (used + more > static_cast<uint64_t>(d->capacity))
    return ENOSPC;
  if (it == d->grown.end())
    it = d->grown.emplace(key, Growth{static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_size)}).first;
  it->second.end = end;
  d->grown_bytes += more;
  return 0;
}

// For changes made by path rather than through a descriptor. Any accepted change invalidates the
// byte count, because it may remove or replace files.
int DrivePolicy::check_change(const std::string& host_path) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr)
    return 0;
  if (!on_bus(*d) || d->cut_done)
    return EIO;
  if (d->read_only || d->protect)
    return EROFS;
  d->counted = false;
  return 0;
}

// For descriptor operations such as ftruncate. It fails only for dead descriptors, an off-bus
// drive or a drive after a power cut; read-only and write-protect are not checked here.
int DrivePolicy::check_fd(const std::string& host_path, int fd, int flags) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (dead_file(s, host_path, fd))
    return EIO;
  Drive* d = mounted_drive_of(s, host_path);
  if (d == nullptr)
    return 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return EBADF;
  if (!on_bus(*d) || d->cut_done)
    return EIO;
  d->counted = false;  // ftruncate may change the size
  return 0;
}

// Counts the bytes written while a power cut is armed. The write that
// reaches the cut keeps its whole 512-byte sectors below it (a card commits
// whole sectors); that write and every later one are dropped silently.
size_t DrivePolicy::write_kept(const std::string& host_path, int, off_t off, size_t len) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive* d = mounted_drive_of(s, host_path);
  // Only a drive whose cut_armed is set is affected; sim_card_cut_after arms only the card.
  if (d == nullptr || !d->cut_armed)
    return len;
  // After the cut, every write on the drive is reported as keeping nothing.
  if (d->cut_done)
    return 0;
  if (len <= d->cut_left) {
    d->cut_left -= len;
    return len;
  }
  const uint64_t start = static_cast<uint64_t>(off);
  const uint64_t end = (start + d->cut_left) / kSimCardDirectAlign * kSimCardDirectAlign;
  d->cut_left = 0;
  d->cut_done = true;
  std::fprintf(stderr, "card: power cut\n");
  return end > start ? static_cast<size_t>(end - start) : 0;
}

int DrivePolicy::statfs(const std::string& host_path, struct statfs* st) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive* d = mounted_drive_of(s, host_path);
  // -1, not an errno, tells the caller the path is on no mounted drive.
  if (d == nullptr)
    return -1;
  if (!on_bus(*d))
    return EIO;
  // Clamping used to capacity keeps the free-block subtraction below from wrapping when the folder
  // holds more than the drive's size.
  const uint64_t used = std::min<uint64_t>(used_bytes(*d), d->capacity);
  std::memset(st, 0, sizeof *st);
  st->f_type = kMsdosMagic;
  st->f_bsize = kSimCardClusterSize;
  st->f_frsize = kSimCardClusterSize;
  st->f_blocks = static_cast<uint64_t>(d->capacity) / kSimCardClusterSize;
  st->f_bfree = (static_cast<uint64_t>(d->capacity) - used) / kSimCardClusterSize;
  st->f_bavail = st->f_bfree;
  if (d->usefree && d->bad_free_count)
    st->f_bavail = st->f_bfree = st->f_blocks + 1000;  // the file system's own count is wrong
  // A fixed name-length limit reported for every drive.
  st->f_namelen = 1530;
  // Reflects the mount option only; a write-protected drive mounted rw is not shown as read-only
  // here.
  st->f_flags = d->read_only ? ST_RDONLY : 0;
  return 0;
}

// The kernel's read-only flag of the drive's partition, as sysfs shows it
// ("/sys/class/block/NAME/ro": 1 while the medium is write-protected), there
// while the medium is in.
void settle_read_only_flag(int drive, bool present, bool protect) {
  const std::string device = kDriveKinds[drive].device;
  const std::string root = board_root();
  if (root.empty())
    return;
  // rfind gives npos for a device with no slash, and npos + 1 wraps to 0, so the whole name is
  // used.
  const std::string folder = root + "/sys/class/block/" + device.substr(device.rfind('/') + 1);
  std::error_code ec;
  // The folder exists only while the medium is present; when absent, the whole folder is removed.
  if (!present) {
    std::filesystem::remove_all(folder, ec);
    return;
  }
  std::filesystem::create_directories(folder, ec);
  if (FILE* f = std::fopen((folder + "/ro").c_str(), "w")) {
    std::fputs(protect ? "1\n" : "0\n", f);
    std::fclose(f);
  }
}

// Stands the device node in as an empty host file. Returns false only when the device does not map
// or the file cannot be created; removal errors are ignored.
bool settle_device_node(int drive, bool present) {
  std::string node;
  if (board_map_path(kDriveKinds[drive].device, node, false) != 0)
    return false;
  if (present) {
    const int fd = ::open(node.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
      return false;
    ::close(fd);
  } else {
    ::unlink(node.c_str());
  }
  // Takes write-protect from the saved setting rather than from the Drive, and needs no lock.
  settle_read_only_flag(drive, present, board_setting_int(kDriveKinds[drive].protect_key, 0) != 0);
  return true;
}

// A drive that stopped answering (lock not held): what is open on it fails
// from now on, even once it is back, and its device node goes.
void leave_bus(int drive) {
  DriveSet& s = drives();
  // The folder is read under the lock, but the /proc scan runs without it. The lock is taken again
  // only for each insertion.
  for (int fd : open_on_dir(drive_field(drive, &Drive::dir), false)) {
    struct stat st{};
    if (::fstat(fd, &st) == 0) {
      std::lock_guard<std::mutex> g(s.lock);
      s.drives[drive].dead.insert({fd, st.st_dev, st.st_ino});
    }
  }
  settle_device_node(drive, false);
}

// Changes what makes a drive answer, then follows its device node and open
// files: change runs under the lock. A drive that leaves the bus loses its
// node under the lock too, so whoever finds a write to it failing finds the
// medium gone (as a slot's card-detect switch opens before its contacts part).
template <typename F>
void change_bus_state(int drive, F change) {
  DriveSet& s = drives();
  bool was = false, now = false;
  std::string node;
  // The device path is mapped before taking the lock.
  const bool mapped = board_map_path(kDriveKinds[drive].device, node, false) == 0;
  {
    std::lock_guard<std::mutex> g(s.lock);
    Drive& d = s.drives[drive];
    was = on_bus(d);
    change(d);
    now = on_bus(d);
    // Unlinking while the lock is held means any hook that sees the drive off the bus also finds
    // its node gone.
    if (was && !now && mapped)
      ::unlink(node.c_str());
  }
  // leave_bus and settle_device_node take the lock themselves, so they run after it is released;
  // std::mutex is not recursive.
  if (was && !now)
    leave_bus(drive);
  else if (now && !was)
    settle_device_node(drive, true);
}

// Removes everything inside a folder (the folder stays).
void empty_folder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An error on the folder itself stops the loop quietly; errors on single entries are ignored.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    fs::remove_all(it->path(), e2);
  }
}

// ---- commands ----------------------------------------------------------------

const std::set<std::string>& known_options() {
  static const std::set<std::string> k = {"ro", "rw", "remount", "usefree", "noatime", "relatime", "sync",
                                          "async", "utf8", "flush", "nodev", "nosuid", "noexec", "dirsync"};
  return k;
}

// Accepts exact option words and the key=value forms by prefix, so "umask=022" passes whatever its
// value.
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

struct MountRequest {
  std::vector<std::string> pos;
  std::vector<std::string> opts;
};

// Options and positional words of a mount command; 0, or 1 with the usage text in out.
int parse_mount(const std::vector<std::string>& argv, MountRequest& req, std::string& out) {
  // A trailing "-o" or "-t" with no value falls through to the dash branch and is reported as an
  // invalid option.
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if ((a == "-o" || a == "-t") && i + 1 < argv.size()) {
      if (a == "-o") {
        size_t b = 0;
        const std::string& list = argv[++i];
        // Splits on commas and drops empty pieces: "ro,,usefree" gives ro and usefree. An empty
        // list pushes nothing.
        while (b <= list.size()) {
          size_t e = list.find(',', b);
          if (e == std::string::npos)
            e = list.size();
          if (e > b)
            req.opts.push_back(list.substr(b, e - b));
          b = e + 1;
        }
      } else {
        ++i;  // the type: a drive is vfat whatever is asked
      }
    } else if (a == "-r") {
      req.opts.push_back("ro");
    } else if (a == "-w") {
      req.opts.push_back("rw");
    } else if (!a.empty() && a[0] == '-') {
      out = "mount: invalid option -- '" + a.substr(1) + "'\n";
      return 1;
    } else {
      req.pos.push_back(a);
    }
  }
  // Exactly two positional words are required: the device and the mount point.
  if (req.pos.size() != 2) {
    out = "mount: need a device and a mount point\n";
    return 1;
  }
  return 0;
}

// With no arguments it prints the mount table. Usage errors return 1 and mount failures return
// 255, with the message in out.
int sh_mount(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() == 1) {
    out = shell_mount_text();
    return 0;
  }
  MountRequest req;
  if (parse_mount(argv, req, out) != 0)
    return 1;
  const std::string dev = sim_tidy_path(req.pos[0]);
  const std::string point = sim_tidy_path(req.pos[1]);
  const auto fail = [&](int e) {
    out = "mount: mounting " + req.pos[0] + " on " + req.pos[1] + " failed: " + std::strerror(e) + "\n";
    return 255;
  };
  bool remount = false, ro = false, usefree = false;
  std::string rest;
  // An unknown option fails the whole command. The last of ro and rw wins. Other options are kept
  // in order with leading commas, so "-o rw,noatime" is stored as "rw,noatime".
  for (const auto& o : req.opts) {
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

  // The drive: the mounted one for a remount, else the one of the device.
  ShellMount entry;
  bool found = false;
  // A remount names the mounted entry by its mount point or device; the first table entry that
  // matches is used.
  if (remount) {
    for (const auto& m : shell_mounts())
      if (m.point == point || m.device == point || m.device == dev) {
        entry = m;
        found = true;
        break;
      }
  }
  const int drive = sim_drive_of_device(remount ? entry.device : dev);

  DriveSet& s = drives();
  if (drive >= 0) {
    std::lock_guard<std::mutex> g(s.lock);
    Drive& d = s.drives[drive];
    // An injected mount failure is used up before any other check, even by a mount that would fail
    // anyway.
    if (!d.mount_failures.empty()) {
      const int e = d.mount_failures.front();
      d.mount_failures.pop_front();
      return fail(e);
    }
    if (usefree && !d.usefree_supported)
      return fail(EINVAL);
  }

  if (remount) {
    if (!found || drive < 0)
      return fail(EINVAL);
    std::string dir;
    {
      std::lock_guard<std::mutex> g(s.lock);
      const Drive& d = s.drives[drive];
      // A drive off the bus may still be remounted read-only. Going rw needs the drive on the bus
      // and not write-protected.
      if (!on_bus(d) && !ro)
        return fail(EIO);
      if (!ro && d.protect)
        return fail(EACCES);
      dir = d.dir;
    }
    // A file system with files open for writing cannot become read-only.
    if (ro && !open_on_dir(dir, true).empty())
      return fail(EBUSY);
    entry.options = std::string(ro ? "ro" : "rw") + rest;
    // The mount table is updated before the drive's flags. If that update fails, the drive keeps
    // its old mode.
    if (shell_mount_add(entry) != 0)
      return fail(EIO);
    std::lock_guard<std::mutex> g(s.lock);
    s.drives[drive].read_only = ro;
    s.drives[drive].usefree = usefree;
    return 0;
  }

  // Checks run in order: the device exists, it is a known drive, the point is an existing absolute
  // directory, neither is mounted yet, and the medium answers.
  struct stat st{};
  if (pf_stat(dev.c_str(), &st) != 0)
    return fail(ENOENT);
  if (drive < 0)
    return fail(ENODEV);
  if (point.empty() || point[0] != '/' || pf_stat(point.c_str(), &st) != 0)
    return fail(ENOENT);
  if (!S_ISDIR(st.st_mode))
    return fail(ENOTDIR);
  for (const auto& m : shell_mounts())
    if (m.point == point || m.device == dev)
      return fail(EBUSY);
  {
    std::lock_guard<std::mutex> g(s.lock);
    const Drive& d = s.drives[drive];
    if (!on_bus(d))
      return fail(ENOMEDIUM);
    // A protected medium is mounted read-only instead of failing. The command still returns 0,
    // with the notice in out.
    if (!ro && d.protect) {
      out = "mount: " + req.pos[0] + " is write-protected, mounting read-only\n";
      ro = true;
    }
  }
  // If recording the mount fails afterwards, the point is uncovered again, so no half-made mount
  // is left.
  if (const int e = sim_cover_point(point, kDriveKinds[drive].folder))
    return fail(e);
  if (shell_mount_add({kDriveKinds[drive].device, point, "vfat", std::string(ro ? "ro" : "rw") + rest}) != 0) {
    sim_uncover_point(point);
    return fail(EIO);
  }
  std::lock_guard<std::mutex> g(s.lock);
  Drive& d = s.drives[drive];
  d.mounted = true;
  d.read_only = ro;
  d.usefree = usefree;
  d.point = point;
  // Forces a scan of the folder on the next space check.
  d.counted = false;
  return 0;
}

int sh_umount(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 2) {
    out = "umount: need a mount point\n";
    return 1;
  }
  const std::string target = sim_tidy_path(argv[1]);
  DriveSet& s = drives();
  // The target may be a mount point or a device; only the first matching entry is unmounted.
  for (const auto& m : shell_mounts()) {
    if (m.point != target && m.device != target)
      continue;
    const int drive = sim_drive_of_device(m.device);
    bool files_open = false;
    if (drive >= 0) {
      // Files open on a drive that answers keep it busy; the mount of a
      // drive that left the bus goes with it (what was open on it stays dead).
      files_open = !open_on_dir(drive_field(drive, &Drive::dir), false).empty();
      if (files_open && sim_drive_on_bus(drive)) {
        out = "umount: can't unmount " + argv[1] + ": " + std::strerror(EBUSY) + "\n";
        return 1;
      }
      sim_uncover_point(m.point);
    }
    shell_mount_remove(m.point);
    if (drive >= 0) {
      std::lock_guard<std::mutex> g(s.lock);
      Drive& d = s.drives[drive];
      d.mounted = false;
      d.read_only = true;
      d.usefree = false;
      d.point.clear();
      // Dead descriptors are forgotten only when nothing is open any more. Otherwise the files
      // left open on a pulled drive stay failing.
      if (!files_open)
        d.dead.clear();
    }
    return 0;
  }
  out = "umount: can't unmount " + argv[1] + ": " + std::strerror(EINVAL) + "\n";
  return 1;
}

// "/sbin/mkfs.vfat DEV": a fresh, empty file system on a drive that is in
// and not mounted.
int sh_mkfs(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 2) {
    out = "mkfs.vfat: need a device\n";
    return 1;
  }
  const std::string dev = sim_tidy_path(argv[1]);
  const int drive = sim_drive_of_device(dev);
  struct stat st{};
  if (drive < 0 || pf_stat(dev.c_str(), &st) != 0) {
    out = "mkfs.vfat: unable to open " + argv[1] + ": " + std::strerror(ENOENT) + "\n";
    return 1;
  }
  // A device listed in the mount table is refused whatever its drive state.
  for (const auto& m : shell_mounts())
    if (m.device == dev) {
      out = "mkfs.vfat: " + argv[1] + " contains a mounted filesystem.\n";
      return 1;
    }
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive& d = s.drives[drive];
  if (!on_bus(d)) {
    out = "mkfs.vfat: unable to open " + argv[1] + ": " + std::strerror(ENOMEDIUM) + "\n";
    return 1;
  }
  if (d.protect) {
    out = "mkfs.vfat: unable to open " + argv[1] + ": " + std::strerror(EROFS) + "\n";
    return 1;
  }
  // Runs under the lock, so no hook sees the drive while its folder is half emptied.
  empty_folder(d.dir);
  d.counted = false;
  d.formats += 1;
  out = "mkfs.vfat 4.2 (2021-01-31)\n";
  return 0;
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

// Between -h and -k, whichever comes last wins. Without paths it lists the root and every mount;
// otherwise one row per path.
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
      paths.push_back(sim_tidy_path(argv[i]));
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
      // Goes through pf_statfs, so mounted drives reach DrivePolicy::statfs. A failing row prints
      // errno's text and makes the command return 1, while the other rows still print.
      if (pf_statfs((r.point + "/.").c_str(), &sf) != 0) {
        out += "df: " + r.point + ": " + std::strerror(errno) + "\n";
        status = 1;
        continue;
      }
      total = static_cast<uint64_t>(sf.f_blocks) * sf.f_bsize;
      avail = static_cast<uint64_t>(sf.f_bavail) * sf.f_bsize;
    }
    const uint64_t used = total > avail ? total - avail : 0;
    // Rounds the percentage up: 1 used of 3 gives (100 + 2) / 3 = 34.
    const unsigned pct = total == 0 ? 0 : static_cast<unsigned>((used * 100 + total - 1) / total);
    std::string line = r.device;
    // A device name longer than 20 characters goes on its own line, and the figures are indented
    // below it.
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
  // 0 stands for an unknown name, which drive_control reports as such.
  return it == names.end() ? 0 : it->second;
}

// The capacity text of a drive's settings ("" when none is set or it is "none").
std::string size_setting(int drive) {
  const std::string text = board_setting(kDriveKinds[drive].size_key, "");
  int64_t bytes = 0;
  return board_parse_size(text, bytes) == 0 && bytes > 0 ? text : "";
}

// Drives 1 and 2 exist only where a size is set; the card is always fitted.
Drive settings_of(int drive) {
  Drive d;
  const std::string size = size_setting(drive);
  int64_t bytes = 0;
  board_parse_size(size.empty() ? kDriveKinds[drive].default_size : size, bytes);
  d.fitted = drive == kSimDriveCard || !size.empty();
  // Without a setting, the card starts out of its slot and a fitted USB drive starts in.
  d.present = d.fitted && board_setting_int(kDriveKinds[drive].present_key, drive == kSimDriveCard ? 0 : 1) != 0;
  d.capacity = bytes;
  d.protect = board_setting_int(kDriveKinds[drive].protect_key, 0) != 0;
  board_map_path(kDriveKinds[drive].folder, d.dir);
  return d;
}

// Replaces the whole Drive, taking mount state from the table. Read-only unless the stored options
// begin with "rw"; usefree when the options contain it anywhere. If several entries match, the
// last one wins.
void install_drive(int drive) {
  Drive fresh = settings_of(drive);
  ShellMount entry;
  for (const auto& m : shell_mounts())
    if (m.device == kDriveKinds[drive].device) {
      entry = m;
      fresh.mounted = true;
    }
  fresh.point = fresh.mounted ? entry.point : "";
  fresh.read_only = !fresh.mounted || entry.options.rfind("rw", 0) != 0;
  fresh.usefree = fresh.mounted && entry.options.find("usefree") != std::string::npos;
  settle_device_node(drive, fresh.present);
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  s.drives[drive] = std::move(fresh);
}

// words[first] is the verb and n counts it with its arguments. Replies are "ok" with 0, or a
// reason prefixed with the drive word and -1.
int drive_control(int drive, const std::vector<std::string>& words, size_t first, std::string& reply) {
  const std::string who = drive == kSimDriveCard ? "card" : "usb-drive";
  const auto done = [&](int rc, const std::string& why) {
    reply = rc == 0 ? "ok" : who + ": " + why;
    return rc == 0 ? 0 : -1;
  };
  const size_t n = words.size() - first;
  const std::string& w = words[first];
  if (w == "insert" && n <= 2) {
    int64_t bytes = 0;
    // The size is checked here to give a precise reply; sim_drive_insert parses it again.
    if (n == 2 && (board_parse_size(words[first + 1], bytes) != 0 || bytes <= 0))
      return done(-1, "bad size \"" + words[first + 1] + "\" (bytes, or a number with K, M, G or T)");
    return done(sim_drive_insert(drive, n == 2 ? words[first + 1] : ""), "cannot insert");
  }
  if (w == "remove" && n == 1)
    return done(sim_drive_remove(drive), "cannot remove");
  // "hang" is not taken for the card and ends as an unknown request.
  if (w == "hang" && n == 1 && drive != kSimDriveCard)
    return done(sim_drive_hang(drive), "no drive in");
  if (w == "protect" && n == 2 && (words[first + 1] == "on" || words[first + 1] == "off"))
    return done(sim_drive_set_write_protect(drive, words[first + 1] == "on"), "cannot set write-protect");
  if ((w == "fail-mount" || w == "fail-writes") && (n == 2 || n == 3)) {
    const int e = errno_by_name(words[first + 1]);
    if (e == 0)
      return done(-1, "unknown error name \"" + words[first + 1] + "\"");
    int count = 1;
    std::string why;
    // Without a count, one failure is injected. fail-writes passes true to sim_control_count,
    // while fail-mount passes false.
    if (n == 3 && sim_control_count(words[first + 2], w == "fail-writes", count, why) != 0)
      return done(-1, why);
    if (w == "fail-mount")
      sim_drive_fail_mounts(drive, e, count);
    else
      sim_drive_fail_writes(drive, e, count);
    return done(0, "");
  }
  return done(-1, "unknown request");
}

}  // namespace

// ---- the interface -------------------------------------------------------------

void sim_card_install() {
  // Drives are installed before the commands and policy, so the first hook call already sees them.
  for (int drive = 0; drive < kSimDrives; ++drive)
    install_drive(drive);
  shell_register("mount", sh_mount);
  shell_register("umount", sh_umount);
  shell_register("df", sh_df);
  shell_register("/sbin/mkfs.vfat", sh_mkfs);
  pf_set_write_policy(&drives().policy);
}

int sim_drive_of_device(const std::string& device) {
  for (int drive = 0; drive < kSimDrives; ++drive)
    if (device == kDriveKinds[drive].device)
      return drive;
  return -1;
}

bool sim_drive_fitted(int drive) { return drive_field(drive, &Drive::fitted); }

// The size comes from the argument, else the saved setting, else the default. The settings are
// saved before the drive's state changes.
int sim_drive_insert(int drive, const std::string& size) {
  if (!valid_drive(drive))
    return -1;
  const DriveKind& kind = kDriveKinds[drive];
  int64_t bytes = 0;
  std::string text = size.empty() ? size_setting(drive) : size;
  if (text.empty())
    text = kind.default_size;
  if (board_parse_size(text, bytes) != 0 || bytes <= 0) {
    // The message shows the argument as given, which is empty when the size came from a setting or
    // the default.
    std::fprintf(stderr, "%s: bad size \"%s\"\n", kind.name, size.c_str());
    return -1;
  }
  std::string dir;
  if (board_map_path(kind.folder, dir) != 0)
    return -1;
  ::mkdir(board_sim_path("").c_str(), 0755);
  // A folder that already exists is kept, so the files put there earlier come back with the drive.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return -1;
  if (board_setting_set(kind.present_key, "1") != 0 || board_setting_set(kind.size_key, text) != 0)
    return -1;
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive& d = s.drives[drive];
  d.fitted = true;
  d.present = true;
  d.hung = false;
  d.capacity = bytes;
  d.dir = dir;
  d.counted = false;
  d.cut_armed = false;  // a drive put back has its power again
  d.cut_done = false;
  // Behind a port without power it stays off the bus.
  return settle_device_node(drive, on_bus(d)) ? 0 : -1;
}

// The node is removed and the drive's open files are marked dead through change_bus_state. The
// absence is then saved to the settings, and that result is returned.
int sim_drive_remove(int drive) {
  if (!valid_drive(drive))
    return -1;
  change_bus_state(drive, [](Drive& d) { d.present = false; });
  // (the node goes even for a drive that was off the bus already)
  settle_device_node(drive, false);
  return board_setting_set(kDriveKinds[drive].present_key, "0");
}

int sim_drive_hang(int drive) {
  // Only a drive in its slot can hang; otherwise -1.
  if (!valid_drive(drive) || !drive_field(drive, &Drive::present))
    return -1;
  change_bus_state(drive, [](Drive& d) { d.hung = true; });
  return 0;
}

int sim_drive_set_power(int drive, bool on) {
  if (!valid_drive(drive))
    return -1;
  // Power coming back to a drive in its slot puts it on the bus and creates its node. Power going
  // off marks its open files dead.
  change_bus_state(drive, [on](Drive& d) {
    d.powered = on;
    if (!on)
      d.hung = false;  // a drive that lost its power starts afresh with it
  });
  return 0;
}

int sim_drive_set_write_protect(int drive, bool on) {
  if (!valid_drive(drive))
    return -1;
  // A current rw mount stays rw, but check_write and check_open read protect, so writes fail with
  // EROFS from now on.
  drive_set(drive, &Drive::protect, on);
  const int rc = board_setting_set(kDriveKinds[drive].protect_key, on ? "1" : "0");
  settle_read_only_flag(drive, drive_field(drive, &Drive::present), on);
  return rc;
}

void sim_drive_fail_mounts(int drive, int err, int count) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (!valid_drive(drive))
    return;
  // Appends count copies of err after any already queued; a count of 0 or less adds none.
  for (int i = 0; i < count; ++i)
    s.drives[drive].mount_failures.push_back(err);
}

void sim_drive_fail_writes(int drive, int err, int count) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (!valid_drive(drive))
    return;
  // Replaces any earlier write failure setting rather than adding to it.
  s.drives[drive].write_error = err;
  s.drives[drive].write_error_count = count;
}

void sim_card_cut_after(int64_t bytes) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  Drive& d = s.drives[kSimDriveCard];
  // A negative count disarms. Zero arms with nothing left, so the next write at offset 4096 keeps
  // 4096 rounded down minus 4096, which is 0 bytes, and the card is cut.
  d.cut_armed = bytes >= 0;
  d.cut_done = false;
  d.cut_left = bytes >= 0 ? static_cast<uint64_t>(bytes) : 0;
}

int64_t sim_card_cut_left() {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  const Drive& d = s.drives[kSimDriveCard];
  // -1 when disarmed, 0 once the cut has come, else the bytes still allowed.
  if (!d.cut_armed)
    return -1;
  return d.cut_done ? 0 : static_cast<int64_t>(d.cut_left);
}

bool sim_card_cut_done() { return drive_field(kSimDriveCard, &Drive::cut_done); }

void sim_drive_fail_reads(int drive, int err, int count) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (!valid_drive(drive))
    return;
  s.drives[drive].read_error = err;
  s.drives[drive].read_error_count = count;
}

void sim_drive_short_writes(int drive, size_t limit, int count) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  if (!valid_drive(drive))
    return;
  s.drives[drive].short_limit = limit;
  s.drives[drive].short_count = count;
}

void sim_card_set_usefree(bool supported) { drive_set(kSimDriveCard, &Drive::usefree_supported, supported); }

void sim_card_set_bad_free_count(bool on) { drive_set(kSimDriveCard, &Drive::bad_free_count, on); }

void sim_drive_rescan(int drive) { drive_set(drive, &Drive::counted, false); }

bool sim_drive_present(int drive) { return drive_field(drive, &Drive::present); }

bool sim_drive_powered(int drive) { return drive_field(drive, &Drive::powered); }

bool sim_drive_on_bus(int drive) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  return valid_drive(drive) && on_bus(s.drives[drive]);
}

bool sim_drive_mounted(int drive) { return drive_field(drive, &Drive::mounted); }

// An invalid drive counts as read-only; drive_field alone would give false.
bool sim_drive_read_only(int drive) { return !valid_drive(drive) || drive_field(drive, &Drive::read_only); }

bool sim_drive_write_protected(int drive) { return drive_field(drive, &Drive::protect); }

int64_t sim_drive_capacity(int drive) { return drive_field(drive, &Drive::capacity); }

int64_t sim_drive_used(int drive) {
  DriveSet& s = drives();
  std::lock_guard<std::mutex> g(s.lock);
  // May scan the drive's whole folder when its count is out of date.
  return valid_drive(drive) ? static_cast<int64_t>(used_bytes(s.drives[drive])) : 0;
}

std::string sim_drive_mount_point(int drive) { return drive_field(drive, &Drive::point); }

std::string sim_drive_host_dir(int drive) { return drive_field(drive, &Drive::dir); }

int sim_drive_format_count(int drive) { return drive_field(drive, &Drive::formats); }

namespace {

// A byte count in plain decimal digits (at most 18 of them).
bool plain_number(const std::string& text, uint64_t& out) {
  // Eighteen digits stay below 2^63, so the cast to int64_t in card_cut_control cannot turn
  // negative.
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

// The card's power cut: "cut-after" alone tells its state.
int card_cut_control(const std::vector<std::string>& words, std::string& reply) {
  if (words.size() == 2) {
    const int64_t left = sim_card_cut_left();
    // Replies "off", "cut" or "left N"; the state is read in two separate calls.
    reply = left < 0 ? "off" : sim_card_cut_done() ? "cut" : "left " + std::to_string(left);
    return 0;
  }
  if (words[2] == "off") {
    sim_card_cut_after(-1);
    reply = "ok";
    return 0;
  }
  uint64_t bytes = 0;
  if (!plain_number(words[2], bytes)) {
    reply = "card: bad byte count \"" + words[2] + "\" (decimal digits)";
    return -1;
  }
  sim_card_cut_after(static_cast<int64_t>(bytes));
  reply = "ok";
  return 0;
}

}  // namespace

int sim_card_control(const std::vector<std::string>& words, std::string& reply) {
  // Any malformed request gets the usage text and -1.
  if (words.size() < 2 || words[0] != "card") {
    reply =
        "card: insert [SIZE] | remove | protect on|off | fail-mount ERRNO [COUNT] |"
        " fail-writes ERRNO [COUNT|always] | cut-after BYTES|off";
    return -1;
  }
  // cut-after with more than one argument is passed on to drive_control, which answers "unknown
  // request".
  if (words[1] == "cut-after" && words.size() <= 3)
    return card_cut_control(words, reply);
  return drive_control(kSimDriveCard, words, 1, reply);
}

int sim_usb_drive_control(const std::vector<std::string>& words, std::string& reply) {
  if (words.size() < 3 || words[0] != "usb-drive" || (words[1] != "int" && words[1] != "ext")) {
    reply =
        "usb-drive: int|ext insert [SIZE] | remove | hang | protect on|off | fail-mount ERRNO [COUNT] |"
        " fail-writes ERRNO [COUNT|always]";
    return -1;
  }
  // Verbs begin at index 2 here, after "usb-drive" and the int or ext word.
  return drive_control(words[1] == "int" ? kSimDriveUsbInt : kSimDriveUsbExt, words, 2, reply);
}
