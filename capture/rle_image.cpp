#include "capture/rle_image.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Half the 8-bit luma of a pixel (0 to 127).
inline int luma_estimate(uint8_t r, uint8_t g, uint8_t b) { return (19595 * r + 38469 * g + 7471 * b) >> 17; }

void encode_pixel(RleImage* img, uint8_t code) {
  if (code == img->run_value && img->run_count < kRleMaxRun) {
    img->run_count++;
    return;
  }
  rleEmitRun(img, img->run_value, img->run_count);
  img->run_value = code;
  img->run_count = 1;
}

// A pending run of a visible value ends with its row; a transparent one goes on.
void end_row(RleImage* img) {
  if (img->run_value == 0)
    return;
  rleEmitRun(img, img->run_value, img->run_count);
  img->run_value = 0;
  img->run_count = 0;
}

template <int Bpp>
void encode_row(RleImage* img, const uint8_t* row) {
  if (!img->data)
    return;
  for (int32_t i = 0; i < img->width; ++i, row += Bpp)
    encode_pixel(img, rle_pixel_code(img->kind, row[0], row[1], row[2], Bpp == 4 ? row[3] : 255, Bpp == 4));
  end_row(img);
}

// Reads the runs of a slot's data one after the other.
struct RunReader {
  const uint8_t* p;
  const uint8_t* end;

  // false at the end of the data (also for a two-byte run without its count byte).
  bool next(uint8_t* value, int64_t* count) {
    if (p >= end)
      return false;
    const uint8_t b = *p++;
    *value = b >> 4;
    if (b & 0x0F) {
      *count = b & 0x0F;
      return true;
    }
    if (p >= end)
      return false;
    *count = 16 + int64_t(*p++);
    return true;
  }
};

// Walks the slot's runs over the frame and hands every visible, non-transparent
// span (first luma byte, value, pixel count) to paint. Bpp: bytes a pixel;
// LumaAt: the luma byte's place inside a pixel.
template <int Bpp, int LumaAt, typename Paint>
void rle_walk(const OsdSlot& s, uint8_t* frame, int32_t pitch, int32_t height, Paint paint) {
  if (!s.data || s.width <= 0 || s.height <= 0 || pitch <= 0 || height <= 0)
    return;
  const int64_t x = s.x, y = s.y, w = s.width;
  const int64_t frame_width = pitch / Bpp;
  const int64_t first_col = std::max<int64_t>(0, -x), last_col = std::min<int64_t>(w, frame_width - x);
  const int64_t rows = std::min<int64_t>(s.height, int64_t(height) - y);  // image rows above the frame bottom
  if (first_col >= last_col || rows <= 0)
    return;
  RunReader runs{s.data, s.data + s.length};
  int64_t row = 0, col = 0;
  uint8_t value = 0;
  int64_t count = 0;
  while (runs.next(&value, &count)) {
    if (value == 0) {
      col += count;
      row += col / w;
      col %= w;
    } else {
      const int64_t end = std::min(col + count, w);  // a run never passes its row's end
      const int64_t a = std::max(col, first_col), b = std::min(end, last_col);
      if (y + row >= 0 && a < b)
        paint(frame + (y + row) * pitch + (x + a) * Bpp + LumaAt, value, int(b - a));
      col = end;
      if (col == w) {
        col = 0;
        row++;
      }
    }
    if (row >= rows)
      return;
  }
}

constexpr uint8_t kRleGrey[8] = {43, 71, 99, 127, 155, 183, 211, 239};

// The RLE rule for value v on n luma bytes Stride apart.
template <int Stride>
void paint_rle(uint8_t* p, uint8_t v, int n) {
  if (v >= 7) {
    const uint8_t fill = v == 7 ? 16 : kRleGrey[v - 8];
    for (int k = 0; k < n; ++k)
      p[k * Stride] = fill;
    return;
  }
  for (int k = 0; k < n; ++k) {
    uint8_t& y = p[k * Stride];
    switch (v) {
      case 1:
        y = uint8_t(y - (y >> 3));
        break;
      case 2:
        y = uint8_t(y - (y >> 2));
        break;
      case 3:
        y = uint8_t((y >> 1) + (y >> 3));
        break;
      case 4:
        y = uint8_t(y >> 1);
        break;
      case 5:
        y = uint8_t((y >> 1) - (y >> 3));
        break;
      default:
        y = uint8_t(y >> 2);
        break;
    }
  }
}

// The RLEA mix of value v at weight a (0 to 8) on n luma bytes Stride apart.
template <int Stride>
void paint_rlea(uint8_t* p, uint8_t v, int n, int a) {
  const int add = 16 * v * a, keep = 8 - a;
  for (int k = 0; k < n; ++k) {
    uint8_t& y = p[k * Stride];
    y = uint8_t((add + y * keep) >> 3);
  }
}

int rlea_weight(const OsdSlot& s) { return std::min<int>(s.alpha & 0xFF, 8); }

}  // namespace

uint8_t rle_pixel_code(int32_t kind, uint8_t r, uint8_t g, uint8_t b, uint8_t a, bool has_alpha) {
  const int l = luma_estimate(r, g, b);
  if (kind == kRleKindRlea) {
    if (has_alpha && a <= 16)
      return 0;
    const uint8_t code = uint8_t((l << 1) & 0xF0);
    return code ? code : 0x10;  // black stays visible
  }
  if (has_alpha && (a == 0 || l <= 15))
    return uint8_t((a >> 1) & 0x70);  // shadow by the top three bits of alpha
  return uint8_t(0x80 | (l & 0x70));
}

int rleBegin(RleImage* img, int32_t width, int32_t height, int32_t kind) {
  *img = RleImage{};
  img->kind = kind;
  if (width < 0 || height < 0)
    return -1;
  img->width = width;
  img->height = height;
  const uint64_t bytes = uint64_t(width) * uint64_t(height);
  img->data = static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1));
  if (!img->data)
    return -1;
  img->capacity = bytes;
  return 0;
}

void rleEncodeRowRGBA(RleImage* img, const uint8_t* row) { encode_row<4>(img, row); }

void rleEncodeRowRGB(RleImage* img, const uint8_t* row) { encode_row<3>(img, row); }

void rleEmitRun(RleImage* img, uint8_t value, int32_t count) {
  if (count <= 0 || !img->data)
    return;
  const uint32_t bytes = count < 16 ? 1 : 2;
  if (img->length + bytes > img->capacity)
    return;  // cannot happen: every byte covers at least one pixel
  if (count < 16) {
    img->data[img->length++] = uint8_t(value | count);
  } else {
    img->data[img->length++] = value;
    img->data[img->length++] = uint8_t(count - 16);
  }
}

void rleFinish(RleImage* img) {
  rleEmitRun(img, img->run_value, img->run_count);
  img->run_value = 0;
  img->run_count = 0;
  if (!img->data)
    return;
  if (void* shrunk = std::realloc(img->data, img->length ? img->length : 1)) {
    img->data = static_cast<uint8_t*>(shrunk);
    img->capacity = img->length;
  }
}

void rleDiscard(RleImage* img) {
  std::free(img->data);
  img->data = nullptr;
  img->length = 0;
  img->capacity = 0;
}

void rleBlitLuma(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height) {
  rle_walk<1, 0>(slot, frame, pitch, height, [](uint8_t* p, uint8_t v, int n) { paint_rle<1>(p, v, n); });
}

void rleaBlitLuma(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height) {
  const int a = rlea_weight(slot);
  rle_walk<1, 0>(slot, frame, pitch, height, [a](uint8_t* p, uint8_t v, int n) { paint_rlea<1>(p, v, n, a); });
}

void rleBlitUyvy(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height) {
  rle_walk<2, 1>(slot, frame, pitch, height, [](uint8_t* p, uint8_t v, int n) { paint_rle<2>(p, v, n); });
}

void rleaBlitUyvy(const OsdSlot& slot, uint8_t* frame, int32_t pitch, int32_t height) {
  const int a = rlea_weight(slot);
  rle_walk<2, 1>(slot, frame, pitch, height, [a](uint8_t* p, uint8_t v, int n) { paint_rlea<2>(p, v, n, a); });
}
