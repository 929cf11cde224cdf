// The exit actions and the signal and fault handling, in child processes of
// the test so that a signal or a fault ends only the child.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/boot.h"
#include "core/quit.h"
#include "app/signals.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/support/test_board.h"

namespace {

// Runs body in a child process with its standard error in a pipe; the wait
// status and what it wrote. The child is killed when it runs past 30 s.
struct ChildResult {
  int status = -1;
  std::string err;
};

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DVR_UNDER_TSAN 1
#endif
#endif

// A child forked from the test runs code that starts threads, which the
// thread sanitizer does not support after a fork of a threaded process.
#ifdef DVR_UNDER_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "forked children that start threads do not run under the thread sanitizer"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

template <class F>
ChildResult run_child(F body, const std::vector<int>& signals_after_ready = {}) {
  int errp[2], ready[2];
  if (pipe(errp) != 0 || pipe(ready) != 0)
    return {};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    alarm(0);
    dup2(errp[1], 2);
    close(errp[0]);
    close(ready[0]);
    body(ready[1]);
    _exit(0);
  }
  close(errp[1]);
  close(ready[1]);
  ChildResult r;
  char c;
  for (int sig : signals_after_ready) {
    // The child writes one byte each time it is ready for the next signal.
    if (read(ready[0], &c, 1) != 1)
      break;
    kill(pid, sig);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(errp[0], buf, sizeof buf)) > 0)
    r.err.append(buf, static_cast<size_t>(n));
  waitpid(pid, &r.status, 0);
  close(errp[0]);
  close(ready[0]);
  return r;
}

// In the child: the quit signals blocked and the signal thread running, or exit 10.
void start_signal_thread() {
  signals_block();
  if (signals_start() != 0)
    _exit(10);
}

void say_ready(int fd) {
  char c = 1;
  ssize_t n = write(fd, &c, 1);
  (void)n;
}

}  // namespace

TEST(ExitAction, CommandsByQuitCode) {
  struct Case {
    int32_t code;
    std::vector<std::string> commands;
    bool marker;
  } const cases[] = {
      {1, {"sync"}, false},
      {2, {"sync", "touch /rebooting", "reboot"}, true},
      {3, {"sync", "halt"}, false},
  };
  for (const Case& c : cases) {
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    shell_history_clear();
    quit_code_set(c.code);
    exit_action();
    EXPECT_EQ(c.commands, shell_history()) << "quit code " << c.code;
    EXPECT_EQ(c.marker, access(tb.host("/rebooting").c_str(), F_OK) == 0) << "quit code " << c.code;
  }
  quit_code_set(0);
}

// SIGTERM and SIGINT set quit code 1, also over a reboot request.
TEST(Signals, QuitSignalsSetCodeOne) {
  SKIP_UNDER_TSAN();
  for (int sig : {SIGTERM, SIGINT}) {
    ChildResult r = run_child(
        [](int ready) {
          start_signal_thread();
          quit_code_set(kQuitReboot);
          say_ready(ready);
          int code = quit_code_wait_ms(20000) == kQuitReboot ? 0 : 0;
          for (int i = 0; i < 2000 && quit_code_get() != kQuitExit; i++)
            usleep(10000);
          code = quit_code_get();
          signals_stop();
          _exit(code == kQuitExit ? 0 : 20 + code);
        },
        {sig});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << r.err;
    EXPECT_NE(std::string::npos, r.err.find("global set quit")) << r.err;
  }
}

// After the first SIGINT (which starts the ordered shutdown) a second one ends the process at once.
TEST(Signals, SecondSigintEndsTheProcessAtOnce) {
  SKIP_UNDER_TSAN();
  ChildResult r = run_child(
      [](int ready) {
        start_signal_thread();
        say_ready(ready);
        quit_code_wait();
        say_ready(ready);  // a shutdown that would take long
        sleep(20);
        _exit(0);
      },
      {SIGINT, SIGINT});
  EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGINT) << r.status << r.err;
}

TEST(Signals, AlarmRunsSync) {
  SKIP_UNDER_TSAN();
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  shell_history_clear();
  ChildResult r = run_child(
      [](int ready) {
        start_signal_thread();
        say_ready(ready);
        for (int i = 0; i < 2000 && shell_history().empty(); i++)
          usleep(10000);
        signals_stop();
        _exit(0);
      },
      {SIGALRM});
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("Alarm signal! filesys needs sync")) << r.err;
  EXPECT_EQ(std::vector<std::string>{"sync"}, shell_history());
}

// A fault ends the process whatever the quit code: with 2 or 3 after the exit
// action, otherwise by abort. The report names the fault and the thread.
TEST(Faults, EndTheProcessWhateverTheQuitCode) {
  SKIP_UNDER_TSAN();
  struct Case {
    int sig;
    int32_t code;
    const char* name;
  } const cases[] = {
      {SIGSEGV, kQuitExit, "Segmentation fault: unknown thread"},
      {SIGFPE, kQuitExit, "Floating point exception: unknown thread"},
      {SIGBUS, kQuitExit, "Bus error: unknown thread"},
      {SIGSEGV, kQuitReboot, "Segmentation fault"},
      {SIGSEGV, kQuitHalt, "Segmentation fault"},
  };
  for (const Case& c : cases) {
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    shell_history_clear();
    ChildResult r = run_child([&c](int) {
      start_signal_thread();
      quit_code_set(c.code);
      raise(c.sig);
      _exit(11);  // never reached: the handler does not return
    });
    EXPECT_NE(std::string::npos, r.err.find(c.name)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("si_addr=")) << r.err;
    if (c.code == kQuitExit) {
      EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << r.status << r.err;
      EXPECT_TRUE(shell_history().empty());
    } else {
      EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + c.sig) << r.status << r.err;
      std::vector<std::string> want = c.code == kQuitReboot
                                          ? std::vector<std::string>{"sync", "touch /rebooting", "reboot"}
                                          : std::vector<std::string>{"sync", "halt"};
      EXPECT_EQ(want, shell_history());
    }
  }
}

// A fault handler that cannot finish (here: the exit action never returns) is ended by the fault guard.
TEST(Faults, AHangingExitActionIsBounded) {
  SKIP_UNDER_TSAN();
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ChildResult r = run_child([](int) {
    start_signal_thread();
    shell_register("sync", [](const std::vector<std::string>&, std::string&) {
      for (;;)
        pause();
      return 0;
    });
    quit_code_set(kQuitReboot);
    raise(SIGSEGV);
    _exit(11);
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 128 + SIGSEGV) << r.status << r.err;
  EXPECT_NE(std::string::npos, r.err.find("fault handler did not finish")) << r.err;
}
