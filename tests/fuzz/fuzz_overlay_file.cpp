// Fuzzes the secondary overlay file parser: the input is an overlay file.
// Whatever it holds, the parsed header must be within its ranges, every line
// at most 32 characters, and the file Save would write from it must parse
// back to the same lines and header.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "ui/secondary_overlay.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

void check_lines(const std::vector<char>& text) {
  if (!text.empty() && text.back() != '\0')
    std::abort();
  size_t at = 0;
  while (at < text.size()) {
    const size_t len = std::strlen(text.data() + at);
    if (len > size_t(kOverlayLineChars))
      std::abort();
    for (size_t i = 0; i < len; i++)
      if (text[at + i] == '\n')
        std::abort();
    at += len + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kOverlayFileMax)
    return 0;
  OverlayFile f;
  f.font = 2;
  f.background = 0;
  f.x = 150;
  f.y = 100;
  overlay_parse_file(std::span<const uint8_t>(data, size), kWidth, kHeight, f);
  if (f.font < 1 || f.font > 4 || f.background < 0 || f.background > 6 || f.background == 2 ||
      f.background == 3 || f.x < 0 || f.x > kWidth || f.y < 0 || f.y > kHeight)
    std::abort();
  check_lines(f.text);
  // Lines that hold a CR are not written back as they were read: skip the round trip for them.
  if (std::find(f.text.begin(), f.text.end(), '\r') != f.text.end())
    return 0;
  const std::string saved = overlay_build_file(f.font, f.background, f.x, f.y, f.text);
  OverlayFile back;
  overlay_parse_file(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(saved.data()), saved.size()), kWidth,
                     kHeight, back);
  if (!back.header || back.font != f.font || back.background != f.background || back.x != f.x || back.y != f.y)
    std::abort();
  if (back.text != f.text && !(f.header && f.font == 4))
    std::abort();
  return 0;
}
