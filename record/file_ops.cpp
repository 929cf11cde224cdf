// File operations of the storage layer: paths, tests, open and close with the
// writer bookkeeping, whole-file read and write, the settings and the logs.
#include "record/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/param_store.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/filesys.h"
#include "record/filesys_get_file.h"
#include "record/filesys_internal.h"

namespace {

// Mount point + "/" + name of a source (lock held); "" when not mounted or
// the name is not one plain component.
std::string top_path_locked(int source, const char* name) {
  const int row = filesys_source_slot(source);
  // A negative row means the source is not mounted. The name must be one plain component, so the
  // path always ends in the mount point's top directory and never in a subdirectory.
  if (row < 0 || !filesys_name_valid(name))
    return {};
  return std::string(filesys_row_mount_point(row)) + "/" + name;
}

// Writes all of data to fd, going on after a short write; false on an error
// or a write of 0.
bool write_all(int fd, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    // Interrupted writes are retried. A write of 0 counts as a failure, so the loop cannot spin
    // forever.
    const ssize_t n = pf_write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += size_t(n);
  }
  return true;
}

// Writes the temporary file and renames it over path (writer held). 0 or -1.
int replace_file(const std::string& path, const void* data, size_t length) {
  // The data goes to path + ".tmp" and is synced and closed before being renamed over path.
  // Readers therefore see the old file or the complete new one, and on any failure the temporary
  // file is removed and the original left as it was.
  const std::string tmp = path + ".tmp";
  const int fd = pf_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    log_printf("%s: %s\n", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  bool ok = write_all(fd, static_cast<const uint8_t*>(data), length) && pf_fsync(fd) == 0;
  if (!ok)
    log_printf("%s: %s\n", tmp.c_str(), std::strerror(errno));
  // The close result is checked even after an earlier failure, and the descriptor is always
  // closed.
  ok = pf_close(fd) == 0 && ok;
  if (ok && pf_rename(tmp.c_str(), path.c_str()) != 0) {
    log_printf("%s: %s\n", path.c_str(), std::strerror(errno));
    ok = false;
  }
  if (!ok)
    pf_unlink(tmp.c_str());
  return ok ? 0 : -1;
}

// Runs fn with a writer held on a mounted source (lock held); -1 when none.
template <typename Fn>
int with_writer(int source, Fn fn) {
  // The writer is held only while fn runs, and fn's own result is returned.
  if (filesys_add_writer(source) < 0)
    return -1;
  const int rc = fn();
  filesys_remove_writer(source);
  return rc;
}

int first_mounted_source() {
  // The order sets the preference: external, then internal, then the SD card.
  for (int source : {kSourceExternal, kSourceInternal, kSourceSdCard})
    if (filesys_is_mounted(source))
      return source;
  return -1;
}

}  // namespace

const char* filesys_result_name(int result) {
  switch (result) {
    case ERR_FILE_WRITE: return "ERR_FILE_WRITE";
    case ERR_FILE_EXISTS: return "ERR_FILE_EXISTS";
    case ERR_NO_SPACE: return "ERR_NO_SPACE";
    case ERR_CANCELLED: return "ERR_CANCELLED";
    case ERR_FILE_READ: return "ERR_FILE_READ";
    // Any other value, 0 included, falls through to this name.
    default: return "ERR_unexpected";
  }
}

bool filesys_name_valid(const char* name) {
  // This rejects null, empty, "." and "..", names of kFileNameMax bytes or more, control bytes,
  // DEL, and both slashes; bytes from 0x80 up pass, so "a/b" fails and "été" passes.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
    return false;
  size_t n = 0;
  for (const char* p = name; *p; ++p, ++n) {
    const auto c = static_cast<unsigned char>(*p);
    if (n >= kFileNameMax || c < 0x20 || c == 0x7F || c == '/' || c == '\\')
      return false;
  }
  return true;
}

int path_exists(const char* path) {
  struct stat st{};
  return pf_stat(path, &st) == 0 ? 1 : 0;
}

int64_t get_file_size(const char* path) {
  struct stat st{};
  // stat follows links, so a link reports its target's size. A missing file gives -1, which
  // callers use to mean the file does not exist.
  return pf_stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
}

int write_string_to_file(const char* path, const char* text) {
  const int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    log_printf("%s: %s\n", path, std::strerror(errno));
    return -1;
  }
  // There is one write with no retry, so a short write returns a smaller count. The result is the
  // byte count or -1, and text must not be null.
  const ssize_t n = pf_write(fd, text, std::strlen(text));
  if (n < 0)
    log_printf("%s: %s\n", path, std::strerror(errno));
  pf_close(fd);
  return int(n);
}

int open_regular_file(const char* path, bool write) {
  struct stat named{};
  // lstat sees a link itself rather than its target, so a link is refused before it is ever
  // opened.
  const bool exists = pf_lstat(path, &named) == 0;
  // A missing file is accepted only for writing and only when the error is ENOENT.
  if (!exists && (!write || errno != ENOENT))
    return -1;
  if (exists && !S_ISREG(named.st_mode)) {
    errno = S_ISLNK(named.st_mode) ? ELOOP : EISDIR;
    return -1;
  }
  // An existing file is truncated only once the descriptor is known to be it.
  const int flags = !write ? O_RDONLY : exists ? O_WRONLY : O_WRONLY | O_CREAT | O_EXCL;
  const int fd = pf_open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  struct stat opened{};
  // The device and inode must match the earlier lstat, so a file swapped in between the check and
  // the open is caught. A new file is opened with O_EXCL, so it cannot go through a link.
  const bool same = fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
                    (!exists || (opened.st_dev == named.st_dev && opened.st_ino == named.st_ino));
  if (!same || (write && exists && pf_ftruncate(fd, 0) != 0)) {
    // A mismatch is reported as ELOOP, while a failed truncate keeps its own errno.
    const int e = same ? errno : ELOOP;
    pf_close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

std::string fs_getdir_locked(int source) {
  const int row = filesys_source_slot(source);
  if (row < 0)
    return {};
  char subdir[40];
  // The recording subdirectory name must fit in 40 bytes, terminator included.
  filesys_get_subdir_locked(subdir, sizeof subdir);
  return std::string(filesys_row_mount_point(row)) + "/" + subdir;
}

std::string filesys_getdir(int source) {
  FilesysLock guard(__func__, __LINE__);
  return fs_getdir_locked(source);
}

std::string filesys_get_file_on(int source, const char* name) {
  FilesysLock guard(__func__, __LINE__);
  return top_path_locked(source, name);
}

int file_exists_on(int source, const char* name) {
  const std::string path = filesys_get_file_on(source, name);
  return !path.empty() && path_exists(path.c_str()) ? 1 : 0;
}

int filesys_get_file(const char* name, char* out, int size) {
  if (out && size > 0)
    out[0] = '\0';
  FilesysLock guard(__func__, __LINE__);
  // The first existing copy in preference order wins, and rows still mounting are skipped. If that
  // copy's path does not fit in out, the result is -1 and no other source is tried.
  for (int source : {kSourceExternal, kSourceInternal, kSourceSdCard}) {
    const int row = filesys_source_slot(source);
    if (row < 0 || filesys_slot(row)->rw_state.load() == kRowMounting)
      continue;
    const std::string path = top_path_locked(source, name);
    if (path.empty() || !path_exists(path.c_str()))
      continue;
    if (out == nullptr || size <= 0 || path.size() >= size_t(size))
      return -1;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return 0;
  }
  return -1;
}

FILE* filesys_fopen(int source, const char* name, const char* mode) {
  FilesysLock guard(__func__, __LINE__);
  const std::string path = top_path_locked(source, name);
  if (path.empty())
    return nullptr;
  // Any mode containing 'w' takes a writer, and such a file must be closed with filesys_fclose_w.
  // Modes such as "a" or "r+" take none.
  const bool writes = std::strchr(mode, 'w') != nullptr;
  if (writes && filesys_add_writer(source) < 0)
    return nullptr;
  FILE* f = pf_fopen(path.c_str(), mode);
  if (!f) {
    const int e = errno;
    log_printf("%s: %s\n", path.c_str(), std::strerror(e));
    if (writes)
      filesys_remove_writer(source);
    // errno is restored after logging so the caller sees the error from fopen.
    errno = e;
  }
  return f;
}

void filesys_fclose(int, FILE* f) {
  if (f)
    pf_fclose(f);
}

void filesys_fclose_w(int source, FILE* f) {
  FilesysLock guard(__func__, __LINE__);
  if (f)
    pf_fclose(f);
  // The writer is released even when f is null.
  filesys_remove_writer(source);
}

int filesys_readfile(int source, const char* name, std::vector<uint8_t>& out) {
  out.clear();
  FilesysLock guard(__func__, __LINE__);
  const std::string path = top_path_locked(source, name);
  if (path.empty())
    return -1;
  const int fd = pf_open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    log_printf("%s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st{};
  int rc = -1;
  // The buffer is sized from fstat. An empty file, or one that ends early, gives -1 and an empty
  // out.
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    out.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = pf_read(fd, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      done += size_t(n);
    }
    rc = done == out.size() ? 0 : -1;
  }
  pf_close(fd);
  if (rc != 0)
    out.clear();
  return rc;
}

int filesys_writefile(int source, const char* name, const void* data, size_t length) {
  FilesysLock guard(__func__, __LINE__);
  const std::string path = top_path_locked(source, name);
  // A null data pointer is allowed only with length 0, which writes an empty file.
  if (path.empty() || (data == nullptr && length > 0))
    return -1;
  return with_writer(source, [&] { return replace_file(path, data, length); });
}

int filesys_unlink(int source, const char* name) {
  FilesysLock guard(__func__, __LINE__);
  const std::string path = top_path_locked(source, name);
  if (path.empty())
    return -1;
  return with_writer(source, [&] {
    if (pf_unlink(path.c_str()) == 0)
      return 0;
    log_printf("%s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  });
}

int filesys_save_config_params(int source) {
  FilesysLock guard(__func__, __LINE__);
  // config.txt lies at the top of the mount point, not in the recording subdirectory.
  const std::string path = top_path_locked(source, "config.txt");
  if (path.empty())
    return -1;
  return with_writer(source, [&] { return param_write_config(path.c_str()) == 0 ? 0 : -1; });
}

int filesys_load_config_params(int source) {
  FilesysLock guard(__func__, __LINE__);
  const std::string path = top_path_locked(source, "config.txt");
  if (path.empty())
    return -1;
  // A load only reads, so it takes no writer.
  return param_read_config(path.c_str()) == 0 ? 0 : -1;
}

int filesys_save_log_to(int source, int kind) {
  FilesysLock guard(__func__, __LINE__);
  const int row = filesys_source_slot(source);
  if (row < 0) {
    log_printf("%s: src %d not mounted\n", __func__, source);
    return -1;
  }
  const char* point = filesys_row_mount_point(row);
  // kind 0 saves the program log and kind 1 saves the dmesg output; any other kind gives -1.
  if (kind == 0) {
    const std::string path = std::string(point) + "/log.txt";
    return with_writer(source, [&] { return log_save_to_file(path.c_str()) == 0 ? 0 : -1; });
  }
  if (kind == 1)
    return with_writer(source, [&] { return system_printf("dmesg > %s/dmesg.txt", point) == 0 ? 0 : -1; });
  return -1;
}

int filesys_save_log() {
  // The mount test runs without the lock, and filesys_save_log_to checks the source again under
  // it.
  const int source = first_mounted_source();
  return source < 0 ? -1 : filesys_save_log_to(source, 0);
}

int filesys_save_dmesg() {
  const int source = first_mounted_source();
  return source < 0 ? -1 : filesys_save_log_to(source, 1);
}
