/*
 * Turns the encoder settings into create-time and run-time parameter records for the H.264 and
 * JPEG codecs, and names codec error codes for the log. h264_build_params is the main path: it
 * fills the create record, picks a level through h264_choose_level, takes the quantiser limits
 * from a rate-mode row and the VUI clock from h264_vui_timing, then repoints the dynamic record at
 * its VUI block. H264Runtime keeps the dynamic and VUI records together, so h264_runtime_fixup
 * must run again whenever that pair is copied or reset. jpeg_build_params is the simpler JPEG
 * counterpart, and h264_dump_params logs every field of a built pair.
 */
#include "capture/encoder_params.h"

#include <climits>
#include <cstdio>
#include <numeric>

#include "core/log.h"

// h264_level_candidate scans these rows in order and returns the first whose limits all fit, so
// the order decides the result.
const H264LevelLimit kH264Levels[16] = {
    {10, 1485, 99, 64, 80},           {9, 1485, 99, 128, 160},
    {11, 3000, 396, 192, 240},        {12, 6000, 396, 384, 480},
    {13, 11880, 396, 768, 960},       {20, 11880, 396, 2000, 2500},
    {21, 19800, 792, 4000, 5000},     {22, 20250, 1620, 4000, 5000},
    {30, 40500, 1620, 10000, 12500},  {31, 108000, 3600, 14000, 17500},
    {32, 216000, 5120, 20000, 25000}, {40, 245760, 8192, 20000, 25000},
    {41, 245760, 8192, 50000, 62500}, {42, 522240, 8704, 50000, 62500},
    {50, 589824, 22080, 135000, 168750}, {51, 983040, 36864, 240000, 300000},
};

namespace {

// Indexed by rate mode 0 to 6; h264_rate_mode maps any other index to row 0.
constexpr RateModeRow kRateModes[7] = {
    {51, 0, 51, 0, 6}, {45, 0, 42, 0, 1},   {51, 0, 51, 0, 2},   {45, 10, 42, 8, 1},
    {45, 20, 42, 15, 1}, {51, 30, 51, 23, 1}, {51, 40, 51, 30, 1},
};

constexpr int32_t kMaxBitRate = 50000000;
constexpr int32_t kMaxFrameRate = 60000;

}  // namespace

RateModeRow h264_rate_mode(int mode) {
  return kRateModes[mode >= 0 && mode <= 6 ? mode : 0];
}

// frame_rate_mhz is in thousandths of a frame per second. Example: 1920x1080 progressive at 30000
// gives 120 x 68 = 8160 macroblocks and 8160 * 30000 / 1000 = 244800 per second, and the first row
// that fits both at up to 20000 kbps is level 40. Returns 10 when no row fits.
int h264_level_candidate(int width, int height, bool field_pictures, int frame_rate_mhz, uint32_t bit_rate,
                         int profile) {
  // Field pictures are woven into interlaced frames: a frame is two fields'
  // macroblock rows high (its height in pairs of rows), and comes at half
  // the field rate.
  const int64_t mbs = int64_t{(width + 15) / 16} * (field_pictures ? (height + 31) / 32 * 2 : (height + 15) / 16);
  const int64_t mb_rate = mbs * frame_rate_mhz / (field_pictures ? 2000 : 1000);
  const int64_t kbps = bit_rate / 1000;
  // For High profile the row's larger bit-rate ceiling is compared with the requested rate.
  for (const H264LevelLimit& row : kH264Levels) {
    const int64_t max_br = profile == IH264_HIGH_PROFILE ? row.max_br_high : row.max_br;
    if (row.max_mbps >= mb_rate && row.max_fs >= mbs && max_br >= kbps)
      return row.level_idc;
  }
  return 10;
}

// The requested level is kept unless it is below the candidate. A candidate of 9 with a request of
// 10 also switches to 9: the row for 10 comes first in the table, so a candidate of 9 means that
// row failed.
int h264_choose_level(const EncoderSettings& s) {
  const int candidate = h264_level_candidate(s.width, s.height, s.field_pictures, s.frame_rate, s.bit_rate,
                                             s.h264_profile);
  int level = s.h264_level;
  if (level < candidate || (candidate == 9 && level == 10)) {
    level = candidate;
    log_printf("h264Params.levelIdc set to %u\n", static_cast<unsigned>(level));
  }
  // Field pictures clamp the level to 21 through 41, even above the candidate or the request.
  if (s.field_pictures) {
    if (level < 21)
      level = 21;
    if (level > 41)
      level = 41;
  }
  return level;
}

// r is the frame rate in thousandths and decimation the divider applied to the input. Example: r
// 29970, decimation 1 gives time scale 60000 with 1001 units per tick and target (29970 + 499) /
// 500 * 500 = 30000; with fields, ticks double to 2002 and the target rounds 14985 up to 15000.
VuiTiming h264_vui_timing(int r, int decimation, bool fields) {
  // A decimation of 0 or below counts as 1, so the division by d is always defined.
  const int d = decimation > 0 ? decimation : 1;
  VuiTiming t{};
  const int64_t input = int64_t{r} * d;
  // Only the undecimated input rates 29970 and 59940 get the 1001-tick clock; any other rate uses
  // r itself as the time scale with 500 units per tick.
  if (input == 29970) {
    t.time_scale = 60000 / d;
    t.num_units_in_ticks = 1001;
  } else if (input == 59940) {
    t.time_scale = 120000 / d;
    t.num_units_in_ticks = 1001;
  } else {
    t.time_scale = r;
    t.num_units_in_ticks = 500;
  }
  int target = r;
  if (fields) {
    t.num_units_in_ticks *= 2;
    target = r / 2;
  }
  // Rounds the target up to a multiple of 500 and caps it at kMaxFrameRate.
  target = (target + 499) / 500 * 500;
  t.target_frame_rate = target > kMaxFrameRate ? kMaxFrameRate : target;
  return t;
}

// Aspect 1 is 4:3 and 2 is 16:9 display aspect; the pixel aspect comes out reduced by the gcd.
// Example: 720x480 at 4:3 gives 1920:2160, which reduces to 8:9. Any other aspect or size returns
// false and leaves 1:1.
bool h264_pixel_aspect(int aspect, int width, int height, int* x, int* y) {
  *x = 1;
  *y = 1;
  if ((aspect != 1 && aspect != 2) || width <= 0 || height <= 0)
    return false;
  int64_t ax = int64_t{height} * (aspect == 1 ? 4 : 16);
  int64_t ay = int64_t{width} * (aspect == 1 ? 3 : 9);
  const int64_t g = std::gcd(ax, ay);
  *x = static_cast<int>(ax / g);
  *y = static_cast<int>(ay / g);
  log_printf("h264 PAR %d:%d DAR %d:%d\n", *x, *y, aspect == 1 ? 4 : 16, aspect == 1 ? 3 : 9);
  return true;
}

// The dynamic record holds a pointer to the VUI block beside it, so this has to run after the
// record is filled or copied; the default assignment in h264_build_params clears it.
void h264_runtime_fixup(H264Runtime* rt) { rt->dyn.VUI_Buffer = &rt->vui; }

// s is modified: an out-of-range rate mode is stored back as 0. The slice callback and its handle
// go into the dynamic record unchanged.
void h264_build_params(EncoderSettings& s, XDM_DataSyncPutGetFxn slice_output, void* slice_handle,
                       IH264VENC_Params* create, H264Runtime* rt) {
  const bool fields = s.field_pictures;
  const bool slices = s.slice_lines > 0;

  IH264VENC_Params& c = *create;
  c = H264VENC_DEFAULT_PARAMS;
  c.videncParams.size = sizeof(IH264VENC_Params);
  c.videncParams.encodingPreset = XDM_USER_DEFINED;
  // A bit rate of 0 turns rate control off and sets the maximum bit rate to 0.
  c.videncParams.rateControlPreset = s.bit_rate == 0 ? IVIDEO_NONE : IVIDEO_USER_DEFINED;
  c.videncParams.maxHeight = s.max_height;
  c.videncParams.maxWidth = s.max_width;
  c.videncParams.maxFrameRate = kMaxFrameRate;
  c.videncParams.maxBitRate = s.bit_rate == 0 ? 0 : kMaxBitRate;
  c.videncParams.dataEndianness = XDM_BYTE;
  c.videncParams.maxInterFrameInterval = 1;
  c.videncParams.inputChromaFormat = XDM_YUV_420SP;
  c.videncParams.reconChromaFormat = XDM_YUV_420SP;
  c.videncParams.inputContentType = fields ? IVIDEO_INTERLACED : IVIDEO_PROGRESSIVE;
  c.profileIdc = s.h264_profile;
  c.levelIdc = h264_choose_level(s);
  c.Log2MaxFrameNumMinus4 = 0;
  c.ConstraintSetFlag = 0;
  // Only non-Baseline profiles get entropy mode 1; Baseline keeps 0.
  c.entropyMode = s.h264_profile == IH264_BASELINE_PROFILE ? 0 : 1;
  c.transform8x8FlagIntraFrame = 0;
  c.transform8x8FlagInterFrame = 0;
  c.enableVUIparams = 4;
  c.meAlgo = 0;
  c.seqScalingFlag = s.h264_profile == IH264_HIGH_PROFILE ? 1 : 0;
  c.encQuality = 3;
  c.enableARM926Tcm = 0;
  c.enableDDRbuff = 0;
  c.sliceMode = slices ? IH264_SLICEMODE_ROWS : IH264_SLICEMODE_NONE;
  c.numTemporalLayers = 0;
  c.svcSyntaxEnable = 0;
  c.EnableLongTermFrame = 0;
  // Slice output is used only when slice_lines is above 0; otherwise the encoder returns whole
  // frames.
  c.outputDataMode = c.sliceMode == IH264_SLICEMODE_NONE ? IVIDEO_ENTIREFRAME : IVIDEO_SLICEMODE;
  c.sliceFormat = IH264_BYTESTREAM;

  if (s.rate_mode > 6 || s.rate_mode < 0)
    s.rate_mode = 0;
  RateModeRow rm = h264_rate_mode(s.rate_mode);
  // (A rate mode read above 6 keeps rcAlgo 1 although it becomes mode 0.)
  const VuiTiming t = h264_vui_timing(s.frame_rate, s.decimation, fields);

  rt->vui = H264VENC_DEFAULT_VUIPARAMS;
  IH264VENC_DynamicParams& d = rt->dyn;
  d = H264VENC_DEFAULT_DYNAMICPARAMS;
  IVIDENC1_DynamicParams& b = d.videncDynamicParams;
  b.size = sizeof(IH264VENC_DynamicParams);
  b.inputHeight = s.height;
  b.inputWidth = s.width;
  b.captureWidth = s.pitch;
  b.targetFrameRate = t.target_frame_rate;
  b.refFrameRate = t.target_frame_rate;
  // The target is capped at maxBitRate and raised to at least 100000, so a bit rate of 0 (maximum
  // 0) still ends at 100000.
  int64_t target = s.bit_rate;
  if (target > c.videncParams.maxBitRate)
    target = c.videncParams.maxBitRate;
  if (target < 100000)
    target = 100000;
  b.targetBitRate = static_cast<int32_t>(target);
  b.intraFrameInterval = s.gop_size;
  d.idrFrameInterval = s.gop_size;
  b.generateHeader = 0;
  b.forceFrame = IVIDEO_NA_FRAME;
  b.interFrameInterval = 0;
  b.mbDataFlag = 0;
  // Slices are counted in rows of 16 lines; e.g. 64 lines gives 4, and lines under 16 give 0.
  d.sliceSize = s.slice_lines / 16;
  d.airRate = 0;
  d.intraFrameQP = 28;
  d.interPFrameQP = 28;
  d.initQ = -1;
  d.rcQMax = rm.rcQMax;
  d.rcQMin = rm.rcQMin;
  d.rcQMaxI = rm.rcQMaxI;
  d.rcQMinI = rm.rcQMinI;
  d.rcAlgo = rm.rcAlgo;
  d.maxDelay = 1000;
  // Writes the pixel aspect straight into the dynamic record; its result decides below whether the
  // VUI signals aspect information.
  const bool aspect = h264_pixel_aspect(s.aspect_ratio, s.width, s.height, &d.aspectRatioX, &d.aspectRatioY);
  d.lfDisableIdc = 0;
  d.enableBufSEI = 0;
  d.enablePicTimSEI = fields ? 1 : 0;
  d.perceptualRC = 0;
  d.mvSADoutFlag = 0;
  d.resetHDVICPeveryFrame = 0;
  d.enableROI = 0;
  d.metaDataGenerateConsume = 0;
  // The CVBR ceiling is 110% of the requested rate, computed in 64 bits and capped at INT32_MAX.
  const int64_t cvbr = int64_t{s.bit_rate} * 110 / 100;
  d.maxBitrateCVBR = static_cast<int32_t>(cvbr > INT32_MAX ? INT32_MAX : cvbr);
  d.interlaceRefMode = fields ? 1 : 0;
  d.enableGDR = 0;
  d.GDRduration = 5;
  d.GDRinterval = 30;
  d.LongTermRefreshInterval = 0;
  d.UseLongTermFrame = 0;
  d.SetLongTermFrame = 0;
  d.CustomScaleMatrix_Buffer = nullptr;
  d.CVBRsensitivity = 0;
  d.CVBRminbitrate = 216;
  d.LBRmaxpicsize = 0;
  d.LBRminpicsize = 0;
  d.LBRskipcontrol = 0;
  d.putDataGetSpaceFxn = slice_output;
  d.dataSyncHandle = slice_handle;

  IH264VENC_VUIParams& v = rt->vui;
  v.numUnitsInTicks = t.num_units_in_ticks;
  v.timeScale = t.time_scale;
  v.videoFormat = 0;
  v.videoFullRangeFlag = 0;
  v.picStructPresentFlag = fields ? 1 : 0;
  v.aspectRatioInfoPresentFlag = aspect ? 1 : 0;
  // Must come after the dynamic record was reset at the default assignment above, which overwrote
  // its VUI pointer.
  h264_runtime_fixup(rt);

  log_printf("frameRate=%d\n", s.frame_rate);
  log_printf("h264 frameRate=%d timeScale=%d numUnitsInTicks=%d interlaced=%d fdec=%d\n", b.targetFrameRate,
             t.time_scale, t.num_units_in_ticks, fields ? 1 : 0, s.decimation);
  log_printf("  bitrate=%d intraFrameQP=%d interPFrameQP=%d rcQ=%d:%d I=%d:%d\n", b.targetBitRate, d.intraFrameQP,
             d.interPFrameQP, d.rcQMin, d.rcQMax, d.rcQMinI, d.rcQMaxI);
  log_printf("h264 level=%d profile=%d quality=%d IDR=%d rcAlgo=%d interlaced=%d \n", c.levelIdc, c.profileIdc,
             c.encQuality, d.idrFrameInterval, d.rcAlgo, fields ? 1 : 0);
  log_printf("params maxWidth=%d maxHeight=%d encodingPreset=%d inputChromaFormat=%d reconChromaFormat=%d "
             "maxFrameRate=%d maxInterFrameInterval=%d inputContentType=%d\n",
             c.videncParams.maxWidth, c.videncParams.maxHeight, c.videncParams.encodingPreset,
             c.videncParams.inputChromaFormat, c.videncParams.reconChromaFormat, c.videncParams.maxFrameRate,
             c.videncParams.maxInterFrameInterval, c.videncParams.inputContentType);
  if (slices) {
    log_printf("h264 slice_lines=%u sliceMode=%u outputDataMode=%u sliceFormat=%u sliceSize=%u\n",
               static_cast<unsigned>(s.slice_lines), static_cast<unsigned>(c.sliceMode),
               static_cast<unsigned>(c.outputDataMode), static_cast<unsigned>(c.sliceFormat),
               static_cast<unsigned>(d.sliceSize));
    log_printf("%u %lu\n", s.bit_rate, static_cast<unsigned long>(s.bit_rate));
  }
  log_printf("%s %dx%d (%d) TBR=%d MBR=%d TFR=%d RFR=%d MFR=%d GOP=%d\n", "h264enc", b.inputWidth, b.inputHeight,
             b.captureWidth, b.targetBitRate, c.videncParams.maxBitRate, b.targetFrameRate, b.refFrameRate,
             c.videncParams.maxFrameRate, b.intraFrameInterval);
}

// Logs each field as name=value, cast to int, for the create record first and then the dynamic
// one; the pointer fields are printed with %p.
void h264_dump_params(const IH264VENC_Params& c, const IH264VENC_DynamicParams& d) {
  const IVIDENC1_Params& p = c.videncParams;
#define DUMP(rec, field) log_printf(#field "=%d\n", static_cast<int>((rec).field))
  DUMP(p, size);
  DUMP(p, encodingPreset);
  DUMP(p, rateControlPreset);
  DUMP(p, maxHeight);
  DUMP(p, maxWidth);
  DUMP(p, maxFrameRate);
  DUMP(p, maxBitRate);
  DUMP(p, dataEndianness);
  DUMP(p, maxInterFrameInterval);
  DUMP(p, inputChromaFormat);
  DUMP(p, reconChromaFormat);
  DUMP(p, inputContentType);
  DUMP(c, profileIdc);
  DUMP(c, levelIdc);
  DUMP(c, Log2MaxFrameNumMinus4);
  DUMP(c, ConstraintSetFlag);
  DUMP(c, entropyMode);
  DUMP(c, transform8x8FlagIntraFrame);
  DUMP(c, transform8x8FlagInterFrame);
  DUMP(c, enableVUIparams);
  DUMP(c, meAlgo);
  DUMP(c, seqScalingFlag);
  DUMP(c, encQuality);
  DUMP(c, enableARM926Tcm);
  DUMP(c, enableDDRbuff);
  DUMP(c, sliceMode);
  DUMP(c, numTemporalLayers);
  DUMP(c, svcSyntaxEnable);
  DUMP(c, EnableLongTermFrame);
  DUMP(c, outputDataMode);
  DUMP(c, sliceFormat);
  log_printf("\n");
  const IVIDENC1_DynamicParams& b = d.videncDynamicParams;
  DUMP(b, size);
  DUMP(b, inputHeight);
  DUMP(b, inputWidth);
  DUMP(b, captureWidth);
  DUMP(b, targetFrameRate);
  DUMP(b, refFrameRate);
  DUMP(b, targetBitRate);
  DUMP(b, intraFrameInterval);
  DUMP(d, idrFrameInterval);
  DUMP(b, generateHeader);
  DUMP(b, forceFrame);
  DUMP(b, interFrameInterval);
  DUMP(b, mbDataFlag);
  DUMP(d, sliceSize);
  DUMP(d, airRate);
  DUMP(d, intraFrameQP);
  DUMP(d, interPFrameQP);
  DUMP(d, initQ);
  DUMP(d, rcQMax);
  DUMP(d, rcQMin);
  DUMP(d, rcQMaxI);
  DUMP(d, rcQMinI);
  DUMP(d, rcAlgo);
  DUMP(d, maxDelay);
  DUMP(d, aspectRatioX);
  DUMP(d, aspectRatioY);
  DUMP(d, lfDisableIdc);
  DUMP(d, enableBufSEI);
  DUMP(d, enablePicTimSEI);
  DUMP(d, perceptualRC);
  DUMP(d, mvSADoutFlag);
  DUMP(d, resetHDVICPeveryFrame);
  DUMP(d, enableROI);
  DUMP(d, metaDataGenerateConsume);
  DUMP(d, maxBitrateCVBR);
  DUMP(d, interlaceRefMode);
  DUMP(d, enableGDR);
  DUMP(d, GDRduration);
  DUMP(d, GDRinterval);
  DUMP(d, LongTermRefreshInterval);
  DUMP(d, UseLongTermFrame);
  DUMP(d, SetLongTermFrame);
#undef DUMP
  log_printf("VUI_Buffer=%p\n", static_cast<void*>(d.VUI_Buffer));
  log_printf("CustomScaleMatrix_Buffer=%p\n", d.CustomScaleMatrix_Buffer);
  log_printf("CVBRsensitivity=%d\n", d.CVBRsensitivity);
  log_printf("CVBRminbitrate=%d\n", d.CVBRminbitrate);
  log_printf("LBRmaxpicsize=%d\n", d.LBRmaxpicsize);
  log_printf("LBRminpicsize=%d\n", d.LBRminpicsize);
  log_printf("LBRskipcontrol=%d\n", d.LBRskipcontrol);
  log_printf("putDataGetSpaceFxn=%p\n", reinterpret_cast<void*>(d.putDataGetSpaceFxn));
  log_printf("dataSyncHandle=%p\n", d.dataSyncHandle);
}

// Maps the settings' rotation byte to degrees: 4, 3 and 7 give 90, 180 and 270, and any other
// value gives 0.
int jpeg_rotation_degrees(int rotation_byte) {
  switch (rotation_byte) {
  case 4: return 90;
  case 3: return 180;
  case 7: return 270;
  default: return 0;
  }
}

// Both records start from the codec defaults; only the sizes, chroma format, quality, restart
// interval and rotation are changed.
void jpeg_build_params(const EncoderSettings& s, IJPEGENC_Params* create, IJPEGENC_DynamicParams* dyn) {
  *create = JPEGENC_DEFAULT_PARAMS;
  create->imgencParams.size = sizeof(IJPEGENC_Params);
  create->imgencParams.maxHeight = s.max_height;
  create->imgencParams.maxWidth = s.max_width;
  *dyn = JPEGENC_DEFAULT_DYNAMICPARAMS;
  IIMGENC1_DynamicParams& d = dyn->imgencDynamicParams;
  d.size = sizeof(IJPEGENC_DynamicParams);
  d.numAU = 0;
  d.inputChromaFormat = s.uyvy ? XDM_YUV_422ILE : XDM_YUV_420SP;
  d.inputHeight = s.height;
  d.inputWidth = s.width;
  // captureWidth is in pixels: a UYVY line holds two bytes per pixel, so its pitch is halved,
  // while the 4:2:0 luma pitch is already one byte per pixel.
  d.captureWidth = s.uyvy ? s.pitch / 2 : s.pitch;
  d.generateHeader = 0;
  d.qValue = s.jpeg_quality;
  dyn->rstInterval = 84;
  dyn->disableEOI = 0;
  dyn->rotation = static_cast<uint16_t>(jpeg_rotation_degrees(s.rotation));
  dyn->reserved = 0;
  log_printf("creating JPEG image encoder max %dx%d %dx%d (%d), q %d, rot %d\n", s.max_width, s.max_height,
             s.width, s.height, d.captureWidth, d.qValue, dyn->rotation);
}

// Unknown codes are formatted into a per-thread buffer, so the returned text stays valid only
// until the next unknown code is named on the same thread.
const char* h264ErrorName(int32_t code) {
  const char* name = h264venc_error_text(code);
  if (name != nullptr)
    return name;
  thread_local char text[24];
  std::snprintf(text, sizeof text, "H264_ERR_0x%08x", static_cast<unsigned>(code));
  return text;
}

// Only two codes have names; every other code is printed in hex into a per-thread buffer.
const char* mpeg4ErrorName(int32_t code) {
  switch (code) {
  case 40988: return "MPEG4VENC_ERR_IVIDENC1_INARGS_INPUTID";
  case 41008: return "MPEG4VENC_ERR_TIMESCALE";
  default: break;
  }
  thread_local char text[24];
  std::snprintf(text, sizeof text, "MPEG4_ERR_0x%08x", static_cast<unsigned>(code));
  return text;
}

const char* jpegErrorName(int32_t code) {
  static const char* const names[16] = {
      nullptr,
      "DM365_JPEGENC_INVALID_MAXWIDTH",
      "DM365_JPEGENC_INVALID_MAXHEIGHT",
      "DM365_JPEGENC_INVALID_MAXSCANS",
      "DM365_JPEGENC_INVALID_DATAENDIANNESS",
      "DM365_JPEGENC_INVALID_FORCECHROMAFORMAT",
      "DM365_JPEGENC_INVALID_NUMAU",
      "DM365_JPEGENC_INVALID_INPUTCHROMAFORMAT",
      "DM365_JPEGENC_INVALID_INPUTHEIGHT",
      "DM365_JPEGENC_INVALID_INPUTWIDTH",
      "DM365_JPEGENC_INVALID_CAPTUREWIDTH",
      "DM365_JPEGENC_INVALID_GENERATEHEADER",
      "DM365_JPEGENC_INVALID_QVALUE",
      "DM365_JPEGENC_INVALID_RSTINTERVAL",
      "DM365_JPEGENC_INVALID_ROTATION",
      "DM365_JPEGENC_INVALID_DISABLEEOI",
  };
  // Only the low byte picks the name, so any code whose low byte is 1 to 15 is named whatever its
  // upper bits; a low byte of 0 or above 15 falls through to the hex text.
  const unsigned low = static_cast<unsigned>(code) & 0xff;
  if (low >= 1 && low <= 15)
    return names[low];
  thread_local char text[24];
  std::snprintf(text, sizeof text, "JPEG_ERR_0x%08x", static_cast<unsigned>(code));
  return text;
}
