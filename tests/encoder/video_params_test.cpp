// A channel's settings for one start: size, field order, rate, decimation,
// slice lines and rotation from its settings and the capture input.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "capture/capture_mode.h"
#include "capture/video_channel.h"
#include "capture/video_env.h"
#include "capture/video_params.h"
#include "core/quit.h"

namespace {

// One row of the table: the published capture input (size, interlaced flag, rate in thousandths of
// a frame per second), the channel's settings as stored in its parameter block (a width or height
// of 0 follows the input), and every value the computed parameters and the capture request must
// then hold.
struct ParamCase {
  const char* what;
  // input
  int in_w, in_h, interlaced, rate;
  // settings
  int width, height, mode, interlace_setting, decimation, slice_mode, flip;
  // expected
  int w, h, capture_h, field, frame_rate, dec, slice_lines, rotation;
};

const ParamCase kCases[] = {
    {"1080p29.97 follows the input", 1920, 1080, 0, 29970, 0, 0, 2, 0, 1, 0, 0, 1920, 1080, 1080, 1, 29970, 1, 0, 0},
    {"1080p59.94 decimated to 29.97", 1920, 1080, 0, 59940, 0, 0, 2, 0, 1, 0, 0, 1920, 1080, 1080, 1, 29970, 2, 0, 0},
    {"decimation 0 counts as 1", 1280, 720, 0, 59940, 0, 0, 2, 0, 0, 0, 0, 1280, 720, 720, 1, 59940, 1, 0, 0},
    {"720p59.94 stays", 1280, 720, 0, 59940, 0, 0, 2, 0, 1, 0, 0, 1280, 720, 720, 1, 59940, 1, 0, 0},
    {"720p50 decimation 2", 1280, 720, 0, 50000, 0, 0, 2, 0, 2, 0, 0, 1280, 720, 720, 1, 25000, 2, 0, 0},
    {"1080i setting 0: top field, half rate", 1920, 1080, 1, 59940, 0, 0, 2, 0, 1, 0, 0, 1920, 1080, 1080, 2, 29970,
     1, 0, 0},
    {"576i setting 0: interlaced frames", 720, 576, 1, 50000, 0, 0, 2, 0, 1, 0, 3, 720, 576, 576, 4, 25000, 1, 0, 3},
    {"576i with slices: field pictures", 720, 576, 1, 50000, 0, 0, 2, 1, 1, 1, 0, 720, 576, 288, 7, 50000, 1, 64, 0},
    {"unknown interlace setting acts as 0", 1920, 1080, 1, 59940, 0, 0, 2, 12, 1, 0, 0, 1920, 1080, 1080, 2, 29970,
     1, 0, 0},
    {"1080i fields in slice mode: every field", 1920, 1080, 1, 59940, 0, 0, 2, 1, 1, 1, 0, 1920, 1080, 540, 7, 59940,
     1, 112, 0},
    {"slice mode 1 on 1080 lines", 1920, 1080, 0, 29970, 0, 0, 2, 0, 1, 1, 0, 1920, 1080, 1080, 1, 29970, 1, 224, 0},
    {"slice mode 100", 1920, 1080, 0, 29970, 0, 0, 2, 0, 1, 100, 0, 1920, 1080, 1080, 1, 29970, 1, 112, 0},
    {"fixed size, flip above 720x576 ignored", 1920, 1080, 0, 25000, 1280, 720, 2, 0, 1, 0, 3, 1280, 720, 720, 1,
     25000, 1, 0, 0},
    {"JPEG keeps only the quarter turn", 1920, 1080, 0, 25000, 0, 0, 3, 0, 1, 0, 7, 1920, 1080, 1080, 1, 25000, 1, 0,
     4},
};

TEST(VideoParameters, DerivedFromSettingsAndInput) {
  for (const ParamCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // The computation reads the published input, so each row publishes its own before computing;
    // with nothing published it would wait.
    capture_publish_input(c.in_w, c.in_h, c.interlaced, c.rate, CaptureTimings{});
    alignas(8) ParamBlock p;
    // A fresh copy of the defaults for every row, so no setting of an earlier row leaks into the
    // next.
    std::memcpy(&p, &kParamDefaults, sizeof p);
    ChannelParams& v = p.video[0];
    v.width = uint16_t(c.width);
    v.height = uint16_t(c.height);
    v.stream_mode = uint8_t(c.mode);
    v.interlaced = uint8_t(c.interlace_setting);
    // The setting stored as frame_rate is the decimation divisor that the row calls decimation.
    v.frame_rate = uint8_t(c.decimation);
    v.slice_mode = uint8_t(c.slice_mode);
    v.flip = uint8_t(c.flip);
    VideoParams vp;
    // Channel 0 is both the block entry written above and the channel computed; 0 means the
    // parameters were derived.
    ASSERT_EQ(0, video_compute_parameters(&p, 0, "videoA", 1920, 1080, &vp));
    EXPECT_EQ(c.w, vp.enc.width);
    EXPECT_EQ(c.h, vp.enc.height);
    EXPECT_EQ(c.capture_h, vp.capture_height);
    EXPECT_EQ(uint32_t(c.field), vp.field);
    EXPECT_EQ(c.frame_rate, vp.enc.frame_rate);
    EXPECT_EQ(c.dec, vp.enc.decimation);
    EXPECT_EQ(c.slice_lines, vp.enc.slice_lines);
    EXPECT_EQ(c.rotation, vp.enc.rotation);
    // Field pictures are on exactly when the field word is 7.
    EXPECT_EQ(c.field == 7, vp.enc.field_pictures);
    EXPECT_EQ(0, vp.enc.pitch % 32);
    // The pitch is rounded up to a multiple of 32 and never below the width (1920 and 720 already
    // are, 1280 too).
    EXPECT_GE(vp.enc.pitch, vp.enc.width);
    // The capture request carries the same words.
    video_request_capture(vp, 0);
    const CaptureMode m = capture_mode_get(0);
    EXPECT_EQ(uint32_t(c.capture_h), m.height);
    EXPECT_EQ(uint32_t(c.slice_lines), m.slice_lines);
    EXPECT_EQ(uint32_t(c.frame_rate), m.rate);
    EXPECT_EQ(kFourccNv12, m.pixfmt);
  }
  // Leaves no input published for the tests that follow.
  capture_input_reset();
}

// An interlaced input captured field by field: which field comes first in
// each frame (as the setting names it, else bottom first when the output is
// flipped vertically); a JPEG still asks the capture for whole woven frames.
TEST(VideoParameters, FieldOrderOfFieldByFieldCapture) {
  struct Case {
    const char* what;
    int interlace_setting, slice_mode, flip, mode;
    int field, capture_h, frame_rate;
    bool bottom_first;
  } cases[] = {
      {"setting 7: every field, top first", 7, 0, 0, 2, 7, 540, 59940, false},
      {"setting 7, flipped vertically: bottom first", 7, 0, 1, 2, 7, 540, 59940, true},
      {"setting 7, flipped sideways: top first", 7, 0, 2, 2, 7, 540, 59940, false},
      {"slices on setting 9: bottom first", 9, 1, 0, 2, 7, 540, 59940, true},
      {"slices on setting 8, flipped: top first as set", 8, 1, 1, 2, 7, 540, 59940, false},
      {"JPEG with setting 7: woven top first", 7, 0, 0, 3, 8, 1080, 29970, false},
      {"JPEG with slices on setting 9: woven bottom first", 9, 1, 0, 3, 9, 1080, 29970, true},
  };
  // One 1080i59.94 input serves every case; only the settings change between them.
  capture_publish_input(1920, 1080, 1, 59940, CaptureTimings{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    alignas(8) ParamBlock p;
    std::memcpy(&p, &kParamDefaults, sizeof p);
    ChannelParams& v = p.video[0];
    v.width = 0;
    v.height = 0;
    v.stream_mode = uint8_t(c.mode);
    v.interlaced = uint8_t(c.interlace_setting);
    v.slice_mode = uint8_t(c.slice_mode);
    v.flip = uint8_t(c.flip);
    VideoParams vp;
    ASSERT_EQ(0, video_compute_parameters(&p, 0, "videoA", 1920, 1080, &vp));
    EXPECT_EQ(uint32_t(c.field), vp.field);
    EXPECT_EQ(c.capture_h, vp.capture_height);
    EXPECT_EQ(c.frame_rate, vp.enc.frame_rate);
    // The encoded height stays the full 1080 lines even when capture runs at 540 a field.
    EXPECT_EQ(1080, vp.enc.height);
    EXPECT_EQ(c.field == 7, vp.enc.field_pictures);
    EXPECT_EQ(c.bottom_first, vp.bottom_first);
  }
  capture_input_reset();
}

// With no input size yet the wait goes on in steps until the size comes or
// quit is requested; quit makes it fail.
TEST(VideoParameters, WaitForInputSizeEndsAtQuit) {
  // With no input published the computation below has to wait for one.
  capture_input_reset();
  alignas(8) ParamBlock p;
  std::memcpy(&p, &kParamDefaults, sizeof p);
  VideoParams vp;
  // Publishes a 720p50 input a quarter second later, while the main thread is blocked in the
  // computation.
  std::thread later([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    capture_publish_input(1280, 720, 0, 50000, CaptureTimings{});
  });
  ASSERT_EQ(0, video_compute_parameters(&p, 0, "videoA", 1920, 1080, &vp));
  later.join();
  EXPECT_EQ(1280, vp.enc.width);
  EXPECT_EQ(720, vp.enc.height);

  capture_input_reset();
  std::thread quit([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    quit_code_set(kQuitExit);
  });
  // This time quit ends the wait and the computation fails with -1.
  EXPECT_EQ(-1, video_compute_parameters(&p, 0, "videoA", 1920, 1080, &vp));
  quit.join();
  int w = 0, h = 0;
  // The resolution query also gives up with -1 while quit is requested and no input is known.
  EXPECT_EQ(-1, getVideoResolution(0, &w, &h));
  // Clears the quit request so later tests run normally.
  quit_code_set(kQuitRunning);
}

// The record thread's question works on a copy: channel A's live settings
// and the capture request stay as they are.
TEST(VideoParameters, ResolutionWorksOnACopy) {
  capture_publish_input(1920, 1080, 0, 29970, CaptureTimings{});
  alignas(8) ParamBlock p;
  std::memcpy(&p, &kParamDefaults, sizeof p);
  // A width of 0 follows the input, so the answer must be the input's 1920x1080.
  p.video[0].width = 0;
  VideoEnv env;
  env.name = "videoA";
  env.params = &p;
  // Marker values in the published environment; they must survive the query.
  env.vp.enc.width = 640;
  env.vp.enc.height = 480;
  video_env_publish(0, &env);
  // A capture mode 320 wide, also to show the query writes no capture request.
  captureSetMode(0, 320, 240, 320, kFourccNv12, 0, 1, 25000);
  int w = 0, h = 0;
  ASSERT_EQ(0, getVideoResolution(0, &w, &h));
  EXPECT_EQ(1920, w);
  EXPECT_EQ(1080, h);
  EXPECT_EQ(640, env.vp.enc.width);
  EXPECT_EQ(480, env.vp.enc.height);
  EXPECT_EQ(320u, capture_mode_get(0).width);
  // Unpublishes the environment before the local it points to goes out of scope.
  video_env_publish(0, nullptr);
  capture_input_reset();
}

TEST(VideoParameters, KeyframeTest) {
  const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88};
  const uint8_t sps_after_aud[] = {0, 0, 0, 1, 0x09, 0xf0, 0, 0, 0, 1, 0x67, 0x64};
  const uint8_t p_slice[] = {0, 0, 0, 1, 0x41, 0x9a};
  const uint8_t ivop[] = {0, 0, 1, 0xB6, 0x10};
  const uint8_t pvop[] = {0, 0, 1, 0xB6, 0x50};
  EXPECT_EQ(1, videoEncoderKeyframeTest(idr, sizeof idr, 2));
  EXPECT_EQ(1, videoEncoderKeyframeTest(sps_after_aud, sizeof sps_after_aud, 2));
  EXPECT_EQ(0, videoEncoderKeyframeTest(p_slice, sizeof p_slice, 2));
  EXPECT_EQ(1, videoEncoderKeyframeTest(ivop, sizeof ivop, 10));
  EXPECT_EQ(0, videoEncoderKeyframeTest(pvop, sizeof pvop, 16));
  // The same P slice counts as a keyframe when the third argument is 3.
  EXPECT_EQ(1, videoEncoderKeyframeTest(p_slice, sizeof p_slice, 3));
}

}  // namespace
