// Recording file names, the daily numbering and the name handshake.
#include "record/record_name.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "record/filesys.h"
#include "record/test_access.h"

namespace {

// Numbers are three digits, 000 to 999, so the bitsets below hold one bit per possible name of the
// day.
constexpr int kNumbers = 1000;

// State shared by the record thread and the remote handlers, read and written only under mutex;
// published is set only while a handler is waiting, and expected makes the next getRecordFilename
// keep a name published after record_name_expect.
struct NameHandshake {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  bool waiting = false;
  bool published = false;
  bool expected = false;  // record_name_expect: the next wait keeps what was published since
  char name[160] = {};
};

// Built on first use and never freed; its condition is set up for the monotonic deadlines
// getRecordFilename waits on.
NameHandshake& handshake() {
  static NameHandshake* h = [] {
    auto* n = new NameHandshake;  // lives as long as the process
    cond_init_monotonic(&n->cond);
    return n;
  }();
  return *h;
}

std::atomic<int> g_last_number{0};
// -1 means no snapshot number has been chosen yet.
std::atomic<int> g_snapshot_number{-1};

// Marks the numbers of today's files in one directory; the count of names taken.
int mark_directory(const std::string& dir, const char* prefix, const char* ext, std::bitset<kNumbers>& taken) {
  DIR* d = pf_opendir(dir.c_str());
  if (!d)
    return 0;
  int count = 0;
  while (dirent* e = readdir(d)) {
    if (!recording_name_filter(e->d_name, prefix, ext))
      continue;
    struct stat st{};
    if (pf_stat((dir + "/" + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    // recording_name_filter has already checked that positions 9 to 11 are digits, so a name with
    // "042" there gives 42 and n stays within 0..999.
    const int n = (e->d_name[9] - '0') * 100 + (e->d_name[10] - '0') * 10 + (e->d_name[11] - '0');
    taken.set(size_t(n));
    ++count;
  }
  closedir(d);
  return count;
}

// Copies src into dst (size bytes, terminated); what does not fit is cut.
void copy_cut(char* dst, size_t size, const char* src) {
  // Copies at most size-1 characters; size must be at least 1, and size 1 leaves an empty string.
  const size_t n = strnlen(src, size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The numbers of today's names taken on the mounted rows (storage lock
// held), with each row's count of them.
std::bitset<kNumbers> taken_numbers(const char* subdir, const char* prefix, const char* ext,
                                    int counts[kStorageRows]) {
  std::bitset<kNumbers> taken;
  for (int row = 0; row < kStorageRows; ++row) {
    const char* point = filesys_slot(row)->mount_point.load();
    // A row with no mount point takes no numbers and counts 0.
    counts[row] = point ? mark_directory(std::string(point) + "/" + subdir, prefix, ext, taken) : 0;
  }
  return taken;
}

int lowest_free(const std::bitset<kNumbers>& taken) {
  for (int n = 0; n < kNumbers; ++n)
    if (!taken.test(size_t(n)))
      return n;
  // Every number of the day is taken.
  return -1;
}

}  // namespace

void recording_date_prefix(char out[16], const struct tm& t) {
  // Each modulo keeps its field to its width, so the text is always 9 characters plus the
  // terminator and fits in 16.
  std::snprintf(out, 16, "%04d%02d%02d-", (t.tm_year + 1900) % 10000, (t.tm_mon + 1) % 100, t.tm_mday % 100);
}

int RecordingFileName(char* out, size_t size, const char* mount, const char* subdir, const char* prefix, int number,
                      const char* ext) {
  return std::snprintf(out, size, "%s/%s/%s%03d.%s", mount, subdir, prefix, number, ext);
}

int recording_name_filter(const char* name, const char* prefix, const char* ext) {
  const size_t len = std::strlen(name);
  // Only the first 9 characters are compared to the prefix, and a length of 12 or less leaves no
  // room for ".", so such names are rejected before any index past the end.
  if (len <= 12 || std::strncmp(name, prefix, 9) != 0)
    return 0;
  for (int i = 9; i < 12; ++i)
    if (name[i] < '0' || name[i] > '9')
      return 0;
  // The extension must match in full, so a longer suffix that starts with ext does not count.
  return name[12] == '.' && std::strcmp(name + 13, ext) == 0 ? 1 : 0;
}

int get_unused_filename(char* out, size_t size, const char* prefix, const char* ext) {
  char subdir[40];
  filesys_get_subdir_locked(subdir, sizeof subdir);
  int counts[kStorageRows];
  const std::bitset<kNumbers> taken = taken_numbers(subdir, prefix, ext, counts);
  log_printf("%s: str=%s ext=%s counts=%d,%d\n", "get_unused_filename", prefix, ext, counts[1], counts[2]);
  const int n = lowest_free(taken);
  if (n >= 0) {
    // The name always starts with row 1's mount point, but the number is free on every mounted
    // row, so the same name can be reused on any row.
    RecordingFileName(out, size, filesys_row_mount_point(1), subdir, prefix, n, ext);
    // Stored only when a number was found; on -1 the last number stays as it was.
    g_last_number.store(n);
  }
  return n;
}

bool recording_name_left_today(const char* ext) {
  struct tm local{};
  const time_t now = clock_wall_time();
  localtime_r(&now, &local);
  char prefix[16];
  recording_date_prefix(prefix, local);
  // The lock is held while the subdirectory is read and every row is scanned.
  FilesysLock guard(__func__, __LINE__);
  char subdir[40];
  filesys_get_subdir_locked(subdir, sizeof subdir);
  int counts[kStorageRows];
  return lowest_free(taken_numbers(subdir, prefix, ext, counts)) >= 0;
}

int record_last_number() { return g_last_number.load(); }
int record_snapshot_number() { return g_snapshot_number.load(); }
void record_snapshot_number_set(int number) { g_snapshot_number.store(number); }

void record_name_init() {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  // A handler may already wait for the first name: it keeps waiting.
  h.published = false;
  pthread_mutex_unlock(&h.mutex);
}

void record_name_publish(const char* path) {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  std::snprintf(h.name, sizeof h.name, "%s", path);
  // With no waiter the name is stored but not flagged, so a later wait that was not expected
  // ignores it.
  if (h.waiting) {
    h.published = true;
    pthread_cond_broadcast(&h.cond);
  }
  pthread_mutex_unlock(&h.mutex);
}

void record_name_expect() {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  h.waiting = true;
  h.published = false;
  h.expected = true;
  pthread_mutex_unlock(&h.mutex);
}

void record_name_forget() {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  h.waiting = false;
  h.published = false;
  h.expected = false;
  pthread_mutex_unlock(&h.mutex);
}

bool record_name_waiting() {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  const bool waiting = h.waiting;
  pthread_mutex_unlock(&h.mutex);
  return waiting;
}

void record_name_unpublish() {
  NameHandshake& h = handshake();
  pthread_mutex_lock(&h.mutex);
  h.published = false;
  pthread_mutex_unlock(&h.mutex);
}

int getRecordFilename(char* dst, int size, int ms) {
  if (!dst || size <= 0)
    return EINVAL;
  NameHandshake& h = handshake();
  const int n = size < 100 ? size : 100;
  pthread_mutex_lock(&h.mutex);
  h.waiting = true;
  // A name published since record_name_expect is kept; otherwise any earlier publish is dropped
  // and only the next one counts.
  if (!h.expected)
    h.published = false;
  h.expected = false;
  const struct timespec deadline = clock_mono_deadline_ms(ms);
  int rc = 0;
  // The loop absorbs spurious wakeups; a nonzero rc, such as a time-out, ends it.
  while (!h.published && rc == 0)
    rc = cond_wait_until(&h.cond, &h.mutex, deadline);
  // A name published as the wait timed out still counts, so rc is set back to 0.
  if (h.published) {
    rc = 0;
    const char* slash = std::strrchr(h.name, '/');
    copy_cut(dst, size_t(n), slash ? slash + 1 : h.name);
  } else {
    copy_cut(dst, size_t(n), "unknown");
  }
  // Both are cleared so the next call waits for a new name.
  h.waiting = false;
  h.published = false;
  pthread_mutex_unlock(&h.mutex);
  return rc;
}
