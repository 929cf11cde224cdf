// The JPEG decoder "jpegdec" on libjpeg-turbo: the image is decoded row by
// row to full-resolution YCbCr and written into the caller's buffer as UYVY
// or NV12, never past its size.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "platform/platform_log.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/jpegdec.h"

// Limits of 1920 wide by 1088 high and UYVY output; creation fills whatever a base record leaves
// out from here.
const IJPEGDEC_Params JPEGDEC_DEFAULT_PARAMS = {
    {sizeof(IJPEGDEC_Params), 1088, 1920, 0, XDM_BYTE, XDM_YUV_422ILE}, 0, 0};

// A base run-time record from XDM_SETPARAMS is completed from these values.
const IJPEGDEC_DynamicParams JPEGDEC_DEFAULT_DYNAMICPARAMS = {
    {sizeof(IJPEGDEC_DynamicParams), 0, 0, 0}, 0, 0, 0, 0, 0, 1};

// Decoder state: the records in their extended forms, scratch rows reused from image to image, and
// the geometry of the last decoded image, which stays zero until one succeeds.
struct IMGDEC1_Obj {
  IJPEGDEC_Params create{};
  IJPEGDEC_DynamicParams dyn{};
  std::vector<uint8_t> row;       // one decoded row, Y Cb Cr per pixel
  std::vector<uint8_t> gray_row;  // one row of a grayscale image
  int32_t image_w = 0, image_h = 0, out_w = 0, out_h = 0, out_format = XDM_YUV_422ILE;
};

namespace {

// pub must stay the first member, because dec_error_exit casts libjpeg's error-manager pointer
// back to the whole record.
struct DecError {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's exit on a fatal error: it keeps the message in text and jumps back to the
// setjmp in decode, which destroys the decompressor and returns -1.
void dec_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<DecError*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->text);
  longjmp(err->jump, 1);
}

// Drops libjpeg's warnings and trace messages.
void dec_quiet(j_common_ptr, int) {}

struct Geometry {
  int32_t w, h, out_w, out_h, format;
};

// Writes decoded row y, given as Y Cb Cr triples, into the output. Columns past the image width
// repeat the last pixel, so the padding up to out_w copies the edge.
void put_row(const Geometry& g, const uint8_t* ycc, int y, uint8_t* out) {
  const int last = g.w - 1;
  auto px = [&](int x) { return ycc + 3 * (x > last ? last : x); };
  if (g.format == XDM_YUV_422ILE) {
    uint8_t* o = out + static_cast<size_t>(y) * g.out_w * 2;
    for (int x = 0; x < g.out_w; x += 2) {
      const uint8_t* a = px(x);
      const uint8_t* b = px(x + 1);
      // For each pixel pair, chroma is the average rounded up, so Cb values 100 and 101 give 101.
      // The UYVY row pitch is out_w * 2 bytes.
      o[2 * x] = static_cast<uint8_t>((a[1] + b[1] + 1) / 2);
      o[2 * x + 1] = a[0];
      o[2 * x + 2] = static_cast<uint8_t>((a[2] + b[2] + 1) / 2);
      o[2 * x + 3] = b[0];
    }
    return;
  }
  // NV12 luma row with a pitch of out_w. The chroma plane starts after out_w * out_h luma bytes.
  uint8_t* l = out + static_cast<size_t>(y) * g.out_w;
  for (int x = 0; x < g.out_w; x++)
    l[x] = px(x)[0];
  // Only even rows write chroma, one interleaved Cb Cr row per two luma rows, taking the even
  // pixel's samples without averaging. With out_w 640 and out_h 480, row 4 writes at byte 307200 +
  // 2 * 640.
  if (y % 2 == 0) {
    uint8_t* c = out + static_cast<size_t>(g.out_w) * g.out_h + static_cast<size_t>(y / 2) * g.out_w;
    for (int x = 0; x < g.out_w; x += 2) {
      c[x] = px(x)[1];
      c[x + 1] = px(x)[2];
    }
  }
}

// Decodes one image; only plain records live here (longjmp on error).
// 0, 1 when the output does not fit, -1 on a decoding error, -2 when too large.
int decode(IMGDEC1_Obj& d, const uint8_t* data, size_t n, uint8_t* out, size_t out_size, size_t* consumed,
           DecError* err) {
  jpeg_decompress_struct cinfo;
  cinfo.err = jpeg_std_error(&err->pub);
  err->pub.error_exit = dec_error_exit;
  err->pub.emit_message = dec_quiet;
  // setjmp returns nonzero only when dec_error_exit jumps back during a later libjpeg call.
  if (setjmp(err->jump)) {
    jpeg_destroy_decompress(&cinfo);
    return -1;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(n));
  jpeg_read_header(&cinfo, TRUE);
  const IIMGDEC1_Params& c = d.create.imgdecParams;
  // An image larger than the creation limits is refused before anything is decoded.
  if (cinfo.image_width < 1 || cinfo.image_height < 1 || static_cast<int64_t>(cinfo.image_width) > c.maxWidth ||
      static_cast<int64_t>(cinfo.image_height) > c.maxHeight) {
    jpeg_destroy_decompress(&cinfo);
    return -2;
  }
  const bool gray = cinfo.num_components == 1;
  // 4:2:0 means three components: luma sampled 2x2 and both chroma components 1x1.
  const bool is420 = cinfo.num_components == 3 && cinfo.comp_info[0].h_samp_factor == 2 &&
                     cinfo.comp_info[0].v_samp_factor == 2 && cinfo.comp_info[1].h_samp_factor == 1 &&
                     cinfo.comp_info[1].v_samp_factor == 1 && cinfo.comp_info[2].h_samp_factor == 1 &&
                     cinfo.comp_info[2].v_samp_factor == 1;
  // libjpeg upsamples chroma to full resolution, so each row comes back as three bytes per pixel,
  // or one byte per pixel for grayscale.
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_YCbCr;
  Geometry g{};
  g.w = static_cast<int32_t>(cinfo.image_width);
  g.h = static_cast<int32_t>(cinfo.image_height);
  // The output width is rounded up to 16, for example 100 becomes 112.
  g.out_w = (g.w + 15) & ~15;
  // NV12 is chosen only when chromaFollowsImage is set and the image is 4:2:0. Grayscale, 4:2:2
  // and other samplings always give UYVY.
  g.format = d.dyn.chromaFollowsImage && is420 ? XDM_YUV_420SP : XDM_YUV_422ILE;
  // NV12 needs an even height, so 101 becomes 102.
  g.out_h = g.format == XDM_YUV_420SP ? (g.h + 1) & ~1 : g.h;
  // For example, 112 by 102 in NV12 needs 17136 bytes, and 112 by 101 in UYVY needs 22624 bytes.
  const size_t need = g.format == XDM_YUV_420SP ? static_cast<size_t>(g.out_w) * g.out_h * 3 / 2
                                                : static_cast<size_t>(g.out_w) * 2 * g.out_h;
  // The size is checked before decoding begins, so the output buffer is never written past.
  if (need > out_size) {
    jpeg_destroy_decompress(&cinfo);
    return 1;
  }
  jpeg_start_decompress(&cinfo);
  d.row.resize(static_cast<size_t>(g.w) * 3);
  std::vector<uint8_t>& row = d.row;
  std::vector<uint8_t>& gray_row = d.gray_row;
  if (gray)
    gray_row.resize(static_cast<size_t>(g.w));
  while (cinfo.output_scanline < cinfo.output_height) {
    const int y = static_cast<int>(cinfo.output_scanline);
    // Grayscale is decoded into gray_row, then expanded into row with neutral chroma of 128.
    JSAMPROW rows[1] = {gray ? gray_row.data() : row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    if (gray)
      for (int x = 0; x < g.w; x++) {
        row[3 * static_cast<size_t>(x)] = gray_row[static_cast<size_t>(x)];
        row[3 * static_cast<size_t>(x) + 1] = 128;
        row[3 * static_cast<size_t>(x) + 2] = 128;
      }
    put_row(g, row.data(), y, out);
    // For an odd height in NV12, the last row is written again into the padding row.
    if (y == g.h - 1 && g.out_h > g.h)
      put_row(g, row.data(), y + 1, out);
  }
  jpeg_finish_decompress(&cinfo);
  *consumed = n - cinfo.src->bytes_in_buffer;
  jpeg_destroy_decompress(&cinfo);
  // The geometry is stored only on success, so a failed image leaves the previous one reported.
  d.image_w = g.w;
  d.image_h = g.h;
  d.out_w = g.out_w;
  d.out_h = g.out_h;
  d.out_format = g.format;
  return 0;
}

// Sets the extended error when there is an argument record, and always returns XDM_EFAIL.
int32_t fail(IIMGDEC1_OutArgs* out, int32_t ext) {
  if (out != nullptr)
    out->extendedError = ext;
  return XDM_EFAIL;
}

}  // namespace

IMGDEC1_Handle IMGDEC1_create(Engine_Handle engine, const char* name, const IIMGDEC1_Params* params) {
  if (engine == nullptr)
    return nullptr;
  if (engine_alg_kind(name) != Engine_AlgKind::jpegdec) {
    platform_logf("[codec] IMGDEC1_create: no image decoder \"%s\"\n", name ? name : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  // When codec_fault_hit reports a fault for this call, creation fails with Engine_ECODECCREATE.
  if (codec_fault_hit(CodecCall::imgdec_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (params == nullptr || (params->size != sizeof(IIMGDEC1_Params) && params->size != sizeof(IJPEGDEC_Params)) ||
      params->maxWidth < 16 || params->maxWidth > 8192 || params->maxHeight < 16 || params->maxHeight > 8192) {
    platform_logf("[jpegdec] creation parameters refused\n");
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* d = new (std::nothrow) IMGDEC1_Obj;
  if (d == nullptr) {
    engine_set_last_error(engine, Engine_ENOMEM);
    return nullptr;
  }
  d->create = JPEGDEC_DEFAULT_PARAMS;
  // Only params->size bytes are copied, so a base record keeps the extended defaults. The size is
  // then set to the extended record's size.
  std::memcpy(&d->create, params, static_cast<size_t>(params->size));
  d->create.imgdecParams.size = sizeof(IJPEGDEC_Params);
  d->dyn = JPEGDEC_DEFAULT_DYNAMICPARAMS;
  engine_set_last_error(engine, Engine_EOK);
  return d;
}

void IMGDEC1_delete(IMGDEC1_Handle d) { delete d; }

int32_t IMGDEC1_control(IMGDEC1_Handle d, int32_t cmd, IIMGDEC1_DynamicParams* params, IIMGDEC1_Status* st) {
  // The status record must be exactly the base size. Its geometry fields are filled before the
  // command is looked at, so every command reports them.
  if (d == nullptr || st == nullptr || st->size != sizeof(IIMGDEC1_Status))
    return XDM_EFAIL;
  st->extendedError = 0;
  st->data = XDM_StatusData{};
  st->outputHeight = d->out_h;
  st->outputWidth = d->out_w;
  st->imageWidth = d->image_w;
  st->outChromaFormat = d->out_format;
  st->totalAU = 1;
  st->totalScan = 1;
  switch (cmd) {
  case XDM_SETPARAMS:
    if (params == nullptr) {
      st->extendedError = JPEGDEC_ERR_ARGS;
      return XDM_EFAIL;
    }
    // An extended record replaces the run-time state whole. A base record is laid over the
    // defaults.
    if (params->size == sizeof(IJPEGDEC_DynamicParams)) {
      std::memcpy(&d->dyn, params, sizeof d->dyn);
    } else if (params->size == sizeof(IIMGDEC1_DynamicParams)) {
      d->dyn = JPEGDEC_DEFAULT_DYNAMICPARAMS;
      d->dyn.imgdecDynamicParams = *params;
      d->dyn.imgdecDynamicParams.size = sizeof(IJPEGDEC_DynamicParams);
    } else {
      st->extendedError = JPEGDEC_ERR_ARGS;
      return XDM_EFAIL;
    }
    // Only whole-image decoding is accepted: no partial units, no header-only decoding and no
    // rotation.
    if (d->dyn.imgdecDynamicParams.numAU != 0 || d->dyn.imgdecDynamicParams.decodeHeader != 0 ||
        d->dyn.rotation != 0) {
      st->extendedError = JPEGDEC_ERR_PARAMS;
      return XDM_EFAIL;
    }
    return XDM_EOK;
  case XDM_GETBUFINFO:
  case XDM_GETSTATUS:
    std::memset(&st->bufInfo, 0, sizeof st->bufInfo);
    st->bufInfo.minNumInBufs = 1;
    // Sizes come from the creation limits. For 1920 by 1088, the input is 2088960 bytes and the
    // UYVY output is 4177920 bytes.
    st->bufInfo.minInBufSize[0] = d->create.imgdecParams.maxWidth * d->create.imgdecParams.maxHeight;
    st->bufInfo.minNumOutBufs = 1;
    st->bufInfo.minOutBufSize[0] = ((d->create.imgdecParams.maxWidth + 15) & ~15) * 2 *
                                   d->create.imgdecParams.maxHeight;
    return XDM_EOK;
  case XDM_RESET:
  case XDM_FLUSH:
  case XDM_SETDEFAULT:
    return XDM_EOK;
  default:
    st->extendedError = JPEGDEC_ERR_ARGS;
    // An unknown command returns XDM_EUNSUPPORTED, not XDM_EFAIL.
    return XDM_EUNSUPPORTED;
  }
}

int32_t IMGDEC1_process(IMGDEC1_Handle d, XDM1_BufDesc* in, XDM1_BufDesc* out, IIMGDEC1_InArgs* inArgs,
                        IIMGDEC1_OutArgs* outArgs) {
  if (d == nullptr || outArgs == nullptr || outArgs->size != sizeof(IIMGDEC1_OutArgs))
    return XDM_EFAIL;
  // These are cleared first, so any failure reports nothing consumed.
  outArgs->bytesConsumed = 0;
  outArgs->currentAU = 0;
  outArgs->currentScan = 0;
  if (inArgs == nullptr || inArgs->size != sizeof(IIMGDEC1_InArgs) || in == nullptr || in->numBufs < 1 ||
      in->descs[0].buf == nullptr || inArgs->numBytes < 0 || inArgs->numBytes > in->descs[0].bufSize)
    return fail(outArgs, JPEGDEC_ERR_ARGS);
  if (out == nullptr || out->numBufs < 1 || out->descs[0].buf == nullptr || out->descs[0].bufSize <= 0)
    return fail(outArgs, JPEGDEC_ERR_OUTPUTBUF);
  if (codec_fault_hit(CodecCall::imgdec_process))
    return fail(outArgs, static_cast<int32_t>(CODEC_ERR_INJECTED));
  // When the error record cannot be allocated, the call is reported as a bitstream error.
  auto* err = new (std::nothrow) DecError{};
  if (err == nullptr)
    return fail(outArgs, JPEGDEC_ERR_BITSTREAM);
  size_t consumed = 0;
  const int r = decode(*d, in->descs[0].buf, static_cast<size_t>(inArgs->numBytes), out->descs[0].buf,
                       static_cast<size_t>(out->descs[0].bufSize), &consumed, err);
  if (r == -1)
    platform_logf("[jpegdec] %s\n", err->text);
  delete err;
  // Maps decode's result: 1 is output too small, -2 is the resolution over the limits, and -1 is
  // any libjpeg error.
  switch (r) {
  case 0:
    outArgs->extendedError = 0;
    outArgs->bytesConsumed = static_cast<int32_t>(consumed);
    outArgs->currentAU = 1;
    outArgs->currentScan = 1;
    return XDM_EOK;
  case 1: return fail(outArgs, JPEGDEC_ERR_OUTPUTBUF);
  case -2: return fail(outArgs, JPEGDEC_ERR_UNSUPPORTED_RESOLUTION);
  default: return fail(outArgs, JPEGDEC_ERR_BITSTREAM);
  }
}
