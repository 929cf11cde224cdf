// The image fixtures of the burn-in tests, written once per test program by
// make_images.py (Pillow and ImageMagick) into a folder of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The bytes of a fixture (empty when it could not be made: the caller fails).
std::vector<uint8_t> image_fixture(const std::string& name);

// The pattern every fixture shows, and the alpha of its RGBA forms.
struct FixturePixel {
  uint8_t r, g, b, a;
};
FixturePixel fixture_pixel(int x, int y);

// A 24-bit bottom-up bitmap of width x height whose pixel (x, y) is px(x, y).
template <typename Px>
std::vector<uint8_t> bmp24(int w, int h, Px px) {
  const uint32_t row = uint32_t(w * 3 + 3) & ~3u, size = 54 + row * uint32_t(h);
  std::vector<uint8_t> b(size, 0);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = uint8_t(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, size);
  put32(10, 54);
  put32(14, 40);
  put32(18, uint32_t(w));
  put32(22, uint32_t(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const FixturePixel p = px(x, y);
      uint8_t* d = b.data() + 54 + size_t(h - 1 - y) * row + size_t(x) * 3;
      d[0] = p.b;
      d[1] = p.g;
      d[2] = p.r;
    }
  return b;
}
