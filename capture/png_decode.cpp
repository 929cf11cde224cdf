// PNG decoding on libpng. libpng reports errors by a long jump back into the
// decoding frame: that frame (png_run) holds no object with a destructor and
// keeps all it changes in the caller's PngJob, so nothing is lost or leaked
// when a jump arrives; the caller cleans up.
#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "capture/image_decode.h"
#include "capture/rle_image.h"
#include "core/log.h"

namespace {

constexpr png_uint_32 kPngMaxSide = 4096;

struct PngReader {
  const uint8_t* pos;
  size_t left;
};

// Everything a decode changes, outside the frame that calls setjmp.
struct PngJob {
  const uint8_t* data;
  size_t length;
  bool to_image;
  PngReader reader;
  png_structp png;
  png_infop info;
  uint8_t* row;
  uint8_t* expand;  // grey with alpha expanded to RGBA
  png_uint_32 width, height;
  int bit_depth, color_type, interlace;
  OsdDecodeContext* ctx;
  OsdRowWriter writer;
  RleImage image;
  bool image_begun;
};

void pngReadFromMemory(png_structp png, png_bytep dst, png_size_t count) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (count > r->left)
    png_error(png, "read past the end of the data");  // never hands out stale bytes
  std::memcpy(dst, r->pos, count);
  r->pos += count;
  r->left -= count;
}

void pngError(png_structp png, png_const_charp msg) {
  log_printf("png error: %s\n", msg);
  png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp msg) { log_printf("png warning: %s\n", msg); }

bool png_type_ok(const PngJob* job) {
  const int t = job->color_type;
  const bool type_ok = t == PNG_COLOR_TYPE_RGB || t == PNG_COLOR_TYPE_RGBA || (job->to_image && t == PNG_COLOR_TYPE_GA);
  return type_ok && job->bit_depth == 8 && job->interlace == PNG_INTERLACE_NONE;
}

// Colour type 6 rows for a row writer: partly transparent pixels over the background.
void png_blend_row(uint8_t* row, png_uint_32 width, const uint8_t bg[3]) {
  for (png_uint_32 i = 0; i < width; ++i, row += 4) {
    const int a = row[3];
    if (a == 255)
      continue;
    for (int c = 0; c < 3; ++c)
      row[c] = uint8_t((row[c] * a + bg[c] * (255 - a)) >> 8);
  }
}

void png_rows_to_writer(PngJob* job) {
  uint8_t bg[3];
  osd_background_rgb(job->ctx->alpha, bg);
  const bool rgba = job->color_type == PNG_COLOR_TYPE_RGBA;
  for (png_uint_32 r = 0; r < job->height; ++r) {
    osd_decode_row_started(int(r));
    png_read_row(job->png, job->row, nullptr);
    if (rgba)
      png_blend_row(job->row, job->width, bg);
    job->writer(job->ctx, job->row, rgba ? 4 : 3);
  }
}

void png_expand_grey_alpha(const uint8_t* src, uint8_t* dst, png_uint_32 width) {
  for (png_uint_32 i = 0; i < width; ++i, src += 2, dst += 4) {
    dst[0] = dst[1] = dst[2] = src[0];
    dst[3] = src[1];
  }
}

void png_rows_to_image(PngJob* job) {
  if (job->color_type == PNG_COLOR_TYPE_GA) {
    job->expand = static_cast<uint8_t*>(std::malloc(size_t(job->width) * 4));
    if (!job->expand)
      png_error(job->png, "out of memory");
  }
  if (rleBegin(&job->image, int32_t(job->width), int32_t(job->height), kRleKindRlea) != 0)
    png_error(job->png, "out of memory");
  job->image_begun = true;
  for (png_uint_32 r = 0; r < job->height; ++r) {
    osd_decode_row_started(int(r));
    png_read_row(job->png, job->row, nullptr);
    if (job->color_type == PNG_COLOR_TYPE_RGB) {
      rleEncodeRowRGB(&job->image, job->row);
    } else if (job->color_type == PNG_COLOR_TYPE_RGBA) {
      rleEncodeRowRGBA(&job->image, job->row);
    } else {
      png_expand_grey_alpha(job->row, job->expand, job->width);
      rleEncodeRowRGBA(&job->image, job->expand);
    }
  }
  rleFinish(&job->image);
}

// The decode proper; a libpng error jumps back here and returns -1.
int png_run(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png)))
    return -1;
  png_set_user_limits(job->png, kPngMaxSide, kPngMaxSide);
  png_set_read_fn(job->png, &job->reader, pngReadFromMemory);
  png_set_sig_bytes(job->png, 8);
  png_read_info(job->png, job->info);
  png_get_IHDR(job->png, job->info, &job->width, &job->height, &job->bit_depth, &job->color_type, &job->interlace,
               nullptr, nullptr);
  if (!png_type_ok(job)) {
    if (job->to_image)
      log_printf("unsupported png width=%d height=%d bitDepth=%d colorType=%d\n", int(job->width),
                 int(job->height), job->bit_depth, job->color_type);
    return -1;
  }
  job->row = static_cast<uint8_t*>(std::malloc(png_get_rowbytes(job->png, job->info)));
  if (!job->row)
    return -1;
  if (job->to_image) {
    png_rows_to_image(job);
  } else {
    job->ctx->width = int32_t(job->width);
    job->ctx->height = int32_t(job->height);
    png_rows_to_writer(job);
  }
  return 0;
}

// Signature, reader and info; then the run; then the clean-up whatever happened.
int png_decode(PngJob* job) {
  if (!job->data || job->length < 8 || png_sig_cmp(job->data, 0, 8) != 0)
    return -1;
  job->reader = PngReader{job->data + 8, job->length - 8};
  job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (!job->png)
    return -1;
  job->info = png_create_info_struct(job->png);
  int rc = job->info ? png_run(job) : -1;
  png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
  std::free(job->row);
  std::free(job->expand);
  job->row = job->expand = nullptr;
  if (rc != 0 && job->image_begun)
    rleDiscard(&job->image);  // no partial image
  return rc;
}

}  // namespace

int pngDecodeRows(const uint8_t* data, uint32_t length, OsdDecodeContext* ctx, OsdRowWriter writer) {
  PngJob job{};
  job.data = data;
  job.length = length;
  job.ctx = ctx;
  job.writer = writer;
  return png_decode(&job);
}

int pngDecodeToImage(const uint8_t* data, uint32_t length, OverlayRequest* req) {
  PngJob job{};
  job.data = data;
  job.length = length;
  job.to_image = true;
  if (png_decode(&job) != 0)
    return -1;
  req->data = job.image.data;
  req->length = job.image.length;
  req->width = job.image.width;
  req->height = job.image.height;
  req->kind = kOsdSlotRlea;
  return 0;
}
