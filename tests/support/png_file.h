// A PNG file (a screenshot, a golden picture) read with libpng's own reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngPixels {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows top down, no padding
};

// Reads path as format (PNG_FORMAT_RGB, PNG_FORMAT_GRAY, ...). False, with out
// left as it was, when the file cannot be read.
bool png_read_file(const std::string& path, uint32_t format, PngPixels& out);
