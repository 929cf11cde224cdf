// The recorder program on the simulated board: `d7206 --root DIR` (or
// DVR_ROOT=DIR). It installs the board's devices, serves the board's control
// channel, runs the program until it is asked to quit and returns its exit
// status.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture_internal.h"
#include "capture/video_control.h"
#include "core/boot.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/signals.h"
#include "core/stream.h"
#include "display/playback_control.h"
#include "platform/board_root.h"
#include "platform/board_settings.h"
#include "platform/sound_host.h"
#include "platform/sim/board.h"
#include "platform/sim/capture_sim.h"
#include "platform/sim/control.h"
#include "record/record_thread.h"
#include "remote/cmdlink.h"
#include "remote/dvr_status.h"
#include "remote/serial_port.h"
#include "ui/screen_model.h"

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

// "stream ID 0|1": stops or starts a stream by its id, as the recorder's
// keys and remote commands will (13 the recording, 14 the snapshot);
// "stream ID" replies with the stream's state.
int ctl_stream(const std::vector<std::string>& w, std::string& reply) {
  int id = -1;
  std::string why;
  if (w.size() < 2 || w.size() > 3 || sim_control_number(w[1], 0, 99, id, why) != 0 ||
      (w.size() == 3 && w[2] != "0" && w[2] != "1")) {
    reply = "usage: stream ID [0|1]";
    return -1;
  }
  const int state = w.size() == 2 ? stream_get_state_by_id(id) : stream_set_state_by_id(id, w[2] == "1" ? 1 : 0);
  if (state < 0) {
    reply = "no stream " + w[1];
    return -1;
  }
  if (w.size() == 2)
    reply = std::to_string(state);
  return 0;
}

// "playback FILE": plays a file (a logical path), as the menus' player and
// the remote play command will: the name, pause 0, OUTPUT_STREAM started.
int ctl_playback(const std::vector<std::string>& w, std::string& reply) {
  if (w.size() != 2 || w[1].empty() || w[1].size() > 255) {
    reply = "usage: playback FILE";
    return -1;
  }
  playback_set_file(w[1].c_str());
  playback_set_pause_state(0);
  stream_set_state_by_id(OUTPUT_STREAM, 1);
  return 0;
}

// "losses": pictures of output A that never reached the recording, as
// "capture=N board=N encoder=N split=N repeat=N fields=N": dropped by the
// capture thread; found no buffer on the board or lost while the host held
// the board up; passed over by channel A's encoder (captured before the
// picture it encoded last); lost between two files of a recording. And the
// frames the capture repeated when none came in time (a picture then
// appears twice), and the fields channel A dropped without their pair (an
// interlaced input captured field by field: each costs its frame).
int ctl_losses(const std::vector<std::string>&, std::string& reply) {
  const SimCaptureStats s = sim_capture_stats();
  reply = "capture=" + std::to_string(capture_dropped(0)) + " board=" + std::to_string(s.missed[0] + s.stalled) +
          " encoder=" + std::to_string(video_late_pictures(0)) + " split=" + std::to_string(record_split_losses()) +
          " repeat=" + std::to_string(capture_repeated(0)) + " fields=" + std::to_string(video_unpaired_fields(0));
  return 0;
}

bool parse_number(const std::string& text, uint32_t& out) {
  if (text.empty() || text.size() > 10)
    return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (*end != '\0' || v > 0xFFFFFFFFull)
    return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// "serial baud N" and "serial protocol N", as the serial menu will change
// them: the reply is the call's result (-1 while the port is closed);
// "serial start N" and "serial parity N" store "Serial.StartMode" and
// "Serial_Parity" in memory (used at the port's next opening).
// "serial lines": the four status lines, each ended by '|'.
void serial_lines_reply(std::string& reply) {
  const SerialStatusLines l = serial_status_lines();
  for (const char* line : {l.connection, l.remote, l.counters, l.title})
    reply += std::string(line) + "|";
}

int ctl_serial(const std::vector<std::string>& w, std::string& reply) {
  uint32_t v = 0;
  if (w.size() == 2 && w[1] == "lines") {
    serial_lines_reply(reply);
    return 0;
  }
  if (w.size() != 3 || !parse_number(w[2], v)) {
    reply = "usage: serial baud|protocol|start|parity N, or serial lines";
    return -1;
  }
  ParamBlock* params = get_params();
  if (!params || !param_block_loaded()) {
    reply = "settings not loaded yet";
    return -1;
  }
  if (w[1] == "baud" || w[1] == "protocol") {
    int rc = w[1] == "baud" ? serial_change_baudrate(params, static_cast<int>(v))
                            : serial_change_protocol(params, static_cast<int>(v));
    reply = std::to_string(rc);
    return 0;
  }
  if (w[1] != "start" && w[1] != "parity") {
    reply = "usage: serial baud|protocol|start|parity N, or serial lines";
    return -1;
  }
  uint8_t& field = w[1] == "start" ? params->serial_start_mode : params->serial_parity;
  std::atomic_ref<uint8_t>(field).store(static_cast<uint8_t>(v));
  return 0;
}

// "ui-messages": the message boxes the user interface drew so far (the last
// 64), each ended by '|': a box that timed out before a screenshot still counts.
// The board's own view of its screen, like "screenshot".
int ctl_ui_messages(const std::vector<std::string>&, std::string& reply) {
  for (const std::string& m : ui_screen_model().messages)
    reply += m + "|";
  return 0;
}

// "status VALUE MASK": changes bits of the DVR status word as the user
// interface will; "status" replies with the word.
int ctl_status(const std::vector<std::string>& w, std::string& reply) {
  uint32_t value = 0, mask = 0;
  if (w.size() == 3 && parse_number(w[1], value) && parse_number(w[2], mask)) {
    set_dvr_status(value, mask, "test");
  } else if (w.size() != 1) {
    reply = "usage: status [VALUE MASK]";
    return -1;
  }
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", get_dvr_status());
  reply = text;
  return 0;
}

// "cmdlink status [MS]": the status word as a command link (instance 1)
// gets it from the board's command server, with a reply time-out of MS
// (default 20000): "status=S word=0x..." (S the link's status code).
int ctl_cmdlink(const std::vector<std::string>& w, std::string& reply) {
  int timeout_ms = 20000;
  std::string why;
  if (w.size() < 2 || w.size() > 3 || w[1] != "status" ||
      (w.size() == 3 && sim_control_number(w[2], 1, 60000, timeout_ms, why) != 0)) {
    reply = "usage: cmdlink status [MS]";
    return -1;
  }
  cmdlink_startup();
  CmdLink* link = nullptr;
  uint8_t st = cmdlink_open(1, cmdlink_server_port(), "127.0.0.1", timeout_ms, &link);
  uint32_t word = 0;
  if (st == CMD_OK)
    st = cmdlink_get_status(link, &word);
  cmdlink_close(link);
  cmdlink_cleanup();
  char text[48];
  std::snprintf(text, sizeof text, "status=%d word=0x%08x", st, word);
  reply = text;
  return 0;
}

int ctl_crash(const std::vector<std::string>&, std::string&) {
  raise(SIGSEGV);
  return 0;
}

void register_test_controls() {
  // Read-only, so on every board.
  sim_control_register("ui-messages", ctl_ui_messages);
  if (board_setting_int("test_controls", 0) != 1)
    return;
  sim_control_register("sleep", ctl_sleep);
  sim_control_register("quit", ctl_quit);
  sim_control_register("crash", ctl_crash);
  sim_control_register("stream", ctl_stream);
  sim_control_register("losses", ctl_losses);
  sim_control_register("playback", ctl_playback);
  sim_control_register("serial", ctl_serial);
  sim_control_register("status", ctl_status);
  sim_control_register("cmdlink", ctl_cmdlink);
}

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

}  // namespace

int main(int argc, char** argv) {
  if (const int rc = check_command_line(argc, argv))
    return rc > 0 ? 0 : 2;
  // Before any thread: the quit signals belong to the signal thread alone.
  signals_block();
  if (board_root_from_args(argc, argv) != 0)
    return 2;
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
