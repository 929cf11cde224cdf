// The recorder program on the simulated board: `d7206 --root DIR` (or
// DVR_ROOT=DIR). It installs the board's devices, serves the board's control
// channel, runs the program until it is asked to quit and returns its exit
// status.
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/boot.h"
#include "core/gpio.h"
#include "core/quit.h"
#include "core/signals.h"
#include "platform/board_root.h"
#include "platform/board_settings.h"
#include "platform/sim/board.h"
#include "platform/sim/control.h"
#include "remote/serial_port.h"

namespace {

// Controls that only tests use (board setting "test_controls" = 1): they
// reach into the program where no key or command does yet.
int ctl_sleep(const std::vector<std::string>&, std::string&) {
  gpio_request_sleep();
  return 0;
}

int ctl_quit(const std::vector<std::string>& w, std::string& reply) {
  if (w.size() != 2 || w[1].size() != 1 || w[1][0] < '1' || w[1][0] > '3') {
    reply = "usage: quit 1|2|3";
    return -1;
  }
  quit_code_set(w[1][0] - '0');
  serial_event_stop();
  return 0;
}

int ctl_crash(const std::vector<std::string>&, std::string&) {
  raise(SIGSEGV);
  return 0;
}

void register_test_controls() {
  if (board_setting_int("test_controls", 0) != 1)
    return;
  sim_control_register("sleep", ctl_sleep);
  sim_control_register("quit", ctl_quit);
  sim_control_register("crash", ctl_crash);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the quit signals belong to the signal thread alone.
  signals_block();
  if (board_root_from_args(argc, argv) != 0)
    return 2;
  sim_board_install();
  register_test_controls();
  sim_control_start();
  int status = dvr_main();
  sim_control_stop();
  signals_stop();
  return status;
}
