// The set-up's records taken by the real encoders: the stream says what the
// settings asked for (profile, level, size, the encoded rate).
#include <gtest/gtest.h>

#include "capture/encoder_params.h"
#include "tests/support/codec_test_util.h"
#include "platform/codec/engine.h"

namespace {

// Each case goes from EncoderSettings through h264_build_params to a real encoder; three frames
// are encoded into one stream, and ffprobe must report the expected profile, level, height, rate
// and field order.
TEST(SetupRoundTrip, H264StreamsCarryTheSettings) {
  struct Case {
    int w, h, input_rate, decimation;
    bool fields;
    int profile;
    const char* rate;
    const char* profile_name;
    int level;
    const char* field_order;
  } cases[] = {
      {320, 240, 29970, 1, false, 100, "30000/1001", "High", 40, "progressive"},
      {320, 240, 59940, 1, false, 77, "60000/1001", "Main", 40, "progressive"},
      {320, 240, 59940, 2, false, 66, "30000/1001", "Constrained Baseline", 40, "progressive"},
      {320, 240, 25000, 1, false, 100, "25/1", "High", 40, "progressive"},
      // Field pictures of 59.94 fields a second, woven into frames.
      {320, 240, 59940, 1, true, 100, "30000/1001", "High", 40, "tt"},
      {1280, 720, 59940, 1, false, 100, "60000/1001", "High", 32, "progressive"},
  };
  TempDir dir;
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  ASSERT_NE(engine, nullptr);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.input_rate << "/" << c.decimation);
    EncoderSettings s;
    s.name = "videoA";
    s.width = c.w;
    s.height = c.h;
    // The pitch is rounded up to a multiple of 32 bytes; 320 and 1280 are already multiples, while
    // 330 would become 352.
    s.pitch = (c.w + 31) & ~31;
    s.field_pictures = c.fields;
    s.h264_profile = c.profile;
    // The settings level is 10 for the case that expects level 32 and 40 for every other case; the
    // stream must report c.level.
    s.h264_level = c.level == 32 ? 10 : 40;
    s.decimation = c.decimation;
    // frame_rate is the rate after decimation: 59940/2 gives 29970, which the stream reports as
    // 30000/1001.
    s.frame_rate = c.input_rate / c.decimation;
    s.bit_rate = 2000000;
    s.gop_size = 10;
    IH264VENC_Params cp;
    H264Runtime rt;
    h264_build_params(s, nullptr, nullptr, &cp, &rt);
    VIDENC1_Handle h = VIDENC1_create(engine, "h264enc", &cp.videncParams);
    ASSERT_NE(h, nullptr);
    IVIDENC1_Status st{};
    st.size = sizeof st;
    ASSERT_EQ(VIDENC1_control(h, XDM_SETPARAMS, &rt.dyn.videncDynamicParams, &st), XDM_EOK)
        << h264ErrorName(st.extendedError);
    ASSERT_EQ(VIDENC1_control(h, XDM_GETBUFINFO, &rt.dyn.videncDynamicParams, &st), XDM_EOK);
    const int pic_h = c.h;
    // The luma buffer is pitch times height, e.g. 320*240 = 76800 bytes.
    EXPECT_EQ(st.bufInfo.minInBufSize[0], s.pitch * pic_h);
    MovingSource src(c.w, pic_h, s.pitch);
    // One output buffer of the encoder's minimum size is reused for every frame, and each frame's
    // output is appended to stream.
    std::vector<uint8_t> pic, out(static_cast<size_t>(st.bufInfo.minOutBufSize[0])), stream;
    for (int f = 0; f < 3; f++) {
      src.nv12(f, pic);
      IVIDEO1_BufDescIn in{};
      in.numBufs = 2;
      // Frame dimensions are rounded up to whole 16-pixel macroblocks; 240 and 720 are already
      // multiples of 16.
      in.frameWidth = (c.w + 15) & ~15;
      in.frameHeight = (pic_h + 15) & ~15;
      in.framePitch = s.pitch;
      in.bufDesc[0] = {pic.data(), s.pitch * pic_h, 0};
      // The NV12 chroma plane starts right after luma and is half its size.
      in.bufDesc[1] = {pic.data() + s.pitch * pic_h, s.pitch * pic_h / 2, 0};
      uint8_t* bufs[1] = {out.data()};
      int32_t sizes[1] = {static_cast<int32_t>(out.size())};
      XDM_BufDesc ob{bufs, 1, sizes};
      IH264VENC_InArgs ia{};
      ia.videncInArgs.size = sizeof ia;
      ia.videncInArgs.inputID = 1;
      // Top field first matches the "tt" field order expected for the field-picture case.
      ia.videncInArgs.topFieldFirstFlag = 1;
      IH264VENC_OutArgs oa{};
      oa.videncOutArgs.size = sizeof oa;
      ASSERT_EQ(VIDENC1_process(h, &in, &ob, &ia.videncInArgs, &oa.videncOutArgs), XDM_EOK);
      stream.insert(stream.end(), out.begin(), out.begin() + oa.videncOutArgs.bytesGenerated);
    }
    VIDENC1_delete(h);
    const std::string path = dir.file("setup" + std::to_string(n++) + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    const std::string info = ffprobe_stream(path, "profile,level,width,height,r_frame_rate,field_order");
    EXPECT_EQ(kv(info, "r_frame_rate"), c.rate) << info;
    EXPECT_EQ(kv(info, "profile"), c.profile_name) << info;
    EXPECT_EQ(kv(info, "level"), std::to_string(c.level)) << info;
    EXPECT_EQ(kv(info, "height"), std::to_string(c.h)) << info;
    EXPECT_EQ(kv(info, "field_order"), c.field_order) << info;
    // ffmpeg must decode the whole stream without reporting any errors.
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
  }
  Engine_close(engine);
}

// jpeg_build_params must give records that the JPEG encoder accepts at creation and at SETPARAMS,
// and the buffer info must describe two-plane 320x240 NV12 input.
TEST(SetupRoundTrip, JpegRecordsTakenByTheEncoder) {
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  EncoderSettings s;
  s.width = 320;
  s.height = 240;
  s.pitch = 320;
  s.video_mode = VIDEO_MODE_JPEG;
  s.jpeg_quality = 90;
  s.rotation = 4;
  IJPEGENC_Params cp;
  IJPEGENC_DynamicParams dp;
  jpeg_build_params(s, &cp, &dp);
  IMGENC1_Handle h = IMGENC1_create(engine, "jpegenc", &cp.imgencParams);
  ASSERT_NE(h, nullptr);
  IJPEGENC_Status st{};
  st.imgencStatus.size = sizeof st;
  ASSERT_EQ(IMGENC1_control(h, XDM_SETPARAMS, &dp.imgencDynamicParams, &st.imgencStatus), XDM_EOK);
  ASSERT_EQ(IMGENC1_control(h, XDM_GETBUFINFO, &dp.imgencDynamicParams, &st.imgencStatus), XDM_EOK);
  EXPECT_EQ(st.imgencStatus.bufInfo.minNumInBufs, 2);
  EXPECT_EQ(st.imgencStatus.bufInfo.minInBufSize[0], 320 * 240);
  EXPECT_EQ(st.imgencStatus.bufInfo.minInBufSize[1], 320 * 120);
  IMGENC1_delete(h);
  Engine_close(engine);
}

}  // namespace
