// The overlay thread's command link (instance 2) in the whole program: bound
// on the board's ports while the program runs, closed after the cleanup
// meeting, with the board's command server and without one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sim/board_settings.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

bool udp_port_taken(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

struct LinkCase {
  const char* server;  // "command_server"
  bool unsubscribe_fails;
};

class OverlayLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(OverlayLink, OpensOnTheBoardsPortsAndClosesAfterTheCleanupMeeting) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("command_server", GetParam().server));
  const int base = tb.command_port();
  ProgramRun run(tb.root());
  // The serial thread starts after the start meeting, which the overlay thread meets after opening its link.
  ASSERT_TRUE(run.wait_for("serial_bridge_server: started")) << run.output();
  EXPECT_TRUE(udp_port_taken(base + 4));
  EXPECT_TRUE(udp_port_taken(base + 5));
  run.signal(SIGTERM);
  const int st = run.wait_exit();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run.output();
  const std::string out = run.output();
  // Without a server the unsubscribe gives up after the link's time-out.
  const size_t failed = out.find("cmdlink_close: instance 2: unsubscribe: read timeout");
  EXPECT_EQ(GetParam().unsubscribe_fails, failed != std::string::npos) << out;
  if (failed != std::string::npos)
    EXPECT_LT(out.find("myRendezvousCleanup: overlay"), failed);
  EXPECT_NE(std::string::npos, out.find(GetParam().unsubscribe_fails
                                            ? std::string("cmd_server: off")
                                            : "cmd_server: 127.0.0.1:" + std::to_string(base)));
  for (int p = base; p < base + kTestPortBlock; p++)
    EXPECT_FALSE(udp_port_taken(p)) << p;
}

INSTANTIATE_TEST_SUITE_P(Server, OverlayLink,
                         ::testing::Values(LinkCase{"1", false}, LinkCase{"0", true}),
                         [](const auto& info) { return std::string(info.param.server[0] == '1' ? "On" : "Off"); });

}  // namespace
