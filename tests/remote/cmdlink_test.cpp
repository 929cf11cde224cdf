// The command link client against the scriptable fake server: what goes on
// the wire, what comes back into the caller's variables, and every way a
// reply can fail.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "remote/cmdlink.h"
#include "tests/remote/fake_server.h"
#include "tests/support/test_board.h"

namespace {

// Generous where a reply is expected (a loaded host), short where none comes.
constexpr int kLongMs = 20000;
// Used where a timeout is the expected outcome, so those tests end quickly.
constexpr int kShortMs = 300;

// Little-endian hex as it appears on the wire, e.g. le32(0x10) gives "10000000".
std::string le32(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
  return b;
}

// For example, le16(8000) = 0x1F40 gives "401f".
std::string le16(uint16_t v) {
  char b[5];
  std::snprintf(b, sizeof b, "%02x%02x", v & 0xFF, v >> 8);
  return b;
}

// Every byte, including an embedded NUL, becomes two lowercase hex digits: std::string("b.mp4", 6)
// gives "622e6d703400" with its terminator.
std::string hex(const std::string& s) {
  std::string out;
  char b[3];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Waits until another thread is inside a receive on the socket (it holds the receive lock).
void wait_for_receiver(CmdLinkSocket* s) {
  for (;;) {
    // A failed try_lock means another thread holds the lock; a successful one is undone at once,
    // then the loop retries every 5 ms with no limit.
    if (!s->recv_lock.try_lock())
      return;
    s->recv_lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Counts the "." and ".." entries and the directory's own descriptor too; the result is only
// compared before and after, so those extras cancel out.
int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d))
      n++;
    closedir(d);
  }
  return n;
}

// A fake server on a block of ports of the test's own, and a link to it.
class CmdLinkFake : public ::testing::Test {
protected:
  // timeout_ms and instance go straight to cmdlink_open; the script tells the fake server how to
  // answer each request in turn.
  void start(const std::string& script, int timeout_ms = kLongMs, int instance = 1) {
    if (!FakeServer::available())
      GTEST_SKIP() << "python3 is missing";
    ASSERT_NE(0, ports_.base());
    server_ = std::make_unique<FakeServer>(ports_.base(), script);
    ASSERT_TRUE(server_->ready()) << server_->log();
    ASSERT_EQ(0, cmdlink_open(instance, ports_.base(), "127.0.0.1", timeout_ms, &link_));
    ASSERT_NE(nullptr, link_);
  }

  void TearDown() override {
    if (link_)
      cmdlink_free(link_);  // no unsubscribe: the scripts do not expect it
  }

  // The requests the server has seen, without the "request N " prefix.
  std::vector<std::string> requests() const {
    // Given a line holding "op=3 from=P args=", this keeps "op=3" and " args=" onward, dropping
    // the sender. Each line must contain all three fields.
    std::vector<std::string> out;
    for (const std::string& l : server_->lines("request ")) {
      size_t op = l.find("op=");
      std::string rest = l.substr(op);
      size_t from = rest.find(" from=");
      size_t args = rest.find(" args=");
      out.push_back(rest.substr(0, from) + rest.substr(args));
    }
    return out;
  }

  TestPorts ports_;
  std::unique_ptr<FakeServer> server_;
  // Stays null until start opens it; tests that close the link themselves reset it so TearDown
  // does not free it again.
  CmdLink* link_ = nullptr;
};

// One wrapper: what it sends, the reply the server gives, and what the caller gets.
struct WrapperCase {
  const char* name;
  // Hex bytes of the reply's payload, which the server sends back for this case's request.
  std::string reply_payload;
  std::string request;  // "op=N args=HEX" as the server logs it
  std::function<uint8_t(CmdLink*, std::string&)> call;  // fills what it got, as text
  // What the call should have written, as text.
  std::string got;
};

TEST_F(CmdLinkFake, WrappersSendTheirArgumentsAndParseTheirValues) {
  const std::vector<WrapperCase> cases = {
      {"get_status", le32(0x1000015), "op=3 args=",
       [](CmdLink* l, std::string& got) {
         uint32_t s = 0;
         uint8_t st = cmdlink_get_status(l, &s);
         got = std::to_string(s);
         return st;
       },
       std::to_string(0x1000015)},
      {"get_identity holds S7206", le32(1u << 24) + hex(std::string("S7206", 6)), "op=2 args=",
       [](CmdLink* l, std::string& got) {
         uint32_t flags = 0;
         char text[kCmdLinkIdentitySize] = {};
         uint8_t st = cmdlink_get_identity(l, &flags, text, sizeof text);
         got = std::to_string(flags) + " " + text;
         return st;
       },
       std::to_string(1u << 24) + " S7206"},
      {"start_recording", hex(std::string("REC_0001.mp4", 13)) + le32(1), "op=20 args=0200" + le16(8000),
       [](CmdLink* l, std::string& got) {
         char name[64] = {};
         uint8_t st = cmdlink_start_recording(l, 2, 0, 8000, name, sizeof name);
         got = name;
         return st;
       },
       "REC_0001.mp4"},
      {"get_file_name", hex(std::string("b.mp4", 6)), "op=52 args=02" + le32(7),
       [](CmdLink* l, std::string& got) {
         char name[254] = {};
         uint8_t st = cmdlink_get_file_name(l, 2, 7, name, sizeof name);
         got = name;
         return st;
       },
       "b.mp4"},
      {"play_file", "", "op=32 args=02" + hex(std::string("b.mp4", 6)),
       [](CmdLink* l, std::string&) { return cmdlink_play_file(l, 2, "b.mp4"); }, ""},
      {"set_play_speed -2", "", "op=31 args=feff",
       [](CmdLink* l, std::string&) { return cmdlink_set_play_speed(l, -2); }, ""},
      {"set_time", "", "op=10 args=" + le32(1767225570),
       [](CmdLink* l, std::string&) { return cmdlink_set_time(l, 1767225570); }, ""},
      {"get_osd_entry", "0203" + le16(1080) + le16(1920), "op=69 args=10",
       [](CmdLink* l, std::string& got) {
         uint8_t font = 0, style = 0;
         uint16_t y = 0, x = 0;
         uint8_t st = cmdlink_get_osd_entry(l, 16, &font, &style, &y, &x);
         got = std::to_string(font) + " " + std::to_string(style) + " " + std::to_string(y) + " " +
               std::to_string(x);
         return st;
       },
       "2 3 1080 1920"},
      {"get_encoder", "0807060504030201" "01", "op=129 args=03",
       [](CmdLink* l, std::string& got) {
         uint64_t scalar = 0;
         uint8_t off = 0;
         uint8_t st = cmdlink_get_encoder(l, 3, &scalar, &off);
         char b[40];
         std::snprintf(b, sizeof b, "%llx %d", static_cast<unsigned long long>(scalar), off);
         got = b;
         return st;
       },
       "102030405060708 1"},
      {"set_encoder_scalar", "", "op=122 args=00" "0102030405060708",
       [](CmdLink* l, std::string&) { return cmdlink_set_encoder_scalar(l, 0, 0x0807060504030201ull); }, ""},
      {"use_offboard_encoder", "", "op=123 args=0001",
       [](CmdLink* l, std::string&) { return cmdlink_use_offboard_encoder(l, 0, 1); }, ""},
      {"get_audio_settings", "01020304050607", "op=119 args=",
       [](CmdLink* l, std::string& got) {
         uint8_t s[7] = {};
         uint8_t st = cmdlink_get_audio_settings(l, s);
         got = hex(std::string(reinterpret_cast<char*>(s), 7));
         return st;
       },
       "01020304050607"},
  };
  std::string script = "[";
  for (const auto& c : cases)
    script += std::string(script.size() > 1 ? "," : "") + "{\"payload\":\"" + c.reply_payload + "\"}";
  start(script + "]");
  for (const auto& c : cases) {
    std::string got;
    // Zero is success for every wrapper.
    EXPECT_EQ(0, c.call(link_, got)) << c.name;
    EXPECT_EQ(c.got, got) << c.name;
  }
  const auto seen = requests();
  // Exactly one request per call; for example, set_play_speed(-2) must go out as the 16-bit
  // little-endian "feff".
  ASSERT_EQ(cases.size(), seen.size()) << server_->log();
  for (size_t i = 0; i < cases.size(); i++)
    EXPECT_EQ(cases[i].request, seen[i]) << cases[i].name;
}

// A failed exchange leaves the caller's variables as they were.
TEST_F(CmdLinkFake, FailedRepliesLeaveTheOutputsUnchanged) {
  // A scripted reply and the status the link must return for it.
  struct Case {
    const char* action;
    uint8_t status;
  };
  const Case cases[] = {
      {R"({"type":128,"payload":"15000000"})", CMD_BAD_TYPE},
      {R"({"bad_checksum":true,"payload":"15000000"})", CMD_CHECKSUM},
      {R"({"payload":"1500"})", CMD_MISSING_DATA},  // a status word of two bytes
      {R"({"status":4})", CMD_UNAVAILABLE},
      {R"({"silent":true})", CMD_TIMEOUT},
  };
  std::string script = "[";
  for (const Case& c : cases)
    script += std::string(script.size() > 1 ? "," : "") + c.action;
  start(script + "]", kShortMs);
  for (const Case& c : cases) {
    // A sentinel word that any write by the link would change.
    uint32_t word = 0xDEADBEEF;
    EXPECT_EQ(c.status, cmdlink_get_status(link_, &word)) << c.action;
    EXPECT_EQ(0xDEADBEEFu, word) << c.action;
  }
}

TEST_F(CmdLinkFake, StringsThatDoNotFitAreRefusedUntouched) {
  // The identity text plus its NUL is 12 bytes. The file name "a-long-name.mp4" plus its NUL is 16
  // bytes, too long for the 8-byte buffer below.
  start(R"([{"payload":")" + le32(1u << 24) + hex(std::string("S4294967295", 12)) + R"("},
            {"payload":")" + hex(std::string("a-long-name.mp4", 16)) + R"("}])");
  uint32_t flags = 7;
  char id[kCmdLinkIdentitySize] = "x";
  EXPECT_EQ(0, cmdlink_get_identity(link_, &flags, id, sizeof id));  // the longest "S%d" fits
  EXPECT_STREQ("S4294967295", id);
  char name[8] = "keep";
  EXPECT_EQ(CMD_STRING_TOO_SMALL, cmdlink_get_file_name(link_, 2, 0, name, sizeof name));
  EXPECT_STREQ("keep", name);
}

// A reply that comes after its request timed out is not taken as the next one's.
TEST_F(CmdLinkFake, LateReplyIsNotTakenForTheNextRequest) {
  // The first reply comes 800 ms after the request, well past the 300 ms deadline.
  start(R"([{"delay_ms":800,"payload":")" + le32(0x11111111) + R"("},{"payload":")" + le32(0x22222222) + R"("}])",
        kShortMs);
  uint32_t word = 0;
  EXPECT_EQ(CMD_TIMEOUT, cmdlink_get_status(link_, &word));
  // Waits until the late reply has been sent, so it is already queued when the second request goes
  // out.
  ASSERT_TRUE(server_->wait_for("sent 1"));
  EXPECT_EQ(0, cmdlink_get_status(link_, &word));
  EXPECT_EQ(0x22222222u, word);
}

TEST_F(CmdLinkFake, EmptyDatagramsAreSkippedWithinOneDeadline) {
  // Three empty datagrams come before the payload. The deadline is doubled to 600 ms so the second
  // request's timeout still falls while empties arrive.
  start(R"([{"empties":3,"payload":")" + le32(5) + R"("},{"empties_forever":20}])", kShortMs * 2);
  uint32_t word = 0;
  EXPECT_EQ(0, cmdlink_get_status(link_, &word));
  EXPECT_EQ(5u, word);
  // Empties every 20 ms do not hold the receive past its deadline: the link
  // gives up while the server is still sending them.
  EXPECT_EQ(CMD_TIMEOUT, cmdlink_get_status(link_, &word));
  // No stop line yet shows that the link gave up before the server ran out of empties.
  EXPECT_TRUE(server_->lines("empties-stopped").empty());
}

TEST_F(CmdLinkFake, RepliesFromAnotherSenderAreIgnored) {
  // The server sends 0xBAD from another socket before the real reply; the link must wait on for
  // 0x600D.
  start(R"([{"foreign":")" + le32(0xBAD) + R"(","payload":")" + le32(0x600D) + R"("}])");
  uint32_t word = 0;
  EXPECT_EQ(0, cmdlink_get_status(link_, &word));
  EXPECT_EQ(0x600Du, word);
}

TEST_F(CmdLinkFake, UploadGoesInPiecesOf240Bytes) {
  // One empty entry for each of the five requests a successful upload makes.
  start(R"([{},{},{},{},{}])");
  std::string data(500, '\0');
  for (size_t i = 0; i < data.size(); i++)
    data[i] = static_cast<char>(i * 7 + 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // Zero and 65536 bytes are refused without sending, so requests() below lists only the five of
  // the good upload.
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_upload(link_, 3, 1, bytes, 0));
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_upload(link_, 3, 1, bytes, 65536));
  EXPECT_EQ(0, cmdlink_upload(link_, 3, 1, bytes, data.size()));
  // 500 bytes: a start request with the length, pieces at offsets 0, 240 and 480 (the last 20
  // bytes), then a closing request.
  const std::vector<std::string> want = {
      "op=70 args=03" + le16(500),
      "op=71 args=03" + le16(0) + hex(data.substr(0, 240)),
      "op=71 args=03" + le16(240) + hex(data.substr(240, 240)),
      "op=71 args=03" + le16(480) + hex(data.substr(480, 20)),
      "op=72 args=0301",
  };
  EXPECT_EQ(want, requests());
}

TEST_F(CmdLinkFake, UploadStopsAtTheFirstFailure) {
  // The second reply's non-zero status ends the upload, so no further pieces follow the first.
  start(R"([{},{"status":2}])");
  const std::string data(500, 'x');
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_upload(link_, 0, 0, reinterpret_cast<const uint8_t*>(data.data()), 500));
  EXPECT_EQ(2u, requests().size());
}

TEST_F(CmdLinkFake, DateFormatAbove13IsRefusedUnsent) {
  start(R"([{}])");
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_set_osd_date_time_format(link_, 14, 0));
  EXPECT_EQ(0, cmdlink_set_osd_date_time_format(link_, 13, 6));
  // Only the accepted call reaches the server, its two arguments as 0d and 06.
  EXPECT_EQ(std::vector<std::string>{"op=64 args=0d06"}, requests());
}

TEST_F(CmdLinkFake, CancelFromAnotherThreadEndsABlockedRequest) {
  // A timeout of -1 gives the request no deadline; against a silent server, only the cancel can
  // end it.
  start(R"([{"silent":true}])", -1);
  auto waiting = std::async(std::launch::async, [this] {
    uint32_t word = 0;
    return cmdlink_get_status(link_, &word);
  });
  // The server has logged the request, so the other thread is sending or waiting for the reply.
  ASSERT_TRUE(server_->wait_for("request 1"));
  EXPECT_EQ(0, cmdlink_cancel(&link_->request));
  EXPECT_EQ(CMD_SOCKET_CLOSED, waiting.get());
  uint32_t word = 0;
  EXPECT_EQ(CMD_SOCKET_CLOSED, cmdlink_get_status(link_, &word));  // a cancelled socket stays closed
}

// The subscription: slot = instance, the notification port as a plain
// number; events then arrive on that port.
TEST_F(CmdLinkFake, SubscriptionNamesTheNotificationPortAndEventsArrive) {
  start(R"([{"event":{"status":21,"changed":16,"text":"set_mem_attached"}},{}])");
  // Instance 1's notification port is base + 2·1 + 1.
  EXPECT_EQ(ports_.base() + 3, link_->notify.port);
  EXPECT_EQ(0, cmdlink_subscribe(link_, 0x10));
  // Arguments: slot 01 (the instance), the mask 0x10 in little-endian, then the notification port.
  EXPECT_EQ(std::vector<std::string>{"op=4 args=01" + le32(0x10) + le16(static_cast<uint16_t>(ports_.base() + 3))},
            requests());
  uint32_t status = 0, changed = 0;
  char text[32] = {};
  ASSERT_EQ(0, cmdlink_wait_event(link_, &status, &changed, text, sizeof text, kLongMs));
  EXPECT_EQ(21u, status);
  EXPECT_EQ(16u, changed);
  EXPECT_STREQ("set_mem_attached", text);
}

TEST_F(CmdLinkFake, EventTextTooLongForTheBufferStoresNothing) {
  // "set_mem_attached" is 16 characters, which cannot fit the 8-byte buffer below.
  start(R"([{"event":{"status":21,"changed":16,"text":"set_mem_attached"}}])");
  ASSERT_EQ(0, cmdlink_subscribe(link_, 0x10));
  uint32_t status = 9, changed = 9;
  char text[8] = "keep";
  EXPECT_EQ(CMD_STRING_TOO_SMALL, cmdlink_wait_event(link_, &status, &changed, text, sizeof text, kLongMs));
  // The numbers stay untouched too, not only the text.
  EXPECT_EQ(9u, status);
  EXPECT_STREQ("keep", text);
}

// Instance n binds base + 2n and base + 2n + 1 and announces both sockets.
TEST_F(CmdLinkFake, InstancePortsAndAnnouncements) {
  start("[]", kLongMs, 3);
  // Instance 3: base + 6 for requests and base + 7 for notifications.
  EXPECT_EQ(ports_.base() + 6, link_->request.port);
  EXPECT_EQ(ports_.base() + 7, link_->notify.port);
  EXPECT_TRUE(server_->wait_for("announce " + std::to_string(ports_.base() + 7)));
  EXPECT_EQ(2u, server_->lines("announce ").size());
  EXPECT_TRUE(cmdlink_port_is_link(link_->request.port));
  EXPECT_TRUE(cmdlink_port_is_link(link_->notify.port));

  CmdLink* zero = nullptr;
  // Instance 0 with no host lands outside the test's block, with two distinct ports.
  ASSERT_EQ(0, cmdlink_open(0, ports_.base(), nullptr, kLongMs, &zero));
  EXPECT_TRUE(zero->request.port < ports_.base() || zero->request.port >= ports_.base() + kTestPortBlock);
  EXPECT_NE(zero->request.port, zero->notify.port);
  const uint16_t zero_port = zero->request.port;
  cmdlink_free(zero);
  // Once freed, its port no longer counts as one of the program's links.
  EXPECT_FALSE(cmdlink_port_is_link(zero_port));
}

TEST(CmdLink, OpenFailuresLeaveNoLink) {
  TestPorts ports;
  ASSERT_NE(0, ports.base());
  // A non-null starting value, so the check below shows that a failed open writes nullptr.
  CmdLink* link = reinterpret_cast<CmdLink*>(1);
  // Instance 4 is refused, and so is the host "localhost:1" below.
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_open(4, ports.base(), nullptr, kShortMs, &link));
  EXPECT_EQ(nullptr, link);
  EXPECT_EQ(CMD_OUT_OF_RANGE, cmdlink_open(1, ports.base(), "localhost:1", kShortMs, &link));
  // The notification port is taken: the request socket opened first is closed again.
  const int before = open_fds();
  int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(ports.base() + 3));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // base + 3 is instance 1's notification port, the second socket it binds.
  EXPECT_EQ(CMD_BIND_FAILED, cmdlink_open(1, ports.base(), nullptr, kShortMs, &link));
  EXPECT_EQ(nullptr, link);
  close(taken);
  // The same descriptor count shows that the request socket opened first was closed.
  EXPECT_EQ(before, open_fds());
  // base + 2, instance 1's request port, is not left registered as a link.
  EXPECT_FALSE(cmdlink_port_is_link(static_cast<uint16_t>(ports.base() + 2)));
}

// The program's callers use a link that failed to open without a check.
TEST(CmdLink, LinkThatFailedToOpenAnswersEveryCall) {
  uint32_t word = 3;
  char name[16] = "keep";
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_get_status(nullptr, &word));
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_start_recording(nullptr, 2, 0, 0, name, sizeof name));
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_subscribe(nullptr, 1));
  // A null link answers CMD_OPEN_FAILED before the date format's range check, which would
  // otherwise refuse 14.
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_set_osd_date_time_format(nullptr, 14, 0));
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_upload(nullptr, 0, 0, reinterpret_cast<const uint8_t*>("x"), 1));
  EXPECT_EQ(CMD_OPEN_FAILED, cmdlink_wait_event(nullptr, &word, &word, name, sizeof name, 0));
  EXPECT_EQ(3u, word);
  EXPECT_STREQ("keep", name);
  // Closing a null link succeeds and does nothing visible.
  EXPECT_EQ(0, cmdlink_close(nullptr));
}

// Close unsubscribes and ends every receiver, with a server and without one.
TEST_F(CmdLinkFake, CloseUnsubscribesAndEndsAWaitingReceiver) {
  // One reply for the unsubscribe that close sends.
  start(R"([{}])");
  const uint16_t notify = link_->notify.port;
  // The pointer is captured by value because link_ is reset after the close.
  auto waiting = std::async(std::launch::async, [link = link_] {
    uint32_t s = 0, c = 0;
    // The look below at whether it waits holds the receive lock for a moment:
    // a receive that meets it answers 135 at once and starts again.
    uint8_t r;
    while ((r = cmdlink_wait_event(link, &s, &c, nullptr, 0, -1)) == CMD_LOCK_FAILED)
      std::this_thread::yield();
    return r;
  });
  // Close happens only once the receiver is inside its receive, so it is a blocked receiver that
  // gets ended.
  wait_for_receiver(&link_->notify);
  EXPECT_EQ(0, cmdlink_close(link_));
  link_ = nullptr;
  EXPECT_EQ(CMD_SOCKET_CLOSED, waiting.get());
  // The unsubscribe is the subscribe opcode with mask 0 and the same notification port.
  EXPECT_EQ(std::vector<std::string>{"op=4 args=01" + le32(0) + le16(notify)}, requests());
  EXPECT_FALSE(cmdlink_port_is_link(notify));
}

TEST(CmdLink, CloseWithoutAServerEndsAndReleasesItsSockets) {
  TestPorts ports;
  ASSERT_NE(0, ports.base());
  const int before = open_fds();
  CmdLink* link = nullptr;
  // Instance 2 binds base + 4 and base + 5; no server listens at the base port.
  ASSERT_EQ(0, cmdlink_open(2, ports.base(), "127.0.0.1", kShortMs, &link));
  uint32_t word = 0;
  EXPECT_EQ(CMD_TIMEOUT, cmdlink_get_status(link, &word));
  EXPECT_EQ(0, cmdlink_close(link));
  // Both sockets are released even though no server ever answered.
  EXPECT_EQ(before, open_fds());
}

}  // namespace
