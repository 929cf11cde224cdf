// The whole program: boot on a fresh board, the GPIO loop, the ordered
// shutdown, the exit actions, safe boot, failure injection at each thread
// creation and SIGTERM at any moment of boot.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "app/boot.h"
#include "core/fail_points.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/sched_group.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// The exit action runs last: its commands end the shell record (the storage
// shutdown's own commands come before them).
std::vector<std::string> last_commands(size_t n) {
  std::vector<std::string> h = shell_history();
  return h.size() > n ? std::vector<std::string>(h.end() - static_cast<long>(n), h.end()) : h;
}

bool exited_zero(int st) { return st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
    n++;
  return n;
}

// The nice value of each thread of a process by its name (the last one of a name).
std::map<std::string, int> thread_nice(pid_t pid) {
  std::map<std::string, int> nice;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, text;
    std::getline(comm, name);
    std::getline(stat, text);
    // Field 19 after the name's closing parenthesis (fields 3 on).
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    for (int k = 3; k <= 19 && fields >> f; k++) {
    }
    nice[name] = std::atoi(f.c_str());
  }
  return nice;
}

// Every text appears, in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& steps) {
  size_t pos = 0;
  for (const auto& s : steps) {
    size_t at = text.find(s, pos);
    ASSERT_NE(std::string::npos, at) << "missing or out of order: \"" << s << "\"\n" << text;
    pos = at + s.size();
  }
}

// A raised board's program has a scheduling group of its own: on a host that
// groups by session it leads a session of its own (the process the test
// started stays as its keeper), whose group has the weight of nice -20 when
// root may raise it; the test's own session keeps its group as it was. The
// log says once what the program got.
void expect_own_scheduling_group(ProgramRun& run, const std::string& test_group_before) {
  const pid_t program = run.program_pid();
  const SchedGroup group = sched_group_find("", program);
  const std::string out = run.output();
  EXPECT_EQ(1u, count(out, "priority: ")) << out;
  EXPECT_EQ(test_group_before, host_file_text("/proc/self/autogroup"));
  if (group.kind != SchedGroupKind::kSession)
    return;
  EXPECT_NE(run.pid(), program);
  EXPECT_EQ(program, getsid(program));
  EXPECT_TRUE(group.own);
  if (geteuid() != 0)
    return;
  long weight = 0;
  EXPECT_EQ(0, sched_group_weight(group, &weight));
  EXPECT_EQ(88761, weight);
  EXPECT_NE(std::string::npos, out.find("priority: threads from nice -20, their session group " + group.name +
                                        " (the program's own) at the weight of nice -20 (88761)"))
      << out;
}

}  // namespace

TEST(Boot, BootsRunsTheGpioLoopAndShutsDownInOrder) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  // A new board's priority (test boards keep normal priority): the process
  // at nice -20, the board's own threads with it, the user interface below.
  ASSERT_EQ(0, board_setting_set("raised_priority", "1"));
  const std::string test_group = host_file_text("/proc/self/autogroup");
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.wait_for("Kestrany Model 7206, Serial #100001, Firmware 7206 build 1677, safe_boot=0"))
      << run.output();
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("watchdog is enabled")) << run.output();

  // The loop is running: the watchdog is kicked and a key press is acted on.
  std::string wd;
  for (int i = 0; i < 200; i++) {
    wd = run.ctl("watchdog");
    if (wd.find("kicks=0") == std::string::npos)
      break;
    usleep(20000);
  }
  EXPECT_EQ(0u, wd.rfind("ok open=1 kicks=", 0)) << wd;
  EXPECT_EQ(std::string::npos, wd.find("kicks=0")) << wd;
  EXPECT_EQ("ok", run.ctl("key press 1"));
  EXPECT_TRUE(run.wait_for("key code 0x2 posted")) << run.output();
  if (geteuid() == 0) {  // only root may lower a nice value
    const std::map<std::string, int> nice = thread_nice(run.program_pid());
    for (const auto& [name, want] : std::map<std::string, int>{
             {"d7206", -20}, {"sim-capture", -20}, {"videoA", -20}, {"capture_hd", -19}, {"overlay", -15}})
      EXPECT_EQ(nice.count(name) ? nice.at(name) : 99, want) << name;
  }
  expect_own_scheduling_group(run, test_group);
  // With no USB host the storage loop offers the update drive, its red light on.
  bool drive_offered = false;
  for (int i = 0; i < 600 && !drive_offered; i++) {
    for (const auto& cmd : shell_history())
      drive_offered |= cmd.find("iProduct=\"Model 7206 Firmware Upload\"") != std::string::npos;
    if (!drive_offered)
      usleep(50000);
  }
  EXPECT_TRUE(drive_offered);
  EXPECT_EQ("ok red=1 sleep=0 error=0", run.ctl("leds"));

  ASSERT_EQ(0, run.signal(SIGTERM));
  int st = run.wait_exit();
  std::string out = run.output();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << out;
  expect_in_order(out, {"global set quit", "stopping all streams",
                        "Before main rendezvousCleanup (waiting for 13 threads)", "myRendezvousCleanup: main",
                        "main cleanup rendezvous met (soundThreadCrashes=0)"});
  for (const char* name : {"capture_hd", "videoA", "videoB", "display_hd", "overlay", "sound", "playback", "gpio",
                           "output_hd", "record", "snapshot", "serial", "main"})
    EXPECT_EQ(1u, count(out, std::string("myRendezvousCleanup: ") + name + "\n")) << name;
  std::vector<std::string> history = shell_history();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ("sync", history.back());
  for (const auto& cmd : history)
    EXPECT_TRUE(cmd != "reboot" && cmd != "halt" && cmd != "touch /rebooting") << cmd;
}

// Root without the capability to raise priority: a raised board's program
// says so once and runs at normal priority. Ctrl-C reaches it through the
// process the test started (its keeper, on a host that groups by session):
// the first shuts it down in order, a second one ends it at once, and the
// keeper ends as it did.
TEST(Boot, PriorityThatCannotBeRaisedIsSaidOnceAndCtrlCReachesTheProgram) {
  if (geteuid() != 0 || !tool_available("setpriv"))
    GTEST_SKIP() << "needs root and setpriv (util-linux)";
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("raised_priority", "1"));
  ProgramOptions opt;
  opt.prefix = {"setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice", "--"};
  ProgramRun run(tb.root(), opt);
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("watchdog is enabled")) << run.output();
  const std::string out = run.output();
  EXPECT_EQ(1u, count(out, "priority: ")) << out;
  EXPECT_NE(std::string::npos, out.find("priority: cannot raise the program's threads to nice -20 (Permission "
                                        "denied): they run at normal priority; that needs root or the capability "
                                        "to raise priority (CAP_SYS_NICE)"))
      << out;
  for (const auto& [name, nice] : thread_nice(run.program_pid()))
    EXPECT_EQ(0, nice) << name;

  ASSERT_EQ(0, run.signal(SIGINT));
  ASSERT_TRUE(run.wait_for("global set quit")) << run.output();
  ASSERT_EQ(0, run.signal(SIGINT));
  const int st = run.wait_exit();
  EXPECT_TRUE(st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == SIGINT) << st << "\n" << run.output();
  EXPECT_EQ(0u, count(run.output(), "main cleanup rendezvous met")) << run.output();
}

// A keeper that dies (killed outright, as a closed terminal's job may be)
// takes its program down in order: the recording it may hold is closed.
TEST(Boot, TheProgramShutsDownInOrderWhenItsKeeperDies) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("raised_priority", "1"));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  const pid_t program = run.program_pid();
  if (program == run.pid())
    GTEST_SKIP() << "this host does not group processes by session: the program has no keeper";
  // Pinned before its keeper goes: its id cannot be taken by another process while this is open.
  const int pinned = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  ASSERT_GE(pinned, 0) << std::strerror(errno);
  ASSERT_EQ(0, run.signal(SIGKILL));
  const int keeper = run.wait_exit();
  EXPECT_TRUE(WIFSIGNALED(keeper) && WTERMSIG(keeper) == SIGKILL) << keeper;
  pollfd ended{pinned, POLLIN, 0};
  EXPECT_EQ(1, poll(&ended, 1, 240000)) << "the program did not end\n" << run.output();
  close(pinned);
  expect_in_order(run.output(), {"global set quit", "Before main rendezvousCleanup", "main cleanup rendezvous met"});
}

// Quit codes 2 and 3 reached through the test control: the exit action reboots or halts the board.
TEST(Boot, QuitCodesTwoAndThreeRebootOrHalt) {
  struct Case {
    const char* code;
    std::vector<std::string> commands;
  } const cases[] = {{"2", {"sync", "touch /rebooting", "reboot"}}, {"3", {"sync", "halt"}}};
  for (const Case& c : cases) {
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    ASSERT_EQ(0, board_setting_set("test_controls", "1"));
    ProgramRun run(tb.root());
    ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
    shell_history_clear();
    EXPECT_EQ("ok", run.ctl(std::string("quit ") + c.code));
    int st = run.wait_exit();
    EXPECT_TRUE(exited_zero(st)) << run.output();
    EXPECT_EQ(c.commands, last_commands(c.commands.size())) << "quit code " << c.code;
    if (std::string(c.code) == "2")
      EXPECT_TRUE(access(tb.host("/rebooting").c_str(), F_OK) == 0);
  }
}

// Front button and safe-boot input held at power-on: the settings go back to their defaults.
TEST(Boot, FrontButtonAndSafeBootHeldTakeTheSafeBootPath) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("button_front", "1"));
  ASSERT_EQ(0, board_setting_set("button_safe_boot", "1"));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  std::string out = run.output();
  expect_in_order(out, {"init_param: safe_boot=1 btn=1", "using default params due to button press",
                        "safe_boot=1\n"});
  run.signal(SIGTERM);
  EXPECT_TRUE(exited_zero(run.wait_exit())) << run.output();
}

TEST(Boot, BoardControlSetsTheButtonsForTheNextBoot) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  {
    ProgramRun run(tb.root());
    ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
    EXPECT_EQ("ok", run.ctl("button safe_boot 1"));
    EXPECT_EQ("ok 0", run.ctl("gpio get 25"));
    EXPECT_EQ(0u, run.ctl("button middle 1").rfind("error:", 0));
    EXPECT_EQ(0u, run.ctl("key press 9").rfind("error:", 0));
    EXPECT_EQ(0u, run.ctl("nonsense").rfind("error:", 0));
    // The same channel from the command line.
    const char* src = std::getenv("DVR_SOURCE_DIR");
#ifdef DVR_SOURCE_DIR_DEFAULT
    if (!src || !*src)
      src = DVR_SOURCE_DIR_DEFAULT;
#endif
    ToolResult cli = run_tool({std::string(src) + "/tools/board", "ctl", tb.root(), "gpio", "get", "25"});
    EXPECT_EQ(0, cli.status) << cli.err;
    EXPECT_EQ("ok 0\n", cli.out);
    cli = run_tool({std::string(src) + "/tools/board", "ctl", tb.root(), "gpio", "get", "200"});
    EXPECT_EQ(1, cli.status);
    EXPECT_EQ(0u, cli.out.rfind("error: usage: gpio", 0)) << cli.out;
    run.signal(SIGTERM);
    EXPECT_TRUE(exited_zero(run.wait_exit())) << run.output();
  }
  EXPECT_EQ("1", board_setting("button_safe_boot", ""));
  ProgramRun again(tb.root());
  EXPECT_TRUE(again.wait_for("safe_boot=1\n")) << again.output();
  again.signal(SIGTERM);
  EXPECT_TRUE(exited_zero(again.wait_exit())) << again.output();
}

// A failure at each thread creation ends the program with its message.
class BootFailure : public ::testing::TestWithParam<const char*> {};

TEST_P(BootFailure, EndsWithItsMessage) {
  std::string step = GetParam();
  static const std::pair<const char*, const char*> kMessages[] = {
      {"worker", "Failed to create worker thread"},
      {"capture_hd", "Failed to create capture thread"},
      {"videoA", "Failed to create video thread"},
      {"videoB", "Failed to create image thread"},
      {"display_hd", "Failed to create display thread"},
      {"overlay", "Failed to create overlay thread"},
      {"sound", "Failed to create sound thread"},
      {"playback", "Failed to create sound playback thread"},
      {"gpio", "Failed to create gpio thread"},
      {"output_hd", "Failed to create output thread"},
      {"record", "Failed to create record thread"},
      {"snapshot", "Failed to create record thread"},
      {"serial", "Failed to create serial thread"},
  };
  std::string message;
  int created = 0;
  for (size_t i = 0; i < std::size(kMessages); i++) {
    if (step == kMessages[i].first) {
      message = kMessages[i].second;
      created = static_cast<int>(i) - 1;  // environment threads before it (the worker is none)
    }
  }
  ASSERT_FALSE(message.empty());
  if (created < 0)
    created = 0;
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ProgramOptions opt;
  opt.env = {"DVR_FAIL_POINTS=thread:" + step};
  ProgramRun run(tb.root(), opt);
  int st = run.wait_exit();
  std::string out = run.output();
  EXPECT_NE(-1, st) << "did not end\n" << out;
  EXPECT_TRUE(WIFEXITED(st)) << out;
  EXPECT_NE(std::string::npos, out.find("main ")) << out;
  EXPECT_NE(std::string::npos, out.find(": " + message + "\n")) << out;
  EXPECT_NE(std::string::npos,
            out.find("Before main rendezvousCleanup (waiting for " + std::to_string(created + 1) + " threads)"))
      << out;
  EXPECT_NE(std::string::npos, out.find("main cleanup rendezvous met")) << out;
  EXPECT_EQ(std::string::npos, out.find("main: rendezvous 13")) << out;
}

INSTANTIATE_TEST_SUITE_P(EachThread, BootFailure, ::testing::ValuesIn(kBootThreadSteps),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (c == '_')
                               c = 'X';
                           return n;
                         });

// Failures before the threads: the FIFOs, the rendezvous, the attributes.
TEST(Boot, EarlyFailuresEndTheProgram) {
  for (const char* point : {"thread_attrs", "rendezvous", "fifo:capture", "fifo:display", "fifo:audio", "pause"}) {
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    ProgramOptions opt;
    opt.env = {std::string("DVR_FAIL_POINTS=") + point};
    ProgramRun run(tb.root(), opt);
    int st = run.wait_exit();
    EXPECT_TRUE(exited_zero(st)) << point << "\n" << run.output();
    EXPECT_NE(std::string::npos, run.output().find(": Failed to ")) << point;
  }
}

// SIGTERM at any moment of the boot always ends the process.
TEST(Boot, SigtermAtRandomMomentsOfBootEndsTheProcess) {
  std::mt19937 rng(7206);
  std::uniform_int_distribution<int> delay_us(0, 400000);
  for (int i = 0; i < 8; i++) {
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    ProgramRun run(tb.root());
    int us = delay_us(rng);
    usleep(us);
    run.signal(SIGTERM);
    int st = run.wait_exit();
    ASSERT_NE(-1, st) << "did not end after SIGTERM at " << us << " us\n" << run.output();
    // While the dynamic loader still maps the libraries, before the program blocks the signal, the default
    // action ends it; afterwards the ordered shutdown does.
    EXPECT_TRUE(exited_zero(st) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM)) << st << "\n" << run.output();
  }
}

// A quit signal from the very start of the program on waits until the signal
// thread takes it: the shutdown is the ordered one every time. "at load" is
// sent by a library preloaded into the program, from its initialiser: after
// the dynamic loader and the program's own pre-initialisers, before any other
// initialiser and before main. The other moments are log lines of the boot
// before the signal thread starts.
TEST(Boot, AQuitSignalFromTheVeryStartShutsDownInOrder) {
  const std::string build = program_path().substr(0, program_path().rfind('/'));
  const std::string preload = build + "/tests/dvr_early_signal.so";
  ASSERT_EQ(0, access(preload.c_str(), R_OK)) << preload;
  struct Case {
    const char* moment;
    int sig;
  } const cases[] = {
      {"at load", SIGINT}, {"at load", SIGINT},          {"at load", SIGINT},
      {"at load", SIGINT}, {"at load", SIGTERM},         {"at load", SIGTERM},
      {"v4l-subdev0 is", SIGINT}, {"Kestrany Model 7206, Serial", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.moment) + " " + strsignal(c.sig));
    TestBoard tb;
    ASSERT_TRUE(tb.ok());
    const bool at_load = std::string(c.moment) == "at load";
    ProgramOptions opt;
    if (at_load)
      opt.env = {"LD_PRELOAD=" + preload, "DVR_EARLY_SIGNAL=" + std::to_string(c.sig)};
    ProgramRun run(tb.root(), opt);
    ASSERT_TRUE(run.started());
    if (!at_load) {
      ASSERT_TRUE(run.wait_for(c.moment)) << run.output();
      run.signal(c.sig);
    }
    const int st = run.wait_exit();
    const std::string out = run.output();
    ASSERT_NE(-1, st) << out;
    EXPECT_TRUE(exited_zero(st)) << (WIFSIGNALED(st) ? "killed by signal " + std::to_string(WTERMSIG(st)) : "")
                                 << "\n" << out;
    EXPECT_EQ(1u, count(out, "global set quit")) << out;
    expect_in_order(out, {"global set quit", "Before main rendezvousCleanup", "main cleanup rendezvous met"});
  }
}

// A fault while running (no quit code): the report, the wait, then abort.
TEST(Boot, AFaultWhileRunningEndsTheProcess) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  run.ctl("crash");  // no reply: the control thread faults
  int st = run.wait_exit();
  std::string out = run.output();
  ASSERT_NE(-1, st) << out;
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) << st << "\n" << out;
  EXPECT_NE(std::string::npos, out.find("Segmentation fault: unknown thread")) << out;
  EXPECT_NE(std::string::npos, out.find("si_addr=")) << out;
}

// "d7206 --help" prints its usage, and an argument it does not know is
// refused before anything starts.
TEST(Boot, HelpPrintsTheUsageAndUnknownArgumentsAreRefused) {
  const ToolResult help = run_tool({program_path(), "--help"});
  EXPECT_EQ(0, help.status) << help.err;
  EXPECT_NE(std::string::npos, help.out.find("usage: d7206 [--root DIR]")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("DVR_ROOT")) << help.out;
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, {"--root", tb.root(), "extra"}}) {
    // A program that took the arguments would run: ended after a while, it fails.
    std::vector<std::string> argv = {"timeout", "-k", "10", "120", program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    const ToolResult r = run_tool(argv);
    EXPECT_EQ(2, r.status) << args.back() << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("d7206: unknown argument")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("usage: d7206")) << r.err;
  }
}
