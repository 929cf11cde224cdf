// Run-length images: the encoder's exact bytes, the value tables, and the
// blits against a per-pixel drawer over random images and positions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "capture/rle_image.h"

namespace {

// Encodes h rows of w RGBA pixels, one rleEncodeRowRGBA call per row between rleBegin and
// rleFinish, and copies img.data up to img.length out before rleDiscard is called; the kind
// defaults to RLEA.
std::vector<uint8_t> encode_rgba(int w, int h, const std::vector<uint8_t>& rgba, int kind = kRleKindRlea) {
  RleImage img;
  EXPECT_EQ(0, rleBegin(&img, w, h, kind));
  for (int r = 0; r < h; ++r)
    rleEncodeRowRGBA(&img, rgba.data() + size_t(r) * w * 4);
  rleFinish(&img);
  std::vector<uint8_t> out(img.data, img.data + img.length);
  rleDiscard(&img);
  return out;
}

// Returns n copies of the same four bytes, so the vector holds 4n bytes.
std::vector<uint8_t> solid_rgba(int n, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px;
  for (int i = 0; i < n; ++i)
    px.insert(px.end(), {r, g, b, a});
  return px;
}

// A grey whose RLEA code is 0xB0: luma estimate 88 to 95.
constexpr uint8_t kGreyB = 180;

// Each run byte holds the value in its high nibble and a count of 1 to 15 in its low nibble; a low
// nibble of 0 means the count is 16 plus the next byte. For example, 300 grey pixels give 0xB0
// 0xFF (16 + 255 = 271) and then 0xB0 13 (16 + 13 = 29), and 271 + 29 = 300.
TEST(RleEncode, RunsAndTheirBytes) {
  struct Case {
    const char* what;
    int w, h;
    std::vector<uint8_t> rgba;
    std::vector<uint8_t> bytes;
  };
  // Three opaque white pixels followed by two transparent ones.
  std::vector<uint8_t> mixed = solid_rgba(3, 255, 255, 255, 255);
  const std::vector<uint8_t> clear2 = solid_rgba(2, 0, 0, 0, 0);
  mixed.insert(mixed.end(), clear2.begin(), clear2.end());
  const Case cases[] = {
      {"20 x 1 grey", 20, 1, solid_rgba(20, kGreyB, kGreyB, kGreyB, 255), {0xB0, 0x04}},
      {"16 x 16 transparent", 16, 16, solid_rgba(256, 9, 9, 9, 0), {0x00, 0xF0}},
      {"300 equal pixels", 300, 1, solid_rgba(300, kGreyB, kGreyB, kGreyB, 255), {0xB0, 0xFF, 0xB0, 13}},
      {"black stays visible", 2, 1, solid_rgba(2, 0, 0, 0, 255), {0x12}},
      {"alpha 16 is transparent, 17 visible", 1, 2, {255, 255, 255, 16, 255, 255, 255, 17}, {0x01, 0xF1}},
      // A visible run ends with its row; the transparent tail waits for the next.
      {"rows", 5, 2, [&] {
         // Row 0 is three white then two clear pixels; row 1 is two clear then three white. The
         // expected 0x04 is one transparent run of 4 that spans the row boundary.
         std::vector<uint8_t> v = mixed;
         v.insert(v.end(), clear2.begin(), clear2.end());
         v.insert(v.end(), mixed.begin(), mixed.begin() + 12);
         return v;
       }(), {0xF3, 0x04, 0xF3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.bytes, encode_rgba(c.w, c.h, c.rgba)) << c.what;
}

// rle_pixel_code gives the pixel's value already shifted into the high nibble. When the alpha flag
// is false, alpha is ignored, so a fully transparent pixel still gets a visible code.
TEST(RleEncode, PixelCodesByKind) {
  struct Case {
    int kind;
    uint8_t r, g, b, a;
    bool alpha;
    uint8_t code;
  };
  const Case cases[] = {
      {kRleKindRlea, 255, 255, 255, 255, true, 0xF0},  // L 127
      {kRleKindRlea, 255, 255, 255, 0, false, 0xF0},   // RGB: no alpha test
      {kRleKindRlea, 0, 0, 0, 255, false, 0x10},
      {kRleKindRlea, 0, 0, 0, 16, true, 0x00},
      {kRleKindRle, 255, 255, 255, 255, true, 0xF0},   // grey code 8 + top bits of L
      {kRleKindRle, 255, 255, 255, 0, true, 0x00},     // alpha 0: shadow 0
      {kRleKindRle, 10, 10, 10, 255, true, 0x70},      // dark: shadow by alpha
      {kRleKindRle, 10, 10, 10, 0x9F, true, 0x40},
      {kRleKindRle, 10, 10, 10, 0, false, 0x80},       // RGB: always the grey code
      {kRleKindRle, 130, 130, 130, 255, true, 0xC0},   // L 64
      {kRleKindRle, 128, 128, 128, 255, true, 0xB0},   // L 63
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.code, rle_pixel_code(c.kind, c.r, c.g, c.b, c.a, c.alpha))
        << "kind " << c.kind << " rgb " << int(c.r) << " a " << int(c.a);
}

// The per-pixel drawer: the image's value grid from its runs, then each pixel.
std::vector<int> value_grid(const OsdSlot& s) {
  // Cells that no run fills stay 0, which is the transparent value that the drawer skips.
  std::vector<int> grid(size_t(s.width) * s.height, 0);
  size_t pos = 0, i = 0;
  const size_t px = grid.size();
  while (i < s.length && pos < px) {
    const uint8_t b = s.data[i++];
    size_t n = b & 0x0F;
    // A two-byte run whose count byte lies past the end of the data stops decoding instead of
    // reading beyond s.length.
    if (!n) {
      if (i >= s.length)
        break;
      n = 16 + s.data[i++];
    }
    const int v = b >> 4;
    // A transparent run is not clipped to its row, so it can carry the position over any number of
    // rows.
    if (v == 0) {
      pos += n;
      continue;
    }
    // A visible run is cut at the end of its row and the position snaps there. For example, with
    // width 4, 0xF0 200 asks for 216 pixels but fills only cells 0 to 3 and leaves pos at 4.
    const size_t row_end = (pos / s.width + 1) * s.width;
    for (size_t k = 0; k < n && pos < row_end; ++k)
      grid[pos++] = v;
    pos = std::min(pos, row_end);
  }
  return grid;
}

// Values 1 to 6 darken the luma by integer fractions and 7 forces 16. Values 8 to 15 are fixed
// greys spaced 28 apart. For example, value 3 on 200 gives 100 + 25 = 125.
uint8_t rle_rule(int v, uint8_t y) {
  static const uint8_t grey[8] = {43, 71, 99, 127, 155, 183, 211, 239};
  switch (v) {
    case 1: return uint8_t(y - y / 8);
    case 2: return uint8_t(y - y / 4);
    case 3: return uint8_t(y / 2 + y / 8);
    case 4: return uint8_t(y / 2);
    case 5: return uint8_t(y / 2 - y / 8);
    case 6: return uint8_t(y / 4);
    case 7: return 16;
    default: return grey[v - 8];
  }
}

// This is the model that every blit must match. The weight is the low byte of alpha capped at 8.
// Columns outside the range pitch / bpp and rows outside height are skipped. The luma byte sits at
// offset bpp - 1, which is the Y after the chroma byte in UYVY.
void reference_blit(const OsdSlot& s, bool rlea, int bpp, std::vector<uint8_t>& frame, int pitch, int height) {
  if (s.width <= 0 || s.height <= 0)
    return;
  const std::vector<int> grid = value_grid(s);
  const int a = std::min<int>(s.alpha & 0xFF, 8);
  for (int r = 0; r < s.height; ++r)
    for (int c = 0; c < s.width; ++c) {
      const int v = grid[size_t(r) * s.width + c];
      const long fx = long(s.x) + c, fy = long(s.y) + r;
      if (!v || fx < 0 || fy < 0 || fx >= pitch / bpp || fy >= height)
        continue;
      uint8_t& y = frame[size_t(fy) * pitch + size_t(fx) * bpp + (bpp - 1)];
      // RLEA mixes 16·v at weight a/8 with the old luma. For example, v 5, a 4, y 0 gives 320 >> 3
      // = 40, which is 8·v.
      y = rlea ? uint8_t((16 * v * a + y * (8 - a)) >> 3) : rle_rule(v, y);
    }
}

using Blit = void (*)(const OsdSlot&, uint8_t*, int32_t, int32_t);
// Pairs each blit under test with the parameters the model needs to imitate it.
struct BlitKind {
  const char* name;
  Blit blit;
  bool rlea;
  int bpp;
};
const BlitKind kBlits[] = {
    {"rleBlitLuma", rleBlitLuma, false, 1},
    {"rleaBlitLuma", rleaBlitLuma, true, 1},
    {"rleBlitUyvy", rleBlitUyvy, false, 2},
    {"rleaBlitUyvy", rleaBlitUyvy, true, 2},
};

// The slot points into the caller's vector, so that vector must outlive the slot; the state is
// left zero.
OsdSlot slot_of(std::vector<uint8_t>& data, int x, int y, int w, int h, uint32_t alpha) {
  OsdSlot s{};
  s.data = data.data();
  s.length = uint32_t(data.size());
  s.x = x;
  s.y = y;
  s.width = w;
  s.height = h;
  s.alpha = alpha;
  return s;
}

// Gives the bytes an irregular pattern, so any write the model does not make shows up as a
// difference.
std::vector<uint8_t> ramp_frame(int pitch, int height) {
  std::vector<uint8_t> f(size_t(pitch) * height);
  for (size_t i = 0; i < f.size(); ++i)
    f[i] = uint8_t(i * 7 + i / 97);
  return f;
}

// Each data byte v << 4 | 1 is one pixel of value v. The slot sits at x 1, so frame bytes 0, 2 and
// 3 check that nothing spills to either side.
TEST(RleBlit, ValueTablesOnOnePixel) {
  struct Case {
    int v;
    uint8_t y, want;
  };
  const Case rle[] = {{4, 200, 100}, {7, 200, 16}, {7, 3, 16}, {1, 200, 175}, {2, 200, 150}, {3, 200, 125},
                      {5, 200, 75},  {6, 200, 50}, {8, 0, 43}, {15, 0, 239}};
  for (const Case& c : rle) {
    std::vector<uint8_t> data = {uint8_t(c.v << 4 | 1)};
    std::vector<uint8_t> frame(4, c.y);
    rleBlitLuma(slot_of(data, 1, 0, 1, 1, 0), frame.data(), 4, 1);
    EXPECT_EQ((std::vector<uint8_t>{c.y, c.want, c.y, c.y}), frame) << "value " << c.v;
  }
  for (int v = 1; v < 16; ++v) {
    std::vector<uint8_t> data = {uint8_t(v << 4 | 1)};
    std::vector<uint8_t> frame(2, 0);
    rleaBlitLuma(slot_of(data, 0, 0, 1, 1, 4), frame.data(), 2, 1);
    EXPECT_EQ(8 * v, frame[0]) << "weight 4, value " << v;
    frame = {77, 77};
    rleaBlitLuma(slot_of(data, 0, 0, 1, 1, 0), frame.data(), 2, 1);
    EXPECT_EQ(77, frame[0]) << "weight 0, value " << v;
    // Weights above 8 act as 8 (opaque), not as a negative mix.
    frame = {200, 200};
    // The low byte of 0x1FF is 255, which is capped to 8, so the result is 16·v whatever the frame
    // held.
    rleaBlitLuma(slot_of(data, 0, 0, 1, 1, 0x1FF), frame.data(), 2, 1);
    EXPECT_EQ(16 * v, frame[0]) << "weight 255, value " << v;
  }
}

// At x -5 the first five image columns fall left of the frame, so columns 5 to 9 land at frame
// columns 0 to 4. At w - 3 only columns 0 to 2 fit. At -10 and at w nothing is drawn.
TEST(RleBlit, UyvyClipAtLeftAndRightEdges) {
  // A 10 x 1 image of values 8..15,8,9 (grey codes), one run a column.
  std::vector<uint8_t> data;
  for (int c = 0; c < 10; ++c)
    data.push_back(uint8_t((8 + c % 8) << 4 | 1));
  const int w = 16, pitch = 2 * w;
  struct Case {
    int x;
    int first_col;    // image column drawn at frame column max(x, 0)
    int drawn;
  };
  const Case cases[] = {{-5, 5, 5}, {w - 3, 0, 3}, {3, 0, 10}, {-10, 0, 0}, {w, 0, 0}};
  static const uint8_t grey[8] = {43, 71, 99, 127, 155, 183, 211, 239};
  for (const Case& c : cases) {
    std::vector<uint8_t> frame(pitch, 0x80);
    rleBlitUyvy(slot_of(data, c.x, 0, 10, 1, 0), frame.data(), pitch, 1);
    for (int col = 0; col < w; ++col) {
      const int img_col = col - c.x;
      const bool drawn = img_col >= c.first_col && img_col < c.first_col + c.drawn && img_col < 10 && img_col >= 0;
      // The even bytes of UYVY are chroma; a luma-only blit must leave them at 0x80.
      EXPECT_EQ(0x80, frame[2 * col]) << "chroma kept, x " << c.x << " col " << col;
      EXPECT_EQ(drawn ? grey[img_col % 8] : 0x80, frame[2 * col + 1]) << "x " << c.x << " col " << col;
    }
  }
}

// The model decodes each broken stream by the same rules, so the blit must stop exactly where the
// model does. For example, 0x00 255 0x00 255 is 542 transparent pixels, which reaches row 180 of a
// 3-wide image, far below the 6-line frame.
TEST(RleBlit, MalformedDataStaysInsideTheImage) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int w, h;
  };
  const Case cases[] = {
      {"zero width", {0xF5}, 0, 3},
      {"zero height", {0xF5}, 3, 0},
      {"two-byte run without its count", {0xF2, 0xF0}, 4, 2},
      {"visible run past its row end", {0xF0, 200, 0x85}, 4, 3},
      {"runs past the image's last row", {0x00, 50, 0xF0, 255}, 4, 2},
      {"transparent run over many rows", {0x00, 255, 0x00, 255, 0xA3}, 3, 200},
  };
  for (const Case& c : cases)
    for (const BlitKind& k : kBlits) {
      std::vector<uint8_t> data = c.data;
      // Eight columns in either layout and six lines; the slot is placed at (1, 1) with full
      // weight 8.
      const int pitch = 8 * k.bpp, height = 6;
      std::vector<uint8_t> frame = ramp_frame(pitch, height), want = frame;
      const OsdSlot s = slot_of(data, 1, 1, c.w, c.h, 8);
      k.blit(s, frame.data(), pitch, height);
      reference_blit(s, k.rlea, k.bpp, want, pitch, height);
      EXPECT_EQ(want, frame) << c.what << " " << k.name;
    }
}

// Random images (encoded, or random bytes) at random places over small frames.
TEST(RleBlit, EqualsThePerPixelDrawer) {
  // A fixed seed makes any failing round reproducible.
  std::mt19937 rng(1234);
  for (int round = 0; round < 400; ++round) {
    const int w = 1 + int(rng() % 40), h = 1 + int(rng() % 12);
    std::vector<uint8_t> data;
    // Even rounds encode random RGBA, using RLE on multiples of 4 and RLEA otherwise; odd rounds
    // feed 0 to 59 random bytes as the run data.
    if (round % 2 == 0) {
      std::vector<uint8_t> rgba(size_t(w) * h * 4);
      for (size_t i = 0; i < rgba.size(); ++i)
        rgba[i] = (rng() % 3 == 0) ? 0 : uint8_t(rng() % 8 * 36);
      data = encode_rgba(w, h, rgba, round % 4 == 0 ? kRleKindRle : kRleKindRlea);
    } else {
      data.resize(rng() % 60);
      for (auto& b : data)
        b = uint8_t(rng());
    }
    for (const BlitKind& k : kBlits) {
      const int fw = 8 + int(rng() % 40), height = 4 + int(rng() % 16);
      // Up to two padding bytes are added past fw·bpp.
      const int pitch = fw * k.bpp + int(rng() % 3);
      // x ranges from -w to fw + w - 1, so the image goes from wholly left of the frame to wholly
      // right of it; y works the same way.
      const int x = int(rng() % (fw + 2 * w)) - w, y = int(rng() % (height + 2 * h)) - h;
      std::vector<uint8_t> frame = ramp_frame(pitch, height), want = frame;
      // Alpha from 0 to 11 includes weights above the cap of 8.
      const OsdSlot s = slot_of(data, x, y, w, h, uint32_t(rng() % 12));
      k.blit(s, frame.data(), pitch, height);
      reference_blit(s, k.rlea, k.bpp, want, pitch, height);
      ASSERT_EQ(want, frame) << k.name << " round " << round << " at " << x << "," << y << " " << w << "x" << h;
    }
  }
}

}  // namespace
