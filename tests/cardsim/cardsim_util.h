// What the simulated storage tests share: the shell router and the file seam
// as the program reaches them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/shell.h"

// Runs a command through the shell router; its status, its output in out.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  std::string text;
  const int st = shell_run(cmd, &text);
  if (out)
    *out = text;
  return st;
}

// Writes len bytes to a new file through the seam; the errno of a refusal, or 0.
inline int write_file(const char* path, size_t len) {
  const int fd = pf_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0)
    return errno;
  std::vector<char> data(len, 'x');
  const ssize_t n = pf_write(fd, data.data(), data.size());
  const int e = errno;
  pf_close(fd);
  return n == static_cast<ssize_t>(len) ? 0 : e;
}

// Whether the device node is there.
inline bool node(const char* dev) {
  struct stat st{};
  return pf_stat(dev, &st) == 0;
}
