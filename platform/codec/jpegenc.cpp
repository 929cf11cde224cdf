// The JPEG encoder "jpegenc" on libjpeg-turbo. The picture is read where it
// lies, a row of the (possibly turned) image at a time, and compressed into
// the caller's buffer through a destination that keeps counting once the
// buffer is full.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include <jpeglib.h>

#include "platform/platform_log.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/jpegenc.h"

// Creation defaults: room for 1920x1088 pictures, coded as 4:2:2, and every value lies in the
// ranges check_create accepts.
const IJPEGENC_Params JPEGENC_DEFAULT_PARAMS = {{
    sizeof(IJPEGENC_Params),
    1088,          // maxHeight
    1920,          // maxWidth
    0,             // maxScans
    XDM_BYTE,      // dataEndianness
    XDM_YUV_422P,  // forceChromaFormat
}};

// Run-time defaults. check_dynamic copies them under a base-size record, so a caller that passes
// only the base record gets no restart markers, an end-of-image marker and no turning.
const IJPEGENC_DynamicParams JPEGENC_DEFAULT_DYNAMICPARAMS = {
    {
        sizeof(IJPEGENC_DynamicParams),
        0,              // numAU
        XDM_YUV_420SP,  // inputChromaFormat
        1080,           // inputHeight
        1920,           // inputWidth
        0,              // captureWidth
        0,              // generateHeader
        75,             // qValue
    },
    0,  // rstInterval
    0,  // disableEOI
    0,  // rotation
    0,  // customQ
    0,  // reserved
};

// One encoder instance. configured stays false until an XDM_SETPARAMS record passes check_dynamic,
// and turns false again on XDM_SETDEFAULT; IMGENC1_process refuses to run while it is false.
struct IMGENC1_Obj {
  Engine_Handle engine = nullptr;
  IJPEGENC_Params create{};
  IJPEGENC_DynamicParams dyn{};
  bool configured = false;
  // Resized in IMGENC1_process to the output width times 3 and kept between calls, so compress
  // itself never allocates.
  std::vector<uint8_t> row;  // one row of the image, Y Cb Cr per pixel
};

namespace {

// The caller's buffer, then a spill area that is overwritten again and again
// while the bytes are counted.
struct CountingDest {
  // pub must stay the first member, because the callbacks cast cinfo->dest back to CountingDest.
  jpeg_destination_mgr pub;
  uint8_t* buf;
  size_t cap;
  // True once the caller's buffer is full, or from the start when cap is 0; from then on bytes
  // land in spill and only their count is kept.
  bool spilling;
  // Bytes written into spill in earlier rounds, grown by one full spill each time the area is
  // recycled.
  size_t spilled;
  uint8_t spill[4096];
};

// Called by jpeg_start_compress. A zero capacity goes straight to the spill area, since libjpeg
// needs a non-empty area to write into.
void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<CountingDest*>(cinfo->dest);
  d->spilling = d->cap == 0;
  d->spilled = 0;
  d->pub.next_output_byte = d->spilling ? d->spill : d->buf;
  d->pub.free_in_buffer = d->spilling ? sizeof d->spill : d->cap;
}

// libjpeg calls this when free_in_buffer reaches 0, meaning the whole current area was written.
// The first call only switches away from the caller's cap bytes; later calls add a full spill of
// 4096 to the count. Returning TRUE lets compression go on, so an image larger than the buffer
// never fails here.
boolean dest_empty(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<CountingDest*>(cinfo->dest);
  if (d->spilling)
    d->spilled += sizeof d->spill;
  d->spilling = true;
  d->pub.next_output_byte = d->spill;
  d->pub.free_in_buffer = sizeof d->spill;
  return TRUE;
}

// Nothing to flush: the caller's bytes are already in place and the spill is discarded.
void dest_term(j_compress_ptr) {}

// Example with cap 1000 and a 9000-byte image: the buffer takes 1000, one full spill adds 4096,
// and 3904 lie in the last spill with 192 free, so the total is 1000 + 4096 + 3904 = 9000. Without
// spilling the result is just the used part of the caller's buffer.
size_t dest_total(const CountingDest& d) {
  if (!d.spilling)
    return d.cap - d.pub.free_in_buffer;
  return (d.cap == 0 ? 0 : d.cap) + d.spilled + (sizeof d.spill - d.pub.free_in_buffer);
}

struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the process: logs the message and jumps back
// to the setjmp in compress.
void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  cinfo->err->format_message(cinfo, text);
  platform_logf("[jpegenc] %s\n", text);
  longjmp(err->jump, 1);
}

// Drops libjpeg's warnings and trace messages.
void jpeg_quiet(j_common_ptr, int) {}

// Where the picture lies.
struct Source {
  const uint8_t* luma;
  const uint8_t* chroma;  // NV12 only
  int64_t pitch;          // bytes per row
  bool uyvy;
  int w, h;
};

// Writes out_w pixels of output row oy as Y Cb Cr triples, mapping each output pixel to its source
// pixel for a clockwise turn. Example for 90 degrees on a 4x2 source: the output is 2 wide and 4
// tall, and output (0,0) reads source (0,1), the bottom-left pixel.
void fill_row(const Source& s, int rotation, int oy, int out_w, uint8_t* row) {
  for (int ox = 0; ox < out_w; ox++) {
    int sx, sy;
    switch (rotation) {
    case 90: sx = oy; sy = s.h - 1 - ox; break;
    case 180: sx = s.w - 1 - ox; sy = s.h - 1 - oy; break;
    case 270: sx = s.w - 1 - oy; sy = ox; break;
    default: sx = ox; sy = oy; break;
    }
    uint8_t* px = row + 3 * ox;
    if (s.uyvy) {
      // UYVY packs two pixels in four bytes U Y0 V Y1; sx 5 reads the pair at byte 8 and its luma
      // at p[3], and both pixels of a pair share that U and V.
      const uint8_t* p = s.luma + sy * s.pitch + (sx & ~1) * 2;
      px[0] = p[(sx & 1) ? 3 : 1];
      px[1] = p[0];
      px[2] = p[2];
    } else {
      px[0] = s.luma[sy * s.pitch + sx];
      // NV12 chroma has one row per two luma rows and one interleaved Cb Cr pair per two columns,
      // with the same pitch as the luma.
      const uint8_t* c = s.chroma + (sy / 2) * s.pitch + (sx & ~1);
      px[1] = c[0];
      px[2] = c[1];
    }
  }
}

// The compression itself; only plain records live here (longjmp on error).
int compress(const IMGENC1_Obj& e, const Source& s, uint8_t* row, CountingDest* dest) {
  const IJPEGENC_DynamicParams& d = e.dyn;
  jpeg_compress_struct cinfo;
  JpegError err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = jpeg_error_exit;
  err.pub.emit_message = jpeg_quiet;
  // The error handler is in place before any libjpeg call that can fail, so an error at any later
  // step lands here and the object is destroyed.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  dest->pub.init_destination = dest_init;
  dest->pub.empty_output_buffer = dest_empty;
  dest->pub.term_destination = dest_term;
  cinfo.dest = &dest->pub;
  // A 90 or 270 degree turn swaps the coded width and height; fill_row gets image_width as its
  // output width.
  const bool turned = d.rotation == 90 || d.rotation == 270;
  cinfo.image_width = static_cast<JDIMENSION>(turned ? s.h : s.w);
  cinfo.image_height = static_cast<JDIMENSION>(turned ? s.w : s.h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_YCbCr;
  // jpeg_set_defaults must come before the colour-space and sampling changes, since it resets
  // them.
  jpeg_set_defaults(&cinfo);
  const int32_t fmt = e.create.imgencParams.forceChromaFormat;
  // With XDM_GRAY only the luma of the YCbCr rows is coded.
  if (fmt == XDM_GRAY) {
    jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
  } else {
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    // Luma sampled twice as often as chroma horizontally gives 4:2:2, and also vertically gives
    // 4:2:0; the rows handed in are full resolution and libjpeg downsamples the chroma.
    cinfo.comp_info[0].h_samp_factor = 2;
    cinfo.comp_info[0].v_samp_factor = fmt == XDM_YUV_420P ? 2 : 1;
  }
  // force_baseline TRUE keeps every quantiser value within 8 bits, as baseline JPEG requires.
  jpeg_set_quality(&cinfo, d.imgencDynamicParams.qValue, TRUE);
  // Counted in MCUs; 0 writes no restart markers.
  cinfo.restart_interval = d.rstInterval;
  jpeg_start_compress(&cinfo, TRUE);
  // One row at a time through the reused row buffer; each jpeg_write_scanlines call advances
  // next_scanline by the one row it takes.
  while (cinfo.next_scanline < cinfo.image_height) {
    fill_row(s, d.rotation, static_cast<int>(cinfo.next_scanline), static_cast<int>(cinfo.image_width), row);
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return 0;
}

// The record is copied before it is checked and stamped with the extended size, so the stored copy
// reads the same whichever form the caller passed; on a non-zero result the caller discards out.
int32_t check_create(const IIMGENC1_Params* p, IJPEGENC_Params* out) {
  if (p == nullptr || (p->size != sizeof(IIMGENC1_Params) && p->size != sizeof(IJPEGENC_Params)))
    return JPEGENC_ERR_ARGS;
  out->imgencParams = *p;
  out->imgencParams.size = sizeof(IJPEGENC_Params);
  if (p->maxWidth < 16 || p->maxWidth > 8192)
    return JPEGENC_ERR_INVALID_MAXWIDTH;
  if (p->maxHeight < 16 || p->maxHeight > 8192)
    return JPEGENC_ERR_INVALID_MAXHEIGHT;
  if (p->maxScans < 0 || p->maxScans > 1)
    return JPEGENC_ERR_INVALID_MAXSCANS;
  if (p->dataEndianness != XDM_BYTE)
    return JPEGENC_ERR_INVALID_DATAENDIANNESS;
  if (p->forceChromaFormat != XDM_YUV_420P && p->forceChromaFormat != XDM_YUV_422P && p->forceChromaFormat != XDM_GRAY)
    return JPEGENC_ERR_INVALID_FORCECHROMAFORMAT;
  return 0;
}

// A full extended record is taken as it is; a base record gets the extension fields from the
// defaults. The caller commits out only when every check passes.
int32_t check_dynamic(const IJPEGENC_Params& c, const IIMGENC1_DynamicParams* p, IJPEGENC_DynamicParams* out) {
  if (p == nullptr)
    return JPEGENC_ERR_ARGS;
  if (p->size == sizeof(IJPEGENC_DynamicParams)) {
    std::memcpy(out, p, sizeof *out);
  } else if (p->size == sizeof(IIMGENC1_DynamicParams)) {
    *out = JPEGENC_DEFAULT_DYNAMICPARAMS;
    out->imgencDynamicParams = *p;
    out->imgencDynamicParams.size = sizeof(IJPEGENC_DynamicParams);
  } else {
    return JPEGENC_ERR_ARGS;
  }
  IIMGENC1_DynamicParams& d = out->imgencDynamicParams;
  if (d.numAU != 0)
    return JPEGENC_ERR_INVALID_NUMAU;
  if (d.inputChromaFormat != XDM_YUV_420SP && d.inputChromaFormat != XDM_YUV_422ILE)
    return JPEGENC_ERR_INVALID_INPUTCHROMAFORMAT;
  // NV12 height must be even so each chroma row covers two whole luma rows; width must be even in
  // both formats because chroma covers pixel pairs.
  if (d.inputHeight < 2 || d.inputHeight > c.imgencParams.maxHeight ||
      (d.inputChromaFormat == XDM_YUV_420SP && (d.inputHeight & 1)))
    return JPEGENC_ERR_INVALID_INPUTHEIGHT;
  if (d.inputWidth < 2 || d.inputWidth > c.imgencParams.maxWidth || (d.inputWidth & 1))
    return JPEGENC_ERR_INVALID_INPUTWIDTH;
  // captureWidth is the pitch in pixels: 0 means packed rows, and a pitch below the width would
  // overlap rows.
  if (d.captureWidth == 0)
    d.captureWidth = d.inputWidth;
  if (d.captureWidth < d.inputWidth)
    return JPEGENC_ERR_INVALID_CAPTUREWIDTH;
  if (d.generateHeader != 0)
    return JPEGENC_ERR_INVALID_GENERATEHEADER;
  if (d.qValue < 1 || d.qValue > 100)
    return JPEGENC_ERR_INVALID_QVALUE;
  if (out->rotation != 0 && out->rotation != 90 && out->rotation != 180 && out->rotation != 270)
    return JPEGENC_ERR_INVALID_ROTATION;
  if (out->disableEOI > 1)
    return JPEGENC_ERR_INVALID_DISABLEEOI;
  return 0;
}

// Before XDM_SETPARAMS it sizes for the creation maximum as two NV12 planes. Example: NV12
// 1920x1080 with captureWidth 1920 needs 2073600 and 1036800 bytes, UYVY 1920x1080 needs 4147200
// in one buffer; the output figure of one byte per pixel is a guide, since IMGENC1_process takes
// any positive size.
void fill_bufinfo(const IMGENC1_Obj* e, XDM_AlgBufInfo* info) {
  std::memset(info, 0, sizeof *info);
  const IIMGENC1_DynamicParams& d = e->dyn.imgencDynamicParams;
  const int32_t w = e->configured ? d.inputWidth : e->create.imgencParams.maxWidth;
  const int32_t h = e->configured ? d.inputHeight : e->create.imgencParams.maxHeight;
  const int32_t pitch = e->configured ? d.captureWidth : w;
  if (e->configured && d.inputChromaFormat == XDM_YUV_422ILE) {
    info->minNumInBufs = 1;
    info->minInBufSize[0] = pitch * 2 * h;
  } else {
    info->minNumInBufs = 2;
    info->minInBufSize[0] = pitch * h;
    info->minInBufSize[1] = pitch * h / 2;
  }
  info->minNumOutBufs = 1;
  info->minOutBufSize[0] = w * h;
}

// Process failures also zero bytesGenerated, so callers never read a stale count.
int32_t fail_process(IIMGENC1_OutArgs* out, int32_t ext) {
  if (out != nullptr) {
    out->extendedError = ext;
    out->bytesGenerated = 0;
  }
  return XDM_EFAIL;
}

int32_t status_fail(IIMGENC1_Status* st, int32_t ext) {
  st->extendedError = ext;
  return XDM_EFAIL;
}

}  // namespace

// The checks run in order engine, algorithm name, injected fault, parameters, allocation; each
// failure leaves its reason as the engine's last error and returns nullptr.
IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IIMGENC1_Params* params) {
  if (engine == nullptr)
    return nullptr;
  if (engine_alg_kind(name) != Engine_AlgKind::jpegenc) {
    platform_logf("[codec] IMGENC1_create: no image encoder \"%s\"\n", name ? name : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  if (codec_fault_hit(CodecCall::imgenc_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  IJPEGENC_Params create;
  const int32_t err = check_create(params, &create);
  if (err != 0) {
    platform_logf("[jpegenc] creation parameters refused (0x%x)\n", err);
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* e = new (std::nothrow) IMGENC1_Obj;
  if (e == nullptr) {
    engine_set_last_error(engine, Engine_ENOMEM);
    return nullptr;
  }
  e->engine = engine;
  e->create = create;
  // A new instance is unconfigured; XDM_SETPARAMS is still needed before IMGENC1_process.
  e->dyn = JPEGENC_DEFAULT_DYNAMICPARAMS;
  engine_set_last_error(engine, Engine_EOK);
  return e;
}

void IMGENC1_delete(IMGENC1_Handle handle) { delete handle; }

// The status may come in base or extended size; the extended one also gets the creation chroma
// format. extendedError and data are cleared for every command.
int32_t IMGENC1_control(IMGENC1_Handle e, int32_t cmd, IIMGENC1_DynamicParams* params, IIMGENC1_Status* st) {
  if (e == nullptr || st == nullptr || (st->size != sizeof(IIMGENC1_Status) && st->size != sizeof(IJPEGENC_Status)))
    return XDM_EFAIL;
  st->extendedError = 0;
  st->data = XDM_StatusData{};
  if (st->size == sizeof(IJPEGENC_Status)) {
    const int32_t fmt = e->create.imgencParams.forceChromaFormat;
    reinterpret_cast<IJPEGENC_Status*>(st)->outputChromaFormat = fmt;
  }
  switch (cmd) {
  case XDM_SETPARAMS: {
    if (codec_fault_hit(CodecCall::imgenc_setparams))
      return status_fail(st, CODEC_ERR_INJECTED);
    // Validated into a copy, so a refused record leaves the current parameters and the configured
    // flag untouched.
    IJPEGENC_DynamicParams next;
    const int32_t err = check_dynamic(e->create, params, &next);
    if (err != 0) {
      platform_logf("[jpegenc] run-time parameters refused (0x%x)\n", err);
      return status_fail(st, err);
    }
    e->dyn = next;
    e->configured = true;
    return XDM_EOK;
  }
  case XDM_RESET:
    if (codec_fault_hit(CodecCall::imgenc_reset))
      return status_fail(st, CODEC_ERR_INJECTED);
    return XDM_EOK;
  case XDM_GETBUFINFO:
    if (codec_fault_hit(CodecCall::imgenc_getbufinfo))
      return status_fail(st, CODEC_ERR_INJECTED);
    fill_bufinfo(e, &st->bufInfo);
    return XDM_EOK;
  // Unlike XDM_GETBUFINFO it has no injected-fault point.
  case XDM_GETSTATUS:
    fill_bufinfo(e, &st->bufInfo);
    return XDM_EOK;
  case XDM_SETDEFAULT:
    // Forgets the run-time parameters; IMGENC1_process fails with JPEGENC_ERR_NOTCONFIGURED until
    // the next XDM_SETPARAMS.
    e->dyn = JPEGENC_DEFAULT_DYNAMICPARAMS;
    e->configured = false;
    return XDM_EOK;
  case XDM_FLUSH:
    return XDM_EOK;
  default:
    st->extendedError = XDM_UNSUPPORTEDPARAM;
    return XDM_EUNSUPPORTED;
  }
}

int32_t IMGENC1_process(IMGENC1_Handle e, XDM1_BufDesc* in, XDM1_BufDesc* out, IIMGENC1_InArgs* inArgs,
                        IIMGENC1_OutArgs* outArgs) {
  // outArgs is checked first because every later failure reports through it; currentAU stays 0
  // unless the picture is encoded.
  if (e == nullptr || outArgs == nullptr || outArgs->size != sizeof(IIMGENC1_OutArgs))
    return XDM_EFAIL;
  outArgs->currentAU = 0;
  if (inArgs == nullptr || inArgs->size != sizeof(IIMGENC1_InArgs))
    return fail_process(outArgs, JPEGENC_ERR_ARGS);
  if (codec_fault_hit(CodecCall::imgenc_process))
    return fail_process(outArgs, CODEC_ERR_INJECTED);
  if (!e->configured)
    return fail_process(outArgs, JPEGENC_ERR_NOTCONFIGURED);
  const IIMGENC1_DynamicParams& d = e->dyn.imgencDynamicParams;

  // Every row read lies inside the caller's buffers.
  Source s{};
  s.w = d.inputWidth;
  s.h = d.inputHeight;
  s.uyvy = d.inputChromaFormat == XDM_YUV_422ILE;
  if (in == nullptr || in->numBufs < 1 || in->numBufs > XDM_MAX_IO_BUFFERS || in->descs[0].buf == nullptr)
    return fail_process(outArgs, JPEGENC_ERR_INPUTBUF);
  s.luma = in->descs[0].buf;
  const int64_t size0 = in->descs[0].bufSize;
  if (s.uyvy) {
    s.pitch = int64_t{d.captureWidth} * 2;
    // The last row needs only its used bytes, not a whole pitch. Example UYVY 640x480 with
    // captureWidth 704: pitch 1408, need 1408 x 479 + 1280 = 675712 bytes.
    if (size0 < s.pitch * (s.h - 1) + int64_t{s.w} * 2)
      return fail_process(outArgs, JPEGENC_ERR_INPUTBUF);
  } else {
    s.pitch = d.captureWidth;
    // The same rule per plane: NV12 640x480 at pitch 640 needs 307200 luma and 153600 chroma
    // bytes, or 460800 in one buffer.
    const int64_t luma_need = s.pitch * (s.h - 1) + s.w;
    const int64_t chroma_need = s.pitch * (s.h / 2 - 1) + s.w;
    if (in->numBufs >= 2) {
      if (in->descs[1].buf == nullptr || size0 < luma_need || in->descs[1].bufSize < chroma_need)
        return fail_process(outArgs, JPEGENC_ERR_INPUTBUF);
      s.chroma = in->descs[1].buf;
    } else {
      // Luma and chroma in one buffer, the chroma right after pitch x height.
      if (size0 < s.pitch * s.h + chroma_need)
        return fail_process(outArgs, JPEGENC_ERR_INPUTBUF);
      s.chroma = s.luma + s.pitch * s.h;
    }
  }
  if (out == nullptr || out->numBufs < 1 || out->descs[0].buf == nullptr || out->descs[0].bufSize <= 0)
    return fail_process(outArgs, JPEGENC_ERR_OUTPUTBUF);

  const bool turned = e->dyn.rotation == 90 || e->dyn.rotation == 270;
  // Width of the turned image at three bytes per pixel, matching image_width in compress.
  e->row.resize(static_cast<size_t>(turned ? s.h : s.w) * 3);
  // On the heap because of its 4 KiB spill area.
  auto* dest = new (std::nothrow) CountingDest{};
  if (dest == nullptr)
    return fail_process(outArgs, JPEGENC_ERR_ENCODE);
  dest->buf = out->descs[0].buf;
  dest->cap = static_cast<size_t>(out->descs[0].bufSize);
  const int r = compress(*e, s, e->row.data(), dest);
  // Read before the destination is deleted; when r is non-zero it goes unused.
  size_t total = dest_total(*dest);
  delete dest;
  if (r != 0)
    return fail_process(outArgs, JPEGENC_ERR_ENCODE);
  // The end-of-image marker is two bytes; where they fit they are still written, only left out of
  // the count.
  if (e->dyn.disableEOI && total >= 2)
    total -= 2;
  outArgs->bytesGenerated = static_cast<int32_t>(total);
  // bytesGenerated may exceed the buffer; the warning tells the caller that only bufSize bytes
  // were written, while the call still returns XDM_EOK.
  outArgs->extendedError = total > static_cast<size_t>(out->descs[0].bufSize) ? JPEGENC_WARN_OUTPUT_OVERFLOW : 0;
  outArgs->currentAU = 1;
  return XDM_EOK;
}
