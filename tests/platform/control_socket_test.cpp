// The board's control socket: served from the board root, and at the stop
// removed only while it is still the one this process made.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/sim/control.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

TEST(ControlSocket, TheStopLeavesAnotherProcesssSocketAlone) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  const std::string path = sim_control_socket(tb.root());
  ASSERT_EQ(0, sim_control_start());
  std::string reply;
  ASSERT_EQ(0, sim_control_send(tb.root(), "nosuchword", reply));
  EXPECT_EQ("error: unknown control \"nosuchword\"", reply);

  // Meanwhile another process put its own socket at the path.
  ASSERT_EQ(0, unlink(path.c_str()));
  const int other = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(other, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(0, bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  sim_control_stop();
  EXPECT_TRUE(host_exists(path));
  close(other);
  unlink(path.c_str());

  // Its own socket it removes.
  ASSERT_EQ(0, sim_control_start());
  ASSERT_TRUE(host_exists(path));
  sim_control_stop();
  EXPECT_FALSE(host_exists(path));
}

}  // namespace
