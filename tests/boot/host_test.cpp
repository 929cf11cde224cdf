// Nothing touches the host: boot, the serial console, suspend and shutdown
// run under strace, and only the platform layer starts processes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/board_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace fs = std::filesystem;

namespace {

bool under(const std::string& path, const std::string& dir) {
  return !dir.empty() && path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

TEST(Host, BootSuspendAndShutdownTouchNothingOnTheHost) {
  if (!tool_available("strace"))
    GTEST_SKIP() << "strace is not installed (scripts/setup.sh installs it)";
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  std::string trace = tb.root() + "/sim/strace.txt";
  ProgramOptions opt;
  // The leak checker cannot run under ptrace.
  const char* asan = std::getenv("ASAN_OPTIONS");
  opt.env = {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=0"};
  opt.prefix = {"strace", "-f", "-qq", "-e", "trace=execve,openat,ioctl", "-o", trace};
  ProgramRun run(tb.root(), opt);
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("watchdog is enabled")) << run.output();
  // The sound devices are open (ALSA on the simulated card only).
  ASSERT_TRUE(run.wait_for("sound: input=")) << run.output();
  // The serial console: its redirection is the board's, never the host's.
  // The protocol changes once the serial thread has the port open (a loaded
  // host may still be starting it after the watchdog).
  ASSERT_TRUE(run.wait_for("serial_bridge_server: started")) << run.output();
  EXPECT_EQ("ok 8", run.ctl("serial protocol 8"));
  ASSERT_TRUE(run.wait_for("cmd: /sbin/getty")) << run.output();
  EXPECT_EQ("ok", run.ctl("sleep"));
  ASSERT_TRUE(run.wait_for("hdvicp and usb phy reset")) << run.output();
  EXPECT_EQ("ok mem", run.ctl("power"));
  pid_t program = run.program_pid();
  ASSERT_GT(program, 0);
  ASSERT_NE(program, run.pid()) << "d7206 is not running under strace";
  kill(program, SIGTERM);
  int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run.output();
  EXPECT_NE(std::string::npos, run.output().find("main cleanup rendezvous met")) << run.output();

  std::string text = host_file_text(trace);
  ASSERT_FALSE(text.empty());
  const std::string root = fs::canonical(tb.root()).string();
  const char* tmp_env = std::getenv("TMPDIR");
  const std::string tmp = fs::weakly_canonical(tmp_env && *tmp_env ? tmp_env : "/tmp").string();
  const std::regex execve_re(R"re(execve\("([^"]*)")re");
  const std::regex openat_re(R"re(openat\((?:AT_FDCWD|\d+), "([^"]*)", ([A-Z_|]+))re");
  // No device node of the host is opened (/dev/snd included: the sound card
  // is the board's own ALSA plugins), whatever the mode, apart from the
  // harmless ones (the board's serial line is a pseudo-terminal pair).
  const std::regex host_device(R"re(^/dev/)re");
  const std::regex harmless_device(R"re(^/dev/(null|zero|u?random|ptmx|pts/\d+)$)re");
  // The host's settings may be read (the C library reads
  // /proc/sys/vm/overcommit_memory) but never opened for writing.
  const std::regex host_setting(R"re(^/(proc/sys|sys)/)re");
  // The board's serial port is a pseudo-terminal pair of its own.
  const std::regex pty(R"re(^/dev/(ptmx|pts/\d+)$)re");
  int execs = 0, opens = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    EXPECT_EQ(std::string::npos, line.find("TIOCCONS")) << line;
    if (std::regex_search(line, m, execve_re)) {
      if (line.find("= -1") != std::string::npos)
        continue;  // a failed look-up on PATH
      execs++;
      EXPECT_EQ("d7206", fs::path(m[1].str()).filename().string()) << line;
    } else if (std::regex_search(line, m, openat_re)) {
      opens++;
      std::string path = m[1].str();
      std::string flags = m[2].str();
      EXPECT_FALSE(std::regex_search(path, host_device) && !std::regex_match(path, harmless_device)) << line;
      bool writes = flags.find("O_WRONLY") != std::string::npos || flags.find("O_RDWR") != std::string::npos ||
                    flags.find("O_CREAT") != std::string::npos;
      EXPECT_FALSE(writes && std::regex_search(path, host_setting)) << line;
      if (writes && line.find("= -1") == std::string::npos) {
        std::string abs = path[0] == '/' ? path : "";
        // Naming a thread writes the process's own /proc/self/task/N/comm.
        bool thread_name = std::regex_match(abs, std::regex(R"re(/proc/self/task/\d+/comm)re"));
        EXPECT_TRUE(under(abs, root) || under(abs, tmp) || abs == "/dev/null" || thread_name ||
                    std::regex_match(abs, pty))
            << line;
      }
    }
  }
  EXPECT_GE(execs, 1);
  EXPECT_GT(opens, 0);
}

// Program code starts no process of its own: every fork, exec, system and
// popen lies in the platform layer (the shell router and the simulated board).
TEST(Host, OnlyThePlatformStartsProcesses) {
  const char* src = std::getenv("DVR_SOURCE_DIR");
#ifdef DVR_SOURCE_DIR_DEFAULT
  if (!src || !*src)
    src = DVR_SOURCE_DIR_DEFAULT;
#endif
  ASSERT_TRUE(src && *src) << "DVR_SOURCE_DIR is not set (CTest sets it)";
  const std::regex call(R"re(\b(fork|vfork|execv|execve|execvp|execvpe|execl|execlp|execle|system|popen|posix_spawn|posix_spawnp|clone)\s*\()re");
  int files = 0;
  for (const char* dir : {"core", "capture", "record", "display", "ui", "remote"}) {
    fs::path base = fs::path(src) / dir;
    if (!fs::exists(base))
      continue;
    for (const auto& e : fs::recursive_directory_iterator(base)) {
      if (!e.is_regular_file())
        continue;
      std::string ext = e.path().extension().string();
      if (ext != ".cpp" && ext != ".h" && ext != ".c")
        continue;
      files++;
      std::istringstream in(host_file_text(e.path().string()));
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        n++;
        std::string code = line.substr(0, line.find("//"));
        std::smatch m;
        // Calls through a seam are fine: shell_popen, system_printf ... (the name must stand alone).
        if (std::regex_search(code, m, call)) {
          size_t at = static_cast<size_t>(m.position(0));
          bool member = at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_' ||
                                   code[at - 1] == '.' || code[at - 1] == '>');
          EXPECT_TRUE(member) << e.path().string() << ":" << n << ": " << line;
        }
      }
    }
  }
  EXPECT_GT(files, 10);
}
