// A fresh simulated board for one test: created in a temporary folder through
// the same code as "board init", made the board root, its simulated devices
// registered, and removed again when the test ends. With DVR_KEEP_BOARDS=DIR
// set, the board is kept under DIR/<suite>.<test> (a test's second board under
// DIR/<suite>.<test>.2, and so on) for a look afterwards.
//
//   TEST(Storage, Something) {
//     TestBoard board;                       // or TestBoard board(options);
//     ... pf_open("/media/mmc/x", ...) ...   // lands in board.host("/media/mmc/x")
//   }
#pragma once

#include <string>
#include <string_view>

#include "platform/sim/board_init.h"

// Where the running test keeps a folder of its own under DVR_KEEP_BOARDS=DIR:
// DIR/<suite>.<test> for the first one it asks for, DIR/<suite>.<test>.2, .3 ...
// for the next, each emptied first (an earlier run's). "" when DVR_KEEP_BOARDS
// is not set: the caller then makes a temporary folder and removes it.
std::string test_keep_dir();

// A block of loopback ports of the test's own: kTestPortBlock UDP ports from
// base() on (a command server and the links of instances 0 to 3), free when
// taken and held by a lock file in the temporary folder for the object's
// life, so tests that run at once never share one. base() is 0 when no block
// could be had (reported to GoogleTest).
constexpr int kTestPortBlock = 8;

class TestPorts {
public:
  TestPorts();
  ~TestPorts();
  TestPorts(const TestPorts&) = delete;
  TestPorts& operator=(const TestPorts&) = delete;
  int base() const { return base_; }

private:
  int base_ = 0;
  int lock_fd_ = -1;
};

class TestBoard {
public:
  TestBoard();
  explicit TestBoard(const SimBoardOptions& opt);
  ~TestBoard();
  TestBoard(const TestBoard&) = delete;
  TestBoard& operator=(const TestBoard&) = delete;

  // Whether the board was created (a failure is also reported to GoogleTest).
  bool ok() const { return ok_; }
  // The board root on the host.
  const std::string& root() const { return root_; }
  // The host path of a logical path inside the board (plain concatenation, no link resolution).
  std::string host(std::string_view logical) const;
  // The board's command server port ("command_port"): a block of ports of its own.
  int command_port() const { return ports_.base(); }

private:
  TestPorts ports_;
  std::string root_;
  bool ok_ = false;
};

// A board whose input is 480p: its recordings and snapshots fit the composite
// output, so the player and the viewer show them.
inline SimBoardOptions input_480p() {
  SimBoardOptions opt;
  opt.format = "480p";
  return opt;
}
