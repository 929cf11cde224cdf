// The simulated board's test control words: they reach into the program
// where no key or command does yet, through its public headers. Only the
// read-only "ui-messages" is on every board; the rest need the board setting
// "test_controls" = 1.
#include "app/sim/test_controls.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture/capture_thread.h"
#include "capture/video_control.h"
#include "core/dvr_status.h"
#include "core/gpio.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "core/stream.h"
#include "display/playback_control.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/capture_sim.h"
#include "platform/sim/control.h"
#include "record/record_thread.h"
#include "remote/cmdlink.h"
#include "ui/screen_model.h"
#include "ui/ui_core.h"

namespace {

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

// The record stream started or stopped from here goes with the user
// interface's recording state, as when the menus start and stop it: else
// the interface finds the stream running without a recording of its own.
// This thread is not the interface's: the state is set once the stream
// runs (the interface, finding the state without the stream, would stop
// it) and cleared before the stream stops. A stream that ends by itself is
// then closed by the menus, as a recording they started is.
int set_record_stream(bool on) {
  if (stream_get_state_by_id(RECORD_STREAM) < 0)
    return -1;
  if (!on)
    dvr_set_recording_state(0, 0);
  const int state = stream_set_state_by_id(RECORD_STREAM, on ? 1 : 0);
  if (on)
    dvr_set_recording_state(1, 0);
  return state;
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
  const bool on = w.size() == 3 && w[2] == "1";
  const int state = w.size() == 2          ? stream_get_state_by_id(id)
                    : id == RECORD_STREAM ? set_record_stream(on)
                                          : stream_set_state_by_id(id, on ? 1 : 0);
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
// "capture=N board=N encoder=N split=N repeat=N fields=N failed=N size=N write=N":
// dropped by the capture thread; found no buffer on the board or lost while
// the host held the board up; passed over by channel A's encoder (captured
// before the picture it encoded last); lost between two files of a
// recording. And the frames the capture repeated when none came in time (a
// picture then appears twice), the fields channel A dropped without their
// pair (an interlaced input captured field by field: each costs its frame),
// the pictures whose encoder call failed, and those channel A passed over
// for their size (the capture output not yet built for a new input), and
// the pictures a recording took that a failed write to its medium kept off
// its file (cut off with the file's end, or taken after the failure until
// the recording stopped). Last, "input=N": the number (barcode) of the
// input's next picture, so that a test can tell which pictures the input
// made before and after a recording.
int ctl_losses(const std::vector<std::string>&, std::string& reply) {
  const SimCaptureStats s = sim_capture_stats();
  reply = "capture=" + std::to_string(capture_dropped(0)) + " board=" + std::to_string(s.missed[0] + s.stalled) +
          " encoder=" + std::to_string(video_late_pictures(0)) + " split=" + std::to_string(record_split_losses()) +
          " repeat=" + std::to_string(capture_repeated(0)) + " fields=" + std::to_string(video_unpaired_fields(0)) +
          " failed=" + std::to_string(video_failed_pictures(0)) + " size=" + std::to_string(video_wrong_size_pictures(0)) +
          " write=" + std::to_string(record_write_error_losses()) + " input=" + std::to_string(s.input_next & 0xFFFF);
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

// The test words, with the synopsis of their arguments ("help WORD"): a
// read-only word is served on every board.
struct TestControl {
  const char* word;
  SimControlHandler run;
  bool read_only;
  const char* args;
};

constexpr TestControl kTestControls[] = {
    {"ui-messages", ctl_ui_messages, true, "(no arguments) replies the message boxes drawn, each ended by |"},
    {"sleep", ctl_sleep, false, "(no arguments) asks the gpio thread to suspend"},
    {"quit", ctl_quit, false, "1|2|3"},
    {"crash", ctl_crash, false, "(no arguments) faults the control thread"},
    {"stream", ctl_stream, false, "ID [0|1]"},
    {"losses", ctl_losses, false, "(no arguments) replies the frames lost"},
    {"playback", ctl_playback, false, "FILE"},
    {"serial", ctl_serial, false, "baud|protocol|start|parity N | lines"},
    {"status", ctl_status, false, "[VALUE MASK]"},
    {"cmdlink", ctl_cmdlink, false, "status [MS]"},
};

}  // namespace

void register_test_controls() {
  const bool all = board_setting_int("test_controls", 0) == 1;
  for (const TestControl& c : kTestControls)
    if (all || c.read_only)
      sim_control_register(c.word, c.run, c.args);
}
