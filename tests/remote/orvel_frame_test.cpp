// The orvel frame collector fed byte by byte: what it accepts, what it
// rejects with which text, and how it finds the next frame after a bad one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote/orvel_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t a, uint8_t b, uint8_t cmd, const Bytes& data = {}) {
  uint8_t out[kOrvelFrameMax];
  size_t n = orvel_build(out, a, b, cmd, data);
  return Bytes(out, out + n);
}

// Feeds the bytes; the verdicts other than kMore, in order, with the frames accepted.
struct Fed {
  std::vector<OrvelVerdict> verdicts;
  std::vector<Bytes> frames;
};

Fed feed(OrvelCollector& c, const Bytes& bytes) {
  Fed f;
  for (uint8_t b : bytes) {
    OrvelVerdict v = orvel_collect(&c, b);
    if (v == OrvelVerdict::kMore)
      continue;
    f.verdicts.push_back(v);
    if (v == OrvelVerdict::kFrame) {
      auto s = orvel_frame(&c);
      f.frames.emplace_back(s.begin(), s.end());
    }
  }
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OrvelFrame, BuildsTheControllersFrames) {
  // The link check of a controller: AB 07 01 01 00 CK 3E, CK the sum of the five bytes before it.
  EXPECT_EQ((Bytes{0xAB, 0x07, 0x01, 0x01, 0x00, 0xB4, 0x3E}), frame(1, 1, 0));
  Bytes data(248, 0x11);
  EXPECT_EQ(255u, frame(8, 8, 1, data).size());
  uint8_t out[kOrvelFrameMax];
  EXPECT_EQ(0u, orvel_build(out, 8, 8, 1, Bytes(249, 0)));
}

TEST(OrvelFrame, VerdictsOfWholeInputs) {
  const Bytes ok = frame(1, 1, 0);
  Bytes len6 = {0xAB, 0x06, 0x01, 0x01, 0x00, 0x3E};
  len6[4] = static_cast<uint8_t>(0xAB + 0x06 + 0x01 + 0x01);  // a correct sum in CK's place
  Bytes bad_sum = ok;
  bad_sum[5] ^= 0x01;
  Bytes bad_end = ok;
  bad_end[6] = 0x3F;
  struct Case {
    const char* name;
    Bytes input;
    std::vector<OrvelVerdict> verdicts;
  };
  using V = OrvelVerdict;
  const Case cases[] = {
      {"one frame", ok, {V::kFrame}},
      {"noise before it", cat({{0x00, 0x3E, 0x12}, ok}), {V::kFrame}},
      {"two in one read", cat({ok, ok}), {V::kFrame, V::kFrame}},
      {"LEN 6 with a good sum", len6, {V::kLenErr}},
      {"LEN 3 ending on 3E", {0xAB, 0x03, 0x3E}, {V::kLenErr}},
      {"checksum wrong", bad_sum, {V::kCksumErr}},
      {"last byte not 3E: silent, then the next frame", cat({bad_end, {0x01, 0x02}, ok}), {V::kDropped, V::kFrame}},
      {"LEN 0 ends at once", cat({{0xAB, 0x00}, ok}), {V::kDropped, V::kFrame}},
      {"LEN 1 ends at once", cat({{0xAB, 0x01}, ok}), {V::kDropped, V::kFrame}},
      {"LEN 2 ends at once", cat({{0xAB, 0x02}, ok}), {V::kDropped, V::kFrame}},
      {"longest frame", frame(8, 8, 1, Bytes(248, 0x3E)), {V::kFrame}},
  };
  for (const Case& c : cases) {
    OrvelCollector col;
    Fed f = feed(col, c.input);
    EXPECT_EQ(c.verdicts, f.verdicts) << c.name;
  }
  EXPECT_STREQ("LenErr", orvel_verdict_text(V::kLenErr));
  EXPECT_STREQ("CksumErr", orvel_verdict_text(V::kCksumErr));
  EXPECT_EQ(nullptr, orvel_verdict_text(V::kDropped));
}

TEST(OrvelFrame, FrameSplitAcrossReadsAndItsData) {
  const Bytes f = frame(9, 9, 2, {0x31, 0x12, 0x25, 0x23, 0x59, 0x30});
  OrvelCollector c;
  for (size_t cut = 0; cut < f.size(); cut++) {
    Fed a = feed(c, Bytes(f.begin(), f.begin() + static_cast<long>(cut)));
    Fed b = feed(c, Bytes(f.begin() + static_cast<long>(cut), f.end()));
    EXPECT_TRUE(a.verdicts.empty()) << cut;
    ASSERT_EQ(1u, b.frames.size()) << cut;
    EXPECT_EQ(f, b.frames[0]);
  }
  auto data = orvel_frame_data(orvel_frame(&c));
  EXPECT_EQ((Bytes{0x31, 0x12, 0x25, 0x23, 0x59, 0x30}), Bytes(data.begin(), data.end()));
}

TEST(OrvelFrame, AFloodOfStartBytesNeverOverrunsAndTheNextFrameIsFound) {
  OrvelCollector c;
  // AB AB ... : a frame of LEN 0xAB is collected and dropped (it does not end on 3E), again and again.
  Fed flood = feed(c, Bytes(5000, 0xAB));
  for (OrvelVerdict v : flood.verdicts)
    EXPECT_EQ(OrvelVerdict::kDropped, v);
  EXPECT_LE(c.count, kOrvelFrameMax);
  // Whatever the flood left half-collected ends within one frame's length; then frames pass again.
  Fed after = feed(c, cat({Bytes(kOrvelFrameMax, 0x00), frame(1, 1, 0)}));
  ASSERT_FALSE(after.frames.empty());
  EXPECT_EQ(frame(1, 1, 0), after.frames.back());
}

}  // namespace
