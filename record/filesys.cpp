// The storage table, its lock, the queries and the writer counts.
#include "record/filesys.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/quit.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/storage_devices.h"
#include "record/filesys_internal.h"

namespace {

// Indexed by row, not by source: row 0 is the SD card, row 1 internal USB, row 2 external USB.
constexpr const char* kMountPoints[kStorageRows] = {"/media/mmc", "/media/int", "/media/ext"};
constexpr const char* kCardDevice = "/dev/mmcblk0p1";
// Indexed by the StorageKind values 0 to 4; storage_kind_name answers "unknown" outside that
// range.
constexpr const char* kKindNames[] = {"both", "int", "ext", "ask", "mmc"};

// Puts every row back to unmounted and read-only, with no space figures and no writers; only the
// device path and the USB port are taken from the platform.
void init_slots(FilesysState& s) {
  for (int i = 0; i < kStorageRows; ++i) {
    StorageSlot& r = s.slots[i];
    // Rows 1 and 2 work where the board has a USB drive fitted.
    const std::string device = i == 0 ? kCardDevice : platform_usb_storage_device(i - 1);
    // snprintf cuts a longer device path to the 19 bytes that fit in the field.
    std::snprintf(r.device, sizeof r.device, "%s", device.c_str());
    r.mount_point.store(nullptr);
    r.rw_state.store(kRowReadOnly);
    r.mount_errors.store(0);
    // The hub port whose power feeds the drive, where it can be switched.
    r.usb_port = i == 0 || device.empty() ? 0 : uint8_t(platform_usb_storage_port(i - 1));
    r.warned = 0;
    // Stays kNoFigure until calculate_free_space fills it in; space() answers -1 until then.
    r.avail_blocks = kNoFigure;
    r.total_blocks = kNoFigure;
    r.block_size = -1;
    r.writers = 0;
  }
}

// The state is allocated once and never freed, so the reference that fs_state returns stays valid
// at any time, even during shutdown.
FilesysState* make_state() {
  auto* s = new FilesysState;  // lives as long as the process
  cond_init_monotonic(&s->mount_done);
  init_slots(*s);
  return s;
}

// Storage lock held: waits until no mount command of this row is running.
// The wait releases the lock, so the command's owner can finish.
void wait_mount_idle(FilesysState& s, int row) {
  // The 100 ms timeout lets the loop notice a quit; on quit it returns even though the row is
  // still mounting.
  while (s.slots[row].rw_state.load() == kRowMounting && quit_code_get() == kQuitRunning) {
    const char* name = s.holder_name.load();
    const int line = s.holder_line.load();
    // The wait takes the lock again without going through filesys_lock, and while it waited
    // another thread may have stored its own name; storing the saved pair again keeps the trace
    // pointing at this holder.
    cond_wait_ms(&s.mount_done, &s.lock, 100);
    s.holder_name.store(name);
    s.holder_line.store(line);
  }
}

// Answers blocks times block size, for example 1000 free blocks of 4096 bytes give 4096000. It
// answers -1 when the source is unmounted or a figure is missing.
int64_t space(int source, bool total) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  const int row = filesys_source_slot(source);
  if (row < 0)
    return -1;
  const StorageSlot& r = s.slots[row];
  if (r.avail_blocks == kNoFigure || r.total_blocks == kNoFigure || r.block_size < 0)
    return -1;
  if (!total && r.total_blocks < r.avail_blocks)
    log_printf("filesys free space is incorrect\n");
  return int64_t((total ? r.total_blocks : r.avail_blocks) * uint64_t(r.block_size));
}

}  // namespace

// A function-local static, so the first call builds the state exactly once, even when threads
// race.
FilesysState& fs_state() {
  static FilesysState* s = make_state();
  return *s;
}

const char* storage_kind_name(int kind) {
  return kind >= 0 && kind <= kStorageMmc ? kKindNames[kind] : "unknown";
}

const char* filesys_row_mount_point(int row) { return row >= 0 && row < kStorageRows ? kMountPoints[row] : ""; }

// No lock is taken because mount_point is atomic. For example, source 2 maps to row 0, but only
// while /media/mmc is mounted.
int filesys_source_slot(int source) {
  int row;
  switch (source) {
    case kSourceInternal: row = 1; break;
    case kSourceExternal: row = 2; break;
    case kSourceSdCard: row = 0; break;
    default: return -1;
  }
  return fs_state().slots[row].mount_point.load() ? row : -1;
}

// The reverse mapping, without any mount check.
int filesys_slot_source(int row) {
  switch (row) {
    case 0: return kSourceSdCard;
    case 1: return kSourceInternal;
    case 2: return kSourceExternal;
    default: return -1;
  }
}

StorageSlot* filesys_slot(int row) { return row >= 0 && row < kStorageRows ? &fs_state().slots[row] : nullptr; }

int filesys_is_mounted(int source) { return filesys_source_slot(source) >= 0 ? 1 : 0; }

int filesys_count_devices() {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  int n = 0;
  for (const auto& r : s.slots)
    n += r.mount_point.load() ? 1 : 0;
  return n;
}

// Counts as a problem from the second mount error on.
int filesys_mmc_problem() { return fs_state().slots[0].mount_errors.load() >= 2 ? 1 : 0; }

// For example, device "/dev/mmcblk0p1" reads "/sys/class/block/mmcblk0p1/ro". A '1' there means
// protected; an unreadable or empty file means not protected.
bool filesys_write_protected(int source) {
  const int row = filesys_source_slot(source);
  if (row < 0)
    return false;
  // The device path of a row never changes while the program runs.
  const char* device = fs_state().slots[row].device;
  const char* name = std::strrchr(device, '/');
  std::string flag;
  if (pf_read_file((std::string("/sys/class/block/") + (name ? name + 1 : device) + "/ro").c_str(), flag, 16) != 0)
    return false;
  return !flag.empty() && flag[0] == '1';
}

bool filesys_medium_present(int row) {
  const StorageSlot* r = filesys_slot(row);
  struct stat st{};
  // A row with no device (an empty path) never has a medium.
  return r && r->device[0] != '\0' && pf_stat(r->device, &st) == 0;
}

int64_t filesys_free_space(int source) { return space(source, false); }
int64_t filesys_total_space(int source) { return space(source, true); }

void filesys_recalculate_free_space(int source) {
  FilesysLock guard(__func__, __LINE__);
  const int row = filesys_source_slot(source);
  if (row >= 0)
    calculate_free_space(row);
}

void filesys_set_storage_device(int kind) {
  fs_state().kind.store(kind);
  log_printf("%s: %s\n", "filesys_set_storage_device", storage_kind_name(kind));
}

int filesys_get_storage_device() { return fs_state().kind.load(); }

// Polls without the storage lock. A row is busy while it is mounting, or while it is read-write
// and still mounted.
void filesys_wait_readonly() {
  FilesysState& s = fs_state();
  for (;;) {
    if (quit_code_get() != kQuitRunning)
      return;
    bool busy = false;
    for (const auto& r : s.slots) {
      const uint8_t st = r.rw_state.load();
      busy |= st == kRowMounting || (st == kRowReadWrite && r.mount_point.load());
    }
    if (!busy)
      return;
    msleep(100);
  }
}

// Tries first so that a wait is logged with both the waiting caller and the current holder. Only
// the pointer is kept, so name must stay valid for the whole run, as __func__ and string literals
// do.
void filesys_lock(const char* name, int line) {
  FilesysState& s = fs_state();
  if (pthread_mutex_trylock(&s.lock) != 0) {
    const char* by = s.holder_name.load();
    log_printf("locked line %s:%d, by %s:%d\n", name, line, by ? by : "?", s.holder_line.load());
    pthread_mutex_lock(&s.lock);
  }
  s.holder_name.store(name);
  s.holder_line.store(line);
}

void filesys_unlock() { pthread_mutex_unlock(&fs_state().lock); }

// Releases the lock but leaves the holder trace unchanged; fs_lock_retake goes through
// filesys_lock, so it records the new holder.
void fs_lock_drop() { pthread_mutex_unlock(&fs_state().lock); }

void fs_lock_retake(const char* name, int line) { filesys_lock(name, line); }

int filesys_add_writer(int source) {
  FilesysState& s = fs_state();
  int row = filesys_source_slot(source);
  if (row < 0)
    return -1;
  // While the card is exported over USB, a read-write remount of row 0 is refused.
  if (row == 0 && s.card_reader.load()) {
    log_printf("%s: %s is exported over USB\n", __func__, s.slots[0].device);
    return -1;
  }
  // A remount in flight (the lock is free while its command runs): wait for
  // its end, then see what this writer needs.
  wait_mount_idle(s, row);
  // The row may have been unmounted during the wait, so the source is mapped to its row again
  // before the row is touched.
  if (filesys_source_slot(source) != row)
    return -1;
  StorageSlot& r = s.slots[row];
  // Only the first writer remounts the row; the count goes up either way.
  if (r.writers == 0)
    filesys_remount(row, "rw");
  r.writers += 1;
  return row;
}

void filesys_remove_writer(int source) {
  FilesysState& s = fs_state();
  const int row = filesys_source_slot(source);
  if (row < 0)
    return;
  wait_mount_idle(s, row);
  StorageSlot& r = s.slots[row];
  // A remove with no matching add is logged and ignored, so the count never goes below 0.
  if (r.writers <= 0) {
    log_printf("%s: %s has no writers\n", __func__, filesys_row_mount_point(row));
    return;
  }
  r.writers -= 1;
  if (r.writers == 0)
    filesys_remount(row, "ro");
}

void filesys_set_subdir(const char* dir) {
  FilesysState& s = fs_state();
  // The checks read only dir, so they run before the lock is taken. A null or empty dir falls back
  // to "DCIM" without a log line.
  bool plain = dir && dir[0] != '\0' && std::strcmp(dir, ".") != 0 && std::strcmp(dir, "..") != 0 &&
               std::strlen(dir) <= 32;
  for (const char* p = dir; plain && *p; ++p)
    plain = *p != '/' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20 && *p != 0x7F;
  FilesysLock guard(__func__, __LINE__);
  if (plain) {
    std::snprintf(s.subdir, sizeof s.subdir, "%s", dir);
  } else {
    if (dir && dir[0] != '\0')
      log_printf("%s: \"%.32s\" is not one folder name, recording to DCIM\n", "filesys_set_subdir", dir);
    std::snprintf(s.subdir, sizeof s.subdir, "%s", "DCIM");
  }
}

void filesys_get_subdir(char* out, int size) {
  FilesysLock guard(__func__, __LINE__);
  filesys_get_subdir_locked(out, size);
}

void filesys_get_subdir_locked(char* out, int size) { std::snprintf(out, size_t(size), "%s", fs_state().subdir); }

void filesys_set_card_reader(bool on) { fs_state().card_reader.store(on); }
bool filesys_card_reader() { return fs_state().card_reader.load(); }
bool filesys_storage_problem() { return fs_state().storage_problem.load(); }
void filesys_storage_problem_clear() { fs_state().storage_problem.store(false); }

void record_status_set(int message_id) { fs_state().record_status.store(message_id); }
int record_status_get() { return fs_state().record_status.load(); }
void record_publish_start(bool recording, uint32_t start_ts) {
  // Bit 32 flags a running recording and the low 32 bits hold the start; for example, a start of 5
  // stores 0x100000005. A recording that starts at tick 0 therefore still differs from the 0 that
  // means none.
  fs_state().record_start.store(recording ? (uint64_t(1) << 32) | start_ts : 0);
}

void filesys_reset() {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  // Only the table is cleared here; no row is unmounted.
  init_slots(s);
  s.kind.store(kStorageMmc);
  std::snprintf(s.subdir, sizeof s.subdir, "%s", "DCIM");
  s.first_run.store(true);
  s.auto_record_pending = true;
  s.auto_record_countdown = 0;
  s.auto_record_waited = 0;
  s.card_reader.store(false);
  s.storage_problem.store(false);
  s.busy_retry_ms.store(1000);
  s.record_status.store(0);
  s.record_start.store(0);
  s.multi_source = -1;
  s.multi_writer = false;
  s.multi_counter = 0;
  s.multi_total = 0;
  s.copies_running = 0;
  // These are the copy's defaults: give up after 300 s, checking every 1000 ms.
  s.recovery_total_ms.store(300000);
  s.recovery_step_ms.store(1000);
}

void filesys_set_busy_retry_ms(int ms) { fs_state().busy_retry_ms.store(ms); }
