/*
 * Checks the frame copier on arena buffers against plain byte loops. It covers whole and partial
 * NV12 and UYVY frame copies, rectangle moves and line replication inside one picture, dma_copy_2d
 * with a zero source pitch, and the rejection of requests outside the arena. Each test fills its
 * buffers with seeded random bytes, builds the expected image from a snapshot, runs the copier and
 * compares every byte, so stray writes outside the target are caught. Framecopy_config sets the
 * bytes per pixel from the buffers before the move and replicate calls use it. Successful tests
 * expect an empty log; the failure test counts its lines.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/framecopy.h"
#include "core/log.h"
#include "platform/arena.h"
#include "tests/support/log_text.h"

namespace {

void fill_random(uint8_t* p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i++)
    p[i] = uint8_t(rng());
}

// The size is passed apart from dim, so a buffer can be larger than the frame it describes. Colour
// space and dimensions travel in the graphics attributes that wrap the base attributes given to
// Buffer_create.
Buffer_Handle gfx_buffer(int32_t size, ColorSpace_Type cs, BufferGfx_Dimensions dim) {
  BufferGfx_Attrs a = BufferGfx_Attrs_DEFAULT;
  a.colorSpace = cs;
  a.dim = dim;
  return Buffer_create(size, &a.bAttrs);
}

// Plain copy of a rectangle of bytes between two images.
void ref_rect(uint8_t* dst, int dst_line, const uint8_t* src, int src_line, int bytes, int lines) {
  // bytes is a row's width in bytes, not pixels; each row is copied at its own stride in source
  // and destination.
  for (int r = 0; r < lines; r++)
    for (int c = 0; c < bytes; c++)
      dst[r * dst_line + c] = src[r * src_line + c];
}

class FramecopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dmai_init();
    Framecopy2_open();
    fc_ = Framecopy_create(&Framecopy_Attrs_DEFAULT);
    ASSERT_NE(fc_, nullptr);
    log_init();
  }
  void TearDown() override { Framecopy_delete(fc_); }
  Framecopy_Handle fc_ = nullptr;
};

// Frame copies of NV12 (luma, then chroma) and UYVY rectangles equal a plain copy.
TEST_F(FramecopyTest, FrameCopiesOfNv12AndUyvyRectangles) {
  struct Case {
    const char* name;
    ColorSpace_Type cs;
    int bpp;
    BufferGfx_Dimensions s, d;
  } cases[] = {
      {"nv12 whole frame", ColorSpace_YUV420PSEMI, 1, {0, 0, 320, 64, 320}, {0, 0, 320, 64, 320}},
      {"nv12 columns", ColorSpace_YUV420PSEMI, 1, {48, 0, 128, 64, 320}, {16, 0, 128, 64, 256}},
      {"nv12 shifted rows", ColorSpace_YUV420PSEMI, 1, {8, 6, 100, 40, 320}, {32, 2, 100, 40, 384}},
      {"uyvy", ColorSpace_UYVY, 2, {10, 5, 64, 30, 640}, {3, 17, 64, 30, 512}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 160 rows leave room for the luma and chroma of every case, whose heights are at most 64.
    const int rows = 160;
    Buffer_Handle src = gfx_buffer(c.s.lineLength * rows, c.cs, c.s);
    Buffer_Handle dst = gfx_buffer(c.d.lineLength * rows, c.cs, c.d);
    ASSERT_TRUE(src && dst);
    uint8_t* sp = Buffer_getUserPtr(src);
    uint8_t* dp = Buffer_getUserPtr(dst);
    fill_random(sp, size_t(c.s.lineLength * rows), 1);
    fill_random(dp, size_t(c.d.lineLength * rows), 2);
    // The expected image starts as the destination's random contents, so only the rectangle may
    // change.
    std::vector<uint8_t> want(dp, dp + c.d.lineLength * rows);
    // Luma rectangle: rows start at y × line length and columns at x × bytes per pixel.
    ref_rect(want.data() + c.d.y * c.d.lineLength + c.d.x * c.bpp, c.d.lineLength,
             sp + c.s.y * c.s.lineLength + c.s.x * c.bpp, c.s.lineLength, c.s.width * c.bpp, c.s.height);
    // NV12 chroma starts after height rows of luma and has half as many rows of interleaved pairs,
    // so its byte column equals x. For "nv12 columns" the destination chroma starts at 64 × 256 +
    // 16 = 16400, and 128 bytes are copied on each of 32 rows.
    if (c.cs == ColorSpace_YUV420PSEMI)
      ref_rect(want.data() + c.d.height * c.d.lineLength + c.d.y * c.d.lineLength / 2 + c.d.x, c.d.lineLength,
               sp + c.s.height * c.s.lineLength + c.s.y * c.s.lineLength / 2 + c.s.x, c.s.lineLength, c.s.width,
               c.s.height / 2);
    ASSERT_EQ(Framecopy_config(fc_, src, dst), Dmai_EOK);
    ASSERT_EQ(Framecopy_accel_execute2(fc_, src, dst), 0);
    EXPECT_EQ(std::memcmp(dp, want.data(), want.size()), 0);
    // Bytes used counts the frame, not the buffer: 128 × 64 × 3 / 2 = 12288 for "nv12 columns",
    // and 64 × 30 × 2 = 3840 for UYVY.
    int32_t used = c.cs == ColorSpace_YUV420PSEMI ? c.d.width * c.d.height * 3 / 2 : c.d.width * c.d.height * 2;
    EXPECT_EQ(Buffer_getNumBytesUsed(dst), used);
    Buffer_delete(src);
    Buffer_delete(dst);
  }
  EXPECT_EQ(log_drain_text(), "");
}

// Moves of a rectangle one or more lines up and down inside one picture
// (scrolls) and sideways give the picture a plain copy from a snapshot gives.
TEST_F(FramecopyTest, MoveRectScrollsBothWays) {
  const int line = 256, rows = 64;
  // Width and height are zero because only the line length matters here; each call brings its own
  // rectangle.
  Buffer_Handle buf = gfx_buffer(line * rows, ColorSpace_UYVY, {0, 0, 0, 0, line});
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(Framecopy_config(fc_, buf, buf), Dmai_EOK);  // 2 bytes per pixel
  uint8_t* p = Buffer_getUserPtr(buf);
  struct Case {
    const char* name;
    int src_row, dst_row, src_col, dst_col;
  } cases[] = {
      {"up one line", 11, 10, 4, 4},
      {"down one line", 10, 11, 4, 4},
      {"up many", 30, 2, 0, 0},
      {"down many", 2, 30, 0, 0},
      {"down and right", 5, 6, 0, 3},
      {"up and left", 6, 5, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_random(p, size_t(line * rows), 3);
    // The expected image reads from the snapshot, so overlapping moves of one line up or down must
    // act as if the source were copied out first.
    std::vector<uint8_t> before(p, p + line * rows), want = before;
    // 100 pixels at two bytes each make the 200 bytes per row of the reference copy; the column
    // values are byte offsets.
    BufferGfx_Dimensions dim{0, 0, 100, 30, line};
    ref_rect(want.data() + c.dst_row * line + c.dst_col, line, before.data() + c.src_row * line + c.src_col, line,
             200, 30);
    ASSERT_EQ(Framecopy_move_rect(fc_, &dim, p + c.src_row * line + c.src_col, p + c.dst_row * line + c.dst_col), 0);
    EXPECT_EQ(std::memcmp(p, want.data(), want.size()), 0);
  }
  Buffer_delete(buf);
}

TEST_F(FramecopyTest, ReplicateLineAndZeroSourcePitch) {
  const int line = 128, rows = 40;
  Buffer_Handle buf = gfx_buffer(line * rows, ColorSpace_YUV420PSEMI, {0, 0, 0, 0, line});
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(Framecopy_config(fc_, buf, buf), Dmai_EOK);  // 1 byte per pixel
  uint8_t* p = Buffer_getUserPtr(buf);
  struct Case {
    const char* name;
    int src_row, dst_row, rows;
  } cases[] = {{"source above", 2, 5, 20}, {"source below", 35, 3, 20}, {"source inside", 10, 5, 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fill_random(p, size_t(line * rows), 4);
    std::vector<uint8_t> before(p, p + line * rows), want = before;
    // Each destination row gets the source line as it was before the call. In "source inside", row
    // 10 lies within destination rows 5 to 24 and is overwritten partway, yet every row must still
    // hold the original line.
    for (int r = 0; r < c.rows; r++)
      std::memcpy(want.data() + (c.dst_row + r) * line + 8, before.data() + c.src_row * line + 8, 100);
    BufferGfx_Dimensions dim{0, 0, 100, c.rows, line};
    ASSERT_EQ(Framecopy_replicate_line(fc_, &dim, p + c.src_row * line + 8, p + c.dst_row * line + 8), 0);
    EXPECT_EQ(std::memcmp(p, want.data(), want.size()), 0);
  }
  // The generic copy with source pitch 0.
  fill_random(p, size_t(line * rows), 5);
  std::vector<uint8_t> before(p, p + line * rows), want = before;
  for (int r = 0; r < 10; r++)
    std::memcpy(want.data() + (20 + r) * line, before.data(), 64);
  // Arguments are the destination and source physical addresses, bytes per row, destination pitch,
  // source pitch and row count. A source pitch of 0 repeats row 0 on rows 20 to 29.
  dma_copy_2d(Buffer_getPhysicalPtr(buf) + 20 * line, Buffer_getPhysicalPtr(buf), 64, line, 0, 10);
  EXPECT_EQ(std::memcmp(p, want.data(), want.size()), 0);
  Buffer_delete(buf);
  EXPECT_EQ(log_drain_text(), "");
}

// A request that reaches outside the arena (or past its piece) fails with
// the log line and copies nothing.
TEST_F(FramecopyTest, OutOfArenaRequestFails) {
  const int line = 64, rows = 16;
  Buffer_Handle buf = gfx_buffer(line * rows, ColorSpace_YUV420PSEMI, {0, 0, 64, 16, line});
  ASSERT_NE(buf, nullptr);
  ASSERT_EQ(Framecopy_config(fc_, buf, buf), Dmai_EOK);
  uint8_t* p = Buffer_getUserPtr(buf);
  fill_random(p, size_t(line * rows), 6);
  std::vector<uint8_t> before(p, p + line * rows);
  const uint32_t phys = Buffer_getPhysicalPtr(buf);
  // Each rejected request logs this line once, so the five requests below give five lines.
  const std::string failure = "[Framecopy] Failed to execute memcpy\n";

  dma_copy_2d(0x00001000, phys, 64, line, line, 4);  // destination not in the arena
  // Source rows 8 to 16 of a 16-row buffer: the ninth line starts past the end.
  dma_copy_2d(phys, phys + 8 * line, 64, line, line, 9);  // last source line runs past the piece
  dma_copy_2d(phys + line, phys, 64, -line, line, 3);  // negative pitch walks off the front
  // A stack array is not arena memory, so moving from it or replicating into it must return -1.
  uint8_t host[64 * 4];
  BufferGfx_Dimensions dim{0, 0, 64, 4, line};
  EXPECT_EQ(Framecopy_move_rect(fc_, &dim, host, p), -1);
  EXPECT_EQ(Framecopy_replicate_line(fc_, &dim, p, host), -1);
  // The picture is unchanged, so no failed request copied even part of a row.
  EXPECT_EQ(std::memcmp(p, before.data(), before.size()), 0);
  std::string log = log_drain_text();
  size_t count = 0;
  for (size_t pos = 0; (pos = log.find(failure, pos)) != std::string::npos; pos += failure.size())
    count++;
  EXPECT_EQ(count, 5u) << log;
  Buffer_delete(buf);
}

}  // namespace
