#include "tests/support/test_board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/sim/board_root.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/board.h"

namespace {

std::string test_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "no_test";
  for (char& c : name)
    if (c == '/')
      c = '_';
  return name;
}

bool keeping() {
  const char* keep = std::getenv("DVR_KEEP_BOARDS");
  return keep != nullptr && *keep != '\0';
}

// Blocks of ports below the host's ephemeral range (32768 on).
constexpr int kFirstPort = 20000;
constexpr int kBlocks = (32768 - kFirstPort) / kTestPortBlock;

bool udp_port_free(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool block_free(int base) {
  for (int p = base; p < base + kTestPortBlock; p++)
    if (!udp_port_free(p))
      return false;
  return true;
}

std::string port_lock_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr-test-ports";
}

}  // namespace

TestPorts::TestPorts() {
  const std::string dir = port_lock_dir();
  ::mkdir(dir.c_str(), 01777);
  const int start = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u) % kBlocks);
  for (int i = 0; i < kBlocks && base_ == 0; i++) {
    const int base = kFirstPort + ((start + i) % kBlocks) * kTestPortBlock;
    const std::string path = dir + "/" + std::to_string(base) + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
      continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && block_free(base)) {
      base_ = base;
      lock_fd_ = fd;
    } else {
      ::close(fd);
    }
  }
  if (base_ == 0)
    ADD_FAILURE() << "TestPorts: no free block of " << kTestPortBlock << " ports under " << dir;
}

TestPorts::~TestPorts() {
  if (lock_fd_ >= 0)
    ::close(lock_fd_);  // releases the lock; the file stays for the next test
}

// A test's name as a folder name short enough that the board's sockets
// (sun_path holds 107 characters) fit below it: long names keep their start
// and gain a hash of the whole.
std::string short_name(const std::string& name) {
  constexpr size_t kMax = 56;
  if (name.size() <= kMax)
    return name;
  char tail[16];
  std::snprintf(tail, sizeof tail, "-%08zx", std::hash<std::string>{}(name) & 0xFFFFFFFFu);
  return name.substr(0, kMax - 9) + tail;
}

std::string test_keep_dir() {
  namespace fs = std::filesystem;
  if (!keeping())
    return "";
  // Folders handed out so far, per test: two boards of one test never share one.
  static std::mutex lock;
  static std::map<std::string, int> handed_out;
  const std::string name = short_name(test_name());
  int n;
  {
    std::lock_guard<std::mutex> g(lock);
    n = ++handed_out[name];
  }
  const fs::path dir = fs::path(std::getenv("DVR_KEEP_BOARDS")) / (n == 1 ? name : name + "." + std::to_string(n));
  std::error_code ec;
  fs::remove_all(dir, ec);  // an earlier run of the same test
  fs::create_directories(dir, ec);
  if (ec)
    return "";
  return dir.string();
}

TestBoard::TestBoard() : TestBoard(SimBoardOptions{}) {}

TestBoard::TestBoard(const SimBoardOptions& opt) {
  namespace fs = std::filesystem;
  if (keeping()) {
    root_ = test_keep_dir();
    if (root_.empty()) {
      ADD_FAILURE() << "TestBoard: cannot make a folder under DVR_KEEP_BOARDS";
      return;
    }
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr-board-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      ADD_FAILURE() << "TestBoard: mkdtemp " << templ << " failed";
      return;
    }
    root_ = templ;
  }
  if (sim_board_init(root_, opt) != 0) {
    ADD_FAILURE() << "TestBoard: board init in " << root_ << " failed";
    return;
  }
  if (board_root_set(root_.c_str()) != 0) {
    ADD_FAILURE() << "TestBoard: cannot use " << root_ << " as the board root";
    return;
  }
  root_ = board_root();
  if (ports_.base() == 0 || board_setting_set("command_port", std::to_string(ports_.base())) != 0) {
    ADD_FAILURE() << "TestBoard: no command port for " << root_;
    return;
  }
  // Many test boards share a small host with the tests' own clients: their
  // programs keep normal priority.
  if (board_setting_set("raised_priority", "0") != 0) {
    ADD_FAILURE() << "TestBoard: cannot set raised_priority in " << root_;
    return;
  }
  // Nor does a test look at the screenshot a board renews every two seconds
  // for its user (a test that does sets the period again); a board kept
  // under DVR_KEEP_BOARDS keeps it for whoever looks at the board afterwards.
  if (!keeping() && board_setting_set("screenshot_period", "0") != 0) {
    ADD_FAILURE() << "TestBoard: cannot set screenshot_period in " << root_;
    return;
  }
  sim_board_install();
  ok_ = true;
}

TestBoard::~TestBoard() {
  sim_board_stop();  // no screenshot is written while the board goes
  if (board_root() == root_)
    board_root_set(nullptr);
  if (root_.empty() || keeping())
    return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);  // removes links, never what they point to
}

std::string TestBoard::host(std::string_view logical) const {
  std::string out = root_;
  if (logical.empty() || logical[0] != '/')
    out += '/';
  out += logical;
  return out;
}
