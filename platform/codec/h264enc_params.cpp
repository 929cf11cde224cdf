#include "platform/codec/h264enc_params.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numeric>

const IH264VENC_Params H264VENC_DEFAULT_PARAMS = {
    {
        sizeof(IH264VENC_Params),
        XDM_DEFAULT,          // encodingPreset
        IVIDEO_LOW_DELAY,     // rateControlPreset
        1088,                 // maxHeight
        1920,                 // maxWidth
        30000,                // maxFrameRate
        10000000,             // maxBitRate
        XDM_BYTE,             // dataEndianness
        1,                    // maxInterFrameInterval
        XDM_YUV_420SP,        // inputChromaFormat
        IVIDEO_PROGRESSIVE,   // inputContentType
        XDM_YUV_420SP,        // reconChromaFormat
    },
    IH264_HIGH_PROFILE,  // profileIdc
    40,                  // levelIdc
    0,                   // Log2MaxFrameNumMinus4
    0,                   // ConstraintSetFlag
    1,                   // entropyMode
    1,                   // transform8x8FlagIntraFrame
    1,                   // transform8x8FlagInterFrame
    0,                   // enableVUIparams
    0,                   // meAlgo
    0,                   // seqScalingFlag
    2,                   // encQuality
    0,                   // enableARM926Tcm
    0,                   // enableDDRbuff
    IH264_SLICEMODE_NONE,
    0,                   // numTemporalLayers
    0,                   // svcSyntaxEnable
    0,                   // EnableLongTermFrame
    IVIDEO_ENTIREFRAME,  // outputDataMode
    IH264_BYTESTREAM,    // sliceFormat
};

const IH264VENC_VUIParams H264VENC_DEFAULT_VUIPARAMS = {
    0,     // aspectRatioInfoPresentFlag
    0,     // overscanInfoPresentFlag
    0,     // overscanAppropriateFlag
    0,     // videoSignalTypePresentFlag
    5,     // videoFormat: unspecified
    0,     // videoFullRangeFlag
    0,     // colourDescriptionPresentFlag
    2,     // colourPrimaries: unspecified
    2,     // transferCharacteristics
    2,     // matrixCoefficients
    1,     // timingInfoPresentFlag
    1000,  // numUnitsInTicks
    60000, // timeScale: 30 pictures per second
    1,     // fixedFrameRateFlag
    0,     // nalHrdParameterspresentFlag
    0,     // picStructPresentFlag
    0,     // bitstreamRestrictionFlag
};

const IH264VENC_DynamicParams H264VENC_DEFAULT_DYNAMICPARAMS = {
    {
        sizeof(IH264VENC_DynamicParams),
        1080,      // inputHeight
        1920,      // inputWidth
        30000,     // refFrameRate
        30000,     // targetFrameRate
        6000000,   // targetBitRate
        30,        // intraFrameInterval
        0,         // generateHeader
        0,         // captureWidth
        IVIDEO_NA_FRAME,
        0,         // interFrameInterval
        0,         // mbDataFlag
    },
    0,     // sliceSize
    0,     // airRate
    28,    // intraFrameQP
    28,    // interPFrameQP
    -1,    // initQ
    51,    // rcQMax
    0,     // rcQMin
    51,    // rcQMaxI
    0,     // rcQMinI
    1,     // rcAlgo
    1000,  // maxDelay
    1,     // aspectRatioX
    1,     // aspectRatioY
    0,     // lfDisableIdc
    0,     // enableBufSEI
    0,     // enablePicTimSEI
    0,     // perceptualRC
    30,    // idrFrameInterval
    0,     // mvSADoutFlag
    0,     // resetHDVICPeveryFrame
    0,     // enableROI
    0,     // metaDataGenerateConsume
    0,     // maxBitrateCVBR
    0,     // interlaceRefMode
    0,     // enableGDR
    5,     // GDRduration
    30,    // GDRinterval
    0,     // LongTermRefreshInterval
    0,     // UseLongTermFrame
    0,     // SetLongTermFrame
    nullptr,  // VUI_Buffer
    nullptr,  // CustomScaleMatrix_Buffer
    0,     // CVBRsensitivity
    216,   // CVBRminbitrate
    0,     // LBRmaxpicsize
    0,     // LBRminpicsize
    0,     // LBRskipcontrol
    0,     // reserved0
    0,     // reserved1
    nullptr,  // putDataGetSpaceFxn
    nullptr,  // dataSyncHandle
};

namespace {

constexpr int32_t kLevels[] = {9, 10, 11, 12, 13, 20, 21, 22, 30, 31, 32, 40, 41, 42, 50, 51};

bool level_known(int32_t level) {
  return std::find(std::begin(kLevels), std::end(kLevels), level) != std::end(kLevels);
}

bool qp_ok(int32_t qp) { return qp >= 0 && qp <= 51; }

}  // namespace

int32_t h264enc_check_create(const IVIDENC1_Params* params, IH264VENC_Params* out) {
  if (params == nullptr)
    return IH264VENC_ERR_PARAMSIZE;
  if (params->size == sizeof(IH264VENC_Params)) {
    std::memcpy(out, params, sizeof *out);
  } else if (params->size == sizeof(IVIDENC1_Params)) {
    *out = H264VENC_DEFAULT_PARAMS;
    out->videncParams = *params;
    out->videncParams.size = sizeof(IH264VENC_Params);
  } else {
    return IH264VENC_ERR_PARAMSIZE;
  }
  const IVIDENC1_Params& b = out->videncParams;
  if (out->profileIdc != IH264_BASELINE_PROFILE && out->profileIdc != IH264_MAIN_PROFILE &&
      out->profileIdc != IH264_HIGH_PROFILE)
    return IH264VENC_ERR_PROFILEIDC;
  if (b.inputChromaFormat != XDM_YUV_420SP)
    return IH264VENC_ERR_CHROMAFORMAT;
  if (b.maxWidth < 16 || b.maxWidth > 4096 || b.maxHeight < 16 || b.maxHeight > 4096)
    return IH264VENC_ERR_MAXSIZE;
  if (b.maxFrameRate <= 0)
    return IH264VENC_ERR_FRAMERATE;
  if (b.maxBitRate < 0)
    return IH264VENC_ERR_BITRATE;
  if (!level_known(out->levelIdc))
    return IH264VENC_ERR_LEVEL_NOT_FOUND;
  if (out->sliceMode != IH264_SLICEMODE_NONE && out->sliceMode != IH264_SLICEMODE_ROWS)
    return IH264VENC_ERR_SLICEMODE;
  return 0;
}

int32_t h264enc_check_dynamic(const IH264VENC_Params& create, const IVIDENC1_DynamicParams* params,
                              IH264VENC_DynamicParams* out, IH264VENC_VUIParams* vui, bool* vui_given) {
  if (params == nullptr)
    return IH264VENC_ERR_PARAMSIZE;
  if (params->size == sizeof(IH264VENC_DynamicParams)) {
    std::memcpy(out, params, sizeof *out);
  } else if (params->size == sizeof(IVIDENC1_DynamicParams)) {
    *out = H264VENC_DEFAULT_DYNAMICPARAMS;
    out->videncDynamicParams = *params;
    out->videncDynamicParams.size = sizeof(IH264VENC_DynamicParams);
    out->idrFrameInterval = params->intraFrameInterval;
  } else {
    return IH264VENC_ERR_PARAMSIZE;
  }
  IVIDENC1_DynamicParams& d = out->videncDynamicParams;
  const IVIDENC1_Params& c = create.videncParams;
  const bool fields = c.inputContentType == IVIDEO_INTERLACED;
  if (d.inputWidth < 16 || d.inputWidth > c.maxWidth || (d.inputWidth & 1))
    return IH264VENC_ERR_INPUTWIDTH;
  if (d.inputHeight < 16 || d.inputHeight > c.maxHeight || (d.inputHeight & (fields ? 3 : 1)))
    return IH264VENC_ERR_INPUTHEIGHT;
  if (d.captureWidth == 0)
    d.captureWidth = d.inputWidth;
  if (d.captureWidth < d.inputWidth)
    return IH264VENC_ERR_CAPTUREWIDTH;
  if (d.targetFrameRate <= 0 || d.targetFrameRate > c.maxFrameRate)
    return IH264VENC_ERR_FRAMERATE;
  const bool fixed_qp = c.rateControlPreset == IVIDEO_NONE ||
                        (c.rateControlPreset == IVIDEO_USER_DEFINED && out->rcAlgo == 4);
  if (d.targetBitRate < 0 || (c.maxBitRate > 0 && d.targetBitRate > c.maxBitRate) ||
      (!fixed_qp && d.targetBitRate == 0))
    return IH264VENC_ERR_BITRATE;
  if (!qp_ok(out->rcQMax) || !qp_ok(out->rcQMin) || !qp_ok(out->rcQMaxI) || !qp_ok(out->rcQMinI) ||
      out->rcQMin > out->rcQMax || out->rcQMinI > out->rcQMaxI)
    return IH264VENC_ERR_QPRANGE;
  if ((out->intraFrameQP != -1 && !qp_ok(out->intraFrameQP)) ||
      (out->interPFrameQP != -1 && !qp_ok(out->interPFrameQP)))
    return IH264VENC_ERR_QPRANGE;
  if (d.intraFrameInterval < 0 || out->idrFrameInterval < 0 || out->maxDelay < 0)
    return IH264VENC_ERR_INTERFRAMEINTERVAL;
  if (d.interFrameInterval > 1)
    return IH264VENC_ERR_INTERFRAMEINTERVAL;
  if (create.sliceMode == IH264_SLICEMODE_ROWS && create.outputDataMode == IVIDEO_SLICEMODE &&
      out->putDataGetSpaceFxn == nullptr)
    return IH264VENC_ERR_SLICEMODE;
  if (out->sliceSize < 0)
    return IH264VENC_ERR_SLICEMODE;
  if (out->aspectRatioX < 0 || out->aspectRatioX > 65535 || out->aspectRatioY < 0 || out->aspectRatioY > 65535)
    return IH264VENC_ERR_PIXELRANGE;
  *vui_given = out->VUI_Buffer != nullptr;
  *vui = *vui_given ? *out->VUI_Buffer : H264VENC_DEFAULT_VUIPARAMS;
  if (*vui_given) {
    if (vui->timeScale <= 0)
      return IH264VENC_ERR_TIMESCALE;
    if (vui->numUnitsInTicks <= 0)
      return IH264VENC_ERR_NUMUNITSINTICKS;
  }
  // The copy keeps no pointer to the caller's VUI block.
  out->VUI_Buffer = nullptr;
  return 0;
}

bool h264enc_interlaced(const H264EncConfig& cfg) {
  return cfg.create.videncParams.inputContentType == IVIDEO_INTERLACED;
}

bool h264enc_pic_struct(const H264EncConfig& cfg) {
  return h264enc_interlaced(cfg) && cfg.dyn.enablePicTimSEI != 0 && cfg.vui_given &&
         cfg.vui.picStructPresentFlag != 0;
}

void h264enc_picture_rate(const H264EncConfig& cfg, uint32_t* num, uint32_t* den) {
  uint64_t n, d;
  if (cfg.vui_given) {
    // A tick is a field: every frame, progressive or interlaced, lasts two.
    n = static_cast<uint64_t>(cfg.vui.timeScale);
    d = static_cast<uint64_t>(cfg.vui.numUnitsInTicks) * 2;
  } else {
    n = static_cast<uint64_t>(cfg.dyn.videncDynamicParams.targetFrameRate);
    d = 1000;
  }
  const uint64_t g = std::gcd(n, d);
  *num = static_cast<uint32_t>(n / g);
  *den = static_cast<uint32_t>(d / g);
}

bool h264enc_slice_output(const H264EncConfig& cfg) {
  return cfg.create.sliceMode == IH264_SLICEMODE_ROWS && cfg.create.outputDataMode == IVIDEO_SLICEMODE;
}

double h264enc_pixel_rate(const H264EncConfig& cfg) {
  uint32_t num = 0, den = 1;
  h264enc_picture_rate(cfg, &num, &den);
  const IVIDENC1_DynamicParams& d = cfg.dyn.videncDynamicParams;
  return double(d.inputWidth) * d.inputHeight * num / (den ? den : 1);
}

const char* h264enc_preset(const H264EncConfig& cfg) {
  const IVIDENC1_Params& c = cfg.create.videncParams;
  if (c.encodingPreset == XDM_HIGH_QUALITY)
    return "faster";
  if (c.encodingPreset == XDM_HIGH_SPEED)
    return "superfast";
  // One thread codes every picture (its NAL units come out in order during
  // the call), beside the capture, burn-in and record threads. It keeps real
  // time only while it needs well under half a core, so that a busy process
  // sharing its core cannot make it fall behind: at 1080p30 or 720p60
  // superfast needs about 0.4 of a core, veryfast 0.5 to 0.6, too much.
  // veryfast stays up to half of 1080p30's pixel rate (720p30, 576p50,
  // 480p60 and below), where it needs under 0.3.
  return h264enc_pixel_rate(cfg) > kH264VeryfastMaxPixelRate ? "superfast" : "veryfast";
}

int h264enc_x264_params(const H264EncConfig& cfg, bool tff, x264_param_t* p) {
  const IH264VENC_Params& c = cfg.create;
  const IH264VENC_DynamicParams& dp = cfg.dyn;
  const IVIDENC1_DynamicParams& d = dp.videncDynamicParams;

  if (x264_param_default_preset(p, h264enc_preset(cfg), "zerolatency") < 0)
    return -1;

  // One thread and no look-ahead: the picture's NAL units come out in order
  // during the call that takes it.
  p->i_threads = 1;
  p->b_sliced_threads = 0;
  p->i_lookahead_threads = 1;
  p->i_sync_lookahead = 0;
  p->rc.i_lookahead = 0;
  p->b_deterministic = 1;

  p->i_csp = X264_CSP_NV12;
  p->i_width = d.inputWidth;
  p->i_height = d.inputHeight;
  uint32_t num = 0, den = 0;
  h264enc_picture_rate(cfg, &num, &den);
  p->i_fps_num = num;
  p->i_fps_den = den;
  p->i_timebase_num = den;
  p->i_timebase_den = num;
  p->b_vfr_input = 0;

  // Every key picture is an IDR with its parameter sets; only the cadence
  // and forced pictures make them.
  const int32_t gop = dp.idrFrameInterval > 0 ? dp.idrFrameInterval : d.intraFrameInterval;
  p->i_keyint_max = gop > 0 ? gop : X264_KEYINT_MAX_INFINITE;
  p->i_keyint_min = 1;
  p->i_scenecut_threshold = 0;
  p->b_open_gop = 0;
  p->b_intra_refresh = 0;
  p->i_bframe = 0;
  p->i_frame_reference = 1;
  p->b_annexb = 1;
  p->b_repeat_headers = 1;
  p->b_aud = 0;
  p->i_nal_hrd = X264_NAL_HRD_NONE;
  // Interlaced frames: each macroblock pair coded as a frame or as its two
  // fields, whichever fits (the stream is then not progressive, and at least
  // Main profile). The field order goes into the slice headers' field order
  // counts and, when asked for, each frame's pic_struct.
  p->b_interlaced = h264enc_interlaced(cfg) ? 1 : 0;
  p->b_tff = tff ? 1 : 0;
  p->b_pic_struct = h264enc_pic_struct(cfg) ? 1 : 0;
  p->b_fake_interlaced = 0;

  // Profile: libx264 names the profile from the tools in use.
  p->i_level_idc = c.levelIdc;
  p->i_cqm_preset = 0;
  switch (c.profileIdc) {
  case IH264_BASELINE_PROFILE:
    p->b_cabac = 0;
    p->analyse.b_transform_8x8 = 0;
    p->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
    break;
  case IH264_MAIN_PROFILE:
    p->b_cabac = c.entropyMode == 1;
    p->analyse.b_transform_8x8 = 0;
    // Weighted prediction is a Main tool: the stream says Main even with CAVLC.
    p->analyse.i_weighted_pred = X264_WEIGHTP_SIMPLE;
    break;
  default:
    p->b_cabac = c.entropyMode == 1;
    p->analyse.b_transform_8x8 = 1;
    p->analyse.i_weighted_pred = X264_WEIGHTP_SIMPLE;
    if (c.seqScalingFlag)
      p->i_cqm_preset = X264_CQM_JVT;
    break;
  }
  // libx264 has no weighted prediction of interlaced frames.
  if (p->b_interlaced)
    p->analyse.i_weighted_pred = X264_WEIGHTP_NONE;
  p->b_deblocking_filter = dp.lfDisableIdc != 1;

  // VUI.
  const IH264VENC_VUIParams& v = cfg.vui;
  // The sample aspect ratio goes into the stream when the VUI block says so
  // (or, without a block, when it is not square).
  const bool sar = cfg.vui_given ? v.aspectRatioInfoPresentFlag != 0
                                 : !(dp.aspectRatioX == 1 && dp.aspectRatioY == 1);
  if (sar && dp.aspectRatioX > 0 && dp.aspectRatioY > 0) {
    p->vui.i_sar_width = dp.aspectRatioX;
    p->vui.i_sar_height = dp.aspectRatioY;
  }
  if (v.videoSignalTypePresentFlag) {
    p->vui.i_vidformat = v.videoFormat;
    p->vui.b_fullrange = v.videoFullRangeFlag;
    if (v.colourDescriptionPresentFlag) {
      p->vui.i_colorprim = v.colourPrimaries;
      p->vui.i_transfer = v.transferCharacteristics;
      p->vui.i_colmatrix = v.matrixCoefficients;
    }
  }

  // Slices: one per picture, or sliceSize macroblock rows each.
  p->i_slice_count = 0;
  p->i_slice_max_size = 0;
  p->i_slice_max_mbs = 0;
  if (c.sliceMode == IH264_SLICEMODE_ROWS && dp.sliceSize > 0)
    p->i_slice_max_mbs = dp.sliceSize * ((d.inputWidth + 15) / 16);

  // Rate control.
  p->rc.i_qp_min = std::min(dp.rcQMin, dp.rcQMinI);
  p->rc.i_qp_max = std::max(dp.rcQMax, dp.rcQMaxI);
  p->rc.i_aq_mode = X264_AQ_NONE;
  p->rc.b_mb_tree = 0;
  p->rc.f_rate_tolerance = 0.25f;
  int algo = dp.rcAlgo;
  switch (c.videncParams.rateControlPreset) {
  case IVIDEO_LOW_DELAY: algo = 0; break;
  case IVIDEO_STORAGE:
  case IVIDEO_TWOPASS: algo = 1; break;
  case IVIDEO_NONE: algo = 4; break;
  case IVIDEO_USER_DEFINED: break;
  default: algo = 1; break;
  }
  const int kbps = static_cast<int>((static_cast<int64_t>(d.targetBitRate) + 500) / 1000);
  const int delay_ms = dp.maxDelay > 0 ? dp.maxDelay : 1000;
  switch (algo) {
  case 4: {
    const int qp_p = dp.interPFrameQP >= 0 ? dp.interPFrameQP : 28;
    const int qp_i = dp.intraFrameQP >= 0 ? dp.intraFrameQP : qp_p;
    p->rc.i_rc_method = X264_RC_CQP;
    // QP 0 would make the stream lossless (another profile).
    p->rc.i_qp_constant = std::clamp(qp_p, std::max(1, p->rc.i_qp_min), std::max(1, p->rc.i_qp_max));
    p->rc.f_ip_factor = static_cast<float>(std::pow(2.0, (qp_p - qp_i) / 6.0));
    break;
  }
  case 2:
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = kbps;
    break;
  case 0:
  case 5:
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = kbps;
    p->rc.i_vbv_max_bitrate = kbps;
    p->rc.i_vbv_buffer_size = std::max(1, static_cast<int>(static_cast<int64_t>(kbps) * delay_ms / 1000));
    break;
  default: {
    p->rc.i_rc_method = X264_RC_ABR;
    p->rc.i_bitrate = kbps;
    int peak = static_cast<int>((static_cast<int64_t>(dp.maxBitrateCVBR) + 500) / 1000);
    if (peak < kbps)
      peak = static_cast<int>(static_cast<int64_t>(kbps) * 110 / 100);
    p->rc.i_vbv_max_bitrate = peak;
    p->rc.i_vbv_buffer_size = std::max(1, static_cast<int>(static_cast<int64_t>(peak) * delay_ms / 1000));
    break;
  }
  }
  return 0;
}
