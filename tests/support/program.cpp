/*
 * Starts the built program as a forked child, with a composed argument list and environment, and
 * sends its output to a file in the board root. The test then polls that file and the child's
 * status against monotonic deadlines. pid_, status_ and reaped_ are shared by every method: once
 * running() or wait_exit() has reaped the child, later calls no longer signal or wait on its id.
 * ctl() talks to the running program through the board's control channel.
 */
#include "tests/support/program.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/sim/control.h"

namespace {

long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Milliseconds from a monotonic clock, so deadlines are not moved by changes of wall time.
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

}  // namespace

std::string program_path() {
  const char* dir = std::getenv("DVR_BUILD_DIR");
#ifdef DVR_BUILD_DIR_DEFAULT
  if (!dir || !*dir)
    dir = DVR_BUILD_DIR_DEFAULT;
#endif
  // With neither the variable nor a default giving a non-empty folder, the current folder is used.
  return std::string(dir && *dir ? dir : ".") + "/d7206";
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    lines.push_back(line);
  return lines;
}

ProgramRun::ProgramRun(const std::string& root, const ProgramOptions& opt) : root_(root) {
  out_path_ = root + "/sim/program.out";
  timeout_ms_ = opt.timeout_ms;
  std::vector<std::string> argv = opt.prefix;
  argv.push_back(program_path());
  argv.push_back("--root");
  argv.push_back(root);
  for (const auto& a : opt.args)
    argv.push_back(a);
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The given entries replace the test's own of the same name.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // The name keeps its '=', so "PATH=" matches only that exact name. An entry with no '=' gives
    // an empty name, which any given entry matches.
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : opt.env)
      replaced = replaced || o.compare(0, name.size(), name) == 0;
    if (!replaced)
      env.push_back(entry);
  }
  for (const auto& e : opt.env)
    env.push_back(e);
  std::vector<char*> cenv;
  for (auto& e : env)
    cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Opened before the fork so the child can inherit it and truncated so a run starts with empty
  // output. O_CLOEXEC keeps it out of the new program, apart from the dup2 copies.
  int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // pid_ stays -1, so started() is false and the other methods do nothing.
  if (out < 0)
    return;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would never send the death signal, so the child
    // gives up at once.
    if (getppid() != parent)
      _exit(127);
    // The program starts with the default signal dispositions and mask.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out, 1);
    dup2(out, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    // Without a prefix, argv[0] is the program's full path; execvpe searches PATH for a prefix
    // program such as strace.
    if (opt.prefix.empty())
      execve(cargv[0], cargv.data(), cenv.data());
    else
      execvpe(cargv[0], cargv.data(), cenv.data());
    // Reached only when exec failed; 127 is the status the run then reports.
    _exit(127);
  }
  // The parent drops its copy of the output file. A failed fork leaves pid_ at -1.
  close(out);
  pid_ = pid;
}

ProgramRun::~ProgramRun() {
  if (pid_ > 0 && !reaped_) {
    // A program that leads a session of its own runs in the child's child
    // (the child is its keeper): it goes first, as it would only begin its
    // ordered shutdown when its keeper dies.
    if (const pid_t program = program_pid(); program > 0 && program != pid_)
      kill(program, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

pid_t ProgramRun::program_pid() {
  if (pid_ <= 0)
    return -1;
  // The /proc children list of the child's main thread; the first id read is taken, and the child
  // itself when the list is empty.
  std::ifstream in("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t child = -1;
  if (in >> child)
    return child;
  return pid_;
}

std::string ProgramRun::output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ProgramRun::running() {
  if (pid_ <= 0 || reaped_)
    return false;
  // A non-blocking reap; status_ keeps the result, and reaped_ stops later waits and kills on an
  // id that may be reused.
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool ProgramRun::wait_for(const std::string& text, size_t from) {
  const long long deadline_ms = mono_ms() + timeout_ms_;
  for (;;) {
    std::string out = output();
    if (out.size() > from && out.find(text, from) != std::string::npos)
      return true;
    if (!running() || mono_ms() > deadline_ms)
      return output().find(text, from) != std::string::npos;
    sleep_ms(10);
  }
}

int ProgramRun::signal(int sig) {
  if (pid_ <= 0 || reaped_)
    return -1;
  return kill(pid_, sig);
}

int ProgramRun::wait_exit() {
  const long long deadline_ms = mono_ms() + timeout_ms_;
  while (running()) {
    if (mono_ms() > deadline_ms) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      return -1;
    }
    sleep_ms(10);
  }
  // The status of a reaped child, or -1 when nothing was started.
  return pid_ > 0 ? status_ : -1;
}

std::string ProgramRun::ctl(const std::string& line) {
  std::string reply;
  // About 200 tries 20 ms apart, roughly four seconds, unless the program ends first.
  for (int tries = 0; tries < 200; tries++) {
    if (sim_control_send(root_, line, reply) == 0)
      return reply;
    if (!running())
      break;
    sleep_ms(20);  // the channel may not be up yet
  }
  // The text from the last failed attempt.
  return "error: " + reply;
}
