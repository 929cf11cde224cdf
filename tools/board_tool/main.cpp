// dvr-board: creates and drives simulated boards.
//   dvr-board init DIR [--chip adv7842|tp2825] [--format 1080p30] [--source pattern]
//                      [--monitor 1080p|none|EDID] [--encoder ch7038b|hdmitx]
//                      [--card-size 32G|none] [--usb-int 8G|none] [--usb-ext 8G|none]
//                      [--usb-int-port 0-4] [--usb-ext-port 0-4]
//                      [--usb-input none|keyboard,mouse,touch]
//                      [--serial N] [--model N]
//   dvr-board ctl DIR WORDS...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/sim/board_init.h"
#include "platform/sim/control.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: board init DIR [--chip adv7842|tp2825] [--format 1080p30] [--source pattern]\n"
               "                      [--monitor 1080p|none|EDID] [--encoder ch7038b|hdmitx]\n"
               "                      [--card-size 32G|none] [--usb-int 8G|none] [--usb-ext 8G|none]\n"
               "                      [--usb-int-port 0-4] [--usb-ext-port 0-4]\n"
               "                      [--usb-input none|keyboard,mouse,touch]\n"
               "                      [--serial N] [--model N]\n"
               "       board ctl DIR WORDS...\n");
  return 2;
}

int cmd_init(int argc, char** argv) {
  if (argc < 1)
    return usage();
  std::string dir = argv[0];
  SimBoardOptions opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "board: %s needs a value\n", a.c_str());
      return usage();
    }
    std::string v = argv[++i];
    if (a == "--chip") {
      opt.chip = v;
    } else if (a == "--format") {
      opt.format = v;
    } else if (a == "--source") {
      opt.source = v;
    } else if (a == "--monitor") {
      opt.monitor = v;
    } else if (a == "--encoder") {
      opt.encoder = v;
    } else if (a == "--card-size") {
      opt.card_size = v;
    } else if (a == "--usb-int") {
      opt.usb_int = v;
    } else if (a == "--usb-ext") {
      opt.usb_ext = v;
    } else if (a == "--usb-input") {
      opt.usb_input = v;
    } else if (a == "--usb-int-port" || a == "--usb-ext-port") {
      if (v.size() != 1 || v[0] < '0' || v[0] > '9') {
        std::fprintf(stderr, "board: bad %s \"%s\" (0 for none, or a port of the hub)\n", a.c_str(), v.c_str());
        return 2;
      }
      (a == "--usb-int-port" ? opt.usb_int_port : opt.usb_ext_port) = v[0] - '0';
    } else if (a == "--serial" || a == "--model") {
      char* end = nullptr;
      errno = 0;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (errno != 0 || end == v.c_str() || *end != '\0' || v[0] == '-' || n > 0xFFFFFFFFull) {
        std::fprintf(stderr, "board: bad %s \"%s\"\n", a == "--serial" ? "serial number" : "model number", v.c_str());
        return 2;
      }
      (a == "--serial" ? opt.serial : opt.model) = static_cast<uint32_t>(n);
    } else {
      std::fprintf(stderr, "board: unknown option %s\n", a.c_str());
      return usage();
    }
  }
  if (sim_board_init(dir, opt) != 0)
    return 1;
  std::printf("board: created %s\n", dir.c_str());
  return 0;
}

// One line to the control channel of the program running on the board.
int cmd_ctl(int argc, char** argv) {
  if (argc < 2)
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return usage();
  std::string cmd = argv[1];
  if (cmd == "init")
    return cmd_init(argc - 2, argv + 2);
  if (cmd == "ctl")
    return cmd_ctl(argc - 2, argv + 2);
  return usage();
}
