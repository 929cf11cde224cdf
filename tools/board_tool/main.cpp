// dvr-board: creates and drives simulated boards (tools/board runs it).
//   dvr-board init DIR [OPTION VALUE]...   a fresh board root, the factory's settings in its flash
//   dvr-board ctl DIR WORDS...             one line to a running board's control channel
//   dvr-board hints DIR                    where a board's screen is and how to press its keys
// The options of init are one table: parsing and the usage text come from it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/registrations.h"
#include "core/flash.h"
#include "core/param_store.h"
#include "platform/sim/board_init.h"
#include "platform/sim/board_root.h"
#include "platform/sim/control.h"
#include "platform/sim/picture.h"
#include "platform/sim/sim_flash.h"

namespace {

// Sets one option from its value; false (with the reason printed) when the value is bad.
using OptionSetter = bool (*)(SimBoardOptions& opt, const std::string& value);

struct InitOption {
  const char* name;
  const char* value;  // what the value is, in the usage text
  OptionSetter set;
};

// A hub port: one digit, 0 for none (board init refuses a port the hub lacks).
bool set_port(const char* what, const std::string& v, int& out) {
  if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
    std::fprintf(stderr, "board: bad %s \"%s\" (0 for none, or a port of the hub)\n", what, v.c_str());
    return false;
  }
  out = v[0] - '0';
  return true;
}

bool set_number(const char* what, const std::string& v, uint32_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || v[0] == '-' || n > 0xFFFFFFFFull) {
    std::fprintf(stderr, "board: bad %s \"%s\"\n", what, v.c_str());
    return false;
  }
  out = static_cast<uint32_t>(n);
  return true;
}

constexpr InitOption kInitOptions[] = {
    {"--chip", "adv7842|tp2825", [](SimBoardOptions& o, const std::string& v) { o.chip = v; return true; }},
    {"--format", "1080p30", [](SimBoardOptions& o, const std::string& v) { o.format = v; return true; }},
    {"--source", kSimSourceNames, [](SimBoardOptions& o, const std::string& v) { o.source = v; return true; }},
    {"--monitor", "1080p|none|EDID", [](SimBoardOptions& o, const std::string& v) { o.monitor = v; return true; }},
    {"--encoder", "ch7038b|hdmitx", [](SimBoardOptions& o, const std::string& v) { o.encoder = v; return true; }},
    {"--card-size", "32G|none", [](SimBoardOptions& o, const std::string& v) { o.card_size = v; return true; }},
    {"--usb-int", "8G|none", [](SimBoardOptions& o, const std::string& v) { o.usb_int = v; return true; }},
    {"--usb-ext", "8G|none", [](SimBoardOptions& o, const std::string& v) { o.usb_ext = v; return true; }},
    {"--usb-int-port", "0-4",
     [](SimBoardOptions& o, const std::string& v) { return set_port("--usb-int-port", v, o.usb_int_port); }},
    {"--usb-ext-port", "0-4",
     [](SimBoardOptions& o, const std::string& v) { return set_port("--usb-ext-port", v, o.usb_ext_port); }},
    {"--usb-input", "none|keyboard,mouse,touch",
     [](SimBoardOptions& o, const std::string& v) { o.usb_input = v; return true; }},
    {"--serial", "N", [](SimBoardOptions& o, const std::string& v) { return set_number("serial number", v, o.serial); }},
    {"--model", "N", [](SimBoardOptions& o, const std::string& v) { return set_number("model number", v, o.model); }},
};

const InitOption* find_option(const std::string& name) {
  for (const InitOption& o : kInitOptions)
    if (name == o.name)
      return &o;
  return nullptr;
}

void print_usage(FILE* to) {
  std::string init = "usage: board init DIR";
  std::string line = init;
  for (const InitOption& o : kInitOptions) {
    const std::string item = std::string(" [") + o.name + " " + o.value + "]";
    if (line.size() + item.size() > 100) {
      std::fprintf(to, "%s\n", line.c_str());
      line = std::string(init.size(), ' ');
    }
    line += item;
  }
  std::fprintf(to,
               "%s\n"
               "       board ctl DIR WORDS...   one line to the control channel of the program running on DIR\n"
               "                                (\"board ctl DIR help [WORD]\": its words, or a word's arguments)\n"
               "       board hints DIR          where DIR's screen is and how to press its keys\n"
               "       board --help\n",
               line.c_str());
}

int usage() {
  print_usage(stderr);
  return 2;
}

bool asks_for_help(const std::string& a) { return a == "--help" || a == "-h"; }

// A board folder is named by a path, never by something that looks like an option.
bool folder_name_ok(const std::string& dir) {
  if (!dir.empty() && dir[0] != '-')
    return true;
  std::fprintf(stderr, "board: \"%s\" is not a folder name (an option?)\n", dir.c_str());
  return false;
}

// Standard error set aside for a while: the settings store logs what it does
// as the program does, and a user of the tool asked for a board, not for the
// program's log.
class StderrAside {
public:
  StderrAside() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~StderrAside() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }
  StderrAside(const StderrAside&) = delete;
  StderrAside& operator=(const StderrAside&) = delete;

private:
  int saved_ = -1;
};

// Stores the factory's settings in the new board's flash as the program
// saves its own: the defaults with kSimFactorySettings over them. "" or
// what went wrong.
std::string store_factory_settings() {
  StderrAside aside;
  sim_flash_install();
  if (mtd_open() != 0)
    return "the flash does not open";
  static ParamBlock block;  // the settings store keeps pointing at it
  init_param(&block);
  std::string problem;
  for (const SimFactorySetting& s : kSimFactorySettings) {
    if (const char* err = param_set_by_text(s.name, s.value)) {
      problem = std::string(s.name) + " = " + s.value + ": " + err;
      break;
    }
  }
  if (problem.empty() && save_param_block(&block) != 0)
    problem = "the settings were not written";
  mtd_close();
  return problem;
}

int write_factory_settings(const std::string& dir) {
  if (board_root_set(dir.c_str()) != 0) {
    std::fprintf(stderr, "board init: cannot use %s as a board root\n", dir.c_str());
    return -1;
  }
  const std::string problem = store_factory_settings();
  board_root_set(nullptr);
  if (problem.empty())
    return 0;
  std::fprintf(stderr, "board init: factory settings in %s/dev/mtd0: %s\n", dir.c_str(), problem.c_str());
  return -1;
}

int cmd_init(int argc, char** argv) {
  if (argc < 1 || !folder_name_ok(argv[0]))
    return usage();
  const std::string dir = argv[0];
  SimBoardOptions opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const InitOption* o = find_option(a);
    if (!o) {
      std::fprintf(stderr, "board: unknown option %s\n", a.c_str());
      return usage();
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "board: %s needs a value (%s)\n", a.c_str(), o->value);
      return usage();
    }
    if (!o->set(opt, argv[++i]))
      return 2;
  }
  if (sim_board_init(dir, opt) != 0 || write_factory_settings(dir) != 0)
    return 1;
  std::printf("board: created %s\n", dir.c_str());
  return 0;
}

// One line to the control channel of the program running on the board.
int cmd_ctl(int argc, char** argv) {
  if (argc < 2 || !folder_name_ok(argv[0]))
    return usage();
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(argv[0], ec);
  if (ec) {
    std::fprintf(stderr, "board: %s: %s\n", argv[0], ec.message().c_str());
    return 2;
  }
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1)
      line += ' ';
    line += argv[i];
  }
  std::string reply;
  if (sim_control_send(root.string(), line, reply) != 0) {
    std::fprintf(stderr, "board: %s\n", reply.c_str());
    return 1;
  }
  std::printf("%s\n", reply.c_str());
  return reply.rfind("ok", 0) == 0 ? 0 : 1;
}

// The three things a newcomer needs: the screen, the keys, the other controls.
int cmd_hints(int argc, char** argv) {
  if (argc != 1 || !folder_name_ok(argv[0]))
    return usage();
  const std::string dir = argv[0];
  std::printf("screen:   %s/sim/screen.png shows the video output (renewed every 2 s)\n", dir.c_str());
  std::printf("keys:     tools/board ctl %s key press N   (by default 0 Record/Pause, 1 Stop/Back, 2 Snapshot, "
              "3 Down/Mute/FF, 4 Menu/Ok, 6 Up/Unmute/Rew)\n",
              dir.c_str());
  std::printf("controls: tools/board ctl %s help   lists every control word\n", dir.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  if (argc < 2)
    return usage();
  const std::string cmd = argv[1];
  for (int i = 1; i < argc; ++i) {
    // After "ctl DIR" the words are the control line's own.
    if (cmd == "ctl" && i > 2)
      break;
    if (asks_for_help(argv[i])) {
      print_usage(stdout);
      return 0;
    }
  }
  if (cmd == "init")
    return cmd_init(argc - 2, argv + 2);
  if (cmd == "ctl")
    return cmd_ctl(argc - 2, argv + 2);
  if (cmd == "hints")
    return cmd_hints(argc - 2, argv + 2);
  std::fprintf(stderr, "board: unknown command %s\n", cmd.c_str());
  return usage();
}
