// The storage tick, the shutdown unmount and the storage status texts.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "capture/capture_mode.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_block.h"
#include "core/stream.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"
#include "record/param_read.h"
#include "record/recording_status.h"
#include "record/storage_ui.h"

namespace {

// The key code posted as the Record key when the auto-record countdown runs out.
constexpr uint32_t kRecordKey = 0x400;
// "mount | grep ... && umount" is repeated while it succeeds; a mount point
// never carries more than this many mounts.
constexpr int kMaxStackedMounts = 8;

// Runs once, on the first tick after the user interface has started. The two VM settings are in
// centiseconds: dirty pages are written back every half second and expire after one second.
void first_run(FilesysState& s, ParamBlock* params) {
  filesys_set_storage_device(param_read_u8(params->recording_storage_device));
  log_printf("filesys started\n");
  s.first_run.store(false);
  write_string_to_file("/proc/sys/vm/dirty_writeback_centisecs", "50");
  write_string_to_file("/proc/sys/vm/dirty_expire_centisecs", "100");
  for (int row = 0; row < kStorageRows; ++row) {
    const char* point = filesys_row_mount_point(row);
    if (path_exists(point)) {
      // An existing point is cleared of mounts left from before: each pass unmounts one while
      // mount still lists it, stopping at the first pass that finds none or fails.
      for (int i = 0; i < kMaxStackedMounts; ++i)
        if (system_printf("mount | grep -q \"on %s\" && umount %s", point, point) != 0)
          break;
    } else {
      log_printf("%s: initializing mount points %d=%s dev=%s\n", "fileSysTick", row, point, s.slots[row].device);
      system_printf("mkdir -p %s", point);
    }
  }
}

void poll_rows(FilesysState& s, ParamBlock* params) {
  for (int row = 0; row < kStorageRows; ++row) {
    StorageSlot& r = s.slots[row];
    const bool mounted = r.mount_point.load() != nullptr;
    if (r.device[0] == '\0')
      continue;  // no drive can be fitted in this position
    struct stat st{};
    const bool present = r.device[0] != '\0' && pf_stat(r.device, &st) == 0;
    // An unplugged drive that is still mounted is unmounted; a present drive that is not mounted
    // gets a read-only mount.
    if (!present && mounted) {
      filesys_unmount_slot(row);
    } else if (present && !mounted) {
      if (row == 0 && s.card_reader.load())
        continue;  // exported to a USB host
      filesys_remount(row, "ro");
      // Auto-record is armed once, by the first row whose mount succeeds. Mode 0 only disarms it;
      // mode 1 sets 1; mode n above 1 sets n + 1. With mode 3 the countdown is 4 and, counting
      // this tick's countdown call, the key goes out on the fourth tick.
      if (s.auto_record_pending && r.mount_point.load()) {
        const int mode = param_read_u8(params->recording_start_mode);
        if (mode == 1)
          s.auto_record_countdown = 1;
        else if (mode > 1)
          s.auto_record_countdown = mode + 1;
        s.auto_record_pending = false;
      }
    }
  }
}

// The first mount comes a moment after start, often before the capture has
// looked at its input: a Record key then would find "No video signal" however
// steady the input. The countdown's last tick waits for that look, this many
// ticks at most (a capture that never looks leaves the refusal to the user
// interface, which says why).
constexpr int kCaptureWaitTicks = 10;

// Each call that chooses to wait counts one tick, so after 10 waits the countdown goes ahead
// whether or not the capture has reported its video status.
bool waits_for_capture(FilesysState& s) {
  if (captureGetInputSnapshot().video_status_known || s.auto_record_waited >= kCaptureWaitTicks)
    return false;
  ++s.auto_record_waited;
  return true;
}

void countdown(FilesysState& s) {
  // Zero means no countdown is running.
  if (s.auto_record_countdown == 0)
    return;
  if (s.auto_record_countdown == 1 && waits_for_capture(s))
    return;
  // Reaching zero spends the countdown whatever follows, so a refused or skipped start is never
  // retried.
  if (--s.auto_record_countdown != 0)
    return;
  if (stream_get_state_by_id(RECORD_STREAM) == 1)
    return;
  // An MMC recording target is refused while the card is exported over USB; it is only logged.
  if (s.card_reader.load() && s.kind.load() == kStorageMmc)
    log_printf("Can't record to MMC while USB connected\n");
  else
    storage_ui_post_key(kRecordKey);
}

}  // namespace

// The whole tick runs under the storage lock; until the user interface has started nothing is
// polled.
void fileSysTick(ParamBlock* params) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  if (s.first_run.load()) {
    if (!storage_ui_started())
      return;
    first_run(s, params);
  }
  poll_rows(s, params);
  countdown(s);
}

void fileSysDone() {
  // The sync runs before the lock is taken; the rows' mount state is not changed after the
  // umounts.
  system_printf("sync");
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  for (auto& r : s.slots) {
    if (const char* point = r.mount_point.load()) {
      system_printf("umount %s", point);
      log_printf("unmounted %s\n", point);
    }
  }
}

// Reports the first mounted row whose df output parses; row 0 is labelled MMC and every other row
// USB. df runs with the storage lock held.
int getRecordingStorage(char* buf, size_t size) {
  FilesysState& s = fs_state();
  FilesysLock guard(__func__, __LINE__);
  for (int row = 0; row < kStorageRows; ++row) {
    const char* point = s.slots[row].mount_point.load();
    if (!point)
      continue;
    FILE* f = shell_popen(std::string("df -h ") + point);
    if (!f)
      continue;
    char lines[2][81] = {};
    int n = 0;
    // Only the header and the first data line are read.
    while (n < 2 && std::fgets(lines[n], sizeof lines[n], f))
      ++n;
    shell_pclose(f);
    char* fields[6] = {};
    int count = 0;
    char* save = nullptr;
    // The data line's fields are size-independent columns: device, size, used, available, use
    // percentage, mount point. A line "dev 29G 1.2G 28G 5% /m" becomes "MMC: 1.2G (5%) used, 28G
    // available".
    for (char* t = n == 2 ? strtok_r(lines[1], " \t\n", &save) : nullptr; t && count < 6;
         t = strtok_r(nullptr, " \t\n", &save))
      fields[count++] = t;
    // Fewer than five fields (or no data line) skips the row.
    if (count < 5)
      continue;
    return std::snprintf(buf, size, "%s: %s (%s) used, %s available", row == 0 ? "MMC" : "USB", fields[2],
                         fields[4], fields[3]);
  }
  return std::snprintf(buf, size, "%s", "Not present");
}

// Reads only atomics, so it takes no storage lock.
int getRecordingStatus(char* buf, size_t size) {
  FilesysState& s = fs_state();
  const int status = s.record_status.load();
  if (status == kRecordStatusUsb)
    return std::snprintf(buf, size, "%s", "SD card connected to USB");
  if (status > 0)
    return std::snprintf(buf, size, "%s", message_text(status));
  const uint64_t start = s.record_start.load();
  // Bit 32 marks a running recording; the low word is its start on the 90 kHz clock.
  if (start >> 32) {
    StreamQueue* q = stream_queue_find(VIDEO_STREAM1);
    const uint32_t off = q ? stream_queue_time_offset(q) : 0;
    // Unsigned 32-bit arithmetic, so a wrapped clock still gives the right difference. An elapsed
    // count of 90000 × 3725 is 3725 seconds, shown as "Recording 1:02:05".
    const uint32_t elapsed = clock_90k() - off - uint32_t(start);
    // An elapsed count of exactly zero falls through to the stopped text.
    if (elapsed != 0) {
      const uint32_t secs = elapsed / 90000;
      return std::snprintf(buf, size, "Recording %d:%02d:%02d", int(secs / 3600), int(secs / 60 % 60),
                           int(secs % 60));
    }
  }
  return std::snprintf(buf, size, "%s", message_text(kMsgStopped));
}
