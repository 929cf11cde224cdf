/*
 * Runs the simulated board's text control channel, which maps a line's first word to a handler in
 * a table shared by every caller. sim_control_run splits a line into words, finds the handler
 * under the lock, calls it with the lock released, and wraps its reply as "ok ..." or "error:
 * ...". sim_control_start binds a Unix stream socket under the board root and starts a thread that
 * takes one client at a time: it reads one line, runs it, writes one reply line and closes the
 * connection. sim_control_stop wakes that thread through an eventfd, joins it, and removes the
 * socket only while it is still the one this process bound. sim_control_send is the client side:
 * it connects, sends a line and reads until the server closes the connection.
 */
#include "platform/sim/control.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/fileio.h"
#include "platform/sim/capture_sim.h"
#include "platform/sim/card.h"
#include "platform/sim/display_sim.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/input_sim.h"
#include "platform/sim/picture.h"
#include "platform/sim/serial_tty.h"
#include "platform/sim/sound_sim.h"
#include "platform/sim/usb_hub.h"
#include "platform/sim/watchdog_device.h"

namespace {

// read_line gives up on a client once this many bytes have arrived without a newline.
constexpr size_t kLineMax = 1024;
// The server thread sleeps through the whole press, so any other client waits this long as well.
constexpr int kPressMs = 500;
// Applies to each poll while a line is read, so a client that sends slowly in small chunks can
// take longer in total.
constexpr int kClientTimeoutMs = 2000;
// GPIO of each "Keys.Map" entry, entry 0 first.
constexpr int kKeyMapGpio[9] = {26, 27, 61, 62, 63, 64, 28, 29, 30};
// These are the lines "leds" reports; a level of 1 means lit.
constexpr int kLedRed = 22, kLedSleep = 35, kLedError = 37;

// A word of the channel: its handler and the synopsis of its arguments ("" none).
struct Control {
  // This is never null inside the table, because sim_control_register erases a word rather than
  // storing a null handler.
  SimControlHandler run = nullptr;
  std::string args;
};

// Only the handlers table is guarded by the lock. The descriptors, thread and path are set by
// start and stop, and the server thread reads the descriptors without the lock.
struct ControlState {
  std::mutex lock;
  std::map<std::string, Control> handlers;
  pthread_t thread{};
  // Becomes true only once the thread exists; stop relies on it to decide whether to signal and
  // join.
  bool running = false;
  int listen_fd = -1;
  // This is an eventfd. A write to it makes serve's poll return, and the thread then exits.
  int stop_fd = -1;
  std::string path;
  // The socket this process bound at path: only that one is removed at the
  // stop (a later instance may have made its own there meanwhile).
  dev_t dev = 0;
  // Recorded with dev by an lstat right after bind.
  ino_t ino = 0;
};

ControlState& state() {
  static ControlState* s = new ControlState;  // never destroyed: the server may run at exit
  return *s;
}

// Uses the rules of sim_control_number but drops its error text, so each caller writes its own
// usage reply instead.
bool parse_int(const std::string& s, int lo, int hi, int& out) {
  std::string why;
  return sim_control_number(s, lo, hi, out, why) == 0;
}

// Sleeps on the monotonic clock. On EINTR the remaining time is written back into ts and slept
// again, so a signal cannot shorten the wait. For example, 500 gives {0, 500000000}.
void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

// "hold" drives the line low (0) and "release" drives it high (1). If sim_gpio_set_input fails,
// reply stays empty, and sim_control_run then reports "error: failed".
int line_action(const std::string& action, int gpio, std::string& reply) {
  if (action == "hold")
    return sim_gpio_set_input(gpio, 0);
  if (action == "release")
    return sim_gpio_set_input(gpio, 1);
  if (action == "press") {
    if (sim_gpio_set_input(gpio, 0) != 0)
      return -1;
    sleep_ms(kPressMs);
    return sim_gpio_set_input(gpio, 1);
  }
  reply = "unknown action \"" + action + "\" (press, hold or release)";
  return -1;
}

// The index is checked before the action, so "key foo 9" gets the usage text while "key foo 3"
// gets "unknown action". Index 3 maps to GPIO 62.
int ctl_key(const std::vector<std::string>& w, std::string& reply) {
  int index = 0;
  if (w.size() != 3 || !parse_int(w[2], 0, 8, index)) {
    reply = "usage: key press|hold|release N (Keys.Map index 0-8)";
    return -1;
  }
  return line_action(w[1], kKeyMapGpio[index], reply);
}

// "get" puts the level digit in reply, so sim_control_run returns "ok 1" or "ok 0".
int ctl_gpio(const std::vector<std::string>& w, std::string& reply) {
  int line = 0;
  if (w.size() != 3 || !parse_int(w[2], 0, kGpioLines - 1, line)) {
    reply = "usage: gpio press|hold|release|get G (0-127)";
    return -1;
  }
  if (w[1] == "get") {
    reply = std::to_string(sim_gpio_level(line));
    return 0;
  }
  return line_action(w[1], line, reply);
}

// The setting is written first, and the GPIO is driven only if that write succeeds. Held (1)
// drives the input low. The result of sim_gpio_set_input is not checked.
int ctl_button(const std::vector<std::string>& w, std::string& reply) {
  int held = 0;
  if (w.size() != 3 || (w[1] != "front" && w[1] != "safe_boot") || !parse_int(w[2], 0, 1, held)) {
    reply = "usage: button front|safe_boot 0|1";
    return -1;
  }
  bool front = w[1] == "front";
  if (board_setting_set(front ? "button_front" : "button_safe_boot", held ? "1" : "0") != 0) {
    reply = "cannot write the board settings";
    return -1;
  }
  sim_gpio_set_input(front ? kGpioFrontButton : kGpioSafeBoot, held ? 0 : 1);
  return 0;
}

// Extra arguments are ignored, so "leds x" also succeeds.
int ctl_leds(const std::vector<std::string>&, std::string& reply) {
  reply = "red=" + std::to_string(sim_gpio_level(kLedRed)) + " sleep=" + std::to_string(sim_gpio_level(kLedSleep)) +
          " error=" + std::to_string(sim_gpio_level(kLedError));
  return 0;
}

int ctl_watchdog(const std::vector<std::string>&, std::string& reply) {
  reply = std::string("open=") + (sim_watchdog_open() ? "1" : "0") + " kicks=" + std::to_string(sim_watchdog_kicks());
  return 0;
}

// The return value of pf_read_file is not checked. Newlines become spaces so that the reply stays
// on a single line.
int ctl_power(const std::vector<std::string>&, std::string& reply) {
  std::string text;
  pf_read_file("/sys/power/state", text, 4096);
  for (char& c : text)
    if (c == '\n')
      c = ' ';
  reply = text;
  return 0;
}

// "help": the words of the channel, read from the table it dispatches on;
// "help WORD": that word's arguments.
int ctl_help(const std::vector<std::string>& w, std::string& reply) {
  ControlState& s = state();
  // This does not wait on its own caller, because sim_control_run releases the lock before it
  // calls a handler.
  std::lock_guard<std::mutex> g(s.lock);
  if (w.size() > 2) {
    reply = "usage: help [WORD]";
    return -1;
  }
  if (w.size() == 2) {
    const auto it = s.handlers.find(w[1]);
    if (it == s.handlers.end()) {
      reply = "unknown control \"" + w[1] + "\" (\"help\" lists the words)";
      return -1;
    }
    reply = w[1] + " " + (it->second.args.empty() ? "(no arguments)" : it->second.args);
    return 0;
  }
  reply = "words:";
  // A std::map iterates in key order, so the words come out sorted, for example "words: button
  // card display ...".
  for (const auto& entry : s.handlers)
    reply += " " + entry.first;
  return 0;
}

// The board's own words, one row each, with the synopsis of their arguments
// ("help WORD"); a program adds its words with sim_control_register. "help"
// lists them from the table the channel dispatches on, and README.md's list
// of the board is checked against these rows (sim_control_board_words).
struct BoardWord {
  const char* word;
  SimControlHandler run;
  const char* args;
};

// Several words share one handler: display and screenshot share one, and signal, format, source
// and fault share another. Such a handler tells them apart by words[0].
constexpr BoardWord kBoardWords[] = {
    {"help", ctl_help, "[WORD] (the words, or the arguments of one)"},
    {"key", ctl_key, "press|hold|release N (Keys.Map index 0-8)"},
    {"gpio", ctl_gpio, "press|hold|release|get G (0-127)"},
    {"button", ctl_button, "front|safe_boot 0|1"},
    {"leds", ctl_leds, "(no arguments) replies red=L sleep=L error=L (1 lit)"},
    {"watchdog", ctl_watchdog, "(no arguments) replies open=0|1 kicks=N"},
    {"power", ctl_power, "(no arguments) replies what was written to /sys/power/state"},
    {"card", sim_card_control,
     "insert [SIZE] | remove | protect on|off | fail-mount ERRNO [COUNT] | fail-writes ERRNO [COUNT|always] | "
     "cut-after BYTES|off"},
    {"usb-drive", sim_usb_drive_control,
     "int|ext insert [SIZE] | remove | hang | protect on|off | fail-mount ERRNO [COUNT] | fail-writes ERRNO "
     "[COUNT|always]"},
    {"usb-hub", sim_usb_hub_control, "(no arguments) replies each port's power and how often it was switched off"},
    {"display", sim_display_control,
     "fail S_OUTPUT|REQBUFS|STREAMON|QBUF|DQBUF|G_EDID [COUNT|always] | clear | status"},
    {"screenshot", sim_display_control, "NAME [osd]"},
    {"tty", sim_serial_control, "(no arguments) replies the serial port's far end and its settings"},
    {"signal", sim_capture_control, "on|off"},
    {"format", sim_capture_control, "NAME"},
    {"source", sim_capture_control, kSimSourceNames},
    {"fault", sim_capture_control,
     "stop|resume|black|unblack|srcchange|clear | early N | loseslice N | badbuf 1|2|3 | missing ENTITY | "
     "fail QBUF|DQBUF|STREAMON|STREAMOFF|S_FMT|REQBUFS [COUNT|always]"},
    {"sound", sim_sound_control, "xrun | stall MS | lag MS"},
    {"usb-input", sim_input_control, "plug|unplug keyboard|mouse|touch"},
    {"kbd", sim_input_control, "press|hold|release KEY (a Linux key name, e.g. KEY_A or ENTER)"},
    {"type", sim_input_control, "TEXT"},
    {"mouse", sim_input_control, "move DX DY | click [X Y] (OSD pixels)"},
    {"touch", sim_input_control, "tap X Y (OSD pixels)"},
};

// The caller holds the lock. This fills only an empty table, so the built-ins go in before a
// program's first registration, and a program word with the same name replaces the built-in. If
// every word has been removed, the next call restores the built-ins.
void register_builtin(ControlState& s) {
  if (!s.handlers.empty())
    return;
  for (const BoardWord& w : kBoardWords)
    s.handlers[w.word] = Control{w.run, w.args};
}

// Runs of spaces, tabs, CR and LF all separate words, and there is no quoting. For example, " key
// press 3\r" gives {"key", "press", "3"}, and "type hello world" gives three words.
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
      i++;
    size_t start = i;
    while (i < line.size() && !(line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
      i++;
    if (i > start)
      words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads one line from a client within the time-out; false when none came.
bool read_line(int fd, std::string& line) {
  // The caller passes an empty line. When the client closes after sending bytes without a newline,
  // those bytes still count as the line. Anything after the first newline is dropped.
  char buf[256];
  while (line.size() < kLineMax) {
    pollfd p{fd, POLLIN, 0};
    // A poll error or a timeout ends the read, and serve then replies "error: no control line".
    if (poll(&p, 1, kClientTimeoutMs) <= 0)
      return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return !line.empty();
    line.append(buf, static_cast<size_t>(n));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) {
      line.resize(nl);
      return true;
    }
  }
  return false;
}

// MSG_NOSIGNAL makes a client that has already hung up cause a failed send rather than SIGPIPE. On
// the first failure the rest of the text is dropped without notice.
void write_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = send(fd, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n <= 0)
      return;
    off += static_cast<size_t>(n);
  }
}

// Clients are served one after another on this thread; later connections wait in the listen
// backlog of 8.
void* serve(void*) {
  pthread_setname_np(pthread_self(), "board-ctl");
  ControlState& s = state();
  for (;;) {
    pollfd fds[2] = {{s.listen_fd, POLLIN, 0}, {s.stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return nullptr;
    }
    // The stop request is checked before accept, so it wins even when a client is waiting at the
    // same time.
    if (fds[1].revents)
      return nullptr;
    int c = accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0)
      continue;
    std::string line;
    // The handler runs on this thread, so a slow control such as "press" delays the next client.
    std::string reply = read_line(c, line) ? sim_control_run(line) : "error: no control line";
    write_all(c, reply + "\n");
    close(c);
  }
}

// Removes the socket at the path only while it is still the one this
// process bound.
void remove_own_socket(const ControlState& s) {
  // The device and inode come from start. If another instance has replaced the socket at the path,
  // they differ, and that socket is left alone.
  struct stat st {};
  if (lstat(s.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != s.dev || st.st_ino != s.ino)
    return;
  unlink(s.path.c_str());
}

bool make_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating NUL, so the longest path that fits is one byte shorter
  // than sun_path.
  if (path.size() >= sizeof addr.sun_path)
    return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

// The limit of nine digits keeps v at or below 999999999 before the range check. Leading zeros are
// accepted: "007" gives 7, while "-1", "+1" and "0x10" are refused.
int sim_control_number(const std::string& word, int lo, int hi, int& out, std::string& reply) {
  const auto refuse = [&] {
    reply = "bad number \"" + word + "\" (" + std::to_string(lo) + "-" + std::to_string(hi) + ")";
    return -1;
  };
  if (word.empty() || word.size() > 9)
    return refuse();
  int64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9')
      return refuse();
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi)
    return refuse();
  out = static_cast<int>(v);
  return 0;
}

// "always" yields -1 only when allow_always is set. On any other failure, this function's count
// wording replaces the reply from sim_control_number. For example, "always" without permission
// gives "bad count \"always\" (0-100000)".
int sim_control_count(const std::string& word, bool allow_always, int& out, std::string& reply) {
  if (allow_always && word == "always") {
    out = -1;
    return 0;
  }
  if (sim_control_number(word, 0, kSimMaxCount, out, reply) == 0)
    return 0;
  reply = "bad count \"" + word + "\" (0-" + std::to_string(kSimMaxCount) + (allow_always ? ", or always)" : ")");
  return -1;
}

// Registering a null handler erases the word, and that can remove a built-in word as well.
void sim_control_register(const std::string& word, SimControlHandler handler, const std::string& args) {
  ControlState& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  register_builtin(s);
  if (handler)
    s.handlers[word] = Control{handler, args};
  else
    s.handlers.erase(word);
}

std::string sim_control_run(const std::string& line) {
  std::vector<std::string> words = split_words(line);
  if (words.empty())
    return "error: empty control line";
  SimControlHandler h = nullptr;
  {
    ControlState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    register_builtin(s);
    auto it = s.handlers.find(words[0]);
    if (it != s.handlers.end())
      h = it->second.run;
  }
  if (!h)
    return "error: unknown control \"" + words[0] + "\"";
  std::string reply;
  if (h(words, reply) != 0)
    return "error: " + (reply.empty() ? std::string("failed") : reply);
  // A reply that already starts with "ok" is passed through as it is. Otherwise "" becomes "ok"
  // and "1" becomes "ok 1".
  if (reply.rfind("ok", 0) == 0)
    return reply;
  return reply.empty() ? "ok" : "ok " + reply;
}

// Reads the static table rather than the live map, so words a program registered or removed make
// no difference here.
std::vector<std::string> sim_control_board_words() {
  std::vector<std::string> words;
  for (const BoardWord& w : kBoardWords)
    words.emplace_back(w.word);
  return words;
}

// For example, the root "/tmp/b" gives "/tmp/b/sim/ctl".
std::string sim_control_socket(const std::string& root) { return root + "/sim/ctl"; }

int sim_control_start() {
  ControlState& s = state();
  if (s.running)
    return 0;
  // An empty board root fails without writing anything to standard error.
  std::string root = board_root();
  if (root.empty())
    return -1;
  s.path = sim_control_socket(root);
  sockaddr_un addr;
  if (!make_address(s.path, addr)) {
    std::fprintf(stderr, "board control: socket path too long: %s\n", s.path.c_str());
    return -1;
  }
  s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  s.stop_fd = eventfd(0, EFD_CLOEXEC);
  // Every failure path calls sim_control_stop. Because running is still false at that point, it
  // only closes whichever descriptors were opened.
  if (s.listen_fd < 0 || s.stop_fd < 0) {
    std::fprintf(stderr, "board control: socket: %s\n", std::strerror(errno));
    sim_control_stop();
    return -1;
  }
  // Left behind by an instance that was killed: the instance guard has ended
  // every other instance on this board before the channel starts.
  unlink(s.path.c_str());
  if (bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s.listen_fd, 8) != 0) {
    std::fprintf(stderr, "board control: %s: %s\n", s.path.c_str(), std::strerror(errno));
    sim_control_stop();
    return -1;
  }
  // Records the identity of the socket just bound, which remove_own_socket later compares against.
  struct stat st {};
  if (lstat(s.path.c_str(), &st) != 0) {
    std::fprintf(stderr, "board control: %s: %s\n", s.path.c_str(), std::strerror(errno));
    sim_control_stop();
    return -1;
  }
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  if (pthread_create(&s.thread, nullptr, serve, nullptr) != 0) {
    std::fprintf(stderr, "board control: cannot start its thread\n");
    sim_control_stop();
    return -1;
  }
  s.running = true;
  return 0;
}

// Also serves start's failure paths. The thread is joined before the socket is removed and the
// descriptors are closed, so serve never polls a closed descriptor.
void sim_control_stop() {
  ControlState& s = state();
  if (s.running) {
    uint64_t one = 1;
    ssize_t n = write(s.stop_fd, &one, sizeof one);
    (void)n;
    pthread_join(s.thread, nullptr);
    s.running = false;
    remove_own_socket(s);
  }
  for (int* fd : {&s.listen_fd, &s.stop_fd}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

// Blocks for at most 10 seconds waiting for each chunk of the reply. The reply ends when the
// server closes the connection, and trailing newlines are stripped.
int sim_control_send(const std::string& root, const std::string& line, std::string& reply) {
  sockaddr_un addr;
  std::string path = sim_control_socket(root);
  if (!make_address(path, addr)) {
    reply = "socket path too long: " + path;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reply = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply = "no program is running on " + root + " (" + std::strerror(errno) + ")";
    close(fd);
    return -1;
  }
  write_all(fd, line + "\n");
  reply.clear();
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      reply = "no reply";
      close(fd);
      return -1;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    // EOF ends the loop. A read error also ends it, and the text received so far is returned with
    // 0.
    if (n <= 0)
      break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  while (!reply.empty() && reply.back() == '\n')
    reply.pop_back();
  return 0;
}
