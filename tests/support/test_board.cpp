#include "tests/support/test_board.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/board_root.h"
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

}  // namespace

std::string test_keep_dir() {
  namespace fs = std::filesystem;
  if (!keeping())
    return "";
  // Folders handed out so far, per test: two boards of one test never share one.
  static std::mutex lock;
  static std::map<std::string, int> handed_out;
  const std::string name = test_name();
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
