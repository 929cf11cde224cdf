#include "tests/support/test_board.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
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

}  // namespace

TestBoard::TestBoard() : TestBoard(SimBoardOptions{}) {}

TestBoard::TestBoard(const SimBoardOptions& opt) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const char* keep = std::getenv("DVR_KEEP_BOARDS");
  if (keep != nullptr && *keep != '\0') {
    fs::path dir = fs::path(keep) / test_name();
    fs::remove_all(dir, ec);  // an earlier run of the same test
    fs::create_directories(dir.parent_path(), ec);
    root_ = dir.string();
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
  const char* keep = std::getenv("DVR_KEEP_BOARDS");
  if (root_.empty() || (keep != nullptr && *keep != '\0'))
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
