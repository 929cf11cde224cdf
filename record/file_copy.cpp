// Copying a recording between the internal and the external USB storage,
// with progress, cancel, and the wait for a drive that vanished mid-copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/quit.h"
#include "core/remote_files_shared.h"
#include "core/soc.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"

namespace {

constexpr size_t kCopyStep = 1u << 20;  // bytes per read and write
constexpr int kVanishChecks = 5;
// The USB hub whose ports feed the USB drives, and how long a port stays off.
constexpr const char* kUsbHubDevice = "/dev/usbdev1.2";
constexpr unsigned kPortOffMs = 500;

struct CopyJob {
  int source = -1;
  int dest = -1;
  std::string src_path;
  std::string dst_path;
  FilesysProgress progress = nullptr;
  bool own_writer = false;  // a writer on dest of its own (outside a multi-file copy)
  bool created = false;     // the destination was opened for writing
  int64_t offset = 0;       // bytes in the destination so far (the resume point)
  int64_t last_second = -1; // of the last progress call
};

// A descriptor closed at the end of its scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0)
      pf_close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Storage lock held.
bool in_multi(const CopyJob& job) { return fs_state().multi_source == job.dest; }

// Step 1, lock held: paths, the destination directory and its writer. 0 or -1.
int copy_prepare(CopyJob& job, const char* name) {
  if ((job.source != kSourceInternal && job.source != kSourceExternal) || !filesys_name_valid(name))
    return -1;
  job.dest = job.source ^ 1;
  const std::string src_dir = fs_getdir_locked(job.source);
  const std::string dst_dir = fs_getdir_locked(job.dest);
  if (src_dir.empty() || dst_dir.empty())
    return -1;
  job.own_writer = !in_multi(job);
  if (job.own_writer)
    fs_state().multi_total = 0;  // a copy of its own reports once it knows its size
  if (job.own_writer && filesys_add_writer(job.dest) < 0) {
    job.own_writer = false;
    return -1;
  }
  struct stat st{};
  if (pf_stat(dst_dir.c_str(), &st) != 0 && pf_mkdir(dst_dir.c_str(), 0755) != 0)
    log_printf("mkdir %s: %s\n", dst_dir.c_str(), std::strerror(errno));
  job.src_path = src_dir + "/" + name;
  job.dst_path = dst_dir + "/" + name;
  return 0;
}

// The progress call of one step: -4 when the callback cancels, else 0.
int copy_report(CopyJob& job) {
  FilesysState& s = fs_state();
  const int64_t second = clock_mono_ms() / 1000;
  if (!job.progress || second == job.last_second)
    return 0;
  int64_t counter, total;
  {
    FilesysLock guard("filesys_copy", __LINE__);
    counter = s.multi_counter;
    total = s.multi_total;
  }
  if (total == 0)
    return 0;
  job.last_second = second;
  return job.progress(int(counter / total)) == -1 ? ERR_CANCELLED : 0;
}

void count_progress(int64_t bytes) {
  FilesysLock guard("filesys_copy", __LINE__);
  fs_state().multi_counter += bytes;
}

// Writes n bytes (a short write goes on with the rest); 0 or an ERR_ result.
int copy_write(CopyJob& job, int fd, const uint8_t* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pf_write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR)
      continue;
    if (w < 0) {
      const int e = errno;
      log_printf("file copy write: %s\n", std::strerror(e));
      log_printf("error on write: %s\n", std::strerror(e));
      return e == ENOSPC ? ERR_NO_SPACE : ERR_FILE_WRITE;
    }
    if (w == 0) {
      log_printf("error on write: nothing written\n");
      return ERR_FILE_WRITE;
    }
    if (size_t(w) < n - done)
      log_printf("read %d wrote %d\n", int(n - done), int(w));
    done += size_t(w);
    job.offset += w;
    count_progress(w);
  }
  return 0;
}

// Step 4: moves the data from the offset on; 0 or an ERR_ result.
int copy_data(CopyJob& job, int in, int out, int64_t size) {
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kCopyStep]);
  for (;;) {
    if (quit_code_get() != kQuitRunning)
      return ERR_CANCELLED;
    const ssize_t r = pf_read(in, buf.get(), kCopyStep);
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      const int e = errno;
      log_printf("file copy read: %s\n", std::strerror(e));
      log_printf("error on read: %s\n", std::strerror(e));
      return ERR_FILE_READ;
    }
    if (r == 0)
      return job.offset == size ? 0 : ERR_FILE_READ;  // the source changed under the copy
    if (const int rc = copy_write(job, out, buf.get(), size_t(r)))
      return rc;
    if (const int rc = copy_report(job))
      return rc;
  }
}

// Step 3: both files open at the offset. 0 or an ERR_ result.
int copy_open_and_move(CopyJob& job, int64_t size) {
  Fd in(pf_open(job.src_path.c_str(), O_RDONLY));
  if (in.fd < 0) {
    log_printf("%s: %s\n", job.src_path.c_str(), std::strerror(errno));
    return ERR_FILE_WRITE;
  }
  const int flags = job.offset == 0 ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
  Fd out(pf_open(job.dst_path.c_str(), flags, 0644));
  if (out.fd < 0) {
    log_printf("%s: %s\n", job.dst_path.c_str(), std::strerror(errno));
    return ERR_FILE_WRITE;
  }
  job.created = true;
  log_printf("%s size %lld offset %lld\n", job.src_path.c_str(), static_cast<long long>(size),
             static_cast<long long>(job.offset));
  if (job.offset != 0) {
    if (lseek(in.fd, job.offset, SEEK_SET) != job.offset) {
      log_printf("failed to seek source: %s\n", std::strerror(errno));
      return ERR_FILE_READ;
    }
    if (lseek(out.fd, job.offset, SEEK_SET) != job.offset) {
      log_printf("failed to seek source offset %llx\n", static_cast<unsigned long long>(job.offset));
      return ERR_FILE_WRITE;
    }
  }
  if (size == 0)
    return 0;
  {
    FilesysLock guard("filesys_copy", __LINE__);
    if (!in_multi(job)) {
      fs_state().multi_counter = job.offset;
      fs_state().multi_total = std::max<int64_t>(size / 1000, 1);
    }
  }
  const int64_t start_ms = clock_mono_ms();
  const int64_t start_offset = job.offset;
  const int rc = copy_data(job, in.fd, out.fd, size);
  const double secs = double(std::max<int64_t>(clock_mono_ms() - start_ms, 1)) / 1000.0;
  const double bytes = double(job.offset - start_offset);
  log_printf("Copied %lld bytes in %gs, %g MBps\n", static_cast<long long>(job.offset - start_offset), secs,
             bytes / (secs * 1048576.0));
  return rc;
}

// Steps 2 to 5: one attempt from the offset. 0 or an ERR_ result.
int copy_attempt(CopyJob& job, int overwrite) {
  const int64_t dst_size = get_file_size(job.dst_path.c_str());
  if (dst_size >= 0 && !overwrite)
    return ERR_FILE_EXISTS;
  const int64_t size = get_file_size(job.src_path.c_str());
  if (size < 0) {
    log_printf("%s: %s\n", job.src_path.c_str(), std::strerror(errno));
    return ERR_FILE_READ;
  }
  const int64_t existing = std::max<int64_t>(dst_size, 0);
  const int64_t free_bytes = filesys_free_space(job.dest);
  if (free_bytes + existing < size) {
    log_printf("free %lld + dst %lld < size %lld\n", static_cast<long long>(free_bytes),
               static_cast<long long>(existing), static_cast<long long>(size));
    return ERR_NO_SPACE;
  }
  // A resume starts where the destination really ends.
  job.offset = std::min(job.offset, existing);
  return copy_open_and_move(job, size);
}

// Waits one step of the recovery in slices, ending early when the source's
// mounted state becomes `mounted` (a drive is seen to go or come back at
// once) or the program quits. False when it quits.
bool recovery_wait(int source, bool mounted) {
  constexpr int kSliceMs = 50;
  for (int left = fs_state().recovery_step_ms.load(); left > 0; left -= kSliceMs) {
    if (quit_code_get() != kQuitRunning)
      return false;
    if ((filesys_is_mounted(source) != 0) == mounted)
      return true;
    msleep(unsigned(std::min(left, kSliceMs)));
  }
  return quit_code_get() == kQuitRunning;
}

// A drive that vanished is switched off and on again at the hub port that
// feeds it, which brings back a drive that stopped answering. A drive on no
// switchable port (0) is left alone; the line is logged either way, the
// record that the recovery began.
void cycle_power_on_usb_port(int row, int source) {
  int port = 0;
  {
    FilesysLock guard("filesys_copy", __LINE__);
    port = fs_state().slots[row].usb_port;
  }
  log_printf("%s: %d (i=%d fs=%d)\n", "cycle_power_on_usb_port", port, row, source);
  if (port == 0)
    return;
  usb_hub_port_power(kUsbHubDevice, port, 0);
  msleep(kPortOffMs);
  usb_hub_port_power(kUsbHubDevice, port, 1);
}

// Step 6: a source that vanished is waited for. 0 to go on with the copy,
// else the result that stands.
int copy_recover(CopyJob& job, int result) {
  FilesysState& s = fs_state();
  bool gone = false;
  for (int i = 0; i < kVanishChecks && !gone; ++i) {
    if (!recovery_wait(job.source, false))
      return ERR_CANCELLED;
    gone = !filesys_is_mounted(job.source);
  }
  if (!gone)
    return result;
  cycle_power_on_usb_port(job.source == kSourceInternal ? 1 : 2, job.source);
  log_printf("waiting for drive to come back\n");
  const int64_t end = clock_mono_ms() + s.recovery_total_ms.load();
  while (clock_mono_ms() < end) {
    if (!recovery_wait(job.source, true))
      return ERR_CANCELLED;
    int64_t total;
    {
      FilesysLock guard("filesys_copy", __LINE__);
      total = s.multi_total;
    }
    job.last_second = -1;
    if (total != 0 && copy_report(job) == ERR_CANCELLED)
      return ERR_CANCELLED;
    if (filesys_is_mounted(job.source)) {
      log_printf("resuming copy operation at %lld\n", static_cast<long long>(job.offset));
      return 0;
    }
  }
  return result;
}

}  // namespace

int filesys_copy(int source, const char* name, int overwrite, FilesysProgress progress) {
  FilesysState& s = fs_state();
  CopyJob job;
  job.source = source;
  job.progress = progress;
  {
    FilesysLock guard(__func__, __LINE__);
    if (copy_prepare(job, name) != 0) {
      if (job.own_writer)
        filesys_remove_writer(job.dest);
      return ERR_FILE_WRITE;
    }
    s.copies_running += 1;
  }
  int result = copy_attempt(job, overwrite);
  while (result == ERR_FILE_WRITE || result == ERR_FILE_READ) {
    log_printf("%s\n", filesys_result_name(result));
    const int after = copy_recover(job, result);
    if (after != 0) {
      result = after;
      break;
    }
    result = copy_attempt(job, 1);
  }
  if (result != 0)
    log_printf("%s\n", filesys_result_name(result));
  // What a failed copy wrote is removed; a cancelled one keeps it.
  if (job.created && (result == ERR_FILE_WRITE || result == ERR_FILE_READ || result == ERR_NO_SPACE))
    pf_unlink(job.dst_path.c_str());
  FilesysLock guard(__func__, __LINE__);
  s.copies_running -= 1;
  if (job.own_writer)
    filesys_remove_writer(job.dest);
  filelist_set_dirty();
  return result;
}
