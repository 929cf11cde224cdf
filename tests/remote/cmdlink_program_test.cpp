// The command server stand-in and the command link in the whole program:
// two boards at once, each on its own ports, and a board whose server port
// is taken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/sim/board_settings.h"
#include "tests/support/program.h"
#include "tests/support/test_board.h"

namespace {

int bind_udp(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool udp_port_taken(int port) {
  int fd = bind_udp(port);
  if (fd >= 0)
    close(fd);
  return fd < 0;
}

// A booted board with its test controls.
struct Booted {
  explicit Booted(TestBoard& tb) : board(tb) {
    run = std::make_unique<ProgramRun>(tb.root());
    ok = run->wait_for("serial_bridge_server: started");
  }
  void shut_down() {
    run->signal(SIGTERM);
    const int st = run->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run->output();
  }
  TestBoard& board;
  std::unique_ptr<ProgramRun> run;
  bool ok = false;
};

TEST(CmdLinkProgram, TwoBoardsAtOnceEachOnItsOwnPorts) {
  TestBoard a;
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  TestBoard b;  // the settings now go to b
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ASSERT_NE(a.command_port(), b.command_port());

  Booted ra(a), rb(b);
  ASSERT_TRUE(ra.ok) << ra.run->output();
  ASSERT_TRUE(rb.ok) << rb.run->output();
  for (Booted* r : {&ra, &rb}) {
    const int base = r->board.command_port();
    EXPECT_NE(std::string::npos, r->run->output().find("cmd_server: 127.0.0.1:" + std::to_string(base)));
    EXPECT_TRUE(udp_port_taken(base));      // the server
    EXPECT_TRUE(udp_port_taken(base + 4));  // the overlay thread's link
    EXPECT_TRUE(udp_port_taken(base + 5));
  }
  // Each board's link reaches its own server: only a's word has the bit set on a.
  EXPECT_EQ(0u, ra.run->ctl("status 0x20 0x20").rfind("ok 0x", 0));
  const std::string got_a = ra.run->ctl("cmdlink status");
  const std::string got_b = rb.run->ctl("cmdlink status");
  EXPECT_EQ(0u, got_a.rfind("ok status=0 word=", 0)) << got_a;
  EXPECT_EQ(0u, got_b.rfind("ok status=0 word=", 0)) << got_b;
  EXPECT_NE(0u, std::stoul(got_a.substr(got_a.find("word=") + 5), nullptr, 16) & 0x20) << got_a;
  EXPECT_EQ(0u, std::stoul(got_b.substr(got_b.find("word=") + 5), nullptr, 16) & 0x20) << got_b;

  ra.shut_down();
  rb.shut_down();
  for (Booted* r : {&ra, &rb}) {
    EXPECT_EQ(std::string::npos, r->run->output().find("unsubscribe:")) << r->run->output();
    for (int p = r->board.command_port(); p < r->board.command_port() + kTestPortBlock; p++)
      EXPECT_FALSE(udp_port_taken(p)) << p;
  }
}

// A server that cannot bind is logged and stays off; the program runs on and its links time out.
TEST(CmdLinkProgram, ServerPortTakenLeavesTheServerOff) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  const int taken = bind_udp(tb.command_port());
  ASSERT_GE(taken, 0);
  Booted r(tb);
  ASSERT_TRUE(r.ok) << r.run->output();
  EXPECT_NE(std::string::npos,
            r.run->output().find("cmd_server: cannot bind 127.0.0.1:" + std::to_string(tb.command_port())));
  EXPECT_EQ("ok status=167 word=0x00000000", r.run->ctl("cmdlink status 300"));
  r.shut_down();
  close(taken);
}

}  // namespace
