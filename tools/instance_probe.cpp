// Runs the single-instance guard on a board root, then (with --hold) stays
// until SIGTERM as an instance would, so tests can start several side by side.
//
//   dvr-instance-probe [--root DIR] [--hold SECONDS] [--ignore-term] [--term-ms N]
//
// Prints "guard=<result> pid=<id>", then "ready" while holding, and "clean
// exit" when SIGTERM ended it. Exit status 0 after a clean end, 1 when the
// guard failed, 3 when the hold time ran out.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <time.h>
#include <unistd.h>

#include "app/registrations.h"
#include "core/process.h"
#include "platform/sim/board_root.h"

namespace {

volatile sig_atomic_t g_term = 0;

void on_term(int) { g_term = 1; }

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  if (board_root_from_args(argc, argv) != 0)
    return 2;
  int hold = 0, term_ms = 10000;
  bool ignore_term = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hold") == 0 && i + 1 < argc)
      hold = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--term-ms") == 0 && i + 1 < argc)
      term_ms = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--ignore-term") == 0)
      ignore_term = true;
  }
  struct sigaction sa {};
  sa.sa_handler = ignore_term ? SIG_IGN : on_term;
  sigaction(SIGTERM, &sa, nullptr);
  process_set_guard_timeouts(term_ms, 5000);
  int r = stop_other_instances();
  std::printf("guard=%d pid=%d\n", r, static_cast<int>(getpid()));
  std::fflush(stdout);
  if (r != 0)
    return 1;
  if (hold <= 0)
    return 0;
  std::printf("ready\n");
  std::fflush(stdout);
  struct timespec start {};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (!g_term) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= hold)
      return 3;
    usleep(20000);
  }
  std::printf("clean exit\n");
  std::fflush(stdout);
  return 0;
}
