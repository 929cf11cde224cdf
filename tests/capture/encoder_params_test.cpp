// Encoder set-up arithmetic: level choice, rate modes, VUI timing, pixel
// aspect ratio, bit-rate limits and the records for every setting.
#include <gtest/gtest.h>

#include <cstring>

#include "capture/encoder_params.h"

namespace {

// Settings for stream "videoA" with an NV12-style pitch rounded up to 32: 1920 stays 1920 and 720
// becomes 736. Defaults are profile 77 and level 31.
EncoderSettings hd(int w, int h, int rate, uint32_t bitrate, int profile = 77, int level = 31) {
  EncoderSettings s;
  s.name = "videoA";
  s.width = w;
  s.height = h;
  s.pitch = (w + 31) & ~31;
  s.frame_rate = rate;
  s.bit_rate = bitrate;
  s.h264_profile = profile;
  s.h264_level = level;
  return s;
}

TEST(EncoderParams, LevelChoice) {
  struct Case {
    int w, h, rate;
    bool fields;
    uint32_t bitrate;
    int profile, configured, expect;
  } cases[] = {
      {1920, 1080, 29970, false, 5000000, 77, 40, 40},   // 8160 MBs, 244555 MB/s: level 4
      {1920, 1080, 29970, false, 5000000, 77, 31, 40},   // a lower configured level is raised
      {1920, 1080, 29970, false, 5000000, 77, 51, 51},   // a higher one stays
      {1280, 720, 59940, false, 5000000, 77, 10, 32},    // 3600 MBs, 215784 MB/s
      {1920, 1080, 29970, false, 24000000, 77, 10, 41},  // the bit rate needs 4.1 in Main
      {1920, 1080, 29970, false, 24000000, 100, 10, 40}, // and fits 4 in High (x 1.25)
      {176, 144, 15000, false, 100000, 66, 10, 9},       // level 1b over 1
      {176, 144, 15000, false, 100000, 66, 9, 9},
      {1920, 1080, 59940, true, 8000000, 100, 10, 40},   // fields of 1080i, woven: 8160 MBs x 29.97
      {1920, 1080, 29970, true, 4000000, 100, 10, 40},   // every 2nd frame: 8160 MBs need level 4
      {352, 240, 59940, true, 384000, 100, 10, 21},      // field pictures stay at 21 or above
      {3840, 2160, 60000, true, 1000000, 100, 51, 41},   // and at 41 or below
      {8192, 8192, 60000, false, 1000000, 100, 10, 10},  // nothing fits: candidate 10
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.rate << " " << c.bitrate << " p" << c.profile
                                    << " cfg " << c.configured);
    // The configured level travels in h264_level, and h264_choose_level raises or keeps it as the
    // comments on the cases say.
    EncoderSettings s = hd(c.w, c.h, c.rate, c.bitrate, c.profile, c.configured);
    s.field_pictures = c.fields;
    EXPECT_EQ(h264_choose_level(s), c.expect);
  }
  // The candidate alone, from width, height, fields, rate, bit rate and profile, already gives 40
  // for 1080p29.97 at 5 Mbit/s Main.
  EXPECT_EQ(h264_level_candidate(1920, 1080, false, 29970, 5000000, 77), 40);
}

TEST(EncoderParams, RateModes) {
  // Each rate mode selects a fixed row of quantiser limits and a rate-control algorithm.
  const RateModeRow r4 = h264_rate_mode(4);
  EXPECT_EQ(r4.rcQMin, 20);
  EXPECT_EQ(r4.rcQMax, 45);
  EXPECT_EQ(r4.rcQMinI, 15);
  EXPECT_EQ(r4.rcQMaxI, 42);
  EXPECT_EQ(r4.rcAlgo, 1);
  EXPECT_EQ(h264_rate_mode(0).rcAlgo, 6);
  EXPECT_EQ(h264_rate_mode(2).rcAlgo, 2);
  EXPECT_EQ(h264_rate_mode(6).rcQMin, 40);

  IH264VENC_Params c;
  H264Runtime rt;
  EncoderSettings s = hd(320, 240, 30000, 1000000);
  s.rate_mode = 9;  // out of range: written back as 0
  // Null callback and handle are accepted when only the records are inspected.
  h264_build_params(s, nullptr, nullptr, &c, &rt);
  // Settings are taken by reference and corrected in place. The run-time record then carries mode
  // 0's row: quantisers 0 to 51 and algorithm 6.
  EXPECT_EQ(s.rate_mode, 0);
  EXPECT_EQ(rt.dyn.rcQMax, 51);
  EXPECT_EQ(rt.dyn.rcQMin, 0);
  EXPECT_EQ(rt.dyn.rcAlgo, 6);
}

TEST(EncoderParams, VuiTiming) {
  struct Case {
    int r, d;
    bool fields;
    int scale, units, target;
  } cases[] = {
      {29970, 1, false, 60000, 1001, 30000},  // 29.97p: the encoded rate, not half of it
      {59940, 1, false, 120000, 1001, 60000},
      {29970, 2, false, 60000, 1001, 30000},  // 59.94 decimated by 2
      {19980, 3, false, 40000, 1001, 20000},  // 59.94 decimated by 3
      {25000, 1, false, 25000, 500, 25000},
      {50000, 1, false, 50000, 500, 50000},
      {12500, 2, false, 12500, 500, 12500},
      {59940, 1, true, 120000, 2002, 30000},  // fields of 59.94i: 120000 / 2002 is 59.94
      {50000, 1, true, 50000, 1000, 25000},   // fields of 50i
      {29970, 0, false, 60000, 1001, 30000},  // decimation 0 counts as 1
      {61000, 1, false, 61000, 500, 60000},   // the target stops at 60000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "/" << c.d << (c.fields ? " fields" : ""));
    const VuiTiming t = h264_vui_timing(c.r, c.d, c.fields);
    EXPECT_EQ(t.time_scale, c.scale);
    EXPECT_EQ(t.num_units_in_ticks, c.units);
    EXPECT_EQ(t.target_frame_rate, c.target);
  }
}

TEST(EncoderParams, PixelAspect) {
  struct Case {
    int aspect, w, h, x, y;
    bool set;
  } cases[] = {
      {2, 720, 576, 64, 45, true}, {2, 1920, 1080, 1, 1, true}, {1, 720, 576, 16, 15, true},
      {1, 720, 480, 8, 9, true},   {0, 720, 576, 1, 1, false},  {3, 720, 576, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.aspect << " " << c.w << "x" << c.h);
    int x = 0, y = 0;
    EXPECT_EQ(h264_pixel_aspect(c.aspect, c.w, c.h, &x, &y), c.set);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
  }
}

TEST(EncoderParams, H264Records) {
  IH264VENC_Params c;
  H264Runtime rt;
  int handle = 0;
  // A captureless lambda, so +cb below yields the same function pointer that was passed in.
  auto cb = [](XDM_DataSyncHandle, XDM_DataSyncDesc*) -> int32_t { return 0; };

  // Main profile, 1080p29.97 at 5 Mbit/s, whole frames.
  EncoderSettings s = hd(1920, 1080, 29970, 5000000, 77, 31);
  s.gop_size = 15;
  s.rate_mode = 4;
  s.aspect_ratio = 2;
  h264_build_params(s, cb, &handle, &c, &rt);
  EXPECT_EQ(c.videncParams.size, 124);
  EXPECT_EQ(c.videncParams.encodingPreset, 3);
  EXPECT_EQ(c.videncParams.rateControlPreset, 5);
  EXPECT_EQ(c.videncParams.maxWidth, 1920);
  EXPECT_EQ(c.videncParams.maxHeight, 1080);
  EXPECT_EQ(c.videncParams.maxFrameRate, 60000);
  // The encoder's bit-rate ceiling is 50 Mbit/s whatever the requested 5 Mbit/s.
  EXPECT_EQ(c.videncParams.maxBitRate, 50000000);
  EXPECT_EQ(c.videncParams.inputContentType, 0);
  // Configured level 31 is raised to 40, as in LevelChoice's second case.
  EXPECT_EQ(c.levelIdc, 40);
  EXPECT_EQ(c.entropyMode, 1);
  EXPECT_EQ(c.seqScalingFlag, 0);
  EXPECT_EQ(c.enableVUIparams, 4);
  EXPECT_EQ(c.sliceMode, 0);
  EXPECT_EQ(c.outputDataMode, 1);
  EXPECT_EQ(c.sliceFormat, 1);
  const IVIDENC1_DynamicParams& b = rt.dyn.videncDynamicParams;
  EXPECT_EQ(b.size, static_cast<int32_t>(sizeof(IH264VENC_DynamicParams)));
  EXPECT_EQ(b.inputWidth, 1920);
  EXPECT_EQ(b.inputHeight, 1080);
  EXPECT_EQ(b.captureWidth, 1920);
  // 29970 is targeted as 30000, matching VuiTiming's first case.
  EXPECT_EQ(b.targetFrameRate, 30000);
  EXPECT_EQ(b.refFrameRate, 30000);
  EXPECT_EQ(b.targetBitRate, 5000000);
  EXPECT_EQ(b.intraFrameInterval, 15);
  EXPECT_EQ(rt.dyn.idrFrameInterval, 15);
  EXPECT_EQ(b.forceFrame, -1);
  EXPECT_EQ(rt.dyn.intraFrameQP, 28);
  EXPECT_EQ(rt.dyn.interPFrameQP, 28);
  EXPECT_EQ(rt.dyn.rcQMin, 20);
  // The CVBR ceiling is 110% of the requested rate: 5000000 becomes 5500000.
  EXPECT_EQ(rt.dyn.maxBitrateCVBR, 5500000);
  EXPECT_EQ(rt.dyn.maxDelay, 1000);
  EXPECT_EQ(rt.dyn.CVBRminbitrate, 216);
  EXPECT_EQ(rt.dyn.GDRduration, 5);
  EXPECT_EQ(rt.dyn.GDRinterval, 30);
  EXPECT_EQ(rt.dyn.enablePicTimSEI, 0);
  // Aspect 2 at 1920x1080 is square pixels, as PixelAspect shows.
  EXPECT_EQ(rt.dyn.aspectRatioX, 1);
  EXPECT_EQ(rt.dyn.aspectRatioY, 1);
  EXPECT_EQ(rt.dyn.VUI_Buffer, &rt.vui);
  EXPECT_EQ(rt.dyn.putDataGetSpaceFxn, +cb);
  EXPECT_EQ(rt.dyn.dataSyncHandle, &handle);
  EXPECT_EQ(rt.vui.aspectRatioInfoPresentFlag, 1);
  EXPECT_EQ(rt.vui.numUnitsInTicks, 1001);
  EXPECT_EQ(rt.vui.timeScale, 60000);
  EXPECT_EQ(rt.vui.videoFormat, 0);
  EXPECT_EQ(rt.vui.videoFullRangeFlag, 0);
  EXPECT_EQ(rt.vui.picStructPresentFlag, 0);

  // Baseline in slice mode, field pictures.
  s = hd(720, 576, 50000, 2000000, 66, 30);
  s.field_pictures = true;
  s.slice_lines = 112;
  h264_build_params(s, cb, &handle, &c, &rt);
  EXPECT_EQ(c.entropyMode, 0);
  // Field pictures switch the input content type to interlaced and turn on picture timing SEI and
  // pic_struct.
  EXPECT_EQ(c.videncParams.inputContentType, 1);
  EXPECT_EQ(c.sliceMode, 3);
  EXPECT_EQ(c.outputDataMode, 0);
  // 112 slice lines make 7 rows of 16-line macroblocks per slice.
  EXPECT_EQ(rt.dyn.sliceSize, 7);
  EXPECT_EQ(rt.dyn.enablePicTimSEI, 1);
  EXPECT_EQ(rt.dyn.interlaceRefMode, 1);
  EXPECT_EQ(rt.vui.picStructPresentFlag, 1);
  // 50i fields tick 50000 / 1000 = 50 a second, with a 25000 target.
  EXPECT_EQ(rt.vui.numUnitsInTicks, 1000);
  EXPECT_EQ(rt.vui.timeScale, 50000);
  EXPECT_EQ(rt.dyn.videncDynamicParams.targetFrameRate, 25000);

  // High profile sets the scaling flag.
  s = hd(1280, 720, 59940, 5000000, 100, 40);
  h264_build_params(s, cb, &handle, &c, &rt);
  // Profile 100 sets the scaling flag. The configured 40 already suffices for 720p59.94, so it
  // stays.
  EXPECT_EQ(c.seqScalingFlag, 1);
  EXPECT_EQ(c.levelIdc, 40);

  // A copied run-time record points at its own VUI block again after the fix-up.
  H264Runtime copy;
  // A byte copy still points VUI_Buffer into rt. The fix-up repoints it at the copy's own vui.
  std::memcpy(&copy, &rt, sizeof copy);
  h264_runtime_fixup(&copy);
  EXPECT_EQ(copy.dyn.VUI_Buffer, &copy.vui);
}

TEST(EncoderParams, BitRateLimits) {
  struct Case {
    uint32_t bitrate;
    int preset, max, target, cvbr;
  } cases[] = {
      {0, 4, 0, 100000, 0},                      // fixed quantisers
      {60000000, 5, 50000000, 50000000, 66000000},
      {50000, 5, 50000000, 100000, 55000},
      {4000000000u, 5, 50000000, 50000000, INT32_MAX},  // 64-bit product, clamped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitrate);
    IH264VENC_Params p;
    H264Runtime rt;
    EncoderSettings s = hd(1280, 720, 25000, c.bitrate, 77, 51);
    h264_build_params(s, nullptr, nullptr, &p, &rt);
    EXPECT_EQ(p.videncParams.rateControlPreset, c.preset);
    EXPECT_EQ(p.videncParams.maxBitRate, c.max);
    EXPECT_EQ(rt.dyn.videncDynamicParams.targetBitRate, c.target);
    EXPECT_EQ(rt.dyn.maxBitrateCVBR, c.cvbr);
  }
}

TEST(EncoderParams, JpegRecords) {
  struct Case {
    bool uyvy;
    int rotation_byte, pitch, capture_width, format, degrees;
  } cases[] = {
      {false, 0, 1920, 1920, XDM_YUV_420SP, 0},
      {false, 4, 1920, 1920, XDM_YUV_420SP, 90},
      {true, 3, 3840, 1920, XDM_YUV_422ILE, 180},
      {false, 7, 1920, 1920, XDM_YUV_420SP, 270},
      {false, 5, 1920, 1920, XDM_YUV_420SP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation_byte);
    EncoderSettings s = hd(1920, 1080, 30000, 0);
    s.uyvy = c.uyvy;
    s.pitch = c.pitch;
    s.rotation = c.rotation_byte;
    s.jpeg_quality = 77;
    IJPEGENC_Params p;
    IJPEGENC_DynamicParams d;
    jpeg_build_params(s, &p, &d);
    EXPECT_EQ(p.imgencParams.size, 24);
    EXPECT_EQ(p.imgencParams.maxWidth, 1920);
    EXPECT_EQ(p.imgencParams.maxHeight, 1080);
    EXPECT_EQ(p.imgencParams.maxScans, 0);
    EXPECT_EQ(p.imgencParams.dataEndianness, 1);
    EXPECT_EQ(p.imgencParams.forceChromaFormat, 2);
    EXPECT_EQ(d.imgencDynamicParams.size, 44);
    EXPECT_EQ(d.imgencDynamicParams.inputChromaFormat, c.format);
    EXPECT_EQ(d.imgencDynamicParams.captureWidth, c.capture_width);
    EXPECT_EQ(d.imgencDynamicParams.qValue, 77);
    // The restart interval is 84 in every row, whatever the format or rotation.
    EXPECT_EQ(d.rstInterval, 84);
    EXPECT_EQ(d.disableEOI, 0);
    EXPECT_EQ(d.rotation, c.degrees);
    EXPECT_EQ(d.reserved, 0);
  }
}

TEST(EncoderParams, ErrorNames) {
  EXPECT_STREQ(jpegErrorName(0xC00C), "DM365_JPEGENC_INVALID_QVALUE");
  EXPECT_STREQ(jpegErrorName(1), "DM365_JPEGENC_INVALID_MAXWIDTH");
  // Codes missing from a table print as the codec's prefix plus eight hex digits. The same number,
  // 40988, names different errors in the H.264 and MPEG-4 tables.
  EXPECT_STREQ(jpegErrorName(0x8010), "JPEG_ERR_0x00008010");
  EXPECT_STREQ(h264ErrorName(8192), "IH264VENC_WARN_LEVELIDC");
  EXPECT_STREQ(h264ErrorName(16384), "IH264VENC_WARN_RATECONTROLPRESET");
  EXPECT_STREQ(h264ErrorName(40986), "IH264VENC_ERR_PIXELRANGE");
  EXPECT_STREQ(h264ErrorName(40987), "IH264VENC_ERR_TIMESCALE");
  EXPECT_STREQ(h264ErrorName(40988), "IH264VENC_ERR_NUMUNITSINTICKS");
  EXPECT_STREQ(h264ErrorName(41000), "IH264VENC_ERR_LEVEL_NOT_FOUND");
  EXPECT_STREQ(h264ErrorName(0x1234), "H264_ERR_0x00001234");
  EXPECT_STREQ(mpeg4ErrorName(40988), "MPEG4VENC_ERR_IVIDENC1_INARGS_INPUTID");
  EXPECT_STREQ(mpeg4ErrorName(41008), "MPEG4VENC_ERR_TIMESCALE");
  EXPECT_STREQ(mpeg4ErrorName(7), "MPEG4_ERR_0x00000007");
}

}  // namespace
