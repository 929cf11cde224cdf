// Fuzzes the mapping of logical paths into the board root. The input's first
// line is the path; up to four further lines become the targets of the links
// /l/0 ... /l/3 in a scratch board (made once, with a few fixed links that
// point out of it, loop, or dangle). Whatever comes in, the result must lie
// inside the root, and so must what the host kernel makes of it.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sim/board_root.h"
#include "tests/fuzz/scratch_dir.h"

namespace {

std::string g_root;

void setup() {
  g_root = fuzz_scratch_dir("path");
  if (g_root.empty())
    std::abort();
  for (const char* d : {"/l", "/media", "/media/mmc", "/etc", "/usr", "/usr/html"})
    ::mkdir((g_root + d).c_str(), 0755);
  struct {
    const char* name;
    const char* target;
  } links[] = {
      {"/out_abs", "/etc"}, {"/out_rel", "../../../../../.."}, {"/media/mmc/up", "../../../.."},
      {"/loop_a", "/loop_b"}, {"/loop_b", "loop_a"}, {"/self", "self"}, {"/dot", "."},
      {"/dangle", "/no/such/dir"}, {"/host_root", "/"}, {"/usr/html/card", "/media/mmc"},
  };
  for (const auto& l : links)
    ::symlink(l.target, (g_root + l.name).c_str());
  if (board_root_set(g_root.c_str()) != 0)
    std::abort();
  g_root = board_root();
}

bool inside(const std::string& p) {
  return p == g_root || p.rfind(g_root + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_root.empty())
    setup();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view path = in.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  for (int i = 0; i < 4; ++i) {
    std::string name = g_root + "/l/" + std::to_string(i);
    ::unlink(name.c_str());
    if (rest.empty())
      continue;
    size_t e = rest.find('\n');
    std::string target(rest.substr(0, e));
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 1);
    if (target.empty() || target.size() > 256 || target.find('\0') != std::string::npos)
      continue;
    ::symlink(target.c_str(), name.c_str());
  }

  for (bool follow : {true, false}) {
    std::string host;
    if (board_map_path(path, host, follow) != 0) {
      if (errno != ENAMETOOLONG && errno != ELOOP && errno != EINVAL && errno != ENOENT && errno != ENOTDIR)
        std::abort();
      continue;
    }
    if (!inside(host) || host.find("/../") != std::string::npos || host.find("/./") != std::string::npos)
      std::abort();
    // The kernel's view: the longest existing prefix resolves inside the root.
    std::string probe = host;
    for (;;) {
      struct stat st{};
      if (::lstat(probe.c_str(), &st) == 0)
        break;
      size_t slash = probe.find_last_of('/');
      if (slash == std::string::npos || slash < g_root.size())
        break;
      probe.resize(slash);
    }
    // With the last link left alone, the parent of the result is what must resolve inside.
    if (!follow && probe == host && probe != g_root)
      probe.resize(probe.find_last_of('/'));
    char real[PATH_MAX];
    if (realpath(probe.c_str(), real) != nullptr && !inside(real))
      std::abort();
  }
  return 0;
}
