// The OSD image run-length codec: the bytes the encoder emits for the cases
// that pick each code, the decoder's resumption and its refusals, and random
// pictures that must decode to what the encoder left in its image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ui/osd_rle.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deleter so that ImagePtr frees an image through osd_rle_free, also when an ASSERT leaves a test
// early.
struct ImageFree {
  void operator()(OsdRleImage* im) const { osd_rle_free(im); }
};
using ImagePtr = std::unique_ptr<OsdRleImage, ImageFree>;

ImagePtr make(int w, int h) { return ImagePtr(osd_rle_create(w, h)); }

uint32_t pixels(const OsdRleImage* im) { return uint32_t(im->width) * uint32_t(im->height); }

Bytes stream(const OsdRleImage* im) { return Bytes(osd_rle_data(im), osd_rle_data(im) + osd_rle_length(im)); }

// Each byte as two hex digits and a blank (tmp holds those three and the NUL), so a failing case
// prints both streams in a readable form.
std::string hex(const Bytes& b) {
  std::string out;
  char tmp[4];
  for (uint8_t v : b) {
    std::snprintf(tmp, sizeof tmp, "%02X ", v);
    out += tmp;
  }
  return out;
}

// Two 4-bit blend values per attr byte, the even pixel in the high half: byte 0x75 gives pixel 0
// blend 7 and pixel 1 blend 5.
int attr_of(const OsdRleImage* im, uint32_t i) { return (i & 1) ? im->attr[i / 2] & 0xF : im->attr[i / 2] >> 4; }

// A copy of an image's planes (the receiver's picture before a stream).
ImagePtr copy_of(const OsdRleImage* im) {
  ImagePtr c = make(im->width, im->height);
  std::memcpy(c->colour, im->colour, pixels(im) * 2);
  // Half a byte per pixel, rounded up: 7 × 3 = 21 pixels take 11 bytes.
  std::memcpy(c->attr, im->attr, (pixels(im) + 1) / 2);
  return c;
}

// A picture of runs: count pixels of v, one after the other, then v fill to the end.
std::vector<uint32_t> picture(uint32_t n, std::initializer_list<std::pair<uint32_t, uint32_t>> runs, uint32_t fill = 0) {
  std::vector<uint32_t> out;
  for (const auto& [count, v] : runs)
    out.insert(out.end(), count, v);
  out.resize(n, fill);
  return out;
}

constexpr uint32_t kRed = 0xFFFF0000u;            // opaque: RGB565 F800, blend 7
constexpr uint32_t kRedBlend5 = 0xA0A00000u;      // premultiplied by A0: red 31, blend 5
constexpr uint32_t kRedAboveAlpha = 0xA0FF0000u;  // red FF over A0: 49, clamped to 31

// before, if given, is encoded first so the image already shows pixels; want is the whole stream
// of the second encode, ending in 0xF0.
struct EncodeCase {
  const char* what;
  int w, h;
  std::vector<uint32_t> before;  // encoded first (empty: none)
  std::vector<uint32_t> argb;
  Bytes want;
};

TEST(OsdRleEncode, CodesForEachKindOfRun) {
  const std::vector<uint32_t> red5000 = picture(10000, {{5000, kRed}});
  // In these streams 00-3F skip and 40-7F clear 1-64 pixels, 80-BF paint 1-64 followed by the
  // RGB565 colour low byte first, D0 and E0 codes with one more byte clear or paint 65-4160, F5
  // and F7 set the blend, F8-FF with two more bytes skip 4161-528448, and F0 ends; so E3 07 paints
  // 0x307 + 65 = 840 and F8 16 CF skips 0x16CF + 4161 = 10000.
  const EncodeCase cases[] = {
      {"a cleared picture again: one long skip", 100, 100, {}, picture(10000, {}), {0xF8, 0x16, 0xCF, 0xF0}},
      {"skips end at 528448 pixels", 1000, 600, {}, picture(600000, {}), {0xFF, 0xFF, 0xFF, 0xF9, 0x07, 0x3F, 0xF0}},
      {"64 opaque pixels: one short colour code", 64, 1, {}, picture(64, {{64, kRed}}), {0xBF, 0x00, 0xF8, 0xF0}},
      {"65 opaque pixels: E0 00", 65, 1, {}, picture(65, {{65, kRed}}), {0xE0, 0x00, 0x00, 0xF8, 0xF0}},
      {"65 opaque then a skip of 35", 100, 1, {}, picture(100, {{65, kRed}}), {0xE0, 0x00, 0x00, 0xF8, 0x22, 0xF0}},
      {"opaque after transparent at blend 7: no blend code", 5, 1, {}, picture(5, {{3, 0}, {2, kRed}}),
       {0x02, 0x81, 0x00, 0xF8, 0xF0}},
      {"blend 5: F5 before the run", 5, 1, {}, picture(5, {{3, 0}, {2, kRedBlend5}}),
       {0x02, 0xF5, 0x81, 0x00, 0xF8, 0xF0}},
      {"premultiplied red above its alpha is clamped", 5, 1, {}, picture(5, {{3, 0}, {2, kRedAboveAlpha}}),
       {0x02, 0xF5, 0x81, 0x00, 0xF8, 0xF0}},
      {"the blend returns to 7", 4, 1, {}, picture(4, {{2, kRedBlend5}, {2, kRed}}),
       {0xF5, 0x81, 0x00, 0xF8, 0xF7, 0x81, 0x00, 0xF8, 0xF0}},
      {"colour runs end at 4160", 100, 100, {}, red5000,
       {0xEF, 0xFF, 0x00, 0xF8, 0xE3, 0x07, 0x00, 0xF8, 0xF8, 0x03, 0x47, 0xF0}},
      {"shown pixels made transparent: clear runs end at 4160", 100, 100, red5000, picture(10000, {}),
       {0xDF, 0xFF, 0xD3, 0x07, 0xF8, 0x03, 0x47, 0xF0}},
      {"the same colour again is skipped", 10, 1, picture(10, {{10, kRed}}), picture(10, {{4, kRed}, {6, 0}}),
       {0x03, 0x45, 0xF0}},
      {"a new colour over an old one", 3, 1, picture(3, {{3, kRed}}), picture(3, {{3, 0xFF0000FFu}}),
       {0x82, 0x1F, 0x00, 0xF0}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr im = make(c.w, c.h);
    ASSERT_TRUE(im);
    if (!c.before.empty())
      ASSERT_EQ(osd_rle_encode(im.get(), c.before.data()), 0);
    // The planes from before the encode: osd_rle_check must find that the stream turns this copy
    // into the image the encoder left.
    ImagePtr reference = copy_of(im.get());
    ASSERT_EQ(osd_rle_encode(im.get(), c.argb.data()), 0);
    EXPECT_EQ(hex(stream(im.get())), hex(c.want));
    EXPECT_EQ(osd_rle_check(im.get(), reference.get()), 0);
  }
}

TEST(OsdRleEncode, TheImageTakesTheNewPicture) {
  ImagePtr im = make(4, 1);
  const auto first = picture(4, {{2, kRed}, {2, kRedBlend5}});
  ASSERT_EQ(osd_rle_encode(im.get(), first.data()), 0);
  EXPECT_EQ(im->colour[0], 0xF800);
  EXPECT_EQ(attr_of(im.get(), 0), 7);
  EXPECT_EQ(attr_of(im.get(), 3), 5);
  // Made transparent: the blend value goes, the colour stays.
  const auto second = picture(4, {{1, kRed}});
  ASSERT_EQ(osd_rle_encode(im.get(), second.data()), 0);
  // Pixel 0 is red at blend 7 in both pictures and keeps its values, while pixel 1 is cleared.
  EXPECT_EQ(attr_of(im.get(), 1), 0);
  EXPECT_EQ(im->colour[1], 0xF800);
  EXPECT_EQ(attr_of(im.get(), 0), 7);
}

TEST(OsdRleImage, CreateRefusesBadSizesAndClearsThePlanes) {
  // Zero or negative sides, and 65536 × 32768 pixels, are refused.
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-1, 5}, {5, -3}, {1 << 16, 1 << 15}})
    EXPECT_EQ(osd_rle_create(w, h), nullptr) << w << "x" << h;
  ImagePtr im = make(7, 3);
  ASSERT_TRUE(im);
  for (uint32_t i = 0; i < 21; i++) {
    EXPECT_EQ(im->colour[i], 0);
    EXPECT_EQ(attr_of(im.get(), i), 0);
  }
  EXPECT_EQ(osd_rle_length(im.get()), 0u);
}

TEST(OsdRleImage, WriteSendsTheStreamInOneCall) {
  ImagePtr im = make(65, 1);
  const auto p = picture(65, {{65, kRed}});
  ASSERT_EQ(osd_rle_encode(im.get(), p.data()), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The 65-pixel stream is E0 00 00 F8 F0, five bytes; the single read below gets them all.
  EXPECT_EQ(osd_rle_write(im.get(), fds[1]), 5);
  ::close(fds[1]);
  uint8_t got[16];
  const ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  EXPECT_EQ(hex(Bytes(got, got + std::max<ssize_t>(n, 0))), hex({0xE0, 0x00, 0x00, 0xF8, 0xF0}));
}

// ---- decoder ----------------------------------------------------------------------

struct Planes {
  // The decoder writes straight into these vectors, so it must be set up again whenever they are
  // reallocated; attr takes half a byte per pixel, rounded up.
  explicit Planes(uint32_t n) : colour(n, 0), attr((n + 1) / 2, 0) {
    osd_rle_decoder_init(&state, colour.data(), attr.data(), n);
  }
  std::vector<uint16_t> colour;
  std::vector<uint8_t> attr;
  OsdRleDecoder state;
  // Feeds the bytes from..to, clipped to the stream, and returns how many the decoder consumed.
  size_t decode(const Bytes& b, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, b.size());
    return osd_rle_decode(std::span<const uint8_t>(b.data() + from, to - from), &state);
  }
};

TEST(OsdRleDecode, ACutInsideACodeResumesAtThatCode) {
  // Skip 3, blend 5, paint 2 in F800 (pixels 3 and 4), paint 65 in 001F (pixels 5 to 69), clear 5,
  // end.
  const Bytes s = {0x02, 0xF5, 0x81, 0x00, 0xF8, 0xE0, 0x00, 0x1F, 0x00, 0x44, 0xF0};
  Planes whole(100);
  EXPECT_EQ(whole.decode(s), s.size());
  EXPECT_TRUE(whole.state.end);
  EXPECT_EQ(whole.state.position, 0u);
  EXPECT_EQ(whole.colour[3], 0xF800);
  EXPECT_EQ(whole.colour[5 + 64], 0x001F);
  for (size_t cut = 0; cut < s.size(); cut++) {
    SCOPED_TRACE(cut);
    Planes parts(100);
    // Codes start at 0, 1, 2, 5, 9 and 10: a cut stops at the last one not after it.
    const size_t starts[] = {0, 1, 2, 5, 9, 10, 11};
    size_t want = 0;
    for (size_t st : starts)
      if (st <= cut)
        want = st;
    // Example: cut 4 lands inside the paint code starting at 2, so the first call consumes 2 and
    // keeps nothing of that code; resuming at 2 rebuilds the same planes.
    const size_t first = parts.decode(s, 0, cut);
    EXPECT_EQ(first, want);
    EXPECT_FALSE(parts.state.end);
    EXPECT_EQ(parts.decode(s, first), s.size() - first);
    EXPECT_EQ(parts.colour, whole.colour);
    EXPECT_EQ(parts.attr, whole.attr);
    EXPECT_TRUE(parts.state.end);
  }
}

TEST(OsdRleDecode, RunsAndBlendCodes) {
  // With every pixel 0x1234 at blend 7: pixel 0 is kept, pixels 1 and 2 lose their blend, pixels 3
  // and 4 get 001F at blend 3, so attr reads 70 03 37 77; with no end code the position and blend
  // stay in the state.
  Planes p(8);
  p.colour.assign(8, 0x1234);
  p.attr.assign(4, 0x77);
  // Skip 1, clear 2, blend 3, paint 2 in 001F.
  const Bytes s = {0x00, 0x41, 0xF3, 0x81, 0x1F, 0x00};
  EXPECT_EQ(p.decode(s), s.size());
  EXPECT_EQ(p.state.position, 5u);
  EXPECT_EQ(p.state.blend, 3);
  EXPECT_EQ((std::vector<uint16_t>{0x1234, 0x1234, 0x1234, 0x001F, 0x001F, 0x1234, 0x1234, 0x1234}), p.colour);
  EXPECT_EQ((std::vector<uint8_t>{0x70, 0x03, 0x37, 0x77}), p.attr);
}

struct PastEndCase {
  const char* what;
  Bytes bytes;
  size_t consumed;
  uint32_t position;
};

TEST(OsdRleDecode, ACodeThatWouldPassThePictureIsRefused) {
  // Ten pixels: a code whose run would pass pixel 10 is refused whole, consumed stops before it
  // and position stays where the previous code ended; skip 6 then paint 6 gives 1 byte and
  // position 6, and skip 10 then clear 1 fails one past the end.
  const PastEndCase cases[] = {
      {"short skip", {0x0A}, 0, 0},
      {"skip then paint", {0x05, 0x85, 0x00, 0xF8}, 1, 6},
      {"medium clear", {0xD0, 0x00}, 0, 0},
      {"medium paint", {0x02, 0xE0, 0x00, 0x00, 0xF8}, 1, 3},
      {"long skip", {0xF8, 0x00, 0x00}, 0, 0},
      {"one past the end", {0x09, 0x40}, 1, 10},
  };
  for (const PastEndCase& c : cases) {
    SCOPED_TRACE(c.what);
    Planes p(10);
    // Growing the vectors moves their storage, so the decoder is set up again on the new pointers;
    // colour[10] and attr[5] are the first elements past the 10-pixel planes.
    p.colour.resize(12, 0xABCD);  // guards: what lies past the picture stays
    p.attr.resize(7, 0xEE);
    osd_rle_decoder_init(&p.state, p.colour.data(), p.attr.data(), 10);
    EXPECT_EQ(p.decode(c.bytes), c.consumed);
    EXPECT_TRUE(p.state.failed);
    EXPECT_EQ(p.state.position, c.position);
    EXPECT_EQ(p.colour[10], 0xABCD);
    EXPECT_EQ(p.attr[5], 0xEE);
    EXPECT_EQ(p.decode(Bytes{0xF0}), 0u) << "a refused stream stays refused";
  }
  Planes exact(10);
  EXPECT_EQ(exact.decode(Bytes{0x04, 0x84, 0x00, 0xF8, 0xF0}), 5u);
  EXPECT_FALSE(exact.state.failed);
  EXPECT_TRUE(exact.state.end);
}

TEST(OsdRleDecode, EndStopsTheCallAndTheNextPictureStartsAtZero) {
  Planes p(4);
  // Paint 4 in 001F at blend 7, end, then clear 1, end: the first call stops after its F0 with two
  // bytes left.
  const Bytes s = {0x83, 0x1F, 0x00, 0xF0, 0x40, 0xF0};
  EXPECT_EQ(p.decode(s), 4u);
  EXPECT_TRUE(p.state.end);
  EXPECT_EQ(p.attr[0], 0x77);
  EXPECT_EQ(p.decode(s, 4), 2u);
  EXPECT_TRUE(p.state.end);
  EXPECT_EQ(p.attr[0], 0x07) << "the second picture's clear run starts at pixel 0";
  EXPECT_EQ(p.colour[0], 0x001F);
}

// ---- random pictures ----------------------------------------------------------------

// A picture of runs of random length: transparent, opaque, premultiplied
// (components above their alpha included) or left as the last picture.
std::vector<uint32_t> random_picture(std::mt19937& rng, uint32_t n, const std::vector<uint32_t>& last) {
  // kind picks the run: 0 has alpha below 0x20, 1 is opaque, 2 has alpha 0x20 to 0xFE with any
  // colour bits, 3 copies the last picture where there is one, and 4 is v with about one pixel in
  // three random.
  std::vector<uint32_t> out;
  std::uniform_int_distribution<uint32_t> len_short(1, 80), len_long(1, 9000), any;
  while (out.size() < n) {
    const uint32_t kind = any(rng) % 5;
    // Three runs in four are 1-80 pixels, the rest up to 9000, always cut to the pixels left.
    const uint32_t len = std::min<uint32_t>(any(rng) % 4 ? len_short(rng) : len_long(rng), n - uint32_t(out.size()));
    uint32_t v = any(rng);
    if (kind == 0)
      v &= 0x1FFFFFFFu;
    else if (kind == 1)
      v |= 0xFF000000u;
    else if (kind == 2)
      v = (v & 0x00FFFFFFu) | ((0x20u + any(rng) % 0xDF) << 24);
    for (uint32_t i = 0; i < len; i++) {
      const size_t at = out.size();
      out.push_back(kind == 3 && at < last.size() ? last[at] : kind == 4 && any(rng) % 3 == 0 ? any(rng) : v);
    }
  }
  return out;
}

TEST(OsdRleRoundTrip, RandomPicturesDecodeToTheEncodersImage) {
  std::mt19937 rng(20261213);
  const std::pair<int, int> sizes[] = {{1, 1}, {7, 3}, {65, 65}, {333, 77}, {640, 480}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    ImagePtr im = make(w, h);
    std::vector<uint32_t> last;
    // Each round encodes over what the last round left, so unchanged, repainted and cleared pixels
    // all occur; the stream must end in F0 and the buffer grow in whole kOsdRleStreamStep steps.
    for (int round = 0; round < 4; round++) {
      ImagePtr reference = copy_of(im.get());
      last = random_picture(rng, pixels(im.get()), last);
      ASSERT_EQ(osd_rle_encode(im.get(), last.data()), 0);
      ASSERT_EQ(osd_rle_check(im.get(), reference.get()), 0) << "round " << round;
      EXPECT_EQ(osd_rle_data(im.get())[osd_rle_length(im.get()) - 1], 0xF0);
      EXPECT_EQ(im->capacity % kOsdRleStreamStep, 0u);
    }
    // The same picture again is all skips.
    ImagePtr reference = copy_of(im.get());
    ASSERT_EQ(osd_rle_encode(im.get(), last.data()), 0);
    // Only skip codes may appear: single bytes below 0x40, C0-CF with one more byte, F8-FF with
    // two; the loop jumps over those extra bytes and stops before the final F0.
    for (uint32_t i = 0; i + 1 < osd_rle_length(im.get()); i++) {
      const uint8_t b = osd_rle_data(im.get())[i];
      EXPECT_TRUE(b < 0x40 || (b >= 0xC0 && b < 0xD0) || b >= 0xF8) << "byte " << i << " " << int(b);
      if (b >= 0xC0)
        i += b >= 0xF8 ? 2 : 1;
    }
    EXPECT_EQ(osd_rle_check(im.get(), reference.get()), 0);
  }
}

TEST(OsdRleRoundTrip, CheckReportsAPlaneThatDiffers) {
  // reference is a cleared image, the state before the encode; flipping one attr bit makes check
  // return -1 and name only the attr plane.
  ImagePtr im = make(8, 2);
  const auto p = picture(16, {{5, kRed}, {3, kRedBlend5}});
  ASSERT_EQ(osd_rle_encode(im.get(), p.data()), 0);
  ImagePtr reference = make(8, 2);
  im->attr[7] ^= 0x01;
  testing::internal::CaptureStderr();
  EXPECT_EQ(osd_rle_check(im.get(), reference.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "attr buffer check failed\n");
  // With pixel 2's colour changed as well, both planes differ and the colour message is printed
  // first.
  ImagePtr other = make(8, 2);
  im->colour[2] = 0x1234;
  testing::internal::CaptureStderr();
  EXPECT_EQ(osd_rle_check(im.get(), other.get()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "color buffer check failed\nattr buffer check failed\n");
}

}  // namespace
