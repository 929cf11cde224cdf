// Small file operations of the storage layer.
#include "record/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.h"
#include "platform/fileio.h"
#include "record/filesys.h"

int path_exists(const char* path) {
  struct stat st{};
  return pf_stat(path, &st) == 0 ? 1 : 0;
}

int64_t get_file_size(const char* path) {
  struct stat st{};
  return pf_stat(path, &st) == 0 ? int64_t(st.st_size) : -1;
}

int write_string_to_file(const char* path, const char* text) {
  const int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    log_printf("%s: %s\n", path, std::strerror(errno));
    return -1;
  }
  const ssize_t n = pf_write(fd, text, std::strlen(text));
  if (n < 0)
    log_printf("%s: %s\n", path, std::strerror(errno));
  pf_close(fd);
  return int(n);
}

FILE* filesys_fopen(int source, const char* name, const char* mode) {
  FilesysLock guard(__func__, __LINE__);
  const int row = filesys_source_slot(source);
  if (row < 0)
    return nullptr;
  const bool writes = std::strchr(mode, 'w') != nullptr;
  if (writes && filesys_add_writer(source) < 0)
    return nullptr;
  const std::string path = std::string(filesys_row_mount_point(row)) + "/" + name;
  FILE* f = pf_fopen(path.c_str(), mode);
  if (!f) {
    const int e = errno;
    log_printf("%s: %s\n", path.c_str(), std::strerror(e));
    if (writes)
      filesys_remove_writer(source);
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
  filesys_remove_writer(source);
}
