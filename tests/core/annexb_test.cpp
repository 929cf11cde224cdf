// The Annex B scanner and the key-frame test shared by the encoders and the
// container writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "core/annexb.h"
#include "core/annexb_internal.h"
#include "core/byte_order.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t naive_find_001(const Bytes& b, uint32_t from) {
  for (uint32_t i = from; i + 3 <= b.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return i;
  return uint32_t(b.size());
}

// Every variant of the scan this processor runs (AVX2, SSE2, the eight-byte
// words of processors without vectors), and the one annexb_find_001 chose.
std::vector<AnnexbScan> scans_to_test() {
  std::vector<AnnexbScan> scans = annexb_scans();
  scans.push_back({"annexb_find_001", annexb_find_001});
  return scans;
}

// The fast scans find what a byte-by-byte scan finds, wherever the code
// falls against their loads and whatever zeros surround it.
TEST(AnnexB, FastScanAgreesWithAPlainScan) {
  for (const AnnexbScan& scan : scans_to_test()) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
      Bytes b(rng() % 200);
      for (auto& x : b)
        x = uint8_t(rng() % 4 == 0 ? 0 : rng() % 3);  // many zeros and ones
      const auto n = uint32_t(b.size());
      for (uint32_t from = 0; from <= n; from += 1 + rng() % 5)
        ASSERT_EQ(scan.find_001(b.data(), n, from), naive_find_001(b, from))
            << scan.name << " round " << round << " from " << from;
    }
  }
}

// Every start code the plain scan finds, in order, walking on from each one.
std::vector<uint32_t> all_codes(const uint8_t* b, uint32_t n, const AnnexbScan* fast) {
  std::vector<uint32_t> found;
  const Bytes copy = fast ? Bytes{} : Bytes(b, b + n);
  for (uint32_t q = 0;;) {
    q = fast ? fast->find_001(b, n, q) : naive_find_001(copy, q);
    if (q >= n)
      return found;
    found.push_back(q);
    q += 1;
  }
}

// The wide scans against the plain one where their shortcuts could go
// wrong: zero runs of every length and phase against their steps and words
// (a run that ends in 01 holds a code only at its last two zeros), codes
// across a step's edge and at the buffer's end, sparse codes in random
// picture data, and bytes beyond the length that would complete a code.
TEST(AnnexB, ScanFindsEveryCodeThePlainScanFinds) {
  struct Case {
    const char* what;
    Bytes data;
  };
  std::vector<Case> cases;
  for (uint32_t run = 0; run <= 140; run += (run < 70 ? 1 : 7))
    for (uint32_t phase = 0; phase < 64; phase += 3) {
      Bytes b(phase, 0x55);
      b.insert(b.end(), run, 0);
      b.push_back(1);
      b.insert(b.end(), 70, 0x66);
      cases.push_back({"zero run then 01", b});
    }
  for (uint32_t at = 56; at <= 130; ++at) {
    Bytes b(200, 0x80);
    b[at] = 0, b[at + 1] = 0, b[at + 2] = 1;
    cases.push_back({"one code near a block edge", b});
    Bytes end(at + 3, 0x80);
    end[at] = 0, end[at + 1] = 0, end[at + 2] = 1;
    cases.push_back({"a code in the last three bytes", end});
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    Bytes b(4096 + rng() % 4096);
    for (auto& x : b)
      x = uint8_t(rng());
    for (int k = 0; k < 6; ++k) {
      const size_t at = rng() % (b.size() - 4);
      b[at] = 0, b[at + 1] = 0, b[at + 2] = rng() % 2 ? 1 : 0, b[at + 3] = 1;
    }
    cases.push_back({"random picture data with a few codes", b});
  }
  const std::vector<AnnexbScan> scans = scans_to_test();
  for (const Case& c : cases) {
    const auto n = uint32_t(c.data.size());
    const std::vector<uint32_t> whole = all_codes(c.data.data(), n, nullptr);
    // Cut anywhere in the last step too: no code from beyond the length
    // (a code is in the cut bytes when all its three bytes are).
    for (uint32_t cut = n > 130 ? n - 130 : 0; cut <= n; ++cut) {
      std::vector<uint32_t> want;
      for (const uint32_t q : whole)
        if (q + 3 <= cut)
          want.push_back(q);
      for (const AnnexbScan& scan : scans)
        ASSERT_EQ(all_codes(c.data.data(), cut, &scan), want) << scan.name << ": " << c.what << ", cut to " << cut
                                                              << " of " << n;
    }
  }
}

TEST(AnnexB, StartCodesAndTheirLengths) {
  const Bytes b = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65};
  const auto n = uint32_t(b.size());
  EXPECT_EQ(annexb_start_code_len(b.data(), n, 0), 4u);
  EXPECT_EQ(annexb_start_code_len(b.data(), n, 6), 3u);
  EXPECT_EQ(annexb_start_code_len(b.data(), n, 4), 0u);
  EXPECT_EQ(annexb_start_code_len(b.data(), 3, 0), 0u) << "a code cut short by the end";
  // A 4-byte code is reported at its first zero, except at `from` itself.
  EXPECT_EQ(annexb_next_start_code(b.data(), n, 0), 0u);
  EXPECT_EQ(annexb_next_start_code(b.data(), n, 1), 1u);
  EXPECT_EQ(annexb_next_start_code(b.data(), n, 5), 6u);
  EXPECT_EQ(annexb_next_start_code(b.data(), n, 7), 11u);
  EXPECT_EQ(annexb_next_start_code(b.data(), n, 13), n);
  EXPECT_EQ(annexb_h264_first_nal_type(b.data(), n), 7);
  EXPECT_EQ(annexb_h264_first_nal_type(b.data() + 5, n - 5), -1) << "a 3-byte code is not the encoder's unit start";
  const Bytes mpeg4 = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 0, 0, 1, 0xB6, 0x10};
  EXPECT_EQ(annexb_find_start_code(mpeg4.data(), uint32_t(mpeg4.size()), 0, 0xB6), 9u);
  EXPECT_EQ(annexb_find_start_code(mpeg4.data(), 12, 0, 0xB6), 12u) << "the code byte cut off";
}

// An MPEG-4 VOP behind VOS (5 bytes and vos_extra), VO (6) and video object
// + VOL headers (vol_len; the encoder writes 28).
Bytes mpeg4_frame(uint8_t vop_byte, size_t vos_extra, size_t vol_len) {
  // Built byte by byte: GCC 12 at -O3 misreads a vector insert of a short array.
  Bytes b;
  const auto add = [&b](std::initializer_list<uint8_t> bytes) {
    for (uint8_t x : bytes)
      b.push_back(x);
  };
  add({0, 0, 1, 0xB0, 0xF5});
  for (size_t i = 0; i < vos_extra; ++i)
    b.push_back(0x55);  // user data the fixed layout does not expect
  add({0, 0, 1, 0xB5, 0x09, 0x00});
  add({0, 0, 1, 0x00, 0, 0, 1, 0x20});
  for (size_t i = 8; i < vol_len; ++i)
    b.push_back(0x11);
  add({0, 0, 1, 0xB6, vop_byte, 0x22});
  return b;
}

TEST(AnnexB, KeyFrameTestUnderEachCallersRule) {
  const KeyFrameRule encoder{.skip_delimiter = true, .need_start_code = true, .walk_mpeg4_headers = false};
  const KeyFrameRule writer{.skip_delimiter = false, .need_start_code = false, .walk_mpeg4_headers = true};
  struct Case {
    const char* what;
    Bytes data;
    KeyFrameCodec codec;
    int encoder_key, writer_key;  // -1: not a case of that rule
  };
  const Case cases[] = {
      {"IDR", {0, 0, 0, 1, 0x65, 0x88}, KeyFrameCodec::kH264, 1, 1},
      {"SPS first", {0, 0, 0, 1, 0x67, 0x64}, KeyFrameCodec::kH264, 1, 1},
      {"P slice", {0, 0, 0, 1, 0x41, 0x9A}, KeyFrameCodec::kH264, 0, 0},
      {"delimiter then IDR", {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0x88}, KeyFrameCodec::kH264, 1, 0},
      {"IDR behind a 3-byte code", {0, 0, 1, 0x65, 0x88, 0x84}, KeyFrameCodec::kH264, 0, 0},
      {"no start code", {1, 2, 3, 4, 0x65}, KeyFrameCodec::kH264, 0, 1},
      {"I-VOP in the encoder's layout", mpeg4_frame(0x10, 0, 28), KeyFrameCodec::kMpeg4, 1, -1},
      {"P-VOP in the encoder's layout", mpeg4_frame(0x50, 0, 28), KeyFrameCodec::kMpeg4, 0, -1},
      {"I-VOP behind other headers", mpeg4_frame(0x10, 3, 32), KeyFrameCodec::kMpeg4, 0, 1},
      {"P-VOP behind other headers", mpeg4_frame(0x50, 3, 32), KeyFrameCodec::kMpeg4, 0, 0},
      {"too short", {0, 0, 1}, KeyFrameCodec::kMpeg4, 0, 0},
  };
  for (const Case& c : cases) {
    if (c.encoder_key >= 0)
      EXPECT_EQ(annexb_is_key_frame(c.data.data(), c.data.size(), c.codec, encoder), c.encoder_key == 1) << c.what;
    if (c.writer_key >= 0)
      EXPECT_EQ(annexb_is_key_frame(c.data.data(), c.data.size(), c.codec, writer), c.writer_key == 1) << c.what;
  }
  EXPECT_FALSE(annexb_is_key_frame(nullptr, 10, KeyFrameCodec::kH264, writer));
}

TEST(ByteOrder, BigEndianFieldsRoundTrip) {
  uint8_t b[8];
  store_be64(b, 0x0102030405060708ull);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[7], 8);
  EXPECT_EQ(load_be64(b), 0x0102030405060708ull);
  EXPECT_EQ(load_be32(b + 4), 0x05060708u);
  EXPECT_EQ(load_be16(b + 6), 0x0708);
  store_be16(b, 0xBEEF);
  store_be32(b + 2, 0xDEADC0DE);
  EXPECT_EQ(load_be16(b), 0xBEEF);
  EXPECT_EQ(load_be32(b + 2), 0xDEADC0DEu);
}

}  // namespace
