// BMP and PNG decoding of fixtures written by Pillow and ImageMagick: exact
// pixels of what is accepted, refusals of what is not, no partial image.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/image_decode.h"
#include "capture/rle_image.h"
#include "core/log.h"
#include "tests/burnin/image_fixtures.h"
#include "tests/support/log_text.h"

namespace {

// What a row writer received.
struct Rows {
  std::vector<std::vector<uint8_t>> rows;
  int bpp = 0;
};
Rows* g_rows = nullptr;

void collect_row(OsdDecodeContext* ctx, const uint8_t* row, int bpp) {
  g_rows->bpp = bpp;
  g_rows->rows.emplace_back(row, row + size_t(ctx->width) * bpp);
}

using RowDecoder = int (*)(const uint8_t*, uint32_t, OsdDecodeContext*, OsdRowWriter);
int bmp_rows(const uint8_t* d, uint32_t n, OsdDecodeContext* c, OsdRowWriter w) {
  return bmpDecodeRows(const_cast<uint8_t*>(d), n, c, w);
}

// Decodes a blob (a copy: BMP rows are rewritten in place) row by row.
int decode_rows(RowDecoder dec, std::vector<uint8_t> blob, uint32_t alpha, Rows* out, OsdDecodeContext* ctx) {
  *ctx = OsdDecodeContext{};
  ctx->alpha = alpha;
  g_rows = out;
  return dec(blob.data(), uint32_t(blob.size()), ctx, collect_row);
}

// The pattern's rows as a decoder must deliver them: RGB, or RGBA with
// partly transparent pixels mixed over the background bg.
std::vector<std::vector<uint8_t>> expected_rows(int w, int h, bool rgba, const uint8_t bg[3]) {
  std::vector<std::vector<uint8_t>> rows;
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> row;
    for (int x = 0; x < w; ++x) {
      const FixturePixel p = fixture_pixel(x, y);
      if (!rgba) {
        row.insert(row.end(), {p.r, p.g, p.b});
        continue;
      }
      const uint8_t c[3] = {p.r, p.g, p.b};
      for (int k = 0; k < 3; ++k)
        row.push_back(p.a == 255 ? c[k] : uint8_t((c[k] * p.a + bg[k] * (255 - p.a)) >> 8));
      row.push_back(p.a);
    }
    rows.push_back(row);
  }
  return rows;
}

// The RLEA image the pattern must become (encoded here from the pattern).
std::vector<uint8_t> expected_image(int w, int h, bool rgba, bool grey_alpha = false) {
  RleImage img;
  EXPECT_EQ(0, rleBegin(&img, w, h, kRleKindRlea));
  for (int y = 0; y < h; ++y) {
    std::vector<uint8_t> row;
    for (int x = 0; x < w; ++x) {
      const FixturePixel p = fixture_pixel(x, y);
      if (grey_alpha)
        row.insert(row.end(), {p.r, p.r, p.r, p.a});
      else if (rgba)
        row.insert(row.end(), {p.r, p.g, p.b, p.a});
      else
        row.insert(row.end(), {p.r, p.g, p.b});
    }
    if (rgba || grey_alpha)
      rleEncodeRowRGBA(&img, row.data());
    else
      rleEncodeRowRGB(&img, row.data());
  }
  rleFinish(&img);
  std::vector<uint8_t> out(img.data, img.data + img.length);
  rleDiscard(&img);
  return out;
}

struct ImageResult {
  int rc;
  std::vector<uint8_t> data;
  OverlayRequest req;
};

ImageResult decode_image(bool png, std::vector<uint8_t> blob) {
  ImageResult r{};
  r.req.kind = -1;
  r.rc = png ? pngDecodeToImage(blob.data(), uint32_t(blob.size()), &r.req)
             : bmpDecodeToImage(blob.data(), uint32_t(blob.size()), &r.req);
  if (r.req.data)
    r.data.assign(r.req.data, r.req.data + r.req.length);
  std::free(r.req.data);
  return r;
}

// Alpha word 0x7C1F: magenta background (248, 0, 248).
constexpr uint32_t kMagenta = 0xF81F;

struct Accepted {
  const char* file;
  bool png;
  int w, h;
  bool rgba;
};

TEST(ImageDecode, AcceptedFilesDecodeExactly) {
  const Accepted cases[] = {
      {"rgb24_3x3.bmp", false, 3, 3, false},  // rows of 9 pixel bytes and 3 filler bytes
      {"im_rgb24_7x5.bmp", false, 7, 5, false},
      {"rgba32_7x5.bmp", false, 7, 5, true},
      {"rgb_7x5.png", true, 7, 5, false},
      {"rgba_7x5.png", true, 7, 5, true},
  };
  uint8_t bg[3];
  osd_background_rgb(kMagenta, bg);
  EXPECT_EQ(248, bg[0]);
  EXPECT_EQ(0, bg[1]);
  EXPECT_EQ(248, bg[2]);
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> blob = image_fixture(c.file);
    Rows rows;
    OsdDecodeContext ctx;
    ASSERT_EQ(0, decode_rows(c.png ? pngDecodeRows : bmp_rows, blob, kMagenta, &rows, &ctx));
    EXPECT_EQ(c.w, ctx.width);
    EXPECT_EQ(c.h, ctx.height);
    EXPECT_EQ(c.rgba ? 4 : 3, rows.bpp);
    EXPECT_EQ(expected_rows(c.w, c.h, c.rgba, bg), rows.rows);

    const ImageResult img = decode_image(c.png, blob);
    ASSERT_EQ(0, img.rc);
    EXPECT_EQ(kOsdSlotRlea, img.req.kind);
    EXPECT_EQ(c.w, img.req.width);
    EXPECT_EQ(c.h, img.req.height);
    EXPECT_EQ(expected_image(c.w, c.h, c.rgba), img.data);
  }
}

TEST(ImageDecode, Bmp32AlphaExtremes) {
  // All alpha 0 (files that do not use alpha): the background everywhere; all 255: unchanged.
  std::vector<uint8_t> blob = image_fixture("rgba32_7x5.bmp");
  ASSERT_GE(blob.size(), 54u + 140u);
  for (uint8_t a : {uint8_t(0), uint8_t(255)}) {
    std::vector<uint8_t> b = blob;
    for (size_t i = 54 + 3; i < b.size(); i += 4)
      b[i] = a;
    Rows rows;
    OsdDecodeContext ctx;
    ASSERT_EQ(0, decode_rows(bmp_rows, b, kMagenta, &rows, &ctx));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const FixturePixel p = fixture_pixel(x, y);
        const uint8_t* got = rows.rows[size_t(y)].data() + x * 4;
        const std::vector<uint8_t> want = a ? std::vector<uint8_t>{p.r, p.g, p.b} : std::vector<uint8_t>{247, 0, 247};
        EXPECT_EQ(want, std::vector<uint8_t>(got, got + 3)) << x << "," << y << " alpha " << int(a);
      }
  }
}

TEST(ImageDecode, PngAlphaExtremes) {
  // An RGBA PNG's pixels pass unchanged where alpha is 255 and become the
  // background where it is 0 (the pattern has both).
  Rows rows;
  OsdDecodeContext ctx;
  ASSERT_EQ(0, decode_rows(pngDecodeRows, image_fixture("rgba_7x5.png"), kMagenta, &rows, &ctx));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x) {
      const FixturePixel p = fixture_pixel(x, y);
      const uint8_t* got = rows.rows[size_t(y)].data() + x * 4;
      if (p.a == 255)
        EXPECT_EQ((std::vector<uint8_t>{p.r, p.g, p.b}), std::vector<uint8_t>(got, got + 3));
      if (p.a == 0)
        EXPECT_EQ((std::vector<uint8_t>{247, 0, 247}), std::vector<uint8_t>(got, got + 3));
    }
}

TEST(ImageDecode, GreyWithAlphaOnlyAsAnImage) {
  const std::vector<uint8_t> blob = image_fixture("ga_7x5.png");
  Rows rows;
  OsdDecodeContext ctx;
  EXPECT_EQ(-1, decode_rows(pngDecodeRows, blob, 0, &rows, &ctx));
  EXPECT_TRUE(rows.rows.empty());
  const ImageResult img = decode_image(true, blob);
  ASSERT_EQ(0, img.rc);
  EXPECT_EQ(expected_image(7, 5, false, true), img.data);
}

TEST(ImageDecode, RefusedFiles) {
  struct Refused {
    const char* file;
    bool png;
    const char* log;  // what the image decoder logs ("" for nothing)
  };
  const Refused cases[] = {
      {"grey8_7x5.bmp", false, ""},
      {"rgb565_7x5.bmp", false, ""},
      {"bitfields32_7x5.bmp", false, ""},
      {"topdown_7x5.bmp", false, ""},
      {"grey_7x5.png", true, "unsupported png width=7 height=5 bitDepth=8 colorType=0\n"},
      {"palette_7x5.png", true, "unsupported png width=7 height=5 bitDepth=8 colorType=3\n"},
      {"rgb16_7x5.png", true, "unsupported png width=7 height=5 bitDepth=16 colorType=2\n"},
      {"interlaced_7x5.png", true, "unsupported png width=7 height=5 bitDepth=8 colorType=2\n"},
      // Each format's decoder refuses the other's files.
      {"rgb_7x5.png", false, ""},
      {"im_rgb24_7x5.bmp", true, ""},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<uint8_t> blob = image_fixture(c.file);
    Rows rows;
    OsdDecodeContext ctx;
    log_drain_text();
    EXPECT_EQ(-1, decode_rows(c.png ? pngDecodeRows : bmp_rows, blob, 0, &rows, &ctx));
    EXPECT_TRUE(rows.rows.empty());
    const ImageResult img = decode_image(c.png, blob);
    EXPECT_EQ(-1, img.rc);
    EXPECT_EQ(nullptr, img.req.data);
    const std::string log = log_drain_text();
    if (*c.log)
      EXPECT_NE(std::string::npos, log.find(c.log)) << log;
    else
      EXPECT_EQ(std::string::npos, log.find("png")) << log;
  }
}

TEST(ImageDecode, TruncatedFilesLeaveNothing) {
  for (const char* file : {"rgb_7x5.png", "rgba_7x5.png", "ga_7x5.png"}) {
    const std::vector<uint8_t> whole = image_fixture(file);
    // Cut inside the image data, inside the header, right after the signature.
    for (size_t keep : {whole.size() - 20, size_t(40), size_t(8)}) {
      SCOPED_TRACE(std::string(file) + " cut to " + std::to_string(keep));
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(keep));
      log_drain_text();
      const ImageResult img = decode_image(true, cut);
      EXPECT_EQ(-1, img.rc);
      EXPECT_EQ(nullptr, img.req.data);
      EXPECT_EQ(-1, img.req.kind);
      EXPECT_NE(std::string::npos, log_drain_text().find("png error: ")) << "cut to " << keep;
    }
  }
  // A bitmap that announces more pixel data than the blob holds: refused before any row.
  std::vector<uint8_t> bmp = image_fixture("im_rgb24_7x5.bmp");
  bmp.pop_back();
  Rows rows;
  OsdDecodeContext ctx;
  EXPECT_EQ(-1, decode_rows(bmp_rows, bmp, 0, &rows, &ctx));
  EXPECT_TRUE(rows.rows.empty());
  EXPECT_EQ(-1, decode_image(false, bmp).rc);
}

TEST(ImageDecode, HugeHeadersAreRefusedBeforeAllocating) {
  // A PNG header announcing 4097 x 1, and one of 70000 x 70000: libpng's limit
  // refuses both (no 4.9 GB image buffer is attempted).
  std::vector<uint8_t> png = image_fixture("rgb_7x5.png");
  auto set_size = [&](uint32_t w, uint32_t h) {
    std::vector<uint8_t> p = png;
    for (int i = 0; i < 4; ++i) {
      p[16 + i] = uint8_t(w >> (24 - 8 * i));
      p[20 + i] = uint8_t(h >> (24 - 8 * i));
    }
    const uint32_t crc = uint32_t(crc32(0, p.data() + 12, 17));  // the header chunk's CRC
    for (int i = 0; i < 4; ++i)
      p[29 + i] = uint8_t(crc >> (24 - 8 * i));
    return p;
  };
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{4097, 1}, {1, 4097}, {70000, 70000}}) {
    log_drain_text();
    EXPECT_EQ(-1, decode_image(true, set_size(w, h)).rc) << w << "x" << h;
    const std::string log = log_drain_text();
    EXPECT_NE(std::string::npos, log.find("png error: ")) << w << "x" << h;
    EXPECT_EQ(std::string::npos, log.find("CRC")) << log;
  }
  // A bitmap of 2^31-1 x 2^31-1 pixels holds no such data.
  std::vector<uint8_t> bmp = image_fixture("im_rgb24_7x5.bmp");
  for (int i = 0; i < 4; ++i)
    bmp[18 + i] = bmp[22 + i] = i == 3 ? 0x7F : 0xFF;
  EXPECT_EQ(-1, decode_image(false, bmp).rc);
}

}  // namespace
