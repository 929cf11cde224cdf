/*
 * Decodes uncompressed 24- or 32-bit BMP blobs in place, either handing each image row, top first,
 * to a row writer or run-length encoding the rows into an image for an overlay request. bmp_parse
 * checks the headers and that every padded row fits inside the blob. bmp_row maps image rows onto
 * the bottom-up file rows, and the swap or blend step turns the stored B, G, R order into R, G, B
 * before a row leaves. Both entry points overwrite the caller's buffer.
 */
#include <cstring>

#include "capture/image_decode.h"
#include "capture/rle_image.h"
#include "platform/byte_order.h"

namespace {

constexpr uint32_t kBmpHeaders = 54;

struct BmpInfo {
  uint64_t data_offset;
  int32_t width, height;
  int bytes_per_pixel;
  uint64_t row_size;  // padded to 4 bytes
};

// Checks the headers; false for any refused blob.
bool bmp_parse(const uint8_t* data, uint32_t length, BmpInfo* info) {
  if (!data || length < kBmpHeaders || data[0] != 'B' || data[1] != 'M')
    return false;
  const int32_t width = int32_t(le32_get({data + 18, 4}));
  const int32_t height = int32_t(le32_get({data + 22, 4}));
  const uint16_t planes = le16_get({data + 26, 2}), bits = le16_get({data + 28, 2});
  const uint32_t compression = le32_get({data + 30, 4});
  if (width <= 0 || height <= 0 || planes != 1 || (bits != 24 && bits != 32) || compression != 0)
    return false;
  info->data_offset = le32_get({data + 10, 4});
  info->width = width;
  info->height = height;
  info->bytes_per_pixel = bits / 8;
  // Example: width 3 at 24 bits is 9 bytes per row, rounded up to 12.
  info->row_size = (uint64_t(width) * uint64_t(info->bytes_per_pixel) + 3) & ~uint64_t(3);
  // The sum is in 64 bits, so a huge width times height cannot wrap below length and pass the
  // check.
  return info->data_offset + info->row_size * uint64_t(height) <= length;
}

// The file row holding image row r (rows are stored bottom-up).
uint8_t* bmp_row(uint8_t* data, const BmpInfo& info, int32_t r) {
  // Example: with height 10, image row 0 is file row 9.
  return data + info.data_offset + uint64_t(info.height - 1 - r) * info.row_size;
}

// B, G, R (, A) to R, G, B (, A), in place.
void bmp_swap_row(uint8_t* row, const BmpInfo& info) {
  for (int32_t i = 0; i < info.width; ++i, row += info.bytes_per_pixel) {
    const uint8_t b = row[0];
    row[0] = row[2];
    row[2] = b;
  }
}

// 32-bit rows: to R, G, B with partly transparent pixels mixed over the background.
void bmp_blend_row(uint8_t* row, const BmpInfo& info, const uint8_t bg[3]) {
  for (int32_t i = 0; i < info.width; ++i, row += 4) {
    const uint8_t b = row[0], g = row[1], r = row[2], a = row[3];
    // Opaque pixels only trade R and B; the alpha byte is left as it was.
    if (a == 255) {
      row[0] = r;
      row[2] = b;
      continue;
    }
    // The shift divides by 256, not 255: a=0 over background 255 gives 65025>>8 = 254.
    row[0] = uint8_t((r * a + bg[0] * (255 - a)) >> 8);
    row[1] = uint8_t((g * a + bg[1] * (255 - a)) >> 8);
    row[2] = uint8_t((b * a + bg[2] * (255 - a)) >> 8);
  }
}

}  // namespace

int bmpDecodeRows(uint8_t* data, uint32_t length, OsdDecodeContext* ctx, OsdRowWriter writer) {
  BmpInfo info{};
  // A refused blob returns before any byte of data is changed.
  if (!bmp_parse(data, length, &info))
    return -1;
  uint8_t bg[3];
  // The colour that partly transparent 32-bit pixels are mixed over.
  osd_background_rgb(ctx->alpha, bg);
  ctx->width = info.width;
  ctx->height = info.height;
  for (int32_t r = 0; r < info.height; ++r) {
    osd_decode_row_started(r);
    uint8_t* row = bmp_row(data, info, r);
    if (info.bytes_per_pixel == 4)
      bmp_blend_row(row, info, bg);
    else
      bmp_swap_row(row, info);
    writer(ctx, row, info.bytes_per_pixel);
  }
  return 0;
}

int bmpDecodeToImage(uint8_t* data, uint32_t length, OverlayRequest* req) {
  BmpInfo info{};
  if (!bmp_parse(data, length, &info))
    return -1;
  RleImage img;
  if (rleBegin(&img, info.width, info.height, kRleKindRlea) != 0)
    return -1;
  for (int32_t r = 0; r < info.height; ++r) {
    osd_decode_row_started(r);
    uint8_t* row = bmp_row(data, info, r);
    // Here 32-bit rows keep their alpha, reordered to R, G, B, A for the encoder, instead of being
    // blended.
    bmp_swap_row(row, info);
    if (info.bytes_per_pixel == 4)
      rleEncodeRowRGBA(&img, row);
    else
      rleEncodeRowRGB(&img, row);
  }
  rleFinish(&img);
  req->data = img.data;
  req->length = img.length;
  req->width = img.width;
  req->height = img.height;
  req->kind = kOsdSlotRlea;
  return 0;
}
