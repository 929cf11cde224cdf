// Encoder set-up with real codec instances: creation, reuse only while the
// creation record holds, the failure paths and the JPEG run-time operations.
#include <gtest/gtest.h>

#include "capture/encoder_setup.h"
#include "platform/codec/codec_fault.h"

namespace {

class EncoderSetup : public testing::Test {
protected:
  void SetUp() override {
    codec_fault_clear();
    engine = Engine_open("encode", nullptr, nullptr);
    ASSERT_NE(engine, nullptr);
    s.name = "videoA";
    s.width = 640;
    s.height = 480;
    s.pitch = 640;
    s.frame_rate = 30000;
    s.bit_rate = 2000000;
    s.h264_profile = 100;
    s.h264_level = 40;
  }
  void TearDown() override {
    deleteCodec(codec);
    Engine_close(engine);
    codec_fault_clear();
  }
  static int32_t slice_cb(XDM_DataSyncHandle, XDM_DataSyncDesc*) { return 0; }
  int setup() { return setup_encoder(codec, s, engine, slice_cb, this); }

  Engine_Handle engine = nullptr;
  EncoderSettings s;
  EncoderCodec codec;
};

TEST_F(EncoderSetup, H264CreateReuseAndRecreate) {
  ASSERT_EQ(setup(), 0);
  ASSERT_NE(codec.video, nullptr);
  EXPECT_STREQ(codec.alg_name, "h264enc");
  EXPECT_EQ(codec.in_size[0], 640 * 480);
  EXPECT_EQ(codec.in_size[1], 640 * 240);
  EXPECT_EQ(codec.out_size, 640 * 480 * 3 / 2);
  ASSERT_NE(codec.h264_params, nullptr);
  EXPECT_EQ(codec.h264_params->dyn.VUI_Buffer, &codec.h264_params->vui);
  EXPECT_EQ(codec.h264_params->dyn.dataSyncHandle, this);

  // Same creation record: the instance is reset and reused (a creation
  // would fail now).
  codec_fault_arm(CodecCall::videnc_create);
  s.gop_size = 12;  // a run-time change only
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(codec.h264_params->dyn.idrFrameInterval, 12);

  // A new slice mode needs a new instance: the armed creation failure shows it is attempted.
  s.slice_lines = 96;
  EXPECT_EQ(setup(), -1);
  EXPECT_EQ(codec.video, nullptr);
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(codec.h264_create.sliceMode, IH264_SLICEMODE_ROWS);
  EXPECT_EQ(codec.h264_params->dyn.sliceSize, 6);
}

TEST_F(EncoderSetup, H264FailuresDeleteTheInstance) {
  codec_fault_arm(CodecCall::videnc_setparams);
  EXPECT_EQ(setup(), -1);
  EXPECT_EQ(codec.video, nullptr);
  EXPECT_EQ(codec.h264_params, nullptr);
  codec_fault_arm(CodecCall::videnc_getbufinfo);
  EXPECT_EQ(setup(), -1);
  EXPECT_EQ(codec.video, nullptr);
  // A refused parameter (a picture above the maximum) fails the same way.
  s.width = 2048;
  s.pitch = 2048;
  EXPECT_EQ(setup(), -1);
  EXPECT_EQ(codec.video, nullptr);
  s.width = 640;
  s.pitch = 640;
  EXPECT_EQ(setup(), 0);
  // A failed reset is only logged.
  codec_fault_arm(CodecCall::videnc_reset);
  EXPECT_EQ(setup(), 0);
}

TEST_F(EncoderSetup, OutputSizeIsCapped) {
  s.width = 1920;
  s.height = 1080;
  s.pitch = 1920;
  ASSERT_EQ(setup(), 0);
  EXPECT_EQ(codec.out_size, kEncoderMaxOutputSize);
}

TEST_F(EncoderSetup, VideoModes) {
  for (const int mode : {VIDEO_MODE_UYVY, VIDEO_MODE_NV12, VIDEO_MODE_Y8}) {
    s.video_mode = mode;
    EXPECT_EQ(setup(), 0);
  }
  for (const int mode : {int{VIDEO_MODE_MPEG4}, 16, 0}) {
    s.video_mode = mode;
    EXPECT_EQ(setup(), -1);
  }
}

TEST_F(EncoderSetup, JpegSetupQualityAndSwitch) {
  ASSERT_EQ(setup(), 0);
  ASSERT_NE(codec.video, nullptr);
  s.video_mode = VIDEO_MODE_JPEG;
  s.jpeg_quality = 90;
  ASSERT_EQ(setup(), 0);
  // The algorithm changed: the video encoder is gone.
  EXPECT_EQ(codec.video, nullptr);
  ASSERT_NE(codec.image, nullptr);
  EXPECT_STREQ(codec.alg_name, "jpegenc");
  EXPECT_EQ(codec.in_size[0], 640 * 480);
  EXPECT_EQ(codec.in_size[1], 640 * 240);
  EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, 90);

  struct Case {
    int stored, applied;
  } cases[] = {{1, 2}, {100, 97}, {50, 50}};
  for (const Case& c : cases) {
    EXPECT_EQ(jpegSetQuality(s, c.stored, codec.jpeg_params.get()), c.applied);
    EXPECT_EQ(s.jpeg_quality, c.stored);
    EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, c.applied);
    EXPECT_EQ(jpegApplyParams(codec, s.name), 0);
  }
  // Another picture size through the run-time record alone.
  codec.jpeg_params->imgencDynamicParams.inputWidth = 320;
  codec.jpeg_params->imgencDynamicParams.inputHeight = 240;
  codec.jpeg_params->imgencDynamicParams.captureWidth = 320;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  EXPECT_EQ(codec.in_size[0], 320 * 240);

  // The reuse path, then a refused quality.
  codec_fault_arm(CodecCall::imgenc_create);
  ASSERT_EQ(setup(), 0);
  codec_fault_clear();
  codec.jpeg_params->imgencDynamicParams.qValue = 0;
  EXPECT_EQ(jpegApplyParams(codec, s.name), -1);
  codec_fault_arm(CodecCall::imgenc_getbufinfo);
  codec.jpeg_params->imgencDynamicParams.qValue = 50;
  EXPECT_EQ(jpegApplyParams(codec, s.name), -1);

  // A failed creation.
  deleteCodec(codec);
  codec_fault_arm(CodecCall::imgenc_create);
  EXPECT_EQ(setup(), -1);
  EXPECT_EQ(codec.image, nullptr);
}

}  // namespace
