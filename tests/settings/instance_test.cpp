// The single-instance guard, run by a small program beside decoys that carry
// the program's names but are not instances on the board root. The test only
// ever signals the processes it started itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/process.h"
#include "platform/sim/board_root.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/instance.h"
#include "platform/sim/instance_sim.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "tests/support/test_board.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string probe_path() {
  const char* b = std::getenv("DVR_BUILD_DIR");
  return std::string(b ? b : ".") + "/tools/dvr-instance-probe";
}

// A child this test started: its id and the read end of its standard output.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string text;
  int status = -1;
  bool reaped = false;

  ~Child() {
    if (pid > 0 && !reaped) {
      ::kill(pid, SIGKILL);  // our own child only
      ::waitpid(pid, nullptr, 0);
    }
    if (out >= 0)
      ::close(out);
  }

  // Reads until the text contains what, or the time runs out (a safety net, not a measurement).
  bool wait_for(const std::string& what, int timeout_ms = 30000) {
    int waited = 0;
    while (text.find(what) == std::string::npos && waited < timeout_ms) {
      struct pollfd p {out, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        char buf[512];
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n <= 0)
          return text.find(what) != std::string::npos;
        text.append(buf, static_cast<size_t>(n));
      } else {
        waited += 100;
      }
    }
    return text.find(what) != std::string::npos;
  }

  bool alive() {
    if (reaped)
      return false;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      reaped = true;
      status = st;
      return false;
    }
    return r == 0;
  }

  int wait_exit() {
    if (!reaped) {
      ::waitpid(pid, &status, 0);
      reaped = true;
    }
    wait_for("\x01", 200);  // drain what it printed last
    return status;
  }
};

std::unique_ptr<Child> start(const std::string& exe, const std::vector<std::string>& args,
                             const std::vector<std::string>& extra_env = {}, const std::string& cwd = "") {
  auto c = std::make_unique<Child>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0)
    return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  if (!cwd.empty())
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "DVR_ROOT=", 9) != 0)
      env_s.emplace_back(*e);
  for (const auto& e : extra_env)
    env_s.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_s)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int r = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  c->out = p[0];
  if (r == 0)
    c->pid = pid;
  return c;
}

// Copies of /bin/sleep run from a folder outside every board root, under the program's names.
class Decoys {
public:
  Decoys() {
    char templ[] = "/tmp/dvr-decoys-XXXXXX";
    dir_ = ::mkdtemp(templ) ? templ : "";
    for (const char* name : {"d7206", "getty"})
      fs::copy_file("/bin/sleep", dir_ + "/" + name);
    d7206_ = start(dir_ + "/d7206", {"d7206", "300"});
    usr_bin_ = start(dir_ + "/d7206", {"/usr/bin/d7206", "300"});
    getty_ = start(dir_ + "/getty", {"getty", "300"});
  }
  ~Decoys() {
    d7206_.reset();
    usr_bin_.reset();
    getty_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool all_alive() { return d7206_->alive() && usr_bin_->alive() && getty_->alive(); }
  pid_t d7206_pid() const { return d7206_->pid; }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
  std::unique_ptr<Child> d7206_, usr_bin_, getty_;
};

bool host_rebooting_exists() { return ::access("/rebooting", F_OK) == 0; }

class InstanceGuard : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(0, ::access(probe_path().c_str(), X_OK)) << probe_path();
    host_marker_before_ = host_rebooting_exists();
    ASSERT_TRUE(decoys_.all_alive());
  }
  void TearDown() override {
    EXPECT_TRUE(decoys_.all_alive()) << "a decoy was hit";
    EXPECT_EQ(host_marker_before_, host_rebooting_exists()) << "marker created on the host";
    EXPECT_FALSE(fs::exists(decoys_.dir() + "/rebooting"));
    instance_lock_release();
  }

  TestBoard board_;
  Decoys decoys_;
  bool host_marker_before_ = false;
};

TEST_F(InstanceGuard, SecondGuardOnSameRootEndsFirstCleanly) {
  // The first instance takes its root from DVR_ROOT, relative to its working folder.
  fs::path root(board_.root());
  auto first = start(probe_path(), {"dvr-instance-probe", "--hold", "60"},
                     {"DVR_ROOT=" + root.filename().string()}, root.parent_path().string());
  ASSERT_TRUE(first->wait_for("ready")) << first->text;
  EXPECT_TRUE(fs::exists(board_.host("/rebooting")));

  auto second = start(probe_path(), {"dvr-instance-probe", "--root", board_.root(), "--hold", "60"});
  ASSERT_TRUE(second->wait_for("ready")) << second->text;
  int st = first->wait_exit();
  ASSERT_TRUE(WIFEXITED(st)) << "first instance did not end by itself";
  EXPECT_EQ(0, WEXITSTATUS(st));
  EXPECT_NE(std::string::npos, first->text.find("clean exit"));
  EXPECT_TRUE(second->alive());
  ::kill(second->pid, SIGTERM);
  EXPECT_EQ(0, WEXITSTATUS(second->wait_exit()));
}

TEST_F(InstanceGuard, InstanceOfAnotherRootIsLeftAlone) {
  TestBoard other;  // now the current root; the first probe runs on board_
  ASSERT_TRUE(other.ok());
  auto first = start(probe_path(), {"dvr-instance-probe", "--root", board_.root(), "--hold", "60"});
  ASSERT_TRUE(first->wait_for("ready")) << first->text;
  auto second = start(probe_path(), {"dvr-instance-probe", "--root", other.root(), "--hold", "60"});
  ASSERT_TRUE(second->wait_for("ready")) << second->text;
  EXPECT_TRUE(first->alive());
  EXPECT_FALSE(fs::exists(board_.host("/rebooting")) && !fs::exists(other.host("/rebooting")));
}

TEST_F(InstanceGuard, StaleLockNamingAReusedIdSignalsNothing) {
  // The lock file names a live process (the "d7206" decoy), but nobody holds the lock.
  std::string rec = "pid=" + std::to_string(decoys_.d7206_pid()) + "\nroot=" + board_.root() + "\n";
  fs::create_directories(board_.host("/sim"));
  {
    FILE* f = std::fopen(instance_lock_path().c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(rec.c_str(), f);
    std::fclose(f);
  }
  auto probe = start(probe_path(), {"dvr-instance-probe", "--root", board_.root()});
  EXPECT_EQ(0, WEXITSTATUS(probe->wait_exit())) << probe->text;
  EXPECT_NE(std::string::npos, probe->text.find("guard=0"));
}

TEST_F(InstanceGuard, LockHeldByANonInstanceIsNeverSignalled) {
  // This test process holds the lock while the file names the decoy: neither
  // is an instance of the probe on this root, so the guard gives up.
  fs::create_directories(board_.host("/sim"));
  int fd = ::open(instance_lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ::flock(fd, LOCK_EX));
  std::string rec = "pid=" + std::to_string(decoys_.d7206_pid()) + "\nroot=" + board_.root() + "\n";
  ASSERT_EQ(static_cast<ssize_t>(rec.size()), ::write(fd, rec.data(), rec.size()));
  auto probe = start(probe_path(), {"dvr-instance-probe", "--root", board_.root(), "--term-ms", "200"});
  int st = probe->wait_exit();
  EXPECT_EQ(1, WEXITSTATUS(st)) << probe->text;
  EXPECT_NE(std::string::npos, probe->text.find("guard=-1"));
  ::close(fd);
}

TEST_F(InstanceGuard, InstanceIgnoringSigtermIsKilledAfterTheWait) {
  auto first = start(probe_path(), {"dvr-instance-probe", "--root", board_.root(), "--hold", "60", "--ignore-term"});
  ASSERT_TRUE(first->wait_for("ready")) << first->text;
  auto second =
      start(probe_path(), {"dvr-instance-probe", "--root", board_.root(), "--hold", "60", "--term-ms", "300"});
  ASSERT_TRUE(second->wait_for("ready")) << second->text;
  int st = first->wait_exit();
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(SIGKILL, WTERMSIG(st));
}

TEST_F(InstanceGuard, FindProcessSeesOnlyWhatTheBoardStarted) {
  // A host process named getty runs (the decoy), but the board started none.
  EXPECT_EQ(-1, find_process("getty", 0));
  int id = spawn_daemon("/sbin/getty", "-n", "-l", "/bin/sh", "115200", "/dev/ttyS0", nullptr);
  ASSERT_GT(id, 0);
  EXPECT_EQ(id, find_process("getty", 0));
  EXPECT_EQ(id, find_process("^/sbin/getty", 0));
  EXPECT_EQ(-1, find_process("^getty", 0));
  // The program itself: no other instance holds this root, so the caller is the match.
  EXPECT_EQ(static_cast<int>(getpid()), find_process("^d7206", 0));
  EXPECT_EQ(-1, find_process("^/usr/bin/d7206", SIGTERM));
}

}  // namespace

namespace {

TEST(ProcessControl, SetSystemTimeGoesThroughTheClockAndTheRtcCommand) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  shell_history_clear();
  ASSERT_EQ(0, set_system_time(1893456000));  // 2030-01-01
  // Within a minute, whatever the scheduler does between the calls.
  EXPECT_LT(std::llabs(static_cast<long long>(clock_wall_time()) - 1893456000LL), 60);
  auto h = shell_history();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ("hwclock -w -f /dev/rtc1", h.back());
  EXPECT_LT(std::llabs(static_cast<long long>(clock_rtc_read()) - 1893456000LL), 60);
  EXPECT_LT(static_cast<long long>(::time(nullptr)), 1893456000LL) << "the host clock is untouched";
}

}  // namespace
