// The storage layer's state record, shared by its source files only.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "record/filesys.h"

struct FilesysState {
  StorageSlot slots[kStorageRows];
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  // Signalled whenever a mount command of any row has ended.
  pthread_cond_t mount_done;
  std::atomic<const char*> holder_name{nullptr};
  std::atomic<int> holder_line{0};
  std::atomic<int> kind{kStorageMmc};
  char subdir[40] = "DCIM";
  std::atomic<bool> first_run{true};
  bool auto_record_pending = true;
  int auto_record_countdown = 0;
  int auto_record_waited = 0;  // ticks the countdown's last tick waited for the capture
  std::atomic<bool> card_reader{false};
  std::atomic<bool> storage_problem{false};
  std::atomic<int> busy_retry_ms{1000};
  // The running multi-file copy or delete: its destination (-1 none), whether
  // it holds a writer, its progress counter and total (the caller's / 1000).
  int multi_source = -1;
  bool multi_writer = false;
  int64_t multi_counter = 0;
  int64_t multi_total = 0;
  // Copies whose data is moving (the lock is free meanwhile): no format then.
  int copies_running = 0;
  // The copy's wait for a vanished drive: in all, and between two looks.
  std::atomic<int> recovery_total_ms{300000};
  std::atomic<int> recovery_step_ms{1000};
  // Record thread status.
  std::atomic<int> record_status{0};
  std::atomic<uint64_t> record_start{0};  // bit 32 set while recording, low word the start time
};

FilesysState& fs_state();

// Statfs of a row's mount point with the lock dropped during the call.
void calculate_free_space(int row);
// Mount point + "/" + recording sub-directory of a source, "" when not
// mounted (storage lock held).
std::string fs_getdir_locked(int source);
// Drops and retakes the storage lock around a slow call, keeping the trace.
void fs_lock_drop();
void fs_lock_retake(const char* name, int line);
