// The board root and the one mapping of the program's absolute paths into it.
//
// The mapping works like a chroot done in user space: the logical path is
// walked one component at a time; "." is skipped, ".." goes up but never above
// the root, and every symbolic link met on the way (the last component too,
// unless the caller asks otherwise) is read and its target walked in its place,
// an absolute target starting again from the root. So whatever the path and
// whatever links the board holds, the result names something inside the root.
#include "platform/sim/board_root.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kMaxLinks = 40;

struct BoardRootState {
  std::mutex lock;       // guards root
  std::string root;      // canonical, no trailing slash; "" when none is set
};

BoardRootState& state() {
  static BoardRootState s;
  return s;
}

// Splits a path into its components (empty ones dropped), appending them to the
// front of the queue in order.
void push_front_components(std::deque<std::string>& queue, std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos)
      j = path.size();
    if (j > i)
      parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it)
    queue.push_front(std::move(*it));
}

std::string join(const std::string& root, const std::vector<std::string>& stack) {
  std::string out = root;
  for (const auto& c : stack) {
    out += '/';
    out += c;
  }
  return out;
}

}  // namespace

int board_root_set(const char* dir) {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (dir == nullptr || *dir == '\0') {
    s.root.clear();
    return 0;
  }
  char* real = realpath(dir, nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "board: root %s: %s\n", dir, strerror(errno));
    return -1;
  }
  struct stat st{};
  if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "board: root %s is not a directory\n", dir);
    std::free(real);
    errno = ENOTDIR;
    return -1;
  }
  s.root = real;
  std::free(real);
  if (s.root == "/") {
    // The host's own root can never be a board.
    std::fprintf(stderr, "board: refusing / as the board root\n");
    s.root.clear();
    errno = EINVAL;
    return -1;
  }
  return 0;
}

std::string board_root() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.root;
}

int board_root_from_args(int& argc, char** argv) {
  const char* dir = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    int take = 0;
    if (a == "--root") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "board: --root needs a directory\n");
        return -1;
      }
      dir = argv[i + 1];
      take = 2;
    } else if (a.substr(0, 7) == "--root=") {
      dir = argv[i] + 7;
      take = 1;
    }
    if (take) {
      for (int j = i; j + take <= argc; ++j)
        argv[j] = argv[j + take];
      argc -= take;
      break;
    }
  }
  if (dir == nullptr)
    dir = std::getenv("DVR_ROOT");
  if (dir == nullptr || *dir == '\0') {
    std::fprintf(stderr, "board: no board root: give --root DIR or set DVR_ROOT\n");
    return -1;
  }
  return board_root_set(dir);
}

int board_map_path(std::string_view logical, std::string& host, bool follow_last) {
  const std::string root = board_root();
  if (root.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (logical.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  if (logical.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::deque<std::string> todo;
  push_front_components(todo, logical);
  std::vector<std::string> done;
  size_t done_len = root.size();
  int links = 0;
  std::string cur;
  while (!todo.empty()) {
    std::string comp = std::move(todo.front());
    todo.pop_front();
    if (comp == ".")
      continue;
    if (comp == "..") {
      if (!done.empty()) {
        done_len -= done.back().size() + 1;
        done.pop_back();
      }
      continue;
    }
    if (comp.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    done_len += comp.size() + 1;
    done.push_back(std::move(comp));
    if (done_len >= PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (todo.empty() && !follow_last)
      break;
    cur = join(root, done);
    struct stat st{};
    if (lstat(cur.c_str(), &st) != 0) {
      if (todo.empty())
        break;  // a missing last component is the call's business (O_CREAT, mkdir)
      // Like the kernel: a path cannot go on (not even with "..") through
      // something missing (ENOENT) or through a file (ENOTDIR, below).
      return -1;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (!todo.empty() && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      continue;
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    char target[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), target, sizeof target);
    if (n < 0)
      return -1;  // the link changed under us: never leave it in the path for the kernel to follow
    if (n >= static_cast<ssize_t>(sizeof target)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string_view t(target, static_cast<size_t>(n));
    done_len -= done.back().size() + 1;
    done.pop_back();
    if (!t.empty() && t[0] == '/') {
      done.clear();
      done_len = root.size();
    }
    push_front_components(todo, t);
    if (todo.size() > PATH_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  host = join(root, done);
  return 0;
}

std::string board_path(std::string_view logical) {
  std::string host;
  if (board_map_path(logical, host) != 0)
    return {};
  return host;
}

std::string board_logical_path(std::string_view host) {
  const std::string root = board_root();
  if (root.empty() || host.substr(0, root.size()) != root)
    return {};
  if (host.size() == root.size())
    return "/";
  if (host[root.size()] != '/')
    return {};
  return std::string(host.substr(root.size()));
}

std::string board_sim_path(std::string_view name) {
  const std::string root = board_root();
  if (root.empty())
    return {};
  std::string out = root + "/sim/";
  out += name;
  return out;
}
