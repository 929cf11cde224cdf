// The command processor, its framing and the DVR status word, in process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "remote/cmd_bridge.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_status.h"
#include "remote/status_events.h"
#include "remote/test_access.h"
#include "tests/support/log_text.h"

namespace {

// Builds a request as opcode, raw payload bytes, then checksum, and COBS-encodes the packet. The
// checksum goes in before encoding, so the frame carries it and the processor can check it.
std::vector<uint8_t> encode_request(uint8_t op, const std::vector<uint8_t>& payload) {
  CmdPacket p;
  pkt_init_request(&p, op);
  pkt_put_bytes(&p, payload.data(), payload.size());
  pkt_append_checksum(&p);
  pkt_cobs_encode(&p);
  auto f = pkt_frame(&p);
  return {f.begin(), f.end()};
}

// The status starts at 0xFF so that a reply that never came, or failed to decode, is not mistaken
// for status 0 (success).
struct FrameReply {
  uint8_t status = 0xFF;
  std::vector<uint8_t> payload;
};

// Undoes encode_request for a reply frame: decode, then expect kCmdReply and a status byte.
// Anything that fails to decode, or is not a reply, comes back as a default FrameReply.
FrameReply decode_reply(std::span<const uint8_t> frame) {
  CmdPacket p{};
  std::memcpy(p.bytes, frame.data(), frame.size());
  pkt_decode_frame(&p, frame.size());
  FrameReply r;
  if (p.error || pkt_get_u8(&p) != kCmdReply)
    return r;
  r.status = pkt_get_u8(&p);
  // The payload is whatever is left after the read cursor. That includes the four-byte status word
  // when the opcode sends one.
  r.payload.assign(p.bytes + p.rd, p.bytes + p.rd + pkt_available(&p));
  return r;
}

// Feeds bytes to a collector and keeps the replies.
struct Bridge {
  CmdBridgeState state;
  // replies and sizes grow together, one entry for each frame the collector emits.
  std::vector<FrameReply> replies;
  std::vector<size_t> sizes;
  void feed(const std::vector<uint8_t>& bytes) {
    // Passes this Bridge as the context, so the static sink can record into it.
    cmd_bridge_feed(&state, bytes, sink, this);
  }
  static void sink(void* ctx, std::span<const uint8_t> frame) {
    auto* b = static_cast<Bridge*>(ctx);
    b->sizes.push_back(frame.size());
    b->replies.push_back(decode_reply(frame));
  }
  // Returns the new reply only when exactly one frame came back. A dropped request, or an extra
  // reply, yields status 0xFF and fails the caller's check.
  FrameReply call(uint8_t op, const std::vector<uint8_t>& payload = {}) {
    size_t n = replies.size();
    feed(encode_request(op, payload));
    return replies.size() == n + 1 ? replies.back() : FrameReply{};
  }
};

uint32_t word_of(const FrameReply& r, size_t at = 0) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--)
    v = (v << 8) | r.payload.at(at + i);
  return v;
}

class CmdExec : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleanup before init drops subscriptions, status bits and any override an earlier test left
    // behind. Draining the log lets later finds see only this test's lines.
    cmd_cleanup();
    cmd_init(nullptr);
    log_drain_text();
  }
  void TearDown() override {
    // Clears the override so the real handlers run in the next test.
    cmd_set_handler_override(nullptr);
    cmd_cleanup();
  }
  Bridge b;
};

// Two frames in one read must give two replies, in request order. Opcode 3 answers with a
// four-byte word; opcode 1's word is compared with a fixed value.
TEST_F(CmdExec, TwoRequestsInOneReadAreAnsweredInOrder) {
  std::vector<uint8_t> both = encode_request(3, {});
  std::vector<uint8_t> second = encode_request(1, {});
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_LE(both.size(), 16u);
  b.feed(both);
  ASSERT_EQ(2u, b.replies.size());
  EXPECT_EQ(4u, b.replies[0].payload.size());
  EXPECT_EQ(0x0105068Du, word_of(b.replies[1]));
}

// 300 bytes with no delimiter exceed a frame. The zero ends that run with no reply, and the good
// frame later in the same read is still answered.
TEST_F(CmdExec, AnOverlongRunIsDroppedAndTheRestOfTheReadStillCounts) {
  std::vector<uint8_t> bytes(300, 0x11);
  bytes.push_back(0);
  std::vector<uint8_t> good = encode_request(3, {});
  bytes.insert(bytes.end(), good.begin(), good.end());
  b.feed(bytes);
  ASSERT_EQ(1u, b.replies.size());
  EXPECT_EQ(0, b.replies[0].status);
  // The next read after a run cut short mid-way: the delimiter ends it silently.
  b.feed(std::vector<uint8_t>(255, 0x22));
  // The 255 bytes before this zero arrived in an earlier feed. The collector keeps its state
  // across feeds, so the zero ends that run with no reply.
  b.feed({0x00});
  b.feed(good);
  EXPECT_EQ(2u, b.replies.size());
}

// A request too short for its arguments, or a string with no terminator, gets CMD_MISSING_ARGUMENT
// with an empty payload. Surplus bytes after complete arguments are accepted, as opcode 2 shows.
TEST_F(CmdExec, ShortRequestsMissingStringsAndSurplusBytes) {
  EXPECT_EQ(CMD_MISSING_ARGUMENT, b.call(4, {1}).status);
  EXPECT_TRUE(b.replies.back().payload.empty());
  EXPECT_EQ(CMD_MISSING_ARGUMENT, b.call(24, {'a', 'b'}).status);  // no terminator
  EXPECT_EQ(CMD_MISSING_ARGUMENT, b.call(44, {}).status);
  // The string is terminated, so parsing passes and the command itself answers CMD_UNAVAILABLE,
  // still with no word.
  EXPECT_EQ(CMD_UNAVAILABLE, b.call(44, {'x', 0}).status);
  EXPECT_TRUE(b.replies.back().payload.empty());
  FrameReply r = b.call(2, {9, 9});
  EXPECT_EQ(0, r.status);
  ASSERT_GE(r.payload.size(), 11u);
  EXPECT_EQ(1u << 24, word_of(r));
  EXPECT_EQ('S', r.payload[4]);
}

// An opcode the table lacks gets CMD_NOT_SUPPORTED with an empty payload, and a log line that
// names it.
TEST_F(CmdExec, UnknownOpcodesAnswer1AndAreLogged) {
  EXPECT_FALSE(cmd_opcode_known(8));
  FrameReply r = b.call(8);
  EXPECT_EQ(CMD_NOT_SUPPORTED, r.status);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_NE(std::string::npos, log_drain_text().find("cmd_exec: invalid opcode 8 (8)"));
}

// What the processor answers before any handler runs.
struct ProcessorCase {
  uint8_t op;
  std::vector<uint8_t> payload;
  uint8_t status;
  // When true, the reply payload is exactly the four-byte status word.
  bool word;  // S follows
};

class CmdExecTable : public CmdExec, public ::testing::WithParamInterface<ProcessorCase> {};

TEST_P(CmdExecTable, AnswersWithTheTablesStatusAndWord) {
  // A case with a word expects a payload of exactly four bytes; any other case expects an empty
  // payload.
  const ProcessorCase& c = GetParam();
  FrameReply r = b.call(c.op, c.payload);
  EXPECT_EQ(c.status, r.status);
  EXPECT_EQ(c.word ? 4u : 0u, r.payload.size());
}

// Multi-byte arguments are little-endian. For example, 0x39, 0x04 is 0x0439 = 1081, and 0x80, 0x07
// is 0x0780 = 1920. The third case passes the processor's checks, so the handler supplies the 2
// and the word.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmdExecTable,
    ::testing::Values(ProcessorCase{60, {17, 'x', 0}, CMD_OUT_OF_RANGE, false},     // slot above 16
                      ProcessorCase{61, {1, 0x39, 0x04, 0, 0}, CMD_OUT_OF_RANGE, false},  // y 1081
                      ProcessorCase{61, {1, 0x38, 0x04, 0x80, 0x07}, CMD_OUT_OF_RANGE, true},  // 1080, 1920: the handler's 2
                      ProcessorCase{70, {1, 0, 0}, CMD_OUT_OF_RANGE, false},          // size 0
                      ProcessorCase{72, {1, 2}, CMD_OUT_OF_RANGE, false},             // flag 2
                      ProcessorCase{122, {4, 0, 0, 0, 0, 0, 0, 0, 0}, CMD_OUT_OF_RANGE, false},
                      ProcessorCase{62, {3, 5}, CMD_OUT_OF_RANGE, true},              // font: the handler's range
                      ProcessorCase{21, {}, CMD_UNAVAILABLE, false},                  // not recording
                      ProcessorCase{7, {}, CMD_MISSING_ARGUMENT, false},              // idle: parsed after the guard
                      ProcessorCase{7, {1, 0, 0, 0, 2, 0, 0, 0}, CMD_NOT_SUPPORTED, false},
                      ProcessorCase{69, {17}, CMD_OUT_OF_RANGE, false}));             // slot above 16

// set_dvr_status takes a value, a mask and a text. With bits 0x101 set, both opcodes are refused
// before any argument parsing, and the word is left unchanged.
TEST_F(CmdExec, GuardsFailWithTheWordUnchanged) {
  set_dvr_status(0x101, 0x101, nullptr);
  EXPECT_EQ(CMD_UNAVAILABLE, b.call(21).status);
  EXPECT_EQ(CMD_UNAVAILABLE, b.call(7).status);  // the guard before the short arguments
  EXPECT_EQ(0x101u, get_dvr_status());
  // Clears the same two bits so that the word is back to zero.
  set_dvr_status(0, 0x101, nullptr);
}

// Handlers installed with cmd_set_handler_override in place of the real ones, so tests can choose
// the outcome.
uint8_t succeed(CmdCall&) { return CMD_OK; }
uint8_t fail_with_2(CmdCall&) { return CMD_OUT_OF_RANGE; }
// Fills the reply with kCmdPayloadMax bytes, which leaves no room for the status word.
uint8_t overfill(CmdCall& c) {
  std::vector<uint8_t> big(kCmdPayloadMax, 0x33);
  pkt_put_bytes(c.reply, big.data(), big.size());
  return CMD_OK;
}

// The playing bit changes only after the handler returns success. Opcode 34 then adds paused, and
// 33 clears both bits from the low byte.
TEST_F(CmdExec, StatusChangesFollowASuccessfulHandlerOnly) {
  cmd_set_handler_override(fail_with_2);
  EXPECT_EQ(CMD_OUT_OF_RANGE, b.call(32, {1, 'f', 0}).status);
  EXPECT_EQ(0u, get_dvr_status() & kDvrPlaying);
  cmd_set_handler_override(succeed);
  FrameReply r = b.call(32, {1, 'f', 0});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(kDvrPlaying, word_of(r) & (kDvrPlaying | kDvrPlaybackPaused));
  EXPECT_EQ(0, b.call(34).status);
  EXPECT_EQ(kDvrPlaying | kDvrPlaybackPaused, get_dvr_status() & 0xFF);
  EXPECT_EQ(0, b.call(33).status);
  EXPECT_EQ(0u, get_dvr_status() & 0xFF);
}

// Opcode 60 sends the status word, so it gets 144 plus four bytes; opcode 58 gets 144 alone. No
// emitted frame exceeds 255 bytes.
TEST_F(CmdExec, AReplyThatDoesNotFitGoesOutAsABare144) {
  cmd_set_handler_override(overfill);
  // 250 payload bytes and S do not fit: 144, with S for an opcode marked so.
  FrameReply r = b.call(60, {1, 'x', 0});
  EXPECT_EQ(CMD_TOO_LARGE, r.status);
  EXPECT_EQ(4u, r.payload.size());
  r = b.call(58);
  EXPECT_EQ(CMD_TOO_LARGE, r.status);
  EXPECT_TRUE(r.payload.empty());
  for (size_t n : b.sizes)
    EXPECT_LE(n, 255u);
}

// ---- the status word --------------------------------------------------------

struct Listener {
  // A UDP socket bound to loopback with port 0, so the kernel picks a free port and getsockname
  // reads it back.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The 300 ms receive timeout makes next return false when no event came, instead of blocking
    // forever.
    timeval tv{0, 300000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Listener() { close(fd); }
  // The next event: word, changed bits, text; false when none came.
  bool next(uint32_t& word, uint32_t& changed, std::string& text) {
    uint8_t buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    CmdPacket p{};
    std::memcpy(p.bytes, buf, static_cast<size_t>(n));
    pkt_decode_frame(&p, static_cast<size_t>(n));
    // An event frame must start with kCmdEvent and then 1. Any other frame counts as no event.
    if (p.error || pkt_get_u8(&p) != kCmdEvent || pkt_get_u8(&p) != 1)
      return false;
    word = pkt_get_u32(&p);
    changed = pkt_get_u32(&p);
    text = std::string(pkt_get_str(&p));
    return p.error == 0;
  }
};

// Slot, then the mask as four little-endian bytes, then the port as two. For example, port 0x1F90
// becomes 0x90, 0x1F.
std::vector<uint8_t> subscribe_args(uint8_t slot, uint32_t mask, uint16_t port) {
  return {slot, uint8_t(mask), uint8_t(mask >> 8), uint8_t(mask >> 16), uint8_t(mask >> 24), uint8_t(port),
          uint8_t(port >> 8)};
}

// Each subscriber gets only the changes inside its own mask. Bit 24 reports whether slot 0 is
// subscribed.
TEST_F(CmdExec, SubscriptionDrivesBit24AndEventsCarryTheSubscribersBits) {
  Listener l0, l2;
  FrameReply r = b.call(4, subscribe_args(0, kDvrVideoLocked, l0.port));
  EXPECT_EQ(kDvrSubscribed, word_of(r) & kDvrSubscribed);
  r = b.call(4, subscribe_args(1, 0xFFFFFFFF, l2.port));
  EXPECT_EQ(0, r.status);
  b.call(4, subscribe_args(2, kDvrStorage, l2.port));
  uint32_t w = 0, changed = 0;
  std::string text;
  // Sets kDvrVideoLocked; the event's text names the function that made the change.
  set_video_status(1);
  ASSERT_TRUE(l0.next(w, changed, text));
  EXPECT_EQ(kDvrVideoLocked, changed);
  EXPECT_EQ("set_video_status", text);
  // Slot 1 (all ones, bit 24 removed) hears it too; slot 2 (0x10) does not.
  ASSERT_TRUE(l2.next(w, changed, text));
  EXPECT_EQ(kDvrVideoLocked, changed);
  EXPECT_FALSE(l2.next(w, changed, text));
  // Setting a bit that is set, or a value outside the mask, sends nothing.
  set_video_status(1);
  // Only kDvrVideoLocked is inside the mask, and that bit is already set, so the other bits are
  // ignored and nothing changes.
  set_dvr_status(0x3 | kDvrVideoLocked, kDvrVideoLocked, "x");
  EXPECT_FALSE(l0.next(w, changed, text));
  EXPECT_EQ(kDvrVideoLocked, get_dvr_status() & 0xFF);
  // A long text is cut, never dropped.
  std::string long_text(400, 'q');
  set_dvr_status(0, kDvrVideoLocked, long_text.c_str());
  ASSERT_TRUE(l0.next(w, changed, text));
  EXPECT_EQ(std::string(kDvrEventTextMax, 'q'), text);
  // Unsubscribing slot 0 clears bit 24.
  r = b.call(4, subscribe_args(0, 0, 0));
  EXPECT_EQ(0u, word_of(r) & kDvrSubscribed);
  // The shutdown bit.
  b.call(4, subscribe_args(0, kDvrShuttingDown, l0.port));
  // Shutdown raises kDvrShuttingDown with an empty text.
  cmd_shutdown();
  ASSERT_TRUE(l0.next(w, changed, text));
  EXPECT_EQ(kDvrShuttingDown, changed);
  EXPECT_EQ("", text);
}

// The other thread has its own Bridge, and so its own collector state, but shares the processor
// and the word with this one. Every main-thread reply must succeed, and the bit that 40 and 43
// toggle must end clear.
TEST_F(CmdExec, TwoCallersShareTheProcessorAndTheWord) {
  cmd_set_handler_override(succeed);
  std::thread other([] {
    Bridge mine;
    for (int i = 0; i < 300; i++) {
      mine.call(3);
      set_video_status(i & 1);
    }
  });
  for (int i = 0; i < 300; i++) {
    b.call(40, {1, 'v', 0});  // sets 0x200 ...
    b.call(43);               // ... and clears it
  }
  other.join();
  for (const FrameReply& r : b.replies)
    EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, get_dvr_status() & kDvrSnapshotView);
}

}  // namespace
