#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace {

// Where the file of a made-only-from-lavfi ffmpeg run is kept, or "" when
// the run is not one (see run_tool.h). Such a run's last argument is its one
// output; no other argument names a file.
std::string cache_path(const std::vector<std::string>& argv, const std::string& stdin_path) {
  const char* build = std::getenv("DVR_BUILD_DIR");
  if (!build || !*build || !stdin_path.empty() || argv.size() < 5 || argv[0] != "ffmpeg")
    return "";
  const std::string& output = argv.back();
  if (output.empty() || output[0] == '-')
    return "";
  bool input = false;
  for (size_t k = 1; k + 1 < argv.size(); ++k) {
    if (argv[k].find('/') != std::string::npos)
      return "";
    if (argv[k] == "-i") {
      if (k < 3 || argv[k - 2] != "-f" || argv[k - 1] != "lavfi")
        return "";
      input = true;
    }
  }
  if (!input)
    return "";
  // FNV-1a over the arguments but the output, and the output's extension
  // (which may choose its format).
  uint64_t h = 14695981039346656037ull;
  auto mix = [&h](const std::string& text) {
    for (const char c : text) {
      h ^= uint8_t(c);
      h *= 1099511628211ull;
    }
    h ^= 0xff;
    h *= 1099511628211ull;
  };
  for (size_t k = 1; k + 1 < argv.size(); ++k)
    mix(argv[k]);
  const std::filesystem::path out(output);
  mix(out.extension().string());
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
  return std::string(build) + "/tool-cache/" + name + out.extension().string();
}

// ffmpeg and ffprobe decode with one thread unless the caller says
// otherwise (-threads before each input): the tests' files are short, and
// the default of a thread a core, each with decoder state of its own, cost
// a loaded host a quarter more CPU time and twice the page faults per run,
// for the same pictures. (Encoders keep their own choice.)
std::vector<std::string> one_decoding_thread(const std::vector<std::string>& argv) {
  if (argv.empty() || (argv[0] != "ffmpeg" && argv[0] != "ffprobe") ||
      std::find(argv.begin(), argv.end(), "-threads") != argv.end())
    return argv;
  std::vector<std::string> out = {argv[0]};
  if (argv[0] == "ffprobe")
    out.insert(out.end(), {"-threads", "1"});
  for (size_t k = 1; k < argv.size(); ++k) {
    if (argv[0] == "ffmpeg" && argv[k] == "-i")
      out.insert(out.end(), {"-threads", "1"});
    out.push_back(argv[k]);
  }
  return out;
}

ToolResult run_tool_uncached(const std::vector<std::string>& tool_argv, const std::string& stdin_path) {
  ToolResult r;
  if (tool_argv.empty()) return r;
  const std::vector<std::string> argv = one_decoding_thread(tool_argv);
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  return r;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& argv, const std::string& stdin_path) {
  const std::string kept = cache_path(argv, stdin_path);
  std::error_code ec;
  if (!kept.empty() &&
      std::filesystem::copy_file(kept, argv.back(), std::filesystem::copy_options::overwrite_existing, ec))
    return ToolResult{0, "", ""};
  ToolResult r = run_tool_uncached(argv, stdin_path);
  if (kept.empty() || r.status != 0 || !r.err.empty())
    return r;
  // Written beside its place and renamed: a test that reads the cache at
  // the same time sees the whole file or none.
  const std::filesystem::path dir = std::filesystem::path(kept).parent_path();
  std::filesystem::create_directories(dir, ec);
  static std::atomic<unsigned> serial{0};
  const std::string part = kept + ".part" + std::to_string(getpid()) + "." + std::to_string(serial++);
  if (std::filesystem::copy_file(argv.back(), part, std::filesystem::copy_options::overwrite_existing, ec))
    std::filesystem::rename(part, kept, ec);
  if (ec)
    std::filesystem::remove(part, ec);
  return r;
}

bool tool_available(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}
