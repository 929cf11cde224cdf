// The H.264 encoder "h264enc" on libx264, called directly: the caller's NV12
// picture goes in without a copy, every NAL unit comes out through libx264's
// per-NAL callback, gets a 4-byte start code and goes into the caller's
// output space (whole-frame mode) or to the caller's slice callback.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform_log.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/codec_gate.h"
#include "platform/codec/h264enc_params.h"
#include "platform/codec/h264venc.h"

namespace {

// These are H.264 nal_unit_type values; h264enc_on_nal drops types 9 and 12, keeps type 6 only for
// picture timing, and counts types 1 and 5 as slices.
enum : int { kNalSlice = 1, kNalIdr = 5, kNalSei = 6, kNalSps = 7, kNalPps = 8, kNalAud = 9, kNalFiller = 12 };
// The payload type of a picture timing SEI message.
constexpr uint8_t kSeiPicTiming = 1;

// Where the NAL units of the picture being encoded go.
struct H264Out {
  // The next byte to write in the caller's output space; in slice mode it moves to each new block
  // the slice callback hands back.
  uint8_t* cur = nullptr;
  // The bytes still free at cur; a NAL unit larger than this stops the picture with
  // IH264VENC_ERR_OUTPUTBUF.
  int64_t left = 0;
  // The bytes written over the whole picture, across every block in slice mode; it becomes
  // bytesGenerated.
  int64_t total = 0;
  int nals = 0;
  int slices = 0;
  // The first error code set for the picture; it is set together with stopped, which makes every
  // later NAL unit of the same call be ignored.
  int32_t error = 0;
  bool stopped = false;
};

}  // namespace

// One encoder instance. VIDENC1_control fills cfg and sets configured, the libx264 encoder is
// opened at XDM_SETPARAMS or lazily in VIDENC1_process, and out lives only for one
// x264_encoder_encode call.
struct VIDENC1_Obj {
  Engine_Handle engine = nullptr;
  H264EncConfig cfg{};
  bool configured = false;
  x264_t* x264 = nullptr;
  bool tff = true;  // interlaced input: the field order the open encoder codes
  bool force_idr = true;
  // The picture counter given to libx264 as i_pts; each process call that reaches the encoder
  // takes the next value, and XDM_RESET starts it again at 0.
  int64_t pts = 0;
  H264Out out;
  // This holds a NAL unit whose worst-case escaped size does not fit in the output space left; it
  // only grows, so later pictures reuse it.
  std::vector<uint8_t> scratch;
};

namespace {

const char* err_name(int32_t code) {
  const char* name = h264venc_error_text(code);
  return name ? name : "?";
}

// libx264 numbers its levels from error upwards, so this keeps errors and warnings and drops info
// and debug; a message longer than 255 characters is cut off by vsnprintf.
void x264_log(void* priv, int level, const char* fmt, va_list args) {
  (void)priv;
  if (level > X264_LOG_WARNING)
    return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, args);
  platform_logf("[h264enc] x264: %s", text);
}

// Any path that drops the encoder also arms force_idr, so the next encoder's first picture is an
// IDR.
void h264enc_close_x264(VIDENC1_Obj* e) {
  if (e->x264 != nullptr) {
    x264_encoder_close(e->x264);
    e->x264 = nullptr;
  }
  e->force_idr = true;
}

// Hands one finished block to the caller's slice callback and takes the new
// output space it gives back.
void h264enc_put_block(VIDENC1_Obj* e, uint8_t* block, int32_t size) {
  H264Out& o = e->out;
  const IH264VENC_DynamicParams& dp = e->cfg.dyn;
  int32_t block_size = size;
  XDM_DataSyncDesc desc{};
  desc.size = sizeof desc;
  desc.baseAddr = block;
  desc.numBlocks = 1;
  desc.blockSizes = &block_size;
  // A nonzero return stops the picture with IH264VENC_ERR_DATASYNC; the NAL unit already handed
  // over still counts in total.
  if (dp.putDataGetSpaceFxn(dp.dataSyncHandle, &desc) != 0) {
    o.stopped = true;
    o.error = IH264VENC_ERR_DATASYNC;
    return;
  }
  if (desc.numBlocks < 1 || desc.baseAddr == nullptr || desc.blockSizes == nullptr || desc.blockSizes[0] <= 0) {
    platform_logf("[h264enc] slice output gave no space\n");
    o.stopped = true;
    o.error = IH264VENC_ERR_OUTPUTBUF;
    return;
  }
  o.cur = desc.baseAddr;
  o.left = desc.blockSizes[0];
}

// libx264's per-NAL callback, in order, during x264_encoder_encode.
void h264enc_on_nal(x264_t* h, x264_nal_t* nal, void* opaque) {
  // libx264 passes the input picture's opaque field here, which VIDENC1_process sets to the
  // instance.
  auto* e = static_cast<VIDENC1_Obj*>(opaque);
  H264Out& o = e->out;
  if (o.stopped)
    return;
  // No delimiters, no filler, and of the SEI (each message is a NAL unit of
  // its own) only the picture timing of interlaced frames: libx264 also
  // writes its version on the first IDR.
  if (nal->i_type == kNalAud || nal->i_type == kNalFiller)
    return;
  if (nal->i_type == kNalSei && !(nal->i_payload > 0 && nal->p_payload[0] == kSeiPicTiming))
    return;
  // A long start code makes x264_nal_encode write the 4-byte prefix.
  nal->b_long_startcode = 1;
  // libx264 needs this much room to escape a NAL unit, whatever its final size.
  const int64_t room = static_cast<int64_t>(nal->i_payload) * 3 / 2 + 5 + 64;
  uint8_t* dst = o.cur;
  // When the space left covers the worst case, the unit is written in place; otherwise it goes to
  // scratch and is copied only if its real size fits.
  const bool direct = o.left >= room;
  if (!direct) {
    if (e->scratch.size() < static_cast<size_t>(room))
      e->scratch.resize(static_cast<size_t>(room));
    dst = e->scratch.data();
  }
  x264_nal_encode(h, dst, nal);
  // After x264_nal_encode, i_payload is the escaped size including the start code.
  const int64_t size = nal->i_payload;
  if (size > o.left) {
    o.stopped = true;
    o.error = IH264VENC_ERR_OUTPUTBUF;
    return;
  }
  if (!direct)
    std::memcpy(o.cur, dst, static_cast<size_t>(size));
  // This keeps the start of this unit in the caller's space for the slice callback, before cur
  // moves past it.
  uint8_t* block = o.cur;
  o.cur += size;
  o.left -= size;
  o.total += size;
  o.nals++;
  if (nal->i_type == kNalSlice || nal->i_type == kNalIdr)
    o.slices++;
  // In slice mode every kept NAL unit, parameter sets and SEI included, goes to the caller before
  // the next one is written.
  if (h264enc_slice_output(e->cfg))
    h264enc_put_block(e, block, static_cast<int32_t>(size));
}

// This builds the parameters from cfg and the field order and hooks in the logger and the per-NAL
// callback. On success the next picture is forced to IDR; on failure x264 stays null.
int h264enc_open_x264(VIDENC1_Obj* e) {
  x264_param_t p;
  if (h264enc_x264_params(e->cfg, e->tff, &p) != 0) {
    platform_logf("[h264enc] no encoder preset\n");
    return -1;
  }
  p.pf_log = x264_log;
  p.i_log_level = X264_LOG_WARNING;
  p.nalu_process = h264enc_on_nal;
  e->x264 = x264_encoder_open(&p);
  if (e->x264 == nullptr) {
    platform_logf("[h264enc] the encoder refused %dx%d\n", p.i_width, p.i_height);
    return -1;
  }
  platform_logf("[h264enc] libx264 %s preset, %d thread(s), %dx%d%s at %d/%d pictures per second\n",
                h264enc_preset(e->cfg), p.i_threads, p.i_width, p.i_height,
                p.b_interlaced ? (p.b_tff ? " interlaced, top field first" : " interlaced, bottom field first") : "",
                int(p.i_fps_num), int(p.i_fps_den));
  e->force_idr = true;
  return 0;
}

// Once configured, this reports the real input size with captureWidth as the pitch; before that,
// the creation maxima with pitch equal to width. For 1920x1080 with pitch 1920 that is 2073600 and
// 1036800 input bytes and 3110400 output bytes.
void h264enc_fill_bufinfo(const VIDENC1_Obj* e, XDM_AlgBufInfo* info) {
  std::memset(info, 0, sizeof *info);
  int32_t w, h, pitch;
  if (e->configured) {
    w = e->cfg.dyn.videncDynamicParams.inputWidth;
    h = e->cfg.dyn.videncDynamicParams.inputHeight;
    pitch = e->cfg.dyn.videncDynamicParams.captureWidth;
  } else {
    w = e->cfg.create.videncParams.maxWidth;
    h = e->cfg.create.videncParams.maxHeight;
    pitch = w;
  }
  info->minNumInBufs = 2;
  info->minNumOutBufs = 1;
  info->minInBufSize[0] = pitch * h;
  info->minInBufSize[1] = pitch * h / 2;
  // A generous bound for one picture: one and a half times the raw picture.
  info->minOutBufSize[0] = w * h * 3 / 2;
}

// Every failure forces an IDR on the next picture; with out null, only that flag changes.
int32_t h264enc_fail_process(VIDENC1_Obj* e, IVIDENC1_OutArgs* out, int32_t ext) {
  if (out != nullptr) {
    out->extendedError = ext;
    out->bytesGenerated = 0;
    out->encodedFrameType = IVIDEO_NA_FRAME;
  }
  e->force_idr = true;
  return XDM_EFAIL;
}

}  // namespace

// The instance is left unconfigured with default run-time and VUI parameters. No libx264 encoder
// exists until XDM_SETPARAMS or the first process call.
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const IVIDENC1_Params* params) {
  if (engine == nullptr)
    return nullptr;
  if (engine_alg_kind(name) != Engine_AlgKind::h264enc) {
    platform_logf("[codec] VIDENC1_create: no video encoder \"%s\"\n", name ? name : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  if (codec_fault_hit(CodecCall::videnc_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  IH264VENC_Params create;
  const int32_t err = h264enc_check_create(params, &create);
  if (err != 0) {
    platform_logf("[h264enc] creation parameters refused: %s (0x%x)\n", err_name(err), err);
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* e = new (std::nothrow) VIDENC1_Obj;
  if (e == nullptr) {
    engine_set_last_error(engine, Engine_ENOMEM);
    return nullptr;
  }
  e->engine = engine;
  e->cfg.create = create;
  e->cfg.dyn = H264VENC_DEFAULT_DYNAMICPARAMS;
  e->cfg.vui = H264VENC_DEFAULT_VUIPARAMS;
  engine_set_last_error(engine, Engine_EOK);
  return e;
}

void VIDENC1_delete(VIDENC1_Handle handle) {
  if (handle == nullptr)
    return;
  h264enc_close_x264(handle);
  delete handle;
}

int32_t VIDENC1_control(VIDENC1_Handle e, int32_t cmd, IVIDENC1_DynamicParams* dyn, IVIDENC1_Status* status) {
  // The status size must match exactly; extendedError and data are cleared before any command
  // runs.
  if (e == nullptr || status == nullptr || status->size != sizeof(IVIDENC1_Status))
    return XDM_EFAIL;
  status->extendedError = 0;
  status->data = XDM_StatusData{};
  switch (cmd) {
  case XDM_SETPARAMS: {
    if (codec_fault_hit(CodecCall::videnc_setparams)) {
      status->extendedError = CODEC_ERR_INJECTED;
      return XDM_EFAIL;
    }
    // The checks work on a copy, so refused parameters leave the running configuration and encoder
    // untouched.
    H264EncConfig next = e->cfg;
    const int32_t err = h264enc_check_dynamic(e->cfg.create, dyn, &next.dyn, &next.vui, &next.vui_given);
    if (err != 0) {
      platform_logf("[h264enc] run-time parameters refused: %s (0x%x)\n", err_name(err), err);
      status->extendedError = err;
      return XDM_EFAIL;
    }
    // forceFrame is taken out before the comparison and not stored. A call that repeats the same
    // parameters with forceFrame set to IDR keeps the encoder and only arms force_idr.
    const int32_t force = next.dyn.videncDynamicParams.forceFrame;
    next.dyn.videncDynamicParams.forceFrame = IVIDEO_NA_FRAME;
    // A changed configuration takes a new encoder (and an IDR).
    if (!e->configured || std::memcmp(&next.dyn, &e->cfg.dyn, sizeof next.dyn) != 0 ||
        std::memcmp(&next.vui, &e->cfg.vui, sizeof next.vui) != 0 || next.vui_given != e->cfg.vui_given)
      h264enc_close_x264(e);
    e->cfg = next;
    e->configured = true;
    if (force == IVIDEO_IDR_FRAME || force == IVIDEO_I_FRAME)
      e->force_idr = true;
    // The encoder is made here, as a codec sets itself up when it is
    // configured, not in the first picture's call: that picture is an IDR
    // already, and a channel starting a recording is to keep up from its
    // first picture. An encoder that cannot be made now is tried again
    // there (and the call fails then).
    if (e->x264 == nullptr)
      h264enc_open_x264(e);
    return XDM_EOK;
  }
  case XDM_RESET:
    if (codec_fault_hit(CodecCall::videnc_reset)) {
      status->extendedError = CODEC_ERR_INJECTED;
      return XDM_EFAIL;
    }
    // The configuration is kept, so the next process call opens a fresh encoder that starts with
    // an IDR.
    h264enc_close_x264(e);
    e->pts = 0;
    return XDM_EOK;
  case XDM_GETBUFINFO:
    if (codec_fault_hit(CodecCall::videnc_getbufinfo)) {
      status->extendedError = CODEC_ERR_INJECTED;
      return XDM_EFAIL;
    }
    h264enc_fill_bufinfo(e, &status->bufInfo);
    return XDM_EOK;
  case XDM_GETSTATUS:
    // Unlike XDM_GETBUFINFO, this command has no injected-fault check.
    h264enc_fill_bufinfo(e, &status->bufInfo);
    return XDM_EOK;
  case XDM_SETDEFAULT:
    h264enc_close_x264(e);
    e->cfg.dyn = H264VENC_DEFAULT_DYNAMICPARAMS;
    e->cfg.vui = H264VENC_DEFAULT_VUIPARAMS;
    e->cfg.vui_given = false;
    // Until the next XDM_SETPARAMS, process fails with IH264VENC_ERR_NOTCONFIGURED.
    e->configured = false;
    return XDM_EOK;
  case XDM_FLUSH:
    // Nothing is held back: every picture is out when its call returns.
    return XDM_EOK;
  default:
    status->extendedError = XDM_UNSUPPORTEDPARAM;
    return XDM_EUNSUPPORTED;
  }
}

int32_t VIDENC1_process(VIDENC1_Handle e, IVIDEO1_BufDescIn* in, XDM_BufDesc* outBufs, IVIDENC1_InArgs* inArgs,
                        IVIDENC1_OutArgs* outArgs) {
  if (e == nullptr)
    return XDM_EFAIL;
  // outArgs is checked and its fields are reset first, so every later failure reports through
  // defined fields; the larger size also selects the H.264 extended fields.
  if (outArgs == nullptr ||
      (outArgs->size != sizeof(IVIDENC1_OutArgs) && outArgs->size != sizeof(IH264VENC_OutArgs)))
    return h264enc_fail_process(e, nullptr, IH264VENC_ERR_ARGS);
  const bool ext_out = outArgs->size == sizeof(IH264VENC_OutArgs);
  auto* xout = reinterpret_cast<IH264VENC_OutArgs*>(outArgs);
  outArgs->inputFrameSkip = 0;
  outArgs->outputID = 0;
  outArgs->encodedBuf = XDM_StatusData{};
  if (ext_out) {
    xout->numNalUnits = 0;
    xout->numSlices = 0;
    xout->frameQP = -1;
  }
  if (inArgs == nullptr ||
      (inArgs->size != sizeof(IVIDENC1_InArgs) && inArgs->size != sizeof(IH264VENC_InArgs)))
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_ARGS);
  outArgs->outputID = inArgs->inputID;
  codec_gate_enter(CodecCall::videnc_process);
  if (codec_fault_hit(CodecCall::videnc_process))
    return h264enc_fail_process(e, outArgs, CODEC_ERR_INJECTED);
  if (!e->configured)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_NOTCONFIGURED);

  // The picture, read where it lies: every row inside the caller's buffers.
  const int32_t w = e->cfg.dyn.videncDynamicParams.inputWidth;
  const int32_t h = e->cfg.dyn.videncDynamicParams.inputHeight;
  if (in == nullptr || in->numBufs < 2 || in->bufDesc[0].buf == nullptr || in->bufDesc[1].buf == nullptr)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_INPUTBUF);
  // A zero or negative framePitch falls back to captureWidth, which the dynamic check sets to
  // inputWidth when it is given as 0.
  const int64_t pitch = in->framePitch > 0 ? in->framePitch : e->cfg.dyn.videncDynamicParams.captureWidth;
  // The last row needs only w bytes. For 1920x1080 at pitch 2048, luma needs 2048 * 1079 + 1920 =
  // 2211712 bytes and chroma needs 2048 * 539 + 1920 = 1105792 bytes.
  if (pitch < w || int64_t{in->bufDesc[0].bufSize} < pitch * (h - 1) + w ||
      int64_t{in->bufDesc[1].bufSize} < pitch * (h / 2 - 1) + w)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_INPUTBUF);
  if (outBufs == nullptr || outBufs->numBufs < 1 || outBufs->bufs == nullptr || outBufs->bufSizes == nullptr ||
      outBufs->bufs[0] == nullptr || outBufs->bufSizes[0] <= 0)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_OUTPUTBUF);

  // Interlaced frames: a new field order takes a new encoder (and an IDR).
  const bool tff = inArgs->topFieldFirstFlag != 0;
  // For progressive content the flag is still recorded but never reopens the encoder.
  if (h264enc_interlaced(e->cfg) && e->x264 != nullptr && tff != e->tff)
    h264enc_close_x264(e);
  e->tff = tff;
  // This opens the encoder after a reset, a parameter change, a field-order change or an earlier
  // failed open.
  if (e->x264 == nullptr && h264enc_open_x264(e) != 0)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_ENCODE);

  x264_picture_t pic;
  x264_picture_init(&pic);
  pic.img.i_csp = X264_CSP_NV12;
  pic.img.i_plane = 2;
  pic.img.plane[0] = in->bufDesc[0].buf;
  pic.img.plane[1] = in->bufDesc[1].buf;
  pic.img.i_stride[0] = static_cast<int>(pitch);
  pic.img.i_stride[1] = static_cast<int>(pitch);
  pic.i_pts = e->pts++;
  pic.i_type = e->force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
  // h264enc_on_nal finds the instance through this field.
  pic.opaque = e;

  // The per-NAL callback writes into the caller's first output buffer during the encode call
  // below.
  e->out = H264Out{};
  e->out.cur = outBufs->bufs[0];
  e->out.left = outBufs->bufSizes[0];

  x264_nal_t* nals = nullptr;
  int num_nals = 0;
  x264_picture_t pic_out;
  const int r = x264_encoder_encode(e->x264, &nals, &num_nals, &pic, &pic_out);
  // The results are copied and out is cleared, so nothing points into the caller's buffers after
  // the call.
  const H264Out o = e->out;
  e->out = H264Out{};
  if (r < 0) {
    platform_logf("[h264enc] the encoder failed on picture %lld\n", static_cast<long long>(pic.i_pts));
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_ENCODE);
  }
  if (o.error != 0)
    return h264enc_fail_process(e, outArgs, o.error);
  // A zero return means libx264 produced no NAL units; having no slice among the units kept also
  // fails the picture.
  if (r == 0 || o.slices == 0)
    return h264enc_fail_process(e, outArgs, IH264VENC_ERR_ENCODE);

  const bool idr = pic_out.i_type == X264_TYPE_IDR;
  outArgs->extendedError = 0;
  outArgs->bytesGenerated = static_cast<int32_t>(o.total);
  outArgs->encodedFrameType = idr ? IVIDEO_IDR_FRAME : IS_X264_TYPE_I(pic_out.i_type) ? IVIDEO_I_FRAME : IVIDEO_P_FRAME;
  if (ext_out) {
    xout->numNalUnits = o.nals;
    xout->numSlices = o.slices;
    xout->frameQP = pic_out.i_qpplus1 - 1;
  }
  // force_idr is cleared only once an IDR has actually been delivered, so a failed forced picture
  // is retried as IDR.
  if (idr)
    e->force_idr = false;
  return XDM_EOK;
}

// Codes not listed here give null, which err_name shows as "?".
const char* h264venc_error_text(int32_t code) {
  switch (code) {
  case IH264VENC_WARN_LEVELIDC: return "IH264VENC_WARN_LEVELIDC";
  case IH264VENC_WARN_RATECONTROLPRESET: return "IH264VENC_WARN_RATECONTROLPRESET";
  case IH264VENC_ERR_INPUTBUF: return "IH264VENC_ERR_INPUTBUF";
  case IH264VENC_ERR_OUTPUTBUF: return "IH264VENC_ERR_OUTPUTBUF";
  case IH264VENC_ERR_DATASYNC: return "IH264VENC_ERR_DATASYNC";
  case IH264VENC_ERR_ENCODE: return "IH264VENC_ERR_ENCODE";
  case IH264VENC_ERR_NOTCONFIGURED: return "IH264VENC_ERR_NOTCONFIGURED";
  case IH264VENC_ERR_ARGS: return "IH264VENC_ERR_ARGS";
  case IH264VENC_ERR_PARAMSIZE: return "IH264VENC_ERR_PARAMSIZE";
  case IH264VENC_ERR_PROFILEIDC: return "IH264VENC_ERR_PROFILEIDC";
  case IH264VENC_ERR_CHROMAFORMAT: return "IH264VENC_ERR_CHROMAFORMAT";
  case IH264VENC_ERR_MAXSIZE: return "IH264VENC_ERR_MAXSIZE";
  case IH264VENC_ERR_INPUTWIDTH: return "IH264VENC_ERR_INPUTWIDTH";
  case IH264VENC_ERR_INPUTHEIGHT: return "IH264VENC_ERR_INPUTHEIGHT";
  case IH264VENC_ERR_CAPTUREWIDTH: return "IH264VENC_ERR_CAPTUREWIDTH";
  case IH264VENC_ERR_FRAMERATE: return "IH264VENC_ERR_FRAMERATE";
  case IH264VENC_ERR_BITRATE: return "IH264VENC_ERR_BITRATE";
  case IH264VENC_ERR_QPRANGE: return "IH264VENC_ERR_QPRANGE";
  case IH264VENC_ERR_SLICEMODE: return "IH264VENC_ERR_SLICEMODE";
  case IH264VENC_ERR_INTERFRAMEINTERVAL: return "IH264VENC_ERR_INTERFRAMEINTERVAL";
  case IH264VENC_ERR_PIXELRANGE: return "IH264VENC_ERR_PIXELRANGE";
  case IH264VENC_ERR_TIMESCALE: return "IH264VENC_ERR_TIMESCALE";
  case IH264VENC_ERR_NUMUNITSINTICKS: return "IH264VENC_ERR_NUMUNITSINTICKS";
  case IH264VENC_ERR_LEVEL_NOT_FOUND: return "IH264VENC_ERR_LEVEL_NOT_FOUND";
  case static_cast<int32_t>(CODEC_ERR_INJECTED): return "CODEC_ERR_INJECTED";
  default: return nullptr;
  }
}
