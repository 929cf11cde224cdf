// The image fixtures of the burn-in tests, written once per test program by
// make_images.py (Pillow and ImageMagick) into a folder of its own.
#pragma once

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
