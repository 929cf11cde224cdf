// The program's scheduling group on the host (sched_group.h): found in
// /proc/PID/cgroup, /proc/PID/mountinfo and the cpu controller's files, or
// the session's automatic group; its weight read and set through the one
// file the kernel gives for it. Never anything under /proc/sys is written.
#include "platform/sim/sched_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform_log.h"

namespace {

// The kernel's weights of nice -20 to 19 (a thread at nice 0 weighs 1024).
constexpr long kNiceWeights[40] = {
    88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916, 9548, 7620, 6100, 4904,
    3906,  3121,  2501,  1991,  1586,  1277,  1024,  820,   655,   526,   423,   335,  272,  215,
    172,   137,   110,   87,    70,    56,    45,    36,    29,    23,    18,    15};

// An autogroup's nice value may be set once a second by a process without
// the administrator's capability: so many tries, this far apart.
constexpr int kAutogroupTries = 4;
constexpr long kAutogroupRetryNs = 300'000'000;

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep))
    out.push_back(item);
  return out;
}

bool has_word(const std::string& list, const std::string& word) {
  for (const std::string& w : split(list, ','))
    if (w == word)
      return true;
  return false;
}

// The process's paths in the cpu controller's hierarchy: v1 (a hierarchy
// that has the cpu controller) or else v2 (the unified one).
struct CgroupLines {
  bool v1 = false, v2 = false;
  std::string v1_path, v2_path;
};

CgroupLines cgroup_lines(const std::string& text) {
  CgroupLines c;
  for (const std::string& line : split(text, '\n')) {
    // "ID:CONTROLLERS:PATH"; the path may hold colons.
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos)
      continue;
    const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    if (has_word(controllers, "cpu")) {
      c.v1 = true;
      c.v1_path = path;
    } else if (id == "0" && controllers.empty()) {
      c.v2 = true;
      c.v2_path = path;
    }
  }
  return c;
}

// Where a cgroup file system is mounted: its root within the hierarchy and
// its mount point. fstype "cgroup" (with the cpu option) or "cgroup2".
struct CgroupMount {
  bool found = false;
  std::string root, point;
};

CgroupMount cgroup_mount(const std::string& mountinfo, bool v2) {
  CgroupMount m;
  for (const std::string& line : split(mountinfo, '\n')) {
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS"
    const std::vector<std::string> f = split(line, ' ');
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-")
      dash++;
    if (dash + 3 >= f.size())
      continue;
    const std::string& fstype = f[dash + 1];
    const std::string& options = f[dash + 3];
    if (v2 ? fstype == "cgroup2" : fstype == "cgroup" && has_word(options, "cpu")) {
      m.found = true;
      m.root = f[3];
      m.point = f[4];
      return m;
    }
  }
  return m;
}

// The host directory of path within a hierarchy mounted as m.
std::string cgroup_dir(const std::string& host, const CgroupMount& m, const std::string& path) {
  std::string rel = path;
  if (m.root != "/" && rel.compare(0, m.root.size(), m.root) == 0)
    rel = rel.substr(m.root.size());
  if (!rel.empty() && rel.back() == '/')
    rel.pop_back();
  return host + m.point + rel;
}

// Whether pid's process is the only one the group's "cgroup.procs" lists.
bool only_process(const std::string& procs_file, pid_t pid) {
  const std::vector<std::string> lines = split(file_text(procs_file), '\n');
  int count = 0;
  for (const std::string& l : lines) {
    if (l.empty())
      continue;
    if (std::strtol(l.c_str(), nullptr, 10) != pid)
      return false;
    count++;
  }
  return count > 0;
}

// v2: the group whose cpu weight counts is the nearest one from the
// process's own up that has the cpu controller (the root has no weight).
std::string v2_weighted_dir(const std::string& dir, const std::string& root_dir) {
  for (std::string d = dir; d.size() > root_dir.size(); d = d.substr(0, d.rfind('/')))
    if (exists(d + "/cpu.weight"))
      return d;
  return "";
}

SchedGroup control_group(const std::string& name, const std::string& dir, const std::string& weight_file,
                         bool v2, bool own) {
  SchedGroup g;
  g.kind = SchedGroupKind::kControl;
  g.name = name.empty() ? "/" : name;
  g.weight_file = dir + "/" + weight_file;
  g.v2 = v2;
  g.own = own;
  return g;
}

// The session's automatic group, when the host groups by session.
SchedGroup session_group(const std::string& host, const std::string& proc, pid_t pid) {
  SchedGroup g;
  if (file_text(host + "/proc/sys/kernel/sched_autogroup_enabled").rfind('1', 0) != 0)
    return g;
  const std::string file = host + proc + "/autogroup";
  const std::vector<std::string> words = split(file_text(file), ' ');
  if (words.empty() || words[0].empty())
    return g;
  g.kind = SchedGroupKind::kSession;
  g.name = words[0];
  g.weight_file = file;
  g.own = getsid(pid) == pid;
  return g;
}

long nice_weight_or(long nice, long otherwise) {
  return nice >= -20 && nice <= 19 ? kNiceWeights[nice + 20] : otherwise;
}

// The first number after "nice" in an autogroup file ("/autogroup-57 nice -20").
bool autogroup_nice(const std::string& text, long* nice) {
  const size_t at = text.find(" nice ");
  if (at == std::string::npos)
    return false;
  char* end = nullptr;
  *nice = std::strtol(text.c_str() + at + 6, &end, 10);
  return end != text.c_str() + at + 6;
}

// Writes text to the group's weight file: 0, or the error number.
int write_weight(const std::string& file, const std::string& text) {
  const int fd = open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0)
    return errno;
  const ssize_t n = write(fd, text.data(), text.size());
  const int err = n == ssize_t(text.size()) ? 0 : n < 0 ? errno : EIO;
  close(fd);
  return err;
}

int write_weight_retrying(const SchedGroup& g, const std::string& text) {
  int err = write_weight(g.weight_file, text);
  for (int i = 1; err == EAGAIN && g.kind == SchedGroupKind::kSession && i < kAutogroupTries; i++) {
    timespec ts{0, kAutogroupRetryNs};
    nanosleep(&ts, nullptr);
    err = write_weight(g.weight_file, text);
  }
  return err;
}

}  // namespace

long sched_nice_weight(int nice) { return nice_weight_or(nice, -1); }

SchedGroup sched_group_find(const std::string& host, pid_t pid) {
  if (pid == 0)
    pid = getpid();
  const std::string proc = "/proc/" + std::to_string(pid);
  const CgroupLines lines = cgroup_lines(file_text(host + proc + "/cgroup"));
  const std::string mountinfo = file_text(host + proc + "/mountinfo");
  if (lines.v1) {
    const CgroupMount m = cgroup_mount(mountinfo, false);
    if (m.found && lines.v1_path != "/") {
      const std::string dir = cgroup_dir(host, m, lines.v1_path);
      return control_group(lines.v1_path, dir, "cpu.shares", false, only_process(dir + "/cgroup.procs", pid));
    }
  } else if (lines.v2) {
    const CgroupMount m = cgroup_mount(mountinfo, true);
    const std::string dir = m.found ? cgroup_dir(host, m, lines.v2_path) : "";
    const std::string weighted = m.found ? v2_weighted_dir(dir, host + m.point) : "";
    if (!weighted.empty()) {
      const std::string name = weighted.substr((host + m.point).size());
      return control_group(name, weighted, "cpu.weight.nice", true,
                           weighted == dir && only_process(dir + "/cgroup.procs", pid));
    }
  }
  // The root of the cpu controller: the session's group, if any, counts.
  return session_group(host, proc, pid);
}

std::string sched_group_text(const SchedGroup& g) {
  switch (g.kind) {
  case SchedGroupKind::kSession: return "session group " + g.name;
  case SchedGroupKind::kControl: return "control group " + g.name;
  case SchedGroupKind::kNone: break;
  }
  return "no group";
}

int sched_group_weight(const SchedGroup& g, long* weight) {
  if (g.kind == SchedGroupKind::kNone)
    return -1;
  const std::string text = file_text(g.weight_file);
  long value = 0;
  if (g.kind == SchedGroupKind::kSession) {
    if (!autogroup_nice(text, &value))
      return -1;
    *weight = nice_weight_or(value, -1);
  } else {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str())
      return -1;
    *weight = g.v2 ? nice_weight_or(value, -1) : value;
  }
  return *weight > 0 ? 0 : -1;
}

int sched_group_set_nice(const SchedGroup& g, int nice, std::string* why) {
  const long want = sched_nice_weight(nice);
  if (g.kind == SchedGroupKind::kNone || want < 0) {
    *why = "nothing to set";
    return -1;
  }
  if (!g.own) {
    *why = "shared with other processes";
    return -1;
  }
  // v1 takes the weight itself, v2 and an automatic group a nice value.
  const std::string text = g.kind == SchedGroupKind::kControl && !g.v2 ? std::to_string(want) : std::to_string(nice);
  if (const int err = write_weight_retrying(g, text); err != 0) {
    *why = std::strerror(err);
    return -1;
  }
  long now = 0;
  if (sched_group_weight(g, &now) != 0 || now != want) {
    *why = "the host kept another weight (" + std::to_string(now) + ")";
    return -1;
  }
  return 0;
}

namespace {

// The signals the keeper passes on; SIGCHLD tells it the program ended.
sigset_t keeper_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&set, sig);
  return set;
}

// Ends the keeper as the program ended: its exit status, or its signal
// (without a core of the keeper's own).
[[noreturn]] void keeper_end_like(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void keeper_run(pid_t program) {
  const sigset_t set = keeper_signals();
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(program, &status, WNOHANG);
    if (r == program)
      keeper_end_like(status);
    if (r < 0 && errno != EINTR)
      _exit(1);
    siginfo_t si{};
    const int sig = sigwaitinfo(&set, &si);
    // The program is this process's own child, not yet reaped: its id is its own.
    if (sig > 0 && sig != SIGCHLD)
      kill(program, sig);
  }
}

}  // namespace

void sched_session_lead() {
  const pid_t self = getpid();
  if (getsid(0) == self || sched_group_find().kind != SchedGroupKind::kSession)
    return;
  // Blocked before the fork, so that nothing the keeper is to pass on (nor
  // the program's end) comes before it waits for it; the child restores the mask.
  const sigset_t set = keeper_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &set, &before);
  const pid_t child = fork();
  if (child < 0) {
    platform_logf("priority: cannot start a session of the program's own (fork: %s)\n", std::strerror(errno));
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return;
  }
  if (child > 0)
    keeper_run(child);
  sigprocmask(SIG_SETMASK, &before, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != self)
    kill(getpid(), SIGTERM);  // the keeper is gone already
  if (setsid() < 0)
    platform_logf("priority: cannot start a session of the program's own (setsid: %s)\n", std::strerror(errno));
}
