// "tools/board init" run as a user would: the script finds the built tool,
// which lays out the board with its identity in the flash image.
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_init.h"
#include "platform/sim/board_root.h"
#include "platform/sim/sim_flash.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

// Declared so that run_board can hand this process's environment, including the DVR_BUILD_DIR it
// has just set, to the spawned script.
extern char** environ;

namespace {

// The source tree (from ctest's environment, else from this file's path) and
// the build folder (else the folder above this test program).
std::string source_dir() {
  // An environment setting comes first. Otherwise three parent_path steps climb from
  // tests/platform/<this file> to tests/platform, then to tests, then to the source root.
  if (const char* s = std::getenv("DVR_SOURCE_DIR"))
    return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

std::string build_dir() {
  // Without DVR_BUILD_DIR, /proc/self/exe gives this test program's path, and two parent_path
  // steps give the folder above the one holding it. If the link can't be read, the result is an
  // empty string, which run_board still exports.
  if (const char* s = std::getenv("DVR_BUILD_DIR"))
    return s;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().parent_path().string();
}

// Runs tools/board with the arguments; its exit status, or -1.
int run_board(const std::vector<std::string>& args) {
  // The script is spawned by its full path, not looked up on PATH, so it must exist there and be
  // executable.
  std::string script = source_dir() + "/tools/board";
  ::setenv("DVR_BUILD_DIR", build_dir().c_str(), 1);
  std::vector<char*> argv;
  argv.push_back(script.data());
  // posix_spawn needs non-const char pointers, so the arguments are copied, and the copy lives
  // until the spawn returns.
  std::vector<std::string> copy = args;
  for (auto& a : copy)
    argv.push_back(a.data());
  // posix_spawn needs a null pointer to end the argument list.
  argv.push_back(nullptr);
  pid_t pid;
  // posix_spawn reports failure through its return value rather than errno; either way the caller
  // sees -1.
  if (posix_spawn(&pid, script.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int st = 0;
  // A wait failure or a death by signal also gives -1, so a crashed script can't pass for exit
  // status 0, 1 or 2.
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
    return -1;
  return WEXITSTATUS(st);
}

// mkdtemp fills in the XXXXXX in place, so the string must be writable. If it fails, path stays
// empty; the tests assert on that, and the destructor then removes nothing.
struct ScratchDir {
  std::string path;
  ScratchDir() {
    std::string t = "/tmp/dvr-boardtool-XXXXXX";
    if (mkdtemp(t.data()))
      path = t;
  }
  // remove_all is given an error_code so that a failed cleanup can't throw from the destructor.
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty())
      std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

TEST(BoardTool, InitCreatesTheLayout) {
  ASSERT_TRUE(std::filesystem::exists(source_dir() + "/tools/board")) << source_dir();
  ScratchDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // The board folder doesn't exist yet, and init makes it. Once it holds a board, a second init
  // there is refused (see the run against dir with exit status 1).
  const std::string dir = tmp.path + "/board";
  ASSERT_EQ(0, run_board({"init", dir, "--serial", "4242", "--card-size", "8G"}));

  std::string flash = host_file_text(dir + "/dev/mtd0");
  // 16u << 20 is 16,777,216 bytes: the whole flash image is written out at full size.
  ASSERT_EQ(16u << 20, flash.size());
  // The 16 bytes at offset 0x1FFF0 must equal this table exactly.
  const uint8_t identity[16] = {0x26, 0x1c, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0x92, 0x10, 0, 0};
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(identity), 16), flash.substr(0x1FFF0, 16));
  EXPECT_EQ(std::string("\x03\x02\x01\x00", 4), flash.substr(256, 4));
  // The first 255 bytes are all 0xff, and bytes 256 to 259 hold 03 02 01 00.
  EXPECT_EQ(std::string(255, '\xff'), flash.substr(0, 255));
  EXPECT_EQ(0xFFFFFFFFu, le32_at(flash, 260));
  EXPECT_EQ("adv7842 1-0020\n", host_file_text(dir + "/sys/class/video4linux/v4l-subdev0/name"));
  EXPECT_EQ("ch7038b 1-0078\n", host_file_text(dir + "/sys/class/video4linux/v4l-subdev6/name"));
  // Each folder is checked on its own, so a failure message names the missing one.
  for (const char* d : {"/media/mmc", "/sim/card", "/usr/html", "/mnt"})
    EXPECT_TRUE(std::filesystem::is_directory(dir + d)) << d;
  std::string conf = host_file_text(dir + "/sim/board.conf");
  // Each line is searched for with its newline, so the order in the file doesn't matter, but each
  // setting must be a whole line.
  for (const char* line : {"chip = adv7842\n", "format = 1080p30\n", "source = pattern\n", "monitor = 1080p\n",
                           "card_present = 1\n", "card_size = 8G\n", "usb_host = 0\n", "button_front = 0\n",
                           "button_safe_boot = 0\n", "arena_mb = 256\n", "rt_priorities = 0\n",
                           "raised_priority = 1\n"})
    EXPECT_NE(std::string::npos, conf.find(line)) << line;

  // Defaults, and the refusals.
  ASSERT_EQ(0, run_board({"init", tmp.path + "/b2", "--chip", "tp2825", "--card-size", "none"}));
  // No --serial is given here; this checks the little-endian word at 0x1FFFC.
  EXPECT_EQ(100001u, le32_at(host_file_text(tmp.path + "/b2/dev/mtd0"), 0x1FFFC));
  EXPECT_EQ(7206u, le32_at(host_file_text(tmp.path + "/b2/dev/mtd0"), 0x1FFF0));
  ASSERT_EQ(0, run_board({"init", tmp.path + "/b4", "--model", "6539"}));
  // --model lands as a little-endian word at 0x1FFF0, the same place where the b2 run finds 7206.
  EXPECT_EQ(6539u, le32_at(host_file_text(tmp.path + "/b4/dev/mtd0"), 0x1FFF0));
  // A malformed argument exits 2. A well-formed request that is refused, such as port 5 or a
  // non-empty folder, exits 1.
  EXPECT_EQ(2, run_board({"init", tmp.path + "/b5", "--model", "x"}));
  ASSERT_EQ(0, run_board({"init", tmp.path + "/b6", "--usb-ext", "8G", "--usb-int-port", "4", "--usb-ext-port", "0"}));
  const std::string ports = host_file_text(tmp.path + "/b6/sim/board.conf");
  EXPECT_NE(std::string::npos, ports.find("usb_int_port = 4\n")) << ports;
  EXPECT_NE(std::string::npos, ports.find("usb_ext_port = 0\n")) << ports;
  // This checks conf from the first board, which gave no port options: 1 and 2 are the defaults,
  // on adjacent lines in that order.
  EXPECT_NE(std::string::npos, conf.find("usb_int_port = 1\nusb_ext_port = 2\n")) << "the defaults: " << conf;
  EXPECT_EQ(1, run_board({"init", tmp.path + "/b7", "--usb-ext-port", "5"}));  // the hub has four ports
  EXPECT_EQ(2, run_board({"init", tmp.path + "/b7", "--usb-int-port", "one"}));
  // Neither refused b7 run leaves a folder behind.
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/b7"));
  EXPECT_EQ("tp2825 1-0044\n", host_file_text(tmp.path + "/b2/sys/class/video4linux/v4l-subdev0/name"));
  // "--card-size none" leaves out the sim/card folder that the first board has.
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/b2/sim/card"));
  EXPECT_EQ(1, run_board({"init", dir}));  // not empty: left alone
  EXPECT_EQ(2, run_board({"init", tmp.path + "/b3", "--serial", "-1"}));
  EXPECT_EQ(2, run_board({"init", tmp.path + "/b3", "--bogus", "1"}));
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/b3"));
  // "ctl" exits 1 on a board with nothing running, and 2 with no word; with no arguments at all
  // the tool also exits 2.
  EXPECT_EQ(1, run_board({"ctl", dir, "leds"}));  // no program runs on it
  EXPECT_EQ(2, run_board({"ctl", dir}));
  EXPECT_EQ(2, run_board({}));
}

// A board leaves the factory with its settings in the flash, where the program
// loads them: its display output "Auto" on the digital output, the rest the
// program's defaults.
TEST(BoardTool, InitStoresTheFactorySettings) {
  ScratchDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  const std::string dir = tmp.path + "/board";
  ASSERT_EQ(0, run_board({"init", dir}));
  // The new board becomes the simulated root before sim_flash_install loads its flash. Passing
  // nullptr at the end clears the root for later tests.
  ASSERT_EQ(0, board_root_set(dir.c_str()));
  sim_flash_install();
  EXPECT_EQ("2", saved_setting("Display.Output"));
  EXPECT_EQ("AUTO", saved_setting("Display.Standard"));
  // Every entry in kSimFactorySettings must come back from the flash with its listed value.
  for (const SimFactorySetting& f : kSimFactorySettings)
    EXPECT_EQ(f.value, saved_setting(f.name)) << f.name;
  // Recording.StartMode is not among the factory settings, so it reads back as the program's
  // default.
  EXPECT_EQ("0", saved_setting("Recording.StartMode")) << "a default";
  board_root_set(nullptr);
}

// A person at the tool: help and usage texts, and refusals that make nothing.
TEST(BoardTool, HelpPrintsTheUsageAndOptionsItDoesNotKnowMakeNoBoard) {
  ScratchDir tmp;
  ASSERT_FALSE(tmp.path.empty());
  // Run from the scratch folder, where "init --help" once made a board named "--help".
  const auto board = [&](std::vector<std::string> args) {
    // "env -C" runs the tool inside the scratch folder, so any folder a misread option creates
    // lands there, where the final is_empty check catches it. DVR_BUILD_DIR goes in as an env
    // assignment instead of through setenv.
    std::vector<std::string> argv = {"env", "-C", tmp.path, "DVR_BUILD_DIR=" + build_dir(), source_dir() + "/tools/board"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv);
  };
  // Both the top-level --help and "init --help" must print the full usage and exit 0.
  for (const std::vector<std::string>& help : {std::vector<std::string>{"--help"}, {"init", "--help"}}) {
    const ToolResult r = board(help);
    EXPECT_EQ(0, r.status) << help.back() << r.err;
    EXPECT_NE(std::string::npos, r.out.find("usage: board init DIR")) << r.out;
    for (const char* option : {"--chip", "--format", "--monitor", "--usb-input", "--serial", "--model"})
      EXPECT_NE(std::string::npos, r.out.find(option)) << option << " in\n" << r.out;
    // Every picture source, not one as if it were the only one.
    EXPECT_NE(std::string::npos, r.out.find("[--source pattern|moving|fields|flash|bars|black|noise|y4m:FILE]"))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\"board ctl DIR help [WORD]\": its words, or a word's arguments"))
        << r.out;
  }
  struct Refusal {
    std::vector<std::string> args;
    const char* why;
  };
  // Each refusal must exit 2 and name its reason on standard error.
  const Refusal refusals[] = {
      {{"init", "--bogus"}, "\"--bogus\" is not a folder name"},
      {{"init", "b", "--bogus", "1"}, "unknown option --bogus"},
      {{"frobnicate", "b"}, "unknown command frobnicate"},
  };
  for (const Refusal& r : refusals) {
    const ToolResult out = board(r.args);
    EXPECT_EQ(2, out.status) << r.why;
    EXPECT_NE(std::string::npos, out.err.find(r.why)) << out.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "no board was made";

  // The three lines a newcomer needs (scripts/start.sh prints them).
  const ToolResult hints = board({"hints", "/x/board"});
  EXPECT_EQ(0, hints.status) << hints.err;
  EXPECT_NE(std::string::npos, hints.out.find("/x/board/sim/screen.png")) << hints.out;
  EXPECT_NE(std::string::npos, hints.out.find("tools/board ctl /x/board key press N")) << hints.out;
  EXPECT_NE(std::string::npos, hints.out.find("0 Record/Pause")) << hints.out;
  EXPECT_NE(std::string::npos, hints.out.find("tools/board ctl /x/board help")) << hints.out;
  // start.sh must call the hints command with its board root.
  const std::string start = host_file_text(source_dir() + "/scripts/start.sh");
  EXPECT_NE(std::string::npos, start.find("tools/board hints \"$root\"")) << start;
}
