/*
 * Controls processes through platform layers: the instance lock and holder for copies of this
 * program, the shell's record of spawned programs, and the clocks. find_process chooses between
 * the two kinds of process by whether its pattern names the program. The one shared state, g_proc,
 * is set by process_set_guard_timeouts and read by stop_other_instances, so timeouts must be set
 * before the guard runs.
 */
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/instance.h"
#include "platform/shell.h"

namespace {

constexpr const char* kProgramName = "d7206";
// Caps the variadic list: the program plus at most 19 arguments.
constexpr int kMaxSpawnArgs = 20;

// The guard's wait times after SIGTERM and after SIGKILL, in milliseconds.
struct ProcessState {
  int term_wait_ms = 10000;  // a closing recording may take a while
  int kill_wait_ms = 5000;
};

ProcessState g_proc;

// True only for a part of "/usr/bin/d7206" that still contains "d7206": "d7206" and "bin/d7206"
// qualify, while "7206" and "d7206 -x" do not.
bool pattern_names_program(const std::string& text) {
  return !text.empty() && std::string("/usr/bin/d7206").find(text) != std::string::npos &&
         text.find(kProgramName) != std::string::npos;
}

// Whether a spawned program's command begins with text (the record holds
// "spawn <program> <args>" lines).
bool spawned_begins_with(const std::string& text) {
  for (const auto& line : shell_history()) {
    size_t tab = line.find('\t');
    // Only the part after the first tab is the command.
    std::string cmd = tab == std::string::npos ? line : line.substr(tab + 1);
    // The rfind at 0 tests for a prefix and guarantees at least six characters, so the compare at
    // 6 stays in range.
    if (cmd.rfind("spawn ", 0) == 0 && cmd.compare(6, text.size(), text) == 0)
      return true;
  }
  return false;
}

}  // namespace

void process_set_guard_timeouts(int term_ms, int kill_ms) {
  g_proc.term_wait_ms = term_ms;
  g_proc.kill_wait_ms = kill_ms;
}

int rebooting_marker_create() {
  // O_CREAT without O_TRUNC leaves an existing marker as it is; the mode is reduced by the umask.
  int fd = pf_open("/rebooting", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    log_printf("%s: %s\n", "/rebooting", std::strerror(errno));
    return -1;
  }
  pf_close(fd);
  return 0;
}

int find_process(const char* pattern, int sig) {
  if (!pattern)
    return -1;
  bool anchored = pattern[0] == '^';
  std::string text = anchored ? pattern + 1 : pattern;
  if (pattern_names_program(text)) {
    std::string why;
    int holder = instance_holder(&why);
    if (holder > 0) {
      if (sig == 0)
        return holder;
      log_printf("killing pid %d %s\n", holder, kProgramName);
      return instance_signal(holder, sig) == 0 ? holder : -1;
    }
    // The calling process is an instance of the program itself.
    if (sig == 0 && holder == 0)
      return static_cast<int>(getpid());
    return -1;
  }
  // Other programs exist only as the board started them; a simulated
  // process cannot be signalled.
  int id = shell_find_spawned(text);
  // An anchored pattern also needs some spawn record that begins with text.
  if (id < 0 || (anchored && !spawned_begins_with(text)))
    return -1;
  // The id is returned even for a nonzero sig, though nothing is sent.
  if (sig != 0)
    log_printf("%s: not signalling simulated process %d (%s)\n", __func__, id, text.c_str());
  return id;
}

int stop_other_instances() {
  // The starting process is an instance itself, so the marker always appears.
  rebooting_marker_create();
  // With the default timeouts the worst case is 3 × (10000 + 5000) = 45000 ms before the final
  // lock attempt.
  for (int round = 0; round < 3; ++round) {
    int got = instance_lock_try();
    if (got == 1)
      return 0;
    if (got < 0)
      return -1;
    std::string why;
    int pid = instance_holder(&why);
    if (pid == 0)
      continue;  // released meanwhile
    if (pid < 0) {
      log_printf("%s: the instance lock is held by something that is not this program on this board (%s);"
                 " nothing signalled\n",
                 "stop_other_instances", why.c_str());
      return -1;
    }
    log_printf("killing pid %d %s\n", pid, kProgramName);
    // A failed signal just starts the next round.
    if (instance_signal(pid, SIGTERM) != 0)
      continue;
    if (instance_wait_exit(pid, g_proc.term_wait_ms) == 0)
      continue;
    log_printf("%s: pid %d did not end within %d ms, killing it\n", __func__, pid,
               g_proc.term_wait_ms);
    if (instance_signal(pid, SIGKILL) == 0)
      instance_wait_exit(pid, g_proc.kill_wait_ms);
  }
  int got = instance_lock_try();
  if (got != 1)
    log_printf("%s: another instance still holds the board\n", __func__);
  return got == 1 ? 0 : -1;
}

int spawn_daemon(const char* program, ...) {
  if (!program)
    return -1;
  std::vector<std::string> args;
  std::string line = std::string("cmd: ") + program;
  va_list ap;
  va_start(ap, program);
  // Starting at 1 caps the list at 19 arguments, stopping earlier at the first null.
  for (int i = 1; i < kMaxSpawnArgs; ++i) {
    const char* a = va_arg(ap, const char*);
    if (!a)
      break;
    args.emplace_back(a);
    line += " ";
    line += a;
  }
  va_end(ap);
  log_printf("%s\n", line.c_str());
  int id = shell_spawn(program, args);
  if (id < 0)
    log_printf("fork: cannot start %s\n", program);
  return id;
}

int stop_daemon(int id) {
  if (shell_stop_spawned(id) != 0) {
    log_printf("%s: no process %d\n", __func__, id);
    return -1;
  }
  return 0;
}

int set_system_time(time_t seconds) {
  if (clock_wall_set(seconds) != 0) {
    log_printf("%s: cannot set the time\n", __func__);
    return -1;
  }
  // When hwclock fails the system time stays set, yet -1 is returned.
  int st = system_printf("hwclock -w -f /dev/rtc1");
  if (st != 0) {
    log_printf("%s: hwclock returned %d\n", __func__, st);
    return -1;
  }
  return 0;
}

int set_system_time_tm(struct tm* local) {
  if (!local)
    return -1;
  // mktime reads the fields as local time, normalises them and may rewrite *local; a result of -1
  // is refused even when it is a real time.
  time_t t = mktime(local);
  if (t == static_cast<time_t>(-1)) {
    log_printf("%s: invalid time\n", __func__);
    return -1;
  }
  return set_system_time(t);
}
