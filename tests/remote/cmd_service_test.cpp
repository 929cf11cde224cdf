// The command server stand-in, in process: the program's links get answers
// from cmd_exec, nobody else does, and only the opcodes the program's links
// use are executed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/dvr_status.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "platform/cmd_server.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_service.h"
#include "remote/cmd_status.h"
#include "remote/cmdlink.h"
#include "remote/test_access.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace {

constexpr int kServiceLinkMs = 20000;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::vector<uint8_t> request_frame(uint8_t op, std::vector<uint8_t> args = {}, uint8_t type = kCmdRequest) {
  CmdPacket p;
  pkt_init(&p, type, op);
  pkt_put_bytes(&p, args.data(), args.size());
  pkt_append_checksum(&p);
  pkt_cobs_encode(&p);
  auto f = pkt_frame(&p);
  return {f.begin(), f.end()};
}

std::atomic<int> g_handler_calls{0};

uint8_t counting_handler(CmdCall&) {
  g_handler_calls++;
  return CMD_OK;
}

// A board with its own port block, the stand-in running and one link (instance 1) to it.
class CmdService : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(0, cmd_service_start());
    ASSERT_EQ(0, cmdlink_open(1, cmdlink_server_port(), "127.0.0.1", kServiceLinkMs, &link_));
  }

  void TearDown() override {
    cmd_set_handler_override(nullptr);
    cmdlink_close(link_);
    cmd_service_stop();
    set_dvr_status(0, ~0u, nullptr);
  }

  TestBoard board_;
  CmdLink* link_ = nullptr;
};

TEST_F(CmdService, LinkGetsTheStatusWordAndSetsTheClock) {
  EXPECT_EQ(board_.command_port(), cmdlink_server_port());
  set_dvr_status(kDvrStorage | kDvrVideoLocked, kDvrStorage | kDvrVideoLocked, nullptr);
  uint32_t word = 0;
  EXPECT_EQ(0, cmdlink_get_status(link_, &word));
  EXPECT_EQ(kDvrStorage | kDvrVideoLocked, word);
  EXPECT_EQ(0, cmdlink_set_time(link_, 1767225570));
  EXPECT_LT(std::llabs(static_cast<long long>(clock_wall_time()) - 1767225570LL), 600);
}

// Status events reach the notification port the subscription named.
TEST_F(CmdService, SubscribedLinkReceivesStatusEvents) {
  ASSERT_EQ(0, cmd_init(nullptr));
  ASSERT_EQ(0, cmdlink_subscribe(link_, kDvrStorage));
  set_mem_attached(1);
  uint32_t word = 0, changed = 0;
  char text[32] = {};
  ASSERT_EQ(0, cmdlink_wait_event(link_, &word, &changed, text, sizeof text, kServiceLinkMs));
  EXPECT_EQ(kDvrStorage, word & kDvrStorage);
  EXPECT_EQ(kDvrStorage, changed);
  EXPECT_STREQ("set_mem_attached", text);
  cmd_cleanup();
}

// Every opcode of the table: the link's opcodes reach the handler, the others answer 1.
TEST_F(CmdService, OnlyTheLinksOpcodesAreExecuted) {
  cmd_set_handler_override(counting_handler);
  for (int op = 0; op < 256; op++) {
    if (!cmd_opcode_known(static_cast<uint8_t>(op)))
      continue;
    CmdPacket rq, rp;
    pkt_init_request(&rq, static_cast<uint8_t>(op));
    const uint8_t filler[8] = {1, 0, 0, 0, 0, 0, 0, 0};  // arguments enough for every served opcode
    pkt_put_bytes(&rq, filler, sizeof filler);
    const int before = g_handler_calls.load();
    const uint8_t st = cmdlink_transfer(link_, &rq, &rp);
    if (cmd_service_serves(static_cast<uint8_t>(op))) {
      EXPECT_NE(CMD_NOT_SUPPORTED, st) << op;
    } else {
      EXPECT_EQ(CMD_NOT_SUPPORTED, st) << op;
      EXPECT_EQ(before, g_handler_calls.load()) << op;
    }
  }
  const uint8_t served[] = {3, 4, 10, 20, 21, 22, 23, 32, 33, 34, 35, 41, 50, 52, 123};
  int count = 0;
  for (int op = 0; op < 256; op++)
    count += cmd_service_serves(static_cast<uint8_t>(op));
  EXPECT_EQ(static_cast<int>(sizeof served), count);
  for (uint8_t op : served)
    EXPECT_TRUE(cmd_service_serves(op)) << int(op);
}

// A request from a socket that is not one of the program's links gets no answer.
TEST_F(CmdService, ForeignSenderIsNotAnswered) {
  int foreign = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = loopback(0);
  ASSERT_EQ(0, bind(foreign, reinterpret_cast<sockaddr*>(&any), sizeof any));
  const auto frame = request_frame(3);
  const sockaddr_in server = loopback(cmdlink_server_port());
  ASSERT_EQ(static_cast<ssize_t>(frame.size()),
            sendto(foreign, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server));
  // The server answers in arrival order: once the link has its reply, an
  // answer to the foreign request would be waiting already.
  uint32_t word = 0;
  EXPECT_EQ(0, cmdlink_get_status(link_, &word));
  uint8_t buf[300];
  EXPECT_LT(recv(foreign, buf, sizeof buf, MSG_DONTWAIT), 0);
  close(foreign);
}

// What the handler makes of a datagram from a link's port and from elsewhere.
TEST_F(CmdService, HandlerAnswersOnlyWellFormedRequestsFromLinks) {
  const uint16_t link_port = link_->request.port;
  auto bad_sum = request_frame(3);
  bad_sum[2] ^= 0x01;
  struct Case {
    const char* what;
    uint16_t from;
    std::vector<uint8_t> datagram;
    bool answered;
  };
  const Case cases[] = {
      {"request from a link", link_port, request_frame(3), true},
      {"request from elsewhere", static_cast<uint16_t>(link_port + 1000), request_frame(3), false},
      {"reply frame", link_port, request_frame(0, {}, kCmdReply), false},
      {"bad checksum", link_port, bad_sum, false},
      {"three bytes", link_port, {0x01, 0x03, 0x00}, false},
      {"no delimiter", link_port, std::vector<uint8_t>(300, 0x41), false},
  };
  for (const Case& c : cases) {
    uint8_t out[255];
    const size_t n = cmd_service_answer(c.from, c.datagram, out);
    EXPECT_EQ(c.answered, n > 0) << c.what;
  }
}

TEST(CmdServiceStart, OffByTheBoardOrPortTakenLeavesNoServer) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(0, board_setting_set("command_server", "0"));
  EXPECT_EQ(1, cmd_service_start());
  ASSERT_EQ(0, board_setting_set("command_server", "1"));

  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(board.command_port());
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  LogCapture log;
  EXPECT_EQ(-1, cmd_service_start());
  EXPECT_TRUE(log.has("cmd_server: cannot bind 127.0.0.1:" + std::to_string(board.command_port())));
  close(taken);
  cmd_service_stop();  // nothing to stop
}

}  // namespace
