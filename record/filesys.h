// The storage layer: the three-row storage table (SD card, internal and
// external USB storage), mounting each row read-only and read-write while
// somebody writes, free-space figures, the one storage lock that serialises
// every file-system operation, and the once-a-second storage tick.
//
// Storage is named by a source number: 0 internal USB (row 1), 1 external
// USB (row 2), 2 SD card (row 0), each only while its row is mounted.
#pragma once

#include <atomic>
#include <cstdint>

struct ParamBlock;

constexpr int kStorageRows = 3;
constexpr int kSourceInternal = 0;
constexpr int kSourceExternal = 1;
constexpr int kSourceSdCard = 2;

// Read-write states of a row.
constexpr uint8_t kRowReadOnly = 0;
constexpr uint8_t kRowReadWrite = 1;
constexpr uint8_t kRowMounting = 2;

constexpr uint64_t kNoFigure = ~uint64_t(0);

// One row of the storage table. The fields read without the storage lock
// (mount point, read-write state, mount-error count) are atomic; the rest
// change and are read under the lock.
struct StorageSlot {
  char device[20];
  std::atomic<const char*> mount_point;  // null while unmounted
  std::atomic<uint8_t> rw_state;
  std::atomic<uint8_t> mount_errors;     // up to 2
  uint8_t usb_port;
  uint8_t warned;                        // "can't unmount" logged since the last mount
  uint64_t avail_blocks;
  uint64_t total_blocks;
  int32_t block_size;
  int32_t writers;
};

// Where recordings go (Recording.StorageDevice).
enum StorageKind : int {
  kStorageBoth = 0,
  kStorageInt = 1,
  kStorageExt = 2,
  kStorageAsk = 3,
  kStorageMmc = 4,
};
const char* storage_kind_name(int kind);

// The row of a source (-1 for another source or an unmounted row) and back.
int filesys_source_slot(int source);
int filesys_slot_source(int row);
// A row of the table (0-2); the storage lock guards what is not atomic.
StorageSlot* filesys_slot(int row);
// The mount point name of a row ("/media/mmc", "/media/int", "/media/ext").
const char* filesys_row_mount_point(int row);

// Queries. count, free and total take the storage lock; the others do not.
int filesys_is_mounted(int source);
int filesys_count_devices();
int filesys_mmc_problem();
// Whether a mounted source's medium is write-protected (its partition's
// read-only flag in sysfs, as the kernel keeps it); false when unmounted or
// when the flag cannot be read.
bool filesys_write_protected(int source);
// Whether a row's medium is in its slot: its device node is there (a pulled
// card's has gone, mounted or not).
bool filesys_medium_present(int row);
int64_t filesys_free_space(int source);
int64_t filesys_total_space(int source);
void filesys_recalculate_free_space(int source);
void filesys_set_storage_device(int kind);
int filesys_get_storage_device();
// Waits in 100 ms steps until no row is read-write or mounting (or the program quits).
void filesys_wait_readonly();

// The storage lock. The caller passes its function name and a line number;
// a busy lock is traced with both holders.
void filesys_lock(const char* name, int line);
void filesys_unlock();
// RAII form.
class FilesysLock {
public:
  FilesysLock(const char* name, int line) { filesys_lock(name, line); }
  ~FilesysLock() { filesys_unlock(); }
  FilesysLock(const FilesysLock&) = delete;
  FilesysLock& operator=(const FilesysLock&) = delete;
};

// Writers (storage lock held): the first remounts the row read-write, the
// last read-only. add answers the row, or -1 (no such mounted source, or the
// SD card exported to a USB host).
int filesys_add_writer(int source);
void filesys_remove_writer(int source);

// Mounting (storage lock held; the lock is dropped while a command runs).
// mode "rw" or "ro".
void filesys_remount(int row, const char* mode);
void filesys_unmount_slot(int row);
void unmount_all();
// Shutdown: sync, then unmount every mounted row (the table is left as it is).
void fileSysDone();
// The storage tick, once a second from the main thread.
void fileSysTick(ParamBlock* params);

// The recording sub-directory below a mount point ("DCIM" unless set).
// Set takes the Recording.Directory text: used only when it is one plain path
// component, else "DCIM" with a log line. Copies under the lock.
void filesys_set_subdir(const char* dir);
void filesys_get_subdir(char* out, int size);
// The same for a caller that holds the storage lock.
void filesys_get_subdir_locked(char* out, int size);

// The card-reader flag: the SD card is exported to a USB host.
void filesys_set_card_reader(bool on);
bool filesys_card_reader();
// The storage-problem flag (the SD card keeps failing to mount).
bool filesys_storage_problem();
// Clears it (the user interface, once it has told the user).
void filesys_storage_problem_clear();

// The record thread's status for "Recording.Status": a message id (0 none,
// kRecordStatusUsb for the literal "SD card connected to USB"), and the start
// of the recording in 90 kHz media-clock ticks while one is being written.
constexpr int kRecordStatusUsb = -1;
void record_status_set(int message_id);
int record_status_get();
void record_publish_start(bool recording, uint32_t start_ts);

// Tests: back to the state of a fresh process (table, flags, kind, lock
// trace), and the pause between two tries of a busy mount (1000 ms).
void filesys_reset();
void filesys_set_busy_retry_ms(int ms);
// Tries of a busy mount before giving up.
constexpr int kBusyRetries = 5;
