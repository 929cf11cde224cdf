// One fuzz body for the overlay image decoders (BMP, PNG): the blob is
// decoded row by row into a small NV12 or UYVY image at a position taken
// from the input, and into an RLEA image that is then drawn. Nothing may be
// read or written outside the blob and the image.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "capture/image_decode.h"
#include "capture/overlay_decode.h"
#include "capture/rle_image.h"

template <typename DecodeRows, typename DecodeToImage>
int fuzz_image_decoder(const uint8_t* data, size_t size, DecodeRows decode_rows, DecodeToImage decode_to_image) {
  if (size < 3)
    return 0;
  const bool uyvy = data[0] & 1;
  const int32_t x = int8_t(data[1]), y = int8_t(data[2]);
  data += 3;
  size -= 3;
  std::vector<uint8_t> blob(data, data + size);
  const int width = 48, height = 20, pitch = uyvy ? 2 * width : width;
  const size_t luma = size_t(pitch) * height;
  std::vector<uint8_t> image(uyvy ? luma : luma + luma / 2);
  OsdDecodeContext ctx{};
  ctx.x = x;
  ctx.y = y;
  ctx.alpha = 0x7FFF;
  ctx.image = image.data();
  ctx.image_size = image.size();
  ctx.pitch = pitch;
  ctx.frame_height = height;
  ctx.pixel_limit = width;
  decode_rows(blob.data(), uint32_t(blob.size()), &ctx, uyvy ? osdRowUYVY : osdRowNV12);

  blob.assign(data, data + size);
  OverlayRequest req{};
  if (decode_to_image(blob.data(), uint32_t(blob.size()), &req) == 0) {
    OsdSlot s{};
    s.data = req.data;
    s.length = req.length;
    s.x = x;
    s.y = y;
    s.width = req.width;
    s.height = req.height;
    s.alpha = 8;
    (uyvy ? rleaBlitUyvy : rleaBlitLuma)(s, image.data(), pitch, height);
    std::free(req.data);
  }
  return 0;
}
