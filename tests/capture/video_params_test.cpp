// What a channel derives at its start from its settings and the capture
// input: size, pitch, field order, rate after decimation, slices, rotation
// and the capture request.
#include <gtest/gtest.h>

#include "capture/video_params.h"
#include "core/stream.h"

namespace {

// Baseline settings that every case starts from. In these tests frame_rate carries the decimation
// factor, since RatesSizesAndFields overwrites it with its decimation column. Interlaced starts at
// 1.
ChannelParams channel(uint8_t stream_mode = StreamMode_H264_ES) {
  ChannelParams ch{};
  ch.stream_mode = stream_mode;
  ch.frame_rate = 1;
  ch.gop_size = 30;
  ch.jpeg_quality = 90;
  ch.h264_profile = 100;
  ch.h264_level = 40;
  ch.bit_rate = 5000000;
  ch.interlaced = 1;
  return ch;
}

// The rate is in thousandths of a frame per second, so 59940 is 59.94.
CaptureInputSnapshot input(int w, int h, int interlaced, int rate) {
  CaptureInputSnapshot s;
  s.width = w;
  s.height = h;
  s.interlaced = interlaced;
  s.frame_rate = rate;
  return s;
}

TEST(VideoParams, RatesSizesAndFields) {
  struct Case {
    const char* what;
    int w, h, interlaced, rate;  // input
    uint8_t setting_interlaced, decimation, slice_mode;
    uint32_t field;
    // Expected results: lines per captured picture, the decimation actually applied, the output
    // rate and the slice height in lines (0 when not slicing).
    int capture_h, decimation_used, frame_rate, slice_lines;
  } cases[] = {
      {"1080p59.94 is decimated to 29.97", 1920, 1080, 0, 59940, 1, 1, 0, kFieldNone, 1080, 2, 29970, 0},
      {"720p59.94 stays", 1280, 720, 0, 59940, 1, 1, 0, kFieldNone, 720, 1, 59940, 0},
      {"720p59.94 every third", 1280, 720, 0, 59940, 1, 3, 0, kFieldNone, 720, 3, 19980, 0},
      {"decimation 0 counts as 1", 1280, 720, 0, 50000, 1, 0, 0, kFieldNone, 720, 1, 50000, 0},
      {"1080p29.97", 1920, 1080, 0, 29970, 1, 1, 0, kFieldNone, 1080, 1, 29970, 0},
      {"1080p25", 1920, 1080, 0, 25000, 1, 1, 0, kFieldNone, 1080, 1, 25000, 0},
      {"1080i, Interlaced 0: one field of each frame", 1920, 1080, 1, 59940, 0, 1, 0, kFieldTop, 1080, 1, 29970, 0},
      {"576i, Interlaced 0: both fields", 720, 576, 1, 50000, 0, 1, 0, kFieldInterlaced, 576, 1, 25000, 0},
      {"576i, Interlaced 3", 720, 576, 1, 50000, 3, 1, 0, kFieldBottom, 576, 1, 25000, 0},
      {"unknown Interlaced counts as 0", 1920, 1080, 1, 59940, 12, 1, 0, kFieldTop, 1080, 1, 29970, 0},
      {"576i in slices: field pictures", 720, 576, 1, 50000, 1, 1, 1, kFieldAlternate, 288, 1, 50000, 64},
      {"1080i in slices: fields, decimated", 1920, 1080, 1, 59940, 4, 1, 1, kFieldAlternate, 540, 2, 29970, 112},
      {"1080p slice mode 1: a fifth", 1920, 1080, 0, 29970, 1, 1, 1, kFieldNone, 1080, 1, 29970, 224},
      {"1080p slice mode 100", 1920, 1080, 0, 29970, 1, 1, 100, kFieldNone, 1080, 1, 29970, 112},
  };
  // Worked rows: 59940 with setting 1 becomes decimation 2 and rate 29970. With setting 3, 59940 /
  // 3 gives 19980. Interlaced input in slices halves the capture height: 576 becomes 288 and 1080
  // becomes 540.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelParams ch = channel();
    // The Interlaced setting chooses how fields are captured. Decimation goes into frame_rate,
    // matching the baseline's use of that field.
    ch.interlaced = c.setting_interlaced;
    ch.frame_rate = c.decimation;
    ch.slice_mode = c.slice_mode;
    const VideoParams v = video_derive_params(ch, 0, "videoA", input(c.w, c.h, c.interlaced, c.rate));
    ASSERT_TRUE(v.input_known);
    EXPECT_EQ(v.enc.width, c.w);
    EXPECT_EQ(v.enc.height, c.h);
    EXPECT_EQ(v.field, c.field);
    // Field pictures are expected only with kFieldAlternate, which the table pairs only with slice
    // mode on interlaced input.
    EXPECT_EQ(v.enc.field_pictures, c.field == kFieldAlternate);
    EXPECT_EQ(v.capture_height, c.capture_h);
    EXPECT_EQ(v.enc.decimation, c.decimation_used);
    EXPECT_EQ(v.enc.frame_rate, c.frame_rate);
    EXPECT_EQ(v.enc.slice_lines, c.slice_lines);
    // The capture request mirrors the derived height, rate and field. Channel 0 in H.264 asks for
    // NV12 from output 0.
    EXPECT_EQ(v.capture.height, static_cast<uint32_t>(c.capture_h));
    EXPECT_EQ(v.capture.rate, static_cast<uint32_t>(c.frame_rate));
    EXPECT_EQ(v.capture.field, c.field);
    EXPECT_EQ(v.capture.pixfmt, kFourccNv12);
    EXPECT_EQ(v.capture_output, 0);
  }
}

TEST(VideoParams, FixedSizeFormatsRotationAndOutput) {
  // A fixed size does not follow the input; UYVY rows are twice as long.
  ChannelParams ch = channel(StreamMode_UYVY);
  ch.width = 700;
  ch.height = 480;
  ch.flip = 3;
  VideoParams v = video_derive_params(ch, 0, "videoA", input(1920, 1080, 0, 30000));
  EXPECT_EQ(v.enc.width, 700);
  // 700 UYVY pixels are 1400 bytes and the expected pitch is 1408. Likewise 720 NV12 bytes give
  // 736 below: both match rounding the row up to a multiple of 32.
  EXPECT_EQ(v.enc.pitch, 1408);
  EXPECT_TRUE(v.enc.uyvy);
  EXPECT_EQ(v.capture.pixfmt, kFourccUyvy);
  EXPECT_EQ(v.enc.rotation, 0);  // never for UYVY

  // The same flip setting gives rotation 3 at 720x576 but 0 at 1280x720, so whether the rotation
  // is kept depends on the size.
  ch = channel();
  ch.width = 720;
  ch.height = 576;
  ch.flip = 3;
  v = video_derive_params(ch, 0, "videoA", input(1920, 1080, 0, 30000));
  EXPECT_EQ(v.enc.rotation, 3);
  EXPECT_EQ(v.enc.pitch, 736);
  ch.width = 1280;
  ch.height = 720;
  v = video_derive_params(ch, 0, "videoA", input(1920, 1080, 0, 30000));
  EXPECT_EQ(v.enc.rotation, 0);

  // JPEG keeps only the quarter turn.
  ch = channel(StreamMode_JPEG);
  ch.flip = 7;
  v = video_derive_params(ch, 1, "videoB", input(1920, 1080, 0, 30000));
  EXPECT_EQ(v.enc.video_mode, VIDEO_MODE_JPEG);
  EXPECT_EQ(v.enc.rotation, 4);
  EXPECT_EQ(v.capture_output, 0);  // stills come from output A

  // Channel B in H.264 asks output B, the stream it reads.
  ch = channel(StreamMode_H264_TS);
  v = video_derive_params(ch, 1, "videoB", input(1280, 720, 0, 60000));
  EXPECT_EQ(v.enc.video_mode, VIDEO_MODE_H264);
  EXPECT_EQ(v.capture_output, 1);

  // No input yet: the size is not known.
  ch = channel();
  // Width and height 0 with interlaced -1 describe a capture input that has no signal yet.
  v = video_derive_params(ch, 0, "videoA", input(0, 0, -1, 59940));
  EXPECT_FALSE(v.input_known);
}

// The derived settings carry through to the encoder set-up: 1080p59.94 in,
// 29.97 out in the VUI timing.
TEST(VideoParams, IntoTheEncoderSetup) {
  // 1080p59.94 input with the baseline decimation of 1 is halved to 29.97, as in the first row of
  // RatesSizesAndFields.
  ChannelParams ch = channel();
  VideoParams v = video_derive_params(ch, 0, "videoA", input(1920, 1080, 0, 59940));
  IH264VENC_Params c;
  H264Runtime rt;
  // Only the encoder settings are supplied; the two null arguments are left as given.
  h264_build_params(v.enc, nullptr, nullptr, &c, &rt);
  // VUI timing counts two ticks per frame: 60000 / (2 × 1001) ≈ 29.97. The level 40 comes from
  // h264_level in the baseline channel, and the capture width is the input width.
  EXPECT_EQ(rt.vui.timeScale, 60000);
  EXPECT_EQ(rt.vui.numUnitsInTicks, 1001);
  EXPECT_EQ(c.levelIdc, 40);
  EXPECT_EQ(rt.dyn.videncDynamicParams.captureWidth, 1920);
}

}  // namespace
