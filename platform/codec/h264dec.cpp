// The H.264 decoder "h264dec" on libavcodec (one thread, so pictures come out
// during the call that completes them). Decoded pictures are copied into the
// caller's output buffer of the call as NV12.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "platform/codec/av_lib.h"
#include "platform/platform_log.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/h264vdec.h"

// The leading brace group is the IVIDDEC2 base that create overwrites with the caller's
// parameters. The fields after it stay at these values when the caller passes only the base size.
const IH264VDEC_Params H264VDEC_DEFAULT_PARAMS = {
    {sizeof(IH264VDEC_Params), 1088, 1920, 60000, 50000000, XDM_BYTE, XDM_YUV_420SP},
    0, 0, 0, {0, 0, 0}, 42, 1, 1, 1,
};

// One decoder instance: the creation parameters at the extended size, a libavcodec context with
// one reusable packet and frame, the padded copy of the current input, and the size of the last
// picture handed out.
struct VIDDEC2_Obj {
  IH264VDEC_Params create{};
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  std::vector<uint8_t> padded;
  int32_t out_w = 0, out_h = 0;
  bool draining = false;  // after XDM_FLUSH: process calls hand out the held-back pictures
};

namespace {

constexpr int32_t kFatal = static_cast<int32_t>(XDM_FATALERROR);

// Used both on a failed create and on delete. The libav free calls take the pointer's address and
// clear it, so a partly built instance is freed too.
void close_decoder(VIDDEC2_Obj* d) {
  av().av_frame_free(&d->frame);
  av().av_packet_free(&d->pkt);
  av().avcodec_free_context(&d->ctx);
}

// Rounds up to a multiple of 32: 1920 stays 1920, and 1000 becomes 1024.
int32_t pitch_of(int32_t w) { return (w + 31) & ~31; }

// Sizes come from the creation maximums, not from the stream. For 1920x1088: input and luma are
// 1920*1088 = 2088960 bytes, and chroma is half that, 1044480.
void fill_bufinfo(const VIDDEC2_Obj* d, XDM_AlgBufInfo* info) {
  std::memset(info, 0, sizeof *info);
  const int32_t w = d->create.viddecParams.maxWidth, h = d->create.viddecParams.maxHeight;
  info->minNumInBufs = 1;
  info->minInBufSize[0] = w * h;
  info->minNumOutBufs = 2;
  info->minOutBufSize[0] = pitch_of(w) * h;
  info->minOutBufSize[1] = pitch_of(w) * h / 2;
}

int32_t fail(IVIDDEC2_OutArgs* out, int32_t ext) {
  if (out != nullptr)
    out->extendedError = ext;
  return XDM_EFAIL;
}

// Copies a decoded 4:2:0 picture into the caller's planes as NV12.
void copy_nv12(const AVFrame* f, uint8_t* luma, uint8_t* chroma, int32_t pitch) {
  const int w = f->width, h = f->height;
  for (int y = 0; y < h; y++)
    std::memcpy(luma + static_cast<size_t>(y) * pitch, f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0],
                static_cast<size_t>(w));
  // U and V rows are interleaved byte by byte into one chroma plane at the luma pitch, with half
  // as many rows as the picture.
  for (int y = 0; y < h / 2; y++) {
    const uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
    const uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
    uint8_t* c = chroma + static_cast<size_t>(y) * pitch;
    for (int x = 0; x < w / 2; x++) {
      c[2 * x] = u[x];
      c[2 * x + 1] = v[x];
    }
  }
}

}  // namespace

VIDDEC2_Handle VIDDEC2_create(Engine_Handle engine, const char* name, const IVIDDEC2_Params* params) {
  if (engine == nullptr)
    return nullptr;
  if (engine_alg_kind(name) != Engine_AlgKind::h264dec) {
    platform_logf("[codec] VIDDEC2_create: no video decoder \"%s\"\n", name ? name : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  // Only the base or extended parameter size is accepted, with maximum dimensions of 16..4096 and
  // a chroma format of 4:2:0 semi-planar or not specified.
  if (params == nullptr || (params->size != sizeof(IVIDDEC2_Params) && params->size != sizeof(IH264VDEC_Params)) ||
      params->maxWidth < 16 || params->maxWidth > 4096 || params->maxHeight < 16 || params->maxHeight > 4096 ||
      (params->forceChromaFormat != XDM_YUV_420SP && params->forceChromaFormat != XDM_CHROMA_NA)) {
    platform_logf("[h264dec] creation parameters refused\n");
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (codec_fault_hit(CodecCall::viddec_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  // libavcodec is mapped only here, after the cheap checks and the injected failure.
  if (!av_lib_load()) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* d = new (std::nothrow) VIDDEC2_Obj;
  if (d == nullptr) {
    engine_set_last_error(engine, Engine_ENOMEM);
    return nullptr;
  }
  d->create = H264VDEC_DEFAULT_PARAMS;
  // Copying params->size bytes over the defaults keeps the extended fields at their defaults for a
  // base-size caller. The size is then set to the extended size, since the whole struct is now
  // filled.
  std::memcpy(&d->create, params, static_cast<size_t>(params->size));
  d->create.viddecParams.size = sizeof(IH264VDEC_Params);
  const AVCodec* codec = av().avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec != nullptr)
    d->ctx = av().avcodec_alloc_context3(codec);
  if (d->ctx != nullptr) {
    // With one thread, libavcodec returns each picture during the call whose packet completes it,
    // which the process loop relies on.
    d->ctx->thread_count = 1;
    d->pkt = av().av_packet_alloc();
    d->frame = av().av_frame_alloc();
  }
  // Any missing piece or a failed open frees all three and reports Engine_ECODECCREATE.
  if (d->ctx == nullptr || d->pkt == nullptr || d->frame == nullptr || av().avcodec_open2(d->ctx, codec, nullptr) < 0) {
    platform_logf("[h264dec] the decoder did not open\n");
    close_decoder(d);
    delete d;
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  engine_set_last_error(engine, Engine_EOK);
  return d;
}

void VIDDEC2_delete(VIDDEC2_Handle d) {
  if (d == nullptr)
    return;
  close_decoder(d);
  delete d;
}

int32_t VIDDEC2_control(VIDDEC2_Handle d, int32_t cmd, IVIDDEC2_DynamicParams* params, IVIDDEC2_Status* st) {
  if (d == nullptr || st == nullptr || st->size != sizeof(IVIDDEC2_Status))
    return XDM_EFAIL;
  // Every command fills in the common status first. The output size is that of the last picture
  // handed out, or 0 before any.
  st->extendedError = 0;
  st->maxNumDisplayBufs = 1;
  st->outputWidth = d->out_w;
  st->outputHeight = d->out_h;
  st->frameRate = 0;
  st->bitRate = 0;
  st->contentType = 0;
  st->outputChromaFormat = XDM_YUV_420SP;
  switch (cmd) {
  case XDM_SETPARAMS:
    if (params == nullptr ||
        (params->size != sizeof(IVIDDEC2_DynamicParams) && params->size != sizeof(IH264VDEC_DynamicParams))) {
      st->extendedError = IH264VDEC_EX_ERR_INVALID_DYNAMIC_PARAMS_SIZE | kFatal;
      return XDM_EFAIL;
    }
    // Dynamic parameters are only size-checked; nothing in them is applied.
    return XDM_EOK;
  case XDM_GETBUFINFO:
  case XDM_GETSTATUS:
    fill_bufinfo(d, &st->bufInfo);
    return XDM_EOK;
  case XDM_RESET:
    // Drops buffered pictures and leaves draining, so the next process call starts a new stream.
    av().avcodec_flush_buffers(d->ctx);
    d->draining = false;
    return XDM_EOK;
  case XDM_FLUSH:
    // End of stream: the pictures held back for reordering come out one per
    // process call; then process fails once and the decoder starts afresh.
    if (!d->draining)
      av().avcodec_send_packet(d->ctx, nullptr);
    d->draining = true;
    return XDM_EOK;
  case XDM_SETDEFAULT:
    return XDM_EOK;
  case XDM_GETVERSION: {
    if (st->data.buf == nullptr || st->data.bufSize <= 0) {
      st->extendedError = IH264VDEC_EX_ERR_INV_ARG_IN_CONTROL_CALL;
      return XDM_EFAIL;
    }
    const char* text = "h264dec " LIBAVCODEC_IDENT;
    // The text is cut to fit with its terminator: a bufSize of 8 gets the first 7 characters.
    const size_t n = std::min(std::strlen(text), static_cast<size_t>(st->data.bufSize) - 1);
    std::memcpy(st->data.buf, text, n);
    st->data.buf[n] = 0;
    return XDM_EOK;
  }
  default:
    st->extendedError = IH264VDEC_EX_ERR_INV_ARG_IN_CONTROL_CALL;
    return XDM_EUNSUPPORTED;
  }
}

int32_t VIDDEC2_process(VIDDEC2_Handle d, XDM1_BufDesc* in, XDM_BufDesc* out, IVIDDEC2_InArgs* inArgs,
                        IVIDDEC2_OutArgs* outArgs) {
  // Without valid outArgs nothing can be reported, so the call returns plain XDM_EFAIL. After
  // this, outArgs is zeroed except for size, and each failure sets extendedError.
  if (d == nullptr || outArgs == nullptr || outArgs->size != sizeof(IVIDDEC2_OutArgs))
    return XDM_EFAIL;
  const int32_t size = outArgs->size;
  std::memset(outArgs, 0, sizeof *outArgs);
  outArgs->size = size;
  if (inArgs == nullptr || inArgs->size != sizeof(IVIDDEC2_InArgs))
    return fail(outArgs, IH264VDEC_EX_ERR_INV_ARG_IN_PROCESS_CALL);
  if (inArgs->inputID <= 0)
    return fail(outArgs, IH264VDEC_EX_ERR_WRONG_INPUT_ID);
  if (codec_fault_hit(CodecCall::viddec_process)) {
    // An injected failure still hands the input buffer back, as a real failure does.
    outArgs->freeBufID[0] = inArgs->inputID;
    return fail(outArgs, static_cast<int32_t>(CODEC_ERR_INJECTED));
  }
  // This call's buffer is never kept as a reference.
  outArgs->freeBufID[0] = inArgs->inputID;
  // numBytes may not exceed the input buffer. Both output planes must exist; their sizes are
  // checked against each picture below.
  if (in == nullptr || in->numBufs < 1 || in->descs[0].buf == nullptr || inArgs->numBytes < 0 ||
      inArgs->numBytes > in->descs[0].bufSize)
    return fail(outArgs, IH264VDEC_EX_ERR_INV_ARG_IN_PROCESS_CALL);
  if (out == nullptr || out->numBufs < 2 || out->bufs == nullptr || out->bufSizes == nullptr ||
      out->bufs[0] == nullptr || out->bufs[1] == nullptr)
    return fail(outArgs, IH264VDEC_EX_ERR_INSUFF_BUFSIZE | kFatal);

  int r = 0;
  // While draining, no input is read; the call only collects one held-back picture.
  if (d->draining)
    goto receive;
  {
  // libavcodec reads a little past the end of its input: give it padding.
  const size_t n = static_cast<size_t>(inArgs->numBytes);
  d->padded.assign(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  std::memcpy(d->padded.data(), in->descs[0].buf, n);
  av().av_packet_unref(d->pkt);
  // The packet points at the padded copy without owning it. data and size are cleared after
  // sending, so the packet never keeps pointing into the vector the next call reassigns.
  d->pkt->data = d->padded.data();
  d->pkt->size = static_cast<int>(n);
  // The whole input counts as consumed, whether or not a picture comes out.
  outArgs->bytesConsumed = inArgs->numBytes;
  r = av().avcodec_send_packet(d->ctx, d->pkt);
  d->pkt->data = nullptr;
  d->pkt->size = 0;
  // EAGAIN means pictures are waiting to be received; the receive loop below takes them.
  if (r < 0 && r != AVERROR(EAGAIN))
    return fail(outArgs, IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION);
  }

receive:
  int shown = 0;
  // The loop runs until libavcodec has no picture ready, so every ready picture is taken from it.
  // Only the first is copied out.
  while ((r = av().avcodec_receive_frame(d->ctx, d->frame)) == 0) {
    AVFrame* f = d->frame;
    if (shown > 0) {
      platform_logf("[h264dec] a second picture from one access unit dropped\n");
      av().av_frame_unref(f);
      continue;
    }
    // Only 4:2:0 planar pictures can be converted to NV12; any other format fails fatally.
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
      av().av_frame_unref(f);
      return fail(outArgs, IH264VDEC_EX_ERR_UNSUPP_CHROMA_FORMAT_IDC | kFatal);
    }
    // A picture larger than the creation maximums, or smaller than 2x2, fails fatally.
    if (f->width > d->create.viddecParams.maxWidth || f->height > d->create.viddecParams.maxHeight ||
        f->width < 2 || f->height < 2) {
      av().av_frame_unref(f);
      return fail(outArgs, IH264VDEC_EX_ERR_UNSUPP_RESOLUTION | kFatal);
    }
    const int32_t pitch = pitch_of(f->width);
    // The products are computed in 64 bits so pitch times height cannot overflow. For example,
    // 1920x1080 needs 2073600 luma bytes and 1036800 chroma bytes.
    if (int64_t{out->bufSizes[0]} < int64_t{pitch} * f->height ||
        int64_t{out->bufSizes[1]} < int64_t{pitch} * (f->height / 2)) {
      av().av_frame_unref(f);
      return fail(outArgs, IH264VDEC_EX_ERR_INSUFF_BUFSIZE | kFatal);
    }
    copy_nv12(f, out->bufs[0], out->bufs[1], pitch);
    d->out_w = f->width;
    d->out_h = f->height;
    IVIDEO1_BufDesc& b = outArgs->displayBufs[0];
    b.numBufs = 2;
    b.frameWidth = f->width;
    b.frameHeight = f->height;
    b.framePitch = pitch;
    b.bufDesc[0] = {out->bufs[0], pitch * f->height, 0};
    b.bufDesc[1] = {out->bufs[1], pitch * (f->height / 2), 0};
    b.frameType = f->key_frame ? 3 : f->pict_type == AV_PICTURE_TYPE_I ? 0 : f->pict_type == AV_PICTURE_TYPE_B ? 2 : 1;
    b.contentType = 0;
    b.chromaFormat = XDM_YUV_420SP;
    b.extendedError = f->decode_error_flags ? IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION : 0;
    outArgs->decodedBufs = b;
    // outputID names this call's input; while draining, that is the ID passed to the draining
    // call.
    outArgs->outputID[0] = inArgs->inputID;
    outArgs->extendedError = b.extendedError;
    shown++;
    av().av_frame_unref(f);
    if (d->draining)
      break;  // one held-back picture per call
  }
  // The drain ends at the first call that finds no picture. The decoder is flushed and the call
  // fails with extended error 0, telling the caller the stream is done.
  if (d->draining && shown == 0) {
    // Everything is out: the decoder takes a new stream from the next call.
    av().avcodec_flush_buffers(d->ctx);
    d->draining = false;
    return fail(outArgs, 0);
  }
  // Also reached when no picture was ready yet; displayBufs then stays zeroed.
  return XDM_EOK;
}

const char* h264vdec_error_text(int32_t code) {
  static const char* const names[84] = {
      "",
      "IH264VDEC_EX_ERR_DANGLING_FLD",
      "IH264VDEC_EX_ERR_INVALID_SPS_CNT",
      "IH264VDEC_EX_ERR_INVALID_LEVEL",
      "IH264VDEC_EX_ERR_INVALID_CONSTRAINT_SET3_FLAG",
      "IH264VDEC_EX_ERR_UNSUPP_PROFILE_IDC",
      "IH264VDEC_EX_ERR_UNSUPP_CHROMA_FORMAT_IDC",
      "IH264VDEC_EX_ERR_SCAL_LIST_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_INV_MAX_FRM_NUM",
      "IH264VDEC_EX_ERR_WRONG_POC",
      "IH264VDEC_EX_ERR_MAX_POC_CYCLE_EXCEEDED",
      "IH264VDEC_EX_ERR_INV_POC_TYPE",
      "IH264VDEC_EX_ERR_NO_OF_REF_FRMS_EXCEEDED",
      "IH264VDEC_EX_ERR_UNSUPP_RESOLUTION",
      "IH264VDEC_EX_ERR_MAXCPBCNT_EXCEEDED",
      "IH264VDEC_EX_ERR_LEVEL_SEQ_PAR_SETID_EXCEEDED",
      "IH264VDEC_EX_ERR_CABAC_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_WEIGHTED_PRED_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_INV_SLICE_QP",
      "IH264VDEC_EX_ERR_INV_CHROMA_QP_OFFSET",
      "IH264VDEC_EX_ERR_INV_INFERENCE_FLAG",
      "IH264VDEC_EX_ERR_CHANGE_IN_RESO",
      "IH264VDEC_EX_ERR_FIRST_MB_IN_SLICE",
      "IH264VDEC_EX_ERR_FMO_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_MAX_PPS_CNT_EXCEEDED",
      "IH264VDEC_EX_ERR_INV_SLICE_TYPE",
      "IH264VDEC_EX_ERR_INV_PPS_ID",
      "IH264VDEC_EX_ERR_INV_DPB_LIMIT",
      "IH264VDEC_EX_ERR_NALU_TYPE_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_INV_ASPECT_RATIO_IDC",
      "IH264VDEC_EX_ERR_LEVEL_LIMIT_VIOLATED",
      "IH264VDEC_EX_ERR_INV_MAX_REFIDX",
      "IH264VDEC_EX_ERR_FRAME_NUM_ERROR",
      "IH264VDEC_EX_ERR_UNSUPPORTED_SLICE_TYPE",
      "IH264VDEC_EX_ERR_GARBAGE_DATA_IN_BITSTREAM",
      "IH264VDEC_EX_ERR_MAX_NO_DATA_IN_NALU",
      "IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION",
      "IH264VDEC_EX_ERR_NO_NAL_SYNC_MARKER",
      "IH264VDEC_EX_ERR_MISSING_MBS",
      "IH264VDEC_EX_ERR_CORRU_IN_MB_DATA",
      "IH264VDEC_EX_ERR_RS_NOT_SUPP",
      "IH264VDEC_EX_ERR_INV_CROPPING",
      "IH264VDEC_EX_ERR_SLICE_ALFA_C0_OFFSET",
      "IH264VDEC_EX_ERR_SLICE_BETA_OFFSET",
      "IH264VDEC_EX_ERR_INV_MAX_WEIGHT_BIPRED_IDC",
      "IH264VDEC_EX_ERR_INV_IDR_PIC_ID",
      "IH264VDEC_EX_ERR_INV_PIC_ORDER_CNT_LSB",
      "IH264VDEC_EX_ERR_INV_DEBLOCKING_FILT_IDC",
      "IH264VDEC_EX_ERR_INV_REFIDX",
      "IH264VDEC_EX_ERR_INV_FIRST_MB_IN_SLICE",
      "IH264VDEC_EX_ERR_INV_CABAC_IDC",
      "IH264VDEC_EX_ERR_INSUFF_BUFSIZE",
      "IH264VDEC_EX_ERR_INV_ARG_IN_PROCESS_CALL",
      "IH264VDEC_EX_ERR_INV_IMPLEMENTATION_ID",
      "IH264VDEC_EX_ERR_INV_CODEC_ID",
      "IH264VDEC_EX_ERR_INV_ARG_IN_CONTROL_CALL",
      "IH264VDEC_EX_ERR_ALGO_NOT_ACTIVATED",
      "IH264VDEC_EX_ERR_RESOURCE_NOT_INITIALIZED",
      "IH264VDEC_EX_ERR_INVALID_LEVEL_SETTING_TO_4_2",
      "IH264VDEC_EX_ERR_INAPPROPRIATE_LEVEL_FOR_GIVEN_RESOLN",
      "IH264VDEC_EX_ERR_INVALID_DYNAMIC_PARAMS_SIZE",
      "IH264VDEC_EX_ERR_DISPLAY_WIDTH_DYNAMIC_CHANGE_INVALID",
      "IH264VDEC_EX_ERR_INVALID_DISPLAY_WIDTH",
      "IH264VDEC_EX_ERR_DISPLAY_WIDTH_NOT_MULTIPLE_OF_32",
      "IH264VDEC_EX_ERR_RESET_HDVICP_VALUE_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_FRAME_ORDER_DYNAMIC_CHANGE_INVALID",
      "IH264VDEC_EX_ERR_FRAME_ORDER_INVALID",
      "IH264VDEC_EX_ERR_DECODE_HEADER_VALUE_INVALID",
      "IH264VDEC_EX_ERR_UNALIGNED_PIC_BUFFER",
      "IH264VDEC_EX_ERR_HEADER_NOT_FOUND",
      "IH264VDEC_EX_ERR_INVALID_HEADER_FOUND",
      "IH264VDEC_EX_ERR_VERSION_BUFFER_INVALID",
      "IH264VDEC_EX_ERR_SEI_VUI_BUFFER_INVALID",
      "IH264VDEC_EX_ERR_FRAME_SKIP_NOT_IMPLEMENTED",
      "IH264VDEC_EX_ERR_NEW_FRAME_LOGIC_NOT_IMPLEMENTED",
      "IH264VDEC_EX_ERR_MB_DATA_NOT_SUPPORTED",
      "IH264VDEC_EX_ERR_WRONG_INPUT_ID",
      "IH264VDEC_EX_ERR_SEI_NAL",
      "IH264VDEC_EX_ERR_INVALID_RESERVED_BITS",
      "IH264VDEC_EX_ERR_REF_FRAME_IN_ERROR",
      "IH264VDEC_EX_ERR_GET_DATA_FXN_NULL",
      "IH264VDEC_EX_ERR_CALLBK",
      "IH264VDEC_EX_ERR_UNSUPPORTED_SLICEMODE_IN_MBAFF",
      "IH264VDEC_EX_ERR_UNINTENSIONAL_FRAME_LOST",
  };
  // Only the low seven bits select a name, and higher bits are ignored. Index 0 and any index past
  // the 84 entries give an empty string.
  const int low = code & 0x7f;
  return low < 84 ? names[low] : "";
}
