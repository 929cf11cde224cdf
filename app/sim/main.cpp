// The recorder program on the simulated board: `d7206 --root DIR` (or
// DVR_ROOT=DIR). It installs the board's devices, serves the board's control
// channel, runs the program until it is asked to quit and returns its exit
// status.
#include <cstdio>
#include <string>

#include "app/boot.h"
#include "app/registrations.h"
#include "app/signals.h"
#include "platform/sim/board_root.h"
#include "platform/sim/board.h"
#include "platform/sim/control.h"
#include "platform/sim/sched_group.h"
#include "platform/sound_host.h"
#include "platform/thread_priority.h"
#include "platform/sim/sound_host_sim.h"
#include "app/sim/test_controls.h"

namespace {

// The command line, one table for the parsing and the usage text.
struct CliOption {
  const char* name;
  const char* value;  // nullptr: the option takes none
  const char* what;
};

constexpr CliOption kCliOptions[] = {
    {"--root", "DIR", "the simulated board to run on (else $DVR_ROOT); \"tools/board init DIR\" makes one"},
    {"--help", nullptr, "prints this text"},
};

std::string option_text(const CliOption& o) { return std::string(o.name) + (o.value ? std::string(" ") + o.value : ""); }

void print_usage(FILE* to) {
  std::string line = "usage: d7206";
  for (const CliOption& o : kCliOptions)
    line += " [" + option_text(o) + "]";
  std::fprintf(to, "%s\n"
                   "Runs the recorder's program on a simulated board, its log on standard error, until\n"
                   "SIGINT or SIGTERM; \"tools/board hints DIR\" says where the screen is and how to press keys.\n",
               line.c_str());
  for (const CliOption& o : kCliOptions)
    std::fprintf(to, "  %-12s %s\n", option_text(o).c_str(), o.what);
}

// Refuses what the table does not know; 0 to go on, 1 after the usage was asked for, -1 after a refusal.
int check_command_line(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      print_usage(stdout);
      return 1;
    }
    const CliOption* known = nullptr;
    for (const CliOption& o : kCliOptions)
      if (a == o.name || (o.value && a.rfind(std::string(o.name) + "=", 0) == 0))
        known = &o;
    if (!known) {
      std::fprintf(stderr, "d7206: unknown argument \"%s\"\n", a.c_str());
      print_usage(stderr);
      return -1;
    }
    if (known->value && a == known->name)
      ++i;  // its value
  }
  return 0;
}

// The quit signals belong to the signal thread alone, from the very start:
// they are blocked before any other code of the program runs, so that a
// Ctrl-C at once after the start waits until the signal thread takes it and
// the program shuts down in order. The program's pre-initialisers run first,
// before every library's initialisers; only the dynamic loader's mapping of
// the libraries comes before them.
void block_quit_signals_at_load(int, char**, char**) { signals_block(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kBlockAtLoad)(int, char**, char**) =
    block_quit_signals_at_load;

}  // namespace

// In an address-sanitizer build (the tests') the sanitizer's own start comes
// before the program's pre-initialisers and takes a while; it asks the
// program for its default options at its very beginning (none are given): the
// signals are blocked there already.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DVR_ASAN_BUILD 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(DVR_ASAN_BUILD)
extern "C" DVR_BEFORE_ASAN const char* __asan_default_options() {
  signals_block();
  return "";
}
#endif

int main(int argc, char** argv) {
  if (const int rc = check_command_line(argc, argv))
    return rc > 0 ? 0 : 2;
  dvr_register();
  if (board_root_from_args(argc, argv) != 0)
    return 2;
  // Before any thread: a board that raises the program's priority gives it a
  // session (and so a scheduling group) of its own.
  if (platform_thread_scheduling() != ThreadScheduling::kNormal)
    sched_session_lead();
  sim_board_install();
  // ALSA is pointed at the simulated card before any thread exists.
  sound_host_configure();
  register_test_controls();
  // The control channel's socket is the board's, not the process's: it is
  // made once an instance that ran before has ended (its shutdown removes
  // its own socket).
  int status = dvr_main([] { sim_control_start(); });
  sim_control_stop();
  sim_board_stop();
  signals_stop();
  return status;
}
