// Command packets: builders, parsers, checksum, COBS and the frame check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "remote/cmd_packet.h"

namespace {

// Copies the encoded bytes, delimiter included, so frames can be compared as vectors.
std::vector<uint8_t> frame_of(const CmdPacket& p) {
  auto f = pkt_frame(&p);
  return {f.begin(), f.end()};
}

// A received frame copied into a fresh packet and checked.
CmdPacket received(const std::vector<uint8_t>& frame) {
  CmdPacket p{};
  // Filling with 0xEE means any byte the decoder reads beyond the frame is non-zero junk rather
  // than a convenient zero.
  std::memset(p.bytes, 0xEE, sizeof p.bytes);
  std::memcpy(p.bytes, frame.data(), std::min(frame.size(), sizeof p.bytes));
  // The copy is clipped to the buffer, but the decoder is given the frame's true length, so the
  // frame checks see it in full.
  pkt_decode_frame(&p, frame.size());
  return p;
}

TEST(CmdPacket, RequestForOpcode3IsSentAsFiveBytes) {
  CmdPacket p;
  pkt_init_request(&p, 3);
  pkt_append_checksum(&p);
  pkt_cobs_encode(&p);
  // Decoded, the bytes are an empty block, then 03 and FD: TYPE 00, opcode 3 and the checksum
  // byte. 00 + 03 + FD = 0x100, which is zero modulo 256.
  EXPECT_EQ((std::vector<uint8_t>{0x01, 0x03, 0x03, 0xFD, 0x00}), frame_of(p));
}

TEST(CmdPacket, EncodedFramesDecodeToTheSameFieldsAndPayload) {
  CmdPacket p;
  pkt_init_request(&p, 61);
  pkt_put_u8(&p, 0);
  pkt_put_u16(&p, 0x0100);
  pkt_put_u32(&p, 0xDEADBEEF);
  pkt_put_u64(&p, 0x0102030405060708ull);
  pkt_put_str(&p, "name");
  pkt_put_str(&p, "");
  const uint8_t raw[3] = {0, 7, 0};
  pkt_put_bytes(&p, raw, 3);
  pkt_append_checksum(&p);
  ASSERT_EQ(0, p.error);
  pkt_cobs_encode(&p);
  std::vector<uint8_t> f = frame_of(p);
  for (size_t i = 0; i + 1 < f.size(); i++)
    ASSERT_NE(0, f[i]) << i;
  // Fields must come back in the order they were put, and none may be left over afterwards.
  CmdPacket r = received(f);
  ASSERT_EQ(0, r.error);
  EXPECT_EQ(kCmdRequest, pkt_get_u8(&r));
  EXPECT_EQ(61, pkt_get_u8(&r));
  EXPECT_EQ(0, pkt_get_u8(&r));
  EXPECT_EQ(0x0100, pkt_get_u16(&r));
  EXPECT_EQ(0xDEADBEEFu, pkt_get_u32(&r));
  EXPECT_EQ(0x0102030405060708ull, pkt_get_u64(&r));
  EXPECT_EQ("name", pkt_get_str(&r));
  EXPECT_EQ("", pkt_get_str(&r));
  uint8_t back[3];
  pkt_get_bytes(&r, back, 3);
  EXPECT_EQ(0, std::memcmp(raw, back, 3));
  EXPECT_EQ(0u, pkt_available(&r));
  EXPECT_EQ(0, r.error);
}

TEST(CmdPacket, TheLargestPayloadFitsWithItsChecksumInA255ByteFrame) {
  CmdPacket p;
  pkt_init_reply(&p);
  // A fresh reply has room for exactly kCmdPayloadMax bytes.
  EXPECT_EQ(kCmdPayloadMax, pkt_room(&p));
  std::vector<uint8_t> data(kCmdPayloadMax, 0x55);
  pkt_put_bytes(&p, data.data(), data.size());
  pkt_append_checksum(&p);
  ASSERT_EQ(0, p.error);
  pkt_cobs_encode(&p);
  std::vector<uint8_t> f = frame_of(p);
  // That gives 255 bytes: the code byte, TYPE, status, 250 payload bytes, the checksum and the
  // delimiter.
  ASSERT_EQ(255u, f.size());
  CmdPacket r = received(f);
  EXPECT_EQ(0, r.error);
  EXPECT_EQ(kCmdPayloadMax + 2, pkt_available(&r));  // TYPE, status and the payload
}

// Builder limits on a fresh packet (write cursor 3).
struct BuilderCase {
  size_t first;       // bytes of the first write
  uint8_t error;      // the error after it
  uint8_t wr;         // the write cursor after it
  bool checksum_fits;
};

class CmdPacketBuilder : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(CmdPacketBuilder, ChecksTheRoomBeforeWriting) {
  const BuilderCase c = GetParam();
  CmdPacket p;
  pkt_init_reply(&p);
  std::vector<uint8_t> data(c.first, 0x11);
  pkt_put_bytes(&p, data.data(), data.size());
  EXPECT_EQ(c.error, p.error);
  EXPECT_EQ(c.wr, p.wr);
  // Kept so the test can check that a checksum that does not fit leaves the cursor where it was.
  const uint8_t wr = p.wr;
  pkt_append_checksum(&p);
  if (c.checksum_fits) {
    EXPECT_EQ(0, p.error);
    EXPECT_EQ(wr + 1, p.wr);
  } else {
    EXPECT_EQ(CMD_TOO_LARGE, p.error);
    EXPECT_EQ(wr, p.wr);
  }
  // A later small write that fits is still made (the check ignores the error).
  if (c.error) {
    pkt_put_u8(&p, 0x22);
    EXPECT_EQ(wr + 1, p.wr);
    EXPECT_EQ(0x22, p.bytes[wr]);
  }
}

// From cursor 3, 250 bytes reach 253 and the checksum still fits. 251 bytes reach 254 and the
// checksum does not. 252 bytes are refused whole and the cursor stays at 3.
INSTANTIATE_TEST_SUITE_P(Sizes, CmdPacketBuilder,
                         ::testing::Values(BuilderCase{250, 0, 253, true}, BuilderCase{251, 0, 254, false},
                                           BuilderCase{252, CMD_TOO_LARGE, 3, false}));

TEST(CmdPacket, ParsersStopAtTheChecksumAndKeepTheFirstError) {
  CmdPacket p;
  pkt_init_request(&p, 2);
  pkt_put_u16(&p, 0x0707);
  pkt_append_checksum(&p);
  pkt_cobs_encode(&p);
  CmdPacket r = received(frame_of(p));
  ASSERT_EQ(0, r.error);
  pkt_get_u8(&r);
  pkt_get_u8(&r);
  const uint8_t rd = r.rd;
  // A parser that lacks data sets CMD_MISSING_DATA and leaves the read cursor unmoved.
  pkt_get_u32(&r);  // only two bytes and the checksum remain
  EXPECT_EQ(CMD_MISSING_DATA, r.error);
  EXPECT_EQ(rd, r.rd);
  // After the error, pkt_get_str returns an empty string and does not consume anything, which is
  // why the next u16 still reads 0x0707.
  EXPECT_EQ("", pkt_get_str(&r));
  EXPECT_EQ(0x0707, pkt_get_u16(&r));  // a parser that fits still reads; the error stays
  EXPECT_EQ(CMD_MISSING_DATA, r.error);
}

TEST(CmdPacket, CopyStrRefusesASmallBufferAndStillSkipsTheString) {
  CmdPacket p;
  pkt_init_request(&p, 24);
  pkt_put_str(&p, "abcdef");
  pkt_put_u8(&p, 9);
  pkt_append_checksum(&p);
  pkt_cobs_encode(&p);
  CmdPacket r = received(frame_of(p));
  pkt_get_u8(&r);
  pkt_get_u8(&r);
  // "abcdef" needs 7 bytes with its terminator, so the 4-byte buffer is refused and left
  // untouched. The cursor still moves past the string, so the next u8 reads 9.
  char small[4] = {'x', 'x', 'x', 0};
  pkt_copy_str(&r, small, sizeof small);
  EXPECT_EQ(CMD_STRING_TOO_SMALL, r.error);
  EXPECT_STREQ("xxx", small);
  EXPECT_EQ(9, pkt_get_u8(&r));
}

struct FrameCase {
  const char* name;
  std::vector<uint8_t> frame;
  uint8_t error;
};

class CmdPacketFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CmdPacketFrame, IsCheckedBeforeItIsDecoded) {
  // Each frame is only decoded here; the error it leaves is the verdict under test.
  CmdPacket r = received(GetParam().frame);
  EXPECT_EQ(GetParam().error, r.error) << GetParam().name;
}

std::vector<uint8_t> chain_past_the_frame() {
  // 02 01 FF, ten 01, 00.
  std::vector<uint8_t> f(14, 0x01);
  f[0] = 0x02;
  f[2] = 0xFF;
  f[13] = 0x00;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, CmdPacketFrame,
    ::testing::Values(FrameCase{"empty payload", {0x01, 0x03, 0x03, 0xFD, 0x00}, 0},
                      FrameCase{"three bytes", {0x01, 0x01, 0x01, 0x00}, CMD_SHORT_REPLY},
                      FrameCase{"zero inside", {0x01, 0x03, 0x00, 0xFD, 0x00}, CMD_LONG_REPLY},
                      FrameCase{"no delimiter at the end", {0x01, 0x03, 0x03, 0xFD}, CMD_LONG_REPLY},
                      FrameCase{"code 0xFF past the frame", {0x01, 0xFF, 0x03, 0xFD, 0x00}, CMD_LONG_REPLY},
                      FrameCase{"code 9 past the frame", {0x01, 0x09, 0x03, 0xFD, 0x00}, CMD_LONG_REPLY},
                      FrameCase{"chain past the frame", chain_past_the_frame(), CMD_LONG_REPLY},
                      FrameCase{"bad checksum", {0x01, 0x03, 0x03, 0xFE, 0x00}, CMD_CHECKSUM}),
    [](const auto& info) {
      // gtest test names allow only letters, digits and underscores, so every other character
      // becomes '_'.
      std::string n = info.param.name;
      for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
          c = '_';
      return n;
    });

TEST(CmdPacket, StatusTexts) {
  EXPECT_STREQ("no error", cmdlink_strerror(0));
  EXPECT_STREQ("missing command argument", cmdlink_strerror(3));
  EXPECT_STREQ("command arguments too large", cmdlink_strerror(144));
  EXPECT_STREQ("unrecognized event type", cmdlink_strerror(168));
  // 169, just past the last known status 168, and the gap value 7 both fall back to "unknown
  // error".
  EXPECT_STREQ("unknown error", cmdlink_strerror(169));
  EXPECT_STREQ("unknown error", cmdlink_strerror(7));
}

}  // namespace
