// Operations in the recording directory of a source: rename, delete, the
// multi-file operations, and formatting a device.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/remote_files_shared.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"

namespace {

// The row of a source in the fixed order, mounted or not.
int row_of_source(int source) {
  switch (source) {
    case kSourceSdCard: return 0;
    case kSourceInternal: return 1;
    case kSourceExternal: return 2;
    default: return -1;
  }
}

// Why a format must not run now (lock held), or null.
const char* format_refusal(FilesysState& s, int row) {
  if (s.slots[row].writers > 0)
    return "writers hold it";
  if (s.copies_running > 0 || s.multi_source >= 0)
    return "a copy or delete is running";
  if (row == 0 && s.card_reader.load())
    return "it is exported to a USB host";
  return nullptr;
}

// Asks the progress callback with the storage lock dropped: it may open a menu.
int ask_progress(FilesysProgress progress, int permille) {
  // The lock is dropped around the callback and retaken after it, so anything read from the
  // storage state before the call may have changed once it returns.
  fs_lock_drop();
  const int answer = progress(permille);
  fs_lock_retake("filesys_delete", __LINE__);
  return answer;
}

}  // namespace

int filesys_rename(int source, const char* old_name, const char* new_name) {
  // Equal names return 0 before the lock is taken or the names are checked, so a matching pair
  // counts as done even if the name is invalid.
  if (old_name && new_name && std::strcmp(old_name, new_name) == 0)
    return 0;
  FilesysLock guard(__func__, __LINE__);
  const std::string dir = fs_getdir_locked(source);
  if (dir.empty() || !filesys_name_valid(old_name) || !filesys_name_valid(new_name))
    return -1;
  // The writer is held across the existence test and the rename, and released on every path below.
  if (filesys_add_writer(source) < 0)
    return -1;
  const std::string from = dir + "/" + old_name;
  const std::string to = dir + "/" + new_name;
  int rc;
  // An existing target gives -2 and nothing is renamed, so a rename never replaces a file; the
  // file list is marked dirty only when a rename was tried.
  if (path_exists(to.c_str())) {
    rc = -2;
  } else {
    log_printf("rename %s %s\n", from.c_str(), to.c_str());
    rc = pf_rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
    if (rc != 0)
      log_printf("rename: %s\n", std::strerror(errno));
    filelist_set_dirty();
  }
  filesys_remove_writer(source);
  return rc;
}

int filesys_delete(int source, const char* name, FilesysProgress progress) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  // Inside a multi-file operation on this source, that operation's writer covers the delete, so no
  // writer is added here; the source >= 0 test keeps a source of -1 from matching an idle
  // multi_source of -1.
  const bool multi = s.multi_source == source && source >= 0;
  log_printf("%s: source=%d multi=%d filename=%s lock=%d\n", __func__, source, multi ? 1 : 0, name ? name : "(null)",
             1);
  const std::string dir = fs_getdir_locked(source);
  if (dir.empty() || !filesys_name_valid(name))
    return -1;
  if (multi) {
    // The callback gets the count before this file is added. With a total of 1000 per file given
    // to filesys_multi_start (five files, 5000, so multi_total 5), the call after two deletes sees
    // counter 2000 and gets 400 permille.
    if (progress && s.multi_total != 0 && ask_progress(progress, int(s.multi_counter / s.multi_total)) == -1)
      return ERR_CANCELLED;
    s.multi_counter += 1000;
  } else if (filesys_add_writer(source) < 0) {
    return -1;
  }
  const std::string path = dir + "/" + name;
  log_printf("unlink %s\n", path.c_str());
  const int rc = pf_unlink(path.c_str()) == 0 ? 0 : -1;
  if (rc != 0)
    log_printf("unlink: %s\n", std::strerror(errno));
  filelist_set_dirty();
  if (!multi)
    filesys_remove_writer(source);
  return rc;
}

void filesys_multi_start(int dest, int64_t total) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  // A second start while one runs is only logged, and the running operation keeps its counters and
  // writer.
  if (s.multi_source >= 0) {
    log_printf("%s: multi=%d\n", __func__, s.multi_source);
    return;
  }
  s.multi_source = dest;
  s.multi_counter = 0;
  // The total is kept in thousandths so that counter divided by total gives permille. For example,
  // 2,000,000 bytes becomes 2000, and after 500,000 bytes copied the progress is 250. A total
  // below 1000 gives 0, and the progress callers then report nothing.
  s.multi_total = total / 1000;
  // multi_writer records whether the writer was really taken, so filesys_multi_finish releases
  // only a writer that is held.
  s.multi_writer = filesys_add_writer(dest) >= 0;
}

void filesys_multi_finish(int source) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  // A finish for a source other than the running one is logged and ignored.
  if (s.multi_source < 0 || s.multi_source != source) {
    log_printf("%s: multi=%d\n", __func__, s.multi_source);
    return;
  }
  s.multi_source = -1;
  if (s.multi_writer)
    filesys_remove_writer(source);
  s.multi_writer = false;
}

int filesys_multi_source() {
  FilesysLock guard(__func__, __LINE__);
  return fs_state().multi_source;
}

int filesys_format(int source) {
  // A controller's open file would hold a writer and keep the device mounted.
  remote_file_close_on(source);
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  const int row = row_of_source(source);
  if (row < 0)
    return -1;
  StorageSlot& r = s.slots[row];
  struct stat st{};
  // A slot with no device node, or a node that no longer exists, means there is nothing to format,
  // and the result is 0.
  if (r.device[0] == '\0' || pf_stat(r.device, &st) != 0)
    return 0;
  if (const char* why = format_refusal(s, row)) {
    log_printf("%s: not formatting %s: %s\n", __func__, r.device, why);
    return -1;
  }
  // If the unmount leaves a mount point in place, the slot still counts as mounted, and formatting
  // it is refused.
  filesys_unmount_slot(row);
  if (r.mount_point.load() != nullptr) {
    log_printf("%s: not formatting %s: still mounted\n", __func__, r.device);
    return -1;
  }
  log_printf("/sbin/mkfs.vfat %s\n", r.device);
  const int status = system_printf("/sbin/mkfs.vfat %s", r.device);
  if (status != 0) {
    log_printf("system: %s\n", std::strerror(errno ? errno : EIO));
    // The shell status is returned as it stands, so callers must treat any non-zero value as a
    // failure, not just -1.
    return status;
  }
  // After a format, the device comes back mounted read-only.
  filesys_remount(row, "ro");
  return 0;
}

void filesys_set_copy_recovery(int total_ms, int step_ms) {
  // These values are stored without checks. Copy recovery reads total_ms as its deadline for a
  // drive to return, and step_ms as the length of each wait.
  fs_state().recovery_total_ms.store(total_ms);
  fs_state().recovery_step_ms.store(step_ms);
}
