// Fuzzes the shell router: splitting a command line and running it on a
// scratch board. A line the router accepts must split into words that, quoted
// again, split back to the same words; and whatever the built-in commands do
// with their words, nothing appears or disappears beside the board root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_root.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/fuzz/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string g_dir;  // holds the board root "board" and a canary file beside it

bool setup() {
  static bool done = false;
  if (done)
    return true;
  g_dir = fuzz_scratch_dir("shell");
  if (g_dir.empty())
    return false;
  std::error_code ec;
  for (const char* d : {"/board/media/mmc", "/board/sim", "/board/usr/html"})
    fs::create_directories(g_dir + d, ec);
  fs::create_symlink("../../..", g_dir + "/board/media/mmc/up", ec);
  if (FILE* f = std::fopen((g_dir + "/canary").c_str(), "w"))
    std::fclose(f);
  done = board_root_set((g_dir + "/board").c_str()) == 0;
  return done;
}

std::set<std::string> beside_root() {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(g_dir, ec))
    names.insert(e.path().filename().string());
  return names;
}

std::string quote(const std::string& w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096 || !setup())
    return 0;
  static const std::set<std::string> before = beside_root();
  const std::string line(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> argv;
  if (shell_split(line, argv)) {
    if (argv.empty())
      std::abort();
    std::string again;
    for (const auto& w : argv)
      again += (again.empty() ? "" : " ") + quote(w);
    std::vector<std::string> argv2;
    if (!shell_split(again, argv2) || argv2 != argv)
      std::abort();
  }

  std::string out;
  const int st = shell_run(line, &out);
  if (st < 0 || st > 255)
    std::abort();
  if (beside_root() != before)
    std::abort();
  shell_history_clear();
  ::truncate((board_root() + "/sim/power.log").c_str(), 0);
  return 0;
}
