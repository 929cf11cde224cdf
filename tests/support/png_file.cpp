/*
 * Decodes a PNG file with libpng's simplified API into one packed buffer of the requested pixel
 * format, and fills out only when decoding succeeds.
 */
#include "tests/support/png_file.h"

#include <png.h>

bool png_read_file(const std::string& path, uint32_t format, PngPixels& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return false;
  image.format = format;
  // Sized after image.format is set, because the size PNG_IMAGE_SIZE gives depends on it.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
    return false;
  out.width = int(image.width);
  out.height = int(image.height);
  out.pixels = std::move(pixels);
  return true;
}
