// Start-up variants that depend on the board: the sub-device probe (AHD
// decoder, a development board with "DAVINCI CCDC") and the login console.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/flash.h"
#include "core/param_store.h"
#include "platform/shell.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

// Counts whole-string matches only, not substrings: for {"sync", "sync x"} and "sync" the result
// is 1.
size_t count_of(const std::vector<std::string>& v, const std::string& what) {
  size_t n = 0;
  for (const auto& s : v)
    n += s == what;
  return n;
}

// The login console asks for a login: never "-n -l /bin/sh".
constexpr const char* kGetty = "spawn /sbin/getty 115200 /dev/ttyS0";

// Fails once for each command that contains "/bin/sh" anywhere in it, so a shell console started
// under any form of command is caught.
void expect_no_shell_console(const std::vector<std::string>& history) {
  for (const auto& cmd : history)
    EXPECT_EQ(std::string::npos, cmd.find("/bin/sh")) << cmd;
}

}  // namespace

// A board whose probe finds the tp2825 decoder logs the decoder with its bus address, enables AHD,
// reports the model line and starts no login console.
TEST(BootProbe, AhdDecoderSetsTheModel) {
  SimBoardOptions opt;
  opt.chip = "tp2825";
  TestBoard tb(opt);
  ASSERT_TRUE(tb.ok());
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  std::string out = run.output();
  EXPECT_NE(std::string::npos, out.find("v4l-subdev0 is tp2825 1-0044\n")) << out;
  EXPECT_NE(std::string::npos, out.find("AHD enabled\n")) << out;
  EXPECT_NE(std::string::npos, out.find("Kestrany Model 7206, Serial #")) << out;
  EXPECT_EQ(0u, count_of(shell_history(), kGetty));
  run.signal(SIGTERM);
  int st = run.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
}

// A development board (first sub-device "DAVINCI CCDC"): every name is
// logged, a login console is started and the exit status is -1.
TEST(BootProbe, DevelopmentBoardListsItsDevicesAndStartsAConsole) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  namespace fs = std::filesystem;
  std::string sys = tb.host("/sys/class/video4linux");
  // The loop streams the index after each name, so sub-device 0 gets "DAVINCI CCDC0" and the
  // others "subdev1" to "subdev6".
  for (int i = 0; i <= 6; i++) {
    fs::create_directories(sys + "/v4l-subdev" + std::to_string(i));
    std::ofstream(sys + "/v4l-subdev" + std::to_string(i) + "/name") << (i == 0 ? "DAVINCI CCDC" : "subdev") << i
                                                                      << "\n";
  }
  // Sub-device 0's name file is rewritten to exactly "DAVINCI CCDC", because the loop's "DAVINCI
  // CCDC0" is not the name that marks a development board.
  std::ofstream(sys + "/v4l-subdev0/name") << "DAVINCI CCDC\n";
  fs::create_directories(sys + "/video3");
  std::ofstream(sys + "/video3/name") << "vpfe-capture\n";
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  std::string out = run.output();
  // video0 and video7 have no name file, yet they are expected in the log with an empty name: the
  // probe logs each of video0 to video7 whether or not its name exists.
  for (const char* line : {"v4l-subdev0 is DAVINCI CCDC\n", "v4l-subdev1 is subdev1\n", "v4l-subdev6 is subdev6\n",
                           "video0 is \n", "video3 is vpfe-capture\n", "video7 is \n"})
    EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;
  std::vector<std::string> history = shell_history();
  EXPECT_EQ(1u, count_of(history, kGetty));
  expect_no_shell_console(history);
  run.signal(SIGTERM);
  int st = run.wait_exit();
  // The program's exit status of -1 reaches the parent as 255, since WEXITSTATUS keeps only the
  // low 8 bits.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 255) << st << "\n" << out;
}

// "DeveloperMode" starts the console once; a later boot finds it running.
TEST(BootProbe, DeveloperModeStartsTheConsoleOnce) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  // The setting is saved to flash before the first boot, so the program reads it at start-up; the
  // test treats a null return from param_set_by_text as success.
  ASSERT_EQ(0, mtd_open());
  ParamBlock block{};
  init_param(&block);
  ASSERT_EQ(nullptr, param_set_by_text("DeveloperMode", "1"));
  ASSERT_EQ(0, save_param_block(&block));
  mtd_close();
  for (int boot = 0; boot < 2; boot++) {
    ProgramRun run(tb.root());
    ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
    if (boot == 1)
      EXPECT_NE(std::string::npos, run.output().find("getty already started")) << run.output();
    run.signal(SIGTERM);
    int st = run.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
  }
  std::vector<std::string> history = shell_history();
  // The shell record is not cleared between the two boots, so a single getty command over both
  // shows that the second boot started none.
  EXPECT_EQ(1u, count_of(history, kGetty));
  expect_no_shell_console(history);
}
