// The recorded file's stream: stdio buffering over the file seam with the
// O_DIRECT rules of a card kept by the stream itself.
#include "record/record_file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/fileio.h"

namespace {

// The files the recorder has open, by device and inode, for record_file_busy.
struct OpenRecordings {
  std::mutex lock;
  struct Entry {
    dev_t dev = 0;
    ino_t ino = 0;
    bool used = false;
  } entries[4];  // two files of a recording, two of a snapshot
};

OpenRecordings& open_recordings() {
  static OpenRecordings o;
  return o;
}

// Notes (on) or forgets (off) the file under fd.
void note_open(int fd, bool on) {
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0)
    return;
  OpenRecordings& o = open_recordings();
  std::lock_guard<std::mutex> g(o.lock);
  for (auto& e : o.entries) {
    if (on && !e.used) {
      e = {st.st_dev, st.st_ino, true};
      return;
    }
    if (!on && e.used && e.dev == st.st_dev && e.ino == st.st_ino) {
      e.used = false;
      return;
    }
  }
}

// Writes all of len bytes through the seam; false with errno set (and
// kept in rf->error when it is the first failure). What was held back is
// lost with a failure: the writer decides where the file goes on.
bool write_all(RecordFile* rf, const uint8_t* p, size_t len) {
  while (len > 0) {
    const ssize_t n = pf_write(rf->fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      if (!rf->error)
        rf->error = e;
      rf->carry_len = 0;
      errno = e;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

bool aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kDirectBlock == 0; }

// Writes the held-back bytes (O_DIRECT must be off). false on failure.
bool write_carry(RecordFile* rf) {
  if (rf->carry_len == 0)
    return true;
  const bool ok = write_all(rf, rf->carry, rf->carry_len);
  rf->carry_len = 0;
  return ok;
}

ssize_t stream_write(void* c, const char* buf, size_t len) {
  auto* rf = static_cast<RecordFile*>(c);
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  if (!rf->direct) {
    if (!write_carry(rf) || !write_all(rf, p, len))
      return -1;
    return ssize_t(len);
  }
  size_t left = len;
  // Straight through when nothing is held back and the bytes are whole aligned blocks.
  if (rf->carry_len == 0 && aligned(p)) {
    const size_t whole = left - left % kDirectBlock;
    if (whole > 0 && !write_all(rf, p, whole))
      return -1;
    p += whole;
    left -= whole;
  }
  // Otherwise through the aligned bounce buffer, whole blocks only.
  while (rf->carry_len + left >= kDirectBlock) {
    size_t n = rf->carry_len;
    std::memcpy(rf->bounce, rf->carry, n);
    size_t take = kRecordBufferSize - n;
    if (take > left)
      take = left;
    take -= (n + take) % kDirectBlock;
    std::memcpy(rf->bounce + n, p, take);
    n += take;
    p += take;
    left -= take;
    rf->carry_len = 0;
    if (!write_all(rf, rf->bounce, n))
      return -1;
  }
  std::memcpy(rf->carry + rf->carry_len, p, left);
  rf->carry_len += uint32_t(left);
  return ssize_t(len);
}

int stream_seek(void* c, off64_t* off, int whence) {
  auto* rf = static_cast<RecordFile*>(c);
  if (whence == SEEK_CUR && *off == 0) {
    const off_t pos = lseek(rf->fd, 0, SEEK_CUR);
    if (pos < 0)
      return -1;
    *off = pos + rf->carry_len;
    return 0;
  }
  // A real move: what is held back goes first, without O_DIRECT. A move
  // to a block boundary with nothing held back keeps O_DIRECT (a writer
  // passing over a block-aligned area); one to anywhere else clears it.
  if (rf->carry_len > 0 && record_file_set_direct(rf, false) != 0)
    return -1;
  const off_t pos = lseek(rf->fd, off_t(*off), whence);
  if (pos < 0)
    return -1;
  if (rf->direct && pos % kDirectBlock != 0 && record_file_set_direct(rf, false) != 0)
    return -1;
  *off = pos;
  return 0;
}

int stream_close(void*) { return 0; }

// All of n bytes at off through the second descriptor; false with errno.
bool side_write(RecordFile* rf, const uint8_t* p, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t w = pf_pwrite(rf->side_fd, p, n, off_t(off));
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0) {
      if (w == 0)
        errno = EIO;
      return false;
    }
    p += w;
    n -= size_t(w);
    off += uint64_t(w);
  }
  return true;
}

int side_sync(void* c) {
  auto* rf = static_cast<RecordFile*>(c);
  if (rf->side_fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (rf->carry_len > 0) {
    const off_t at = lseek(rf->fd, 0, SEEK_CUR);
    if (at < 0 || !side_write(rf, rf->carry, rf->carry_len, uint64_t(at)))
      return -1;
  }
  return pf_fsync(rf->side_fd);
}

int side_put(void* c, const void* bytes, size_t n, uint64_t off) {
  auto* rf = static_cast<RecordFile*>(c);
  if (rf->side_fd < 0) {
    errno = EBADF;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  if (!side_write(rf, p, n, off))
    return -1;
  if (rf->carry_len > 0) {
    const off_t at = lseek(rf->fd, 0, SEEK_CUR);
    const uint64_t start = at < 0 ? 0 : uint64_t(at);
    const uint64_t from = std::max(off, start), to = std::min(off + n, start + rf->carry_len);
    if (at >= 0 && from < to)
      std::memcpy(rf->carry + (from - start), p + (from - off), to - from);
  }
  return 0;
}

// All of n bytes at off, read back through the second descriptor (what the
// stream holds back is on the medium after a sync); 0, or -1 with errno.
int side_get(void* c, void* bytes, size_t n, uint64_t off) {
  auto* rf = static_cast<RecordFile*>(c);
  if (rf->side_fd < 0 || lseek(rf->side_fd, off_t(off), SEEK_SET) < 0) {
    errno = rf->side_fd < 0 ? EBADF : errno;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(bytes);
  while (n > 0) {
    const ssize_t r = pf_read(rf->side_fd, p, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0) {
      if (r == 0)
        errno = EIO;
      return -1;
    }
    p += r;
    n -= size_t(r);
  }
  return 0;
}

void side_mark(void* c, uint64_t end) { record_file_mark(static_cast<RecordFile*>(c), end); }

// What stdio still holds is lost: the file ends at its last whole chunk.
// Where it ends then.
uint64_t side_abandon(void* c) {
  auto* rf = static_cast<RecordFile*>(c);
  __fpurge(rf->file);
  record_file_set_direct(rf, false);
  record_file_cut_to_mark(rf);
  struct stat st{};
  return rf->fd >= 0 && fstat(rf->fd, &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}

}  // namespace

uint8_t* record_buffer_alloc() {
  return static_cast<uint8_t*>(std::aligned_alloc(4096, kRecordBufferSize));
}

void record_buffer_free(uint8_t* p) { std::free(p); }

bool record_file_is_open(const RecordFile* rf) { return rf->file != nullptr; }

bool record_file_busy(dev_t dev, ino_t ino) {
  OpenRecordings& o = open_recordings();
  std::lock_guard<std::mutex> g(o.lock);
  for (const auto& e : o.entries)
    if (e.used && e.dev == dev && e.ino == ino)
      return true;
  return false;
}

int fd_change_flags(int fd, int flags) {
  const int cur = fcntl(fd, F_GETFL);
  if (cur < 0) {
    log_printf("F_GETFL: %s\n", std::strerror(errno));
    return -1;
  }
  const int want = flags > 0 ? (cur | flags) : (cur & flags);
  // The seam keeps O_DIRECT in step with the medium's rules.
  if ((want ^ cur) & O_DIRECT) {
    if (pf_set_direct(fd, (want & O_DIRECT) != 0) != 0) {
      log_printf("F_SETFL: %s\n", std::strerror(errno));
      return -1;
    }
  } else if (want != cur && fcntl(fd, F_SETFL, want) != 0) {
    log_printf("F_SETFL: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int record_file_open(RecordFile* rf, const char* path, uint8_t* buffer) {
  const int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return -1;
  rf->bounce = record_buffer_alloc();
  cookie_io_functions_t io{nullptr, stream_write, stream_seek, stream_close};
  FILE* f = rf->bounce ? fopencookie(rf, "w", io) : nullptr;
  if (!f) {
    const int e = rf->bounce ? errno : ENOMEM;
    record_buffer_free(rf->bounce);
    rf->bounce = nullptr;
    pf_close(fd);
    errno = e;
    return -1;
  }
  setvbuf(f, reinterpret_cast<char*>(buffer), _IOFBF, kRecordBufferSize);
  rf->file = f;
  rf->fd = fd;
  // Opened for the side channel only; a file without it is written as before.
  rf->side_fd = pf_open(path, O_RDWR, 0);
  rf->bytes = 0;
  rf->direct = false;
  rf->error = 0;
  rf->carry_len = 0;
  rf->marks.clear();
  std::snprintf(rf->path, sizeof rf->path, "%s", path);
  note_open(fd, true);
  return 0;
}

MuxSideChannel record_file_side_channel(RecordFile* rf) {
  MuxSideChannel side;
  side.mark = side_mark;
  side.abandon = side_abandon;
  side.ctx = rf;
  if (rf->side_fd >= 0) {
    side.sync = side_sync;
    side.put = side_put;
    side.get = side_get;
  }
  return side;
}

void record_file_mark(RecordFile* rf, uint64_t end) {
  rf->marks.push_back(end);
  if (rf->marks.size() < 4096)
    return;
  // Keep what lies beyond the part surely on the medium.
  const off_t done = lseek(rf->fd, 0, SEEK_CUR);
  size_t keep = 0;
  while (keep + 1 < rf->marks.size() && rf->marks[keep + 1] <= uint64_t(done < 0 ? 0 : done))
    ++keep;
  rf->marks.erase(rf->marks.begin(), rf->marks.begin() + long(keep));
}

int record_file_cut_to_mark(RecordFile* rf) {
  struct stat st{};
  if (rf->fd < 0 || fstat(rf->fd, &st) != 0)
    return -1;
  uint64_t cut = 0;
  for (uint64_t m : rf->marks)
    if (m <= uint64_t(st.st_size))
      cut = m;
  if (cut == uint64_t(st.st_size))
    return 0;
  if (pf_ftruncate(rf->fd, off_t(cut)) != 0) {
    log_printf("cannot cut %s back to %llu of %llu bytes: %s\n", rf->path, static_cast<unsigned long long>(cut),
               static_cast<unsigned long long>(st.st_size), std::strerror(errno));
    return -1;
  }
  log_printf("%s cut back to %llu of %llu bytes\n", rf->path, static_cast<unsigned long long>(cut),
             static_cast<unsigned long long>(st.st_size));
  return 0;
}

int record_file_set_direct(RecordFile* rf, bool on) {
  if (rf->fd < 0)
    return -1;
  if (fd_change_flags(rf->fd, on ? O_DIRECT : ~O_DIRECT) != 0)
    return -1;
  rf->direct = on;
  if (!on && !write_carry(rf))
    return -1;
  return 0;
}

int record_file_close(RecordFile* rf, bool sync) {
  if (!rf->file)
    return 0;
  int rc = 0;
  if (fflush(rf->file) != 0 || ferror(rf->file))
    rc = -1;
  if (rf->direct && record_file_set_direct(rf, false) != 0)
    rc = -1;
  if (sync && rc == 0 && pf_fsync(rf->fd) != 0) {
    log_printf("fsync: %s\n", std::strerror(errno));
    rc = -1;
  }
  note_open(rf->fd, false);
  fclose(rf->file);
  pf_close(rf->fd);
  if (rf->side_fd >= 0)
    pf_close(rf->side_fd);
  rf->side_fd = -1;
  record_buffer_free(rf->bounce);
  rf->bounce = nullptr;
  rf->file = nullptr;
  rf->fd = -1;
  rf->carry_len = 0;
  return rc;
}


bool record_file_has_frame(const char* path, bool (*has_frame)(int fd, uint64_t size)) {
  struct stat st{};
  if (pf_stat(path, &st) != 0)
    return true;
  if (!has_frame)
    return st.st_size >= 188;
  const int fd = pf_open(path, O_RDONLY, 0);
  if (fd < 0)
    return true;
  const bool has = has_frame(fd, uint64_t(st.st_size));
  pf_close(fd);
  return has;
}
