// Mounting and unmounting the rows of the storage table, and their
// free-space figures.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/quit.h"
#include "core/util.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"
#include "record/storage_ui.h"

namespace {

// Runs a command through a pipe with the storage lock dropped; the exit
// status (-1 when it could not start) and the last whole line of its output.
int run_mount_command(const std::string& cmd, std::string& last_line) {
  // Cleared first, so a command that cannot start, or prints nothing, hands the caller an empty
  // line and none of its suffix matches apply.
  last_line.clear();
  fs_lock_drop();
  int result = -1;
  if (FILE* f = shell_popen(cmd)) {
    char buf[81];
    std::string line;
    // Output arrives in pieces of at most 80 characters; they are joined in `line` until a
    // newline, so a long line is kept whole and keeps its "\n", which the caller's
    // string_ends_with patterns include.
    while (std::fgets(buf, sizeof buf, f)) {
      line += buf;
      if (!line.empty() && line.back() == '\n') {
        last_line = line;
        line.clear();
      }
    }
    // A last piece with no newline still counts as the last line.
    if (!line.empty())
      last_line = line;
    const int st = shell_pclose(f);
    // A failed pclose or a command ended by a signal both give -1; only a normal exit yields its
    // exit code.
    result = st < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  fs_lock_retake("filesys_remount", __LINE__);
  return result;
}

// Sends an event to the user interface with the storage lock dropped.
void send_event(int source, int event, bool reload) {
  fs_lock_drop();
  storage_ui_event(source, event);
  if (reload)
    storage_ui_reload_overlays(source);
  fs_lock_retake("filesys_event", __LINE__);
}

// Counts failed mounts up to 2 and stops there. Event 2 goes out only on the step from 1 to 2, so
// later failures do not repeat it, and the count staying at 2 is what filesys_remount checks
// before calling a vanished device a storage problem.
void count_failure(FilesysState& s, int row) {
  StorageSlot& r = s.slots[row];
  if (r.mount_errors.load() < 2) {
    r.mount_errors.store(uint8_t(r.mount_errors.load() + 1));
    if (r.mount_errors.load() == 2)
      send_event(filesys_slot_source(row), 2, false);
  }
}

// Every change of a row's state broadcasts mount_done, including a failed try that only restores
// the earlier state, so a waiter always sees the command end.
void set_state(FilesysState& s, StorageSlot& r, const char* point, uint8_t rw) {
  r.mount_point.store(point);
  r.rw_state.store(rw);
  pthread_cond_broadcast(&s.mount_done);
}

}  // namespace

void calculate_free_space(int row) {
  FilesysState& s = fs_state();
  StorageSlot& r = s.slots[row];
  const std::string path = std::string(filesys_row_mount_point(row)) + "/.";
  struct statfs st{};
  fs_lock_drop();
  const int rc = pf_statfs(path.c_str(), &st);
  // errno is saved before the lock is retaken, since the retake and its trace may change it.
  const int e = errno;
  fs_lock_retake("calculate_free_space", __LINE__);
  // On failure the row's figures stay as they were; filesys_remount presets them to kNoFigure
  // first, so they then read as unknown.
  if (rc != 0) {
    log_printf("statfs: %s\n", std::strerror(e));
    return;
  }
  r.block_size = int32_t(st.f_bsize);
  r.avail_blocks = uint64_t(st.f_bavail);
  r.total_blocks = uint64_t(st.f_blocks);
  log_printf("%s bsize=%d bavail=%lld\n", filesys_row_mount_point(row), r.block_size,
             static_cast<long long>(r.avail_blocks));
}

void filesys_remount(int row, const char* mode) {
  FilesysState& s = fs_state();
  StorageSlot& r = s.slots[row];
  const char* point = filesys_row_mount_point(row);
  // Any mode other than "rw" is treated as read-only for the target state.
  const bool rw = std::strcmp(mode, "rw") == 0;
  // Exported (or about to be): never writable; going read-only stays allowed,
  // so the last writer's release still protects the card.
  if (row == 0 && s.card_reader.load() && (rw || !r.mount_point.load())) {
    log_printf("%s: %s is exported over USB, not mounting\n", __func__, r.device);
    return;
  }
  const uint8_t target = rw ? kRowReadWrite : kRowReadOnly;
  // A row in the middle of a mount is left alone, so while one call has the lock dropped another
  // returns here instead of starting a second command.
  if (r.rw_state.load() == kRowMounting || (r.mount_point.load() && r.rw_state.load() == target)) {
    log_printf("%s already mounted %s\n", point, mode);
    return;
  }
  // What the row goes back to when a try fails.
  const char* prev_point = r.mount_point.load();
  uint8_t prev_state = r.rw_state.load();
  const bool was_mounted = prev_point != nullptr;
  // ",usefree" is tried first and dropped when the kernel rejects it or when the free figures it
  // gives are impossible.
  std::string suffix = ",usefree";
  int busy_tries = 0;
  for (;;) {
    // Re-read on each pass: after the umount below, the next command is a fresh mount, not a
    // remount.
    const bool mounted = r.mount_point.load() != nullptr;
    struct stat st{};
    if (r.device[0] == '\0' || pf_stat(r.device, &st) != 0) {
      log_printf("%s was unplugged?\n", r.device);
      set_state(s, r, prev_point, prev_state);
      filesys_unmount_slot(row);
      return;
    }
    char cmd[160];
    // For an unmounted row asked for "ro" this gives "mount -o ro,usefree <device> <point> 2>&1";
    // for a mounted row asked for "rw", "mount -o remount,rw,usefree ...". The 2>&1 makes the
    // error text the last line read.
    std::snprintf(cmd, sizeof cmd, "mount -o %s%s%s %s %s 2>&1", mounted ? "remount," : "", mode, suffix.c_str(),
                  r.device, point);
    log_printf("%s (rw=%d)\n", cmd, int(r.rw_state.load()));
    r.rw_state.store(kRowMounting);
    std::string line;
    const int result = run_mount_command(cmd, line);
    if (result == 0) {
      r.warned = 0;
      set_state(s, r, point, target);
      // Event 0 with an overlay reload is sent only for rows other than 0, and only when the row
      // was not mounted before this call.
      if (row != 0 && !was_mounted)
        send_event(filesys_slot_source(row), 0, true);
      // Writable mounts return without measuring free space.
      if (rw)
        return;
      r.avail_blocks = kNoFigure;
      r.total_blocks = kNoFigure;
      r.block_size = -1;
      calculate_free_space(row);
      // More available blocks than total means the figures are wrong; an empty suffix means the
      // plain mount was already tried, so this retry happens at most once.
      if (r.avail_blocks <= r.total_blocks || suffix.empty())
        return;
      // The file system's own free count is wrong: mount it afresh without "usefree".
      system_printf("umount %s", point);
      // The earlier state is reset too, so a failure of the fresh mount leaves the row unmounted
      // rather than pointing at a point just unmounted.
      set_state(s, r, nullptr, kRowReadOnly);
      prev_point = nullptr;
      prev_state = kRowReadOnly;
      suffix.clear();
      continue;
    }
    log_printf("ret=%d %s\n", result, line.c_str());
    const char* text = line.c_str();
    // Only once two failures have been counted is "No such device or address" taken as a storage
    // problem.
    if (string_ends_with(text, "failed: No such device or address\n") && r.mount_errors.load() == 2) {
      log_printf("Filesys storage problem detected\n");
      s.storage_problem.store(true);
    } else if (string_ends_with(text, "failed: Invalid argument\n")) {
      if (!suffix.empty()) {
        suffix.clear();
        continue;  // a kernel without "usefree"
      }
      log_printf("Unsupported filesystem type\n");
    } else if (string_ends_with(text, "failed: Device or resource busy\n")) {
      log_printf("Filesystem busy, retrying...\n");
      // busy_tries is counted before the test, so with kBusyRetries at N a busy device is tried N
      // times in all; no retry happens once quitting has begun.
      if (quit_code_get() == kQuitRunning && ++busy_tries < kBusyRetries) {
        // Still "mounting" while it sleeps, so writers wait for the outcome.
        fs_lock_drop();
        msleep(unsigned(s.busy_retry_ms.load()));
        fs_lock_retake("filesys_remount", __LINE__);
        continue;
      }
      log_printf("%s: %s still busy after %d tries\n", __func__, point, busy_tries);
    } else if (string_ends_with(text, "failed: No medium found\n")) {
      // A missing medium restores the row and unmounts it, without counting a failure.
      set_state(s, r, prev_point, prev_state);
      filesys_unmount_slot(row);
      return;
    }
    // Any other failure, and the busy and unsupported cases once they give up, restore the row and
    // count one failure.
    set_state(s, r, prev_point, prev_state);
    count_failure(s, row);
    return;
  }
}

void filesys_unmount_slot(int row) {
  FilesysState& s = fs_state();
  StorageSlot& r = s.slots[row];
  const char* point = r.mount_point.load();
  if (!point)
    return;
  // A row with writers stays mounted; the warning is logged once, until a successful mount clears
  // `warned`.
  if (r.writers > 0) {
    if (!r.warned) {
      log_printf("can't unmount %s with %d writers\n", point, r.writers);
      r.warned = 1;
    }
    return;
  }
  system_printf("umount %s", point);
  const int source = filesys_slot_source(row);
  log_printf("unmounted %s (i=%d fs=%d)\n", point, row, source);
  set_state(s, r, nullptr, kRowReadOnly);
  // Row 0 gets no event, as in filesys_remount.
  if (row != 0)
    send_event(source, 1, false);
}

void unmount_all() {
  // The storage lock is held across the whole pass.
  FilesysLock guard(__func__, __LINE__);
  for (int row = 0; row < kStorageRows; ++row)
    filesys_unmount_slot(row);
}
