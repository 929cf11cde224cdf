// The orvel controller emulation (serial mode 6) on a booted board, driven by
// the independent orvel tool on the far end of the port.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/board_settings.h"
#include "tests/support/python_client.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

// The Python script holding the scenarios, each run by name against the board's port.
constexpr const char* kScenarios = "tests/remote/orvel_scenarios.py";

size_t count_of(const std::string& out, const std::string& text) {
  size_t n = 0;
  // The search resumes one byte after each hit, so overlapping occurrences are counted too.
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
    n++;
  return n;
}

// The process's sockets (the command link's are UDP sockets).
size_t open_sockets(pid_t pid) {
  // Counts the entries of /proc/<pid>/fd that link to "socket:…". It returns 0 when the directory
  // cannot be opened, for example once the process has gone.
  size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d)
    return 0;
  while (dirent* e = readdir(d)) {
    // readlink does not add a terminator, so the buffer starts zeroed and at most 255 bytes are
    // read into it.
    char target[256] = {};
    if (e->d_name[0] != '.' && readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1) > 0 &&
        std::string(target).rfind("socket:", 0) == 0)
      n++;
  }
  closedir(d);
  return n;
}

// Whether the process comes to hold n sockets within a while (a control
// connection just served may still be open for a moment).
bool sockets_settle_at(pid_t pid, size_t n) {
  // Polls up to 200 times, 50 ms apart, which is about ten seconds before it gives up.
  for (int i = 0; i < 200; i++) {
    if (open_sockets(pid) == n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class OrvelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the Python serial client there is no far end to run the scenarios, so the test is
    // skipped rather than failed.
    if (!python_client::available())
      GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(tb_.ok());
    ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  }

  // Boots and switches the port to mode 6; returns when the emulation has opened its link.
  void boot(const ProgramOptions& opt = {}) {
    // Waits for the three start-up lines in order, so the mode switch comes only once the bridge,
    // the card mount and the capture loop are up.
    run_ = std::make_unique<ProgramRun>(tb_.root(), opt);
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
    ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
    ASSERT_TRUE(run_->wait_for("main capture loop running:")) << run_->output();
    enter_mode(6);
  }

  void enter_mode(int mode) {
    // Records the output length first, so wait_for matches only lines printed after this switch
    // and not the same text from an earlier switch.
    const size_t from = run_->output().size();
    EXPECT_EQ("ok 8", run_->ctl("serial protocol " + std::to_string(mode)));
    // Entering mode 6 is confirmed by "open_orvel: exit". Any other mode is confirmed by the
    // bridge server starting again.
    const char* entered = mode == 6 ? "open_orvel: exit" : "serial_bridge_server: started";
    ASSERT_TRUE(run_->wait_for(entered, from)) << run_->output();
  }

  void scenario(const std::string& name, const std::vector<std::string>& args = {}) {
    ToolResult r = python_client::run(kScenarios, name, tb_.root(), args);
    // A scenario passes only if its output contains "PASS <name>". On failure, the tool's output
    // and error text and the board's log are all printed.
    EXPECT_NE(std::string::npos, r.out.find("PASS " + name)) << r.out << r.err << run_->output();
  }

  void shut_down() {
    run_->signal(SIGTERM);
    int st = run_->wait_exit();
    // After SIGTERM the program must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  }

  TestBoard tb_{input_480p()};
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(OrvelProgram, FramesTheControllerGetsRightAndWrong) {
  boot();
  scenario("edges");
  shut_down();
}

TEST_F(OrvelProgram, RecordPauseSnapshotStopAndPlay) {
  boot();
  scenario("recorder");
  shut_down();
}

TEST_F(OrvelProgram, TheBcdClockIsLocalTimeOnTheBoardOnly) {
  // 31 December 2025, 23:59:30 five hours west of Greenwich.
  ProgramOptions opt;
  // EST5 is a fixed offset five hours behind UTC with no daylight saving, so the local time on the
  // board does not depend on the host.
  opt.env = {"TZ=EST5"};
  boot(opt);
  // 1767243570 is 04:59:30 UTC, so local time is 23:59:30, thirty seconds before local midnight
  // while the UTC date has already moved to the next day.
  scenario("clock", {"1767243570"});
  shut_down();
}

TEST_F(OrvelProgram, WithoutACommandServerTheStatusCannotBeReadAndAStopStillEndsTheMode) {
  // The setting is changed before boot so the program starts without its command server.
  ASSERT_EQ(0, board_setting_set("command_server", "0"));
  boot();
  scenario("no_server");
  enter_mode(7);
  // Leaving the mode closes the emulation exactly once, even though its status could not be read.
  EXPECT_EQ(1u, count_of(run_->output(), "close_orvel: exit"));
  shut_down();
}

TEST_F(OrvelProgram, SwitchingModesKeepsTheDescriptorsStable) {
  boot();
  const pid_t pid = run_->program_pid();
  enter_mode(7);
  // Lets the first switch's connections close before the baseline socket count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t before = open_sockets(pid);
  // Twenty round trips plus the first switch to mode 7 make the 21 closes counted below.
  for (int i = 0; i < 20; i++) {
    enter_mode(6);
    enter_mode(7);
  }
  // Any socket leaked on a switch would leave the count above the baseline.
  EXPECT_TRUE(sockets_settle_at(pid, before)) << before << " sockets before, " << open_sockets(pid) << " after";
  EXPECT_EQ(21u, count_of(run_->output(), "close_orvel: exit"));
  shut_down();
}

}  // namespace
