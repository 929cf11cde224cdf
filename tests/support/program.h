// Whole-program tests: boots the built `d7206` ($DVR_BUILD_DIR/d7206) on a
// board root as a child process, under a time-out, and stops it. The child
// dies with the test (PR_SET_PDEATHSIG), and the destructor kills one that is
// still running. Its standard output and error go to "sim/program.out" in
// the board root (kept with the board under DVR_KEEP_BOARDS).
//
//   TestBoard tb;
//   ProgramRun run(tb.root());
//   ASSERT_TRUE(run.wait_for("main: rendezvous 13"));
//   run.signal(SIGTERM);
//   int st = run.wait_exit();
//   EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ProgramOptions {
  std::vector<std::string> env;       // extra "NAME=value" entries
  std::vector<std::string> prefix;    // a program that runs d7206 (e.g. strace and its options)
  std::vector<std::string> args;      // extra arguments of d7206
  // Each wait's limit, against hangs only: a sanitizer build of the program
  // boots, runs and shuts down several times slower on a loaded host.
  int timeout_ms = 240000;
};

class ProgramRun {
public:
  explicit ProgramRun(const std::string& root, const ProgramOptions& opt = {});
  ~ProgramRun();
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool started() const { return pid_ > 0; }
  // The child (strace when a prefix is given).
  pid_t pid() const { return pid_; }
  // The d7206 process itself: the child, or its first child (the child of a
  // prefix program, or the program when the child stays as its keeper: a
  // raised board's program leads a session of its own).
  pid_t program_pid();
  // Waits until the output contains text after position from (or the child
  // ended, or the run's time-out came); whether it was found.
  bool wait_for(const std::string& text, size_t from = 0);
  // The output so far.
  std::string output() const;
  int signal(int sig);
  // Waits for the end within the run's time-out: the wait status, or -1 when
  // it did not end (it is killed then).
  int wait_exit();
  bool running();
  // One line to the board's control channel: the reply ("ok ..." or "error: ...").
  std::string ctl(const std::string& line);

private:
  std::string root_;
  std::string out_path_;
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
  long long timeout_ms_ = 0;
};

// The path of the built program.
std::string program_path();
// Splits the output into lines.
std::vector<std::string> output_lines(const std::string& text);
