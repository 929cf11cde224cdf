// Mount points of the simulated drives: a mounted drive's folder is shown at
// its mount point by a link, and what the point held waits aside meanwhile.
#include "platform/sim/mount_point.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sim/board_root.h"

namespace {

// Where the contents of a non-empty mount point wait while a drive covers it.
std::string covered_path(const std::string& point) {
  std::string name = point;
  for (char& ch : name)
    if (ch == '/')
      ch = '_';
  return board_sim_path("covered" + name);
}

}  // namespace

int sim_cover_point(const std::string& point, const char* folder) {
  const std::string host = board_root() + point;
  struct stat st{};
  if (::lstat(host.c_str(), &st) != 0)
    return ENOENT;
  if (!S_ISDIR(st.st_mode))
    return ENOTDIR;
  if (::rmdir(host.c_str()) != 0) {
    if (errno != ENOTEMPTY && errno != EEXIST)
      return errno;
    ::mkdir(board_sim_path("").c_str(), 0755);
    if (::rename(host.c_str(), covered_path(point).c_str()) != 0)
      return errno;
  }
  if (::symlink(folder, host.c_str()) != 0) {
    const int e = errno;
    if (::rename(covered_path(point).c_str(), host.c_str()) != 0)
      ::mkdir(host.c_str(), 0755);
    return e;
  }
  return 0;
}

void sim_uncover_point(const std::string& point) {
  const std::string host = board_root() + point;
  struct stat st{};
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    ::unlink(host.c_str());
  if (::rename(covered_path(point).c_str(), host.c_str()) != 0)
    ::mkdir(host.c_str(), 0755);
}

std::string sim_tidy_path(const std::string& p) {
  std::string out;
  for (char ch : p)
    if (!(ch == '/' && !out.empty() && out.back() == '/'))
      out += ch;
  while (out.size() > 1 && out.back() == '/')
    out.pop_back();
  return out;
}
