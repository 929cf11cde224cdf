/*
 * Checks the CRC-32 routines against bit-at-a-time reference loops, zlib's crc32 and the usual
 * check values, and checks the SHA-256 and HMAC-SHA-256 digests against fixed vectors. The MPEG-2
 * form (most significant bit first, no final inversion) goes through both crc32_mpeg2 and
 * crc32_mpeg2_tables. The reflected form goes through crc32_progress, with and without its
 * callback. The callback is a plain function, so its count lives in a global that each progress
 * case resets before the call.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/crc_internal.h"

namespace {

// Most-significant-bit-first CRC with polynomial 0x04C11DB7. The register starts at all ones and
// is returned without inversion, so an empty input gives 0xFFFFFFFF.
uint32_t bitwise_mpeg2(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= uint32_t(p[i]) << 24;
    for (int k = 0; k < 8; k++)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// Least-significant-bit-first form with the reflected polynomial and a final inversion, the result
// zlib's crc32 gives from a zero seed. An empty input gives ~0xFFFFFFFF = 0.
uint32_t bitwise_reflected(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int k = 0; k < 8; k++)
      crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

std::string hex(const uint8_t* d, size_t n) {
  std::string s;
  // Two hex digits plus the terminating zero that snprintf writes.
  char b[3];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    s += b;
  }
  return s;
}

// Counts callback calls across crc32_progress calls; only the progress test resets it.
int g_progress_calls;
void count_progress() { g_progress_calls++; }

TEST(Crc, CheckValues) {
  const char* digits = "123456789";
  // These are the standard check values of the two CRC forms for the nine ASCII digits.
  EXPECT_EQ(crc32_mpeg2(digits, 9), 0x0376E6E7u);
  EXPECT_EQ(crc32_progress(digits, 9, nullptr), 0xCBF43926u);
  EXPECT_EQ(crc32_mpeg2(digits, 0), 0xFFFFFFFFu);
  // A negative length counts as empty: the register comes back untouched.
  EXPECT_EQ(crc32_mpeg2(digits, -5), 0xFFFFFFFFu);
  EXPECT_EQ(crc32_progress(digits, 0, nullptr), 0u);
}

// Random lengths at every alignment against the one-bit-at-a-time definition (and zlib).
TEST(Crc, RandomLengthsAtUnalignedStartsMatchReference) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf)
    b = uint8_t(rng());
  for (int iter = 0; iter < 300; iter++) {
    // Offsets 0 to 15 put the start at every alignment of a 16-byte load.
    size_t off = rng() % 16;
    // The first 40 iterations take lengths 0 to 39 to cover short tails. Later lengths stay below
    // size minus 16, so off + len never runs past the buffer.
    size_t len = iter < 40 ? size_t(iter) : rng() % (buf.size() - 16);
    const uint8_t* p = buf.data() + off;
    SCOPED_TRACE("off=" + std::to_string(off) + " len=" + std::to_string(len));
    EXPECT_EQ(crc32_mpeg2(p, long(len)), len ? bitwise_mpeg2(p, len) : 0xFFFFFFFFu);
    EXPECT_EQ(crc32_mpeg2_tables(p, long(len)), len ? bitwise_mpeg2(p, len) : 0xFFFFFFFFu);
    uint32_t want = bitwise_reflected(p, len);
    EXPECT_EQ(crc32_progress(p, long(len), nullptr), want);
    EXPECT_EQ(crc32_progress(p, long(len), count_progress), want);
    // zlib's crc32 checks the bitwise reference itself.
    EXPECT_EQ(uint32_t(crc32(0, p, uInt(len))), want);
  }
}

// Both MPEG-2 routines (the folding one where the processor has a carry-less
// multiply, and the tables) at the lengths where their steps change: the
// 64-byte fold's start and stride, its 16-byte rest, the four 1024-byte lanes.
TEST(Crc, Mpeg2AtStepBoundariesMatchesReference) {
  std::mt19937 rng(99);
  // 3 × 4096 + 64 bytes leave room for the longest length, 12305, at offset 7.
  std::vector<uint8_t> buf(3 * 4096 + 64);
  for (auto& b : buf)
    b = uint8_t(rng());
  // Each group straddles a step change, e.g. 63/64/65 around the first 64-byte fold and
  // 4095/4096/4097 around a lane's end.
  for (const size_t len : {15, 16, 17, 63, 64, 65, 79, 80, 81, 127, 128, 129, 143, 191, 4095, 4096, 4097, 8191,
                           8192 + 63, 3 * 4096 + 17}) {
    for (const size_t off : {0, 1, 7}) {
      const uint8_t* p = buf.data() + off;
      SCOPED_TRACE("off=" + std::to_string(off) + " len=" + std::to_string(len));
      EXPECT_EQ(crc32_mpeg2(p, long(len)), bitwise_mpeg2(p, len));
      EXPECT_EQ(crc32_mpeg2_tables(p, long(len)), bitwise_mpeg2(p, len));
    }
  }
  // All ones and all zeros: the register's own bits carry the whole result.
  for (const uint8_t fill : {0x00, 0xFF}) {
    const std::vector<uint8_t> same(4096 + 100, fill);
    EXPECT_EQ(crc32_mpeg2(same.data(), long(same.size())), bitwise_mpeg2(same.data(), same.size()));
  }
}

TEST(Crc, ProgressCallbackBeforeEvery4096Bytes) {
  // The expected count is one call per started 4096-byte block: 4097 gives 2, 12289 gives 4, and 0
  // gives none.
  struct Case {
    long len;
    int calls;
  } cases[] = {{8192, 2}, {4097, 2}, {0, 0}, {1, 1}, {4096, 1}, {12289, 4}};
  std::vector<uint8_t> buf(20000, 0x5A);
  for (const auto& c : cases) {
    g_progress_calls = 0;
    crc32_progress(buf.data(), c.len, count_progress);
    EXPECT_EQ(g_progress_calls, c.calls) << "len " << c.len;
  }
}

TEST(Digest, Sha256Fips180Vectors) {
  struct Case {
    std::string msg;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    uint8_t d[32];
    // The million-'a' message runs the compression over many blocks, so it checks the state
    // carried from block to block.
    sha256(c.msg.data(), c.msg.size(), d);
    EXPECT_EQ(hex(d, 32), c.want) << "length " << c.msg.size();
  }
}

TEST(Digest, HmacSha256Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    const char* want;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    uint8_t d[32];
    // Arguments are the data, its length, the output, then the key and its length. The 131-byte
    // keys are longer than the 64-byte block, so they take the path that hashes the key first.
    hmac_sha256(c.data.data(), c.data.size(), d, c.key.data(), c.key.size());
    EXPECT_EQ(hex(d, 32), c.want) << "key length " << c.key.size();
  }
}

}  // namespace
