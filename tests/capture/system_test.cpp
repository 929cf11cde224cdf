// The capture thread on the simulated board: formats, rates, the barcode
// through both outputs, substitute frames and the recovery paths.
#include <gtest/gtest.h>

#include "capture_system.h"

using namespace capture_test;

namespace {

struct FormatCase {
  const char* format;
  int input;           // "Capture.Input"
  uint32_t w, h;       // input size
  int interlaced;
  uint32_t step;       // 90 kHz ticks between frames
  int rate;            // published rate in millihertz
};

class CaptureFormats : public CaptureSystemTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(CaptureFormats, BothStreamsCarryEveryFrame) {
  const FormatCase& c = GetParam();
  install("adv7842", c.format);
  params_.capture_input = uint8_t(c.input);
  LogText log;
  start();
  attach(c.w, c.h, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(30));
  ASSERT_TRUE(reader_[1]->wait_frames(5));
  const CaptureInputSnapshot snap = captureGetInputSnapshot();
  EXPECT_EQ(snap.width, int(c.w));
  EXPECT_EQ(snap.height, int(c.h));
  EXPECT_EQ(snap.interlaced, c.interlaced);
  EXPECT_EQ(snap.frame_rate, c.rate);
  EXPECT_EQ(captureGetVideoStatus(), 1u);
  for (int o = 0; o < 2; o++) {
    SCOPED_TRACE(o);
    const auto frames = reader_[o]->frames();
    const uint32_t w = o ? 640 : c.w, h = o ? 360 : c.h;
    const uint32_t size = o ? pitch_of(640, kFourccNv12) * 360 * 3 / 2 : pitch_of(w, kFourccUyvy) * h;
    for (const Seen& s : frames) {
      EXPECT_EQ(s.length, size);
      EXPECT_EQ(s.flags & 0x20, 0x20);  // key frame
      EXPECT_FALSE(s.black);
    }
    // The first frames of a build may still be the black primed buffers;
    // from the first barcode on, every frame comes once and in order.
    size_t first = 0;
    while (first < frames.size() && frames[first].barcode < 0)
      first++;
    ASSERT_LT(first + 3, frames.size());
    EXPECT_EQ(barcode_breaks(frames, first), 0);
    const uint32_t step = median_step(frames, first);
    EXPECT_NEAR(double(step), double(c.step), c.step * 0.02) << "median time-stamp step";
  }
  EXPECT_EQ(capture_dropped(0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CaptureFormats,
    ::testing::Values(FormatCase{"1080p30", 0, 1920, 1080, 0, 3000, 30000},
                      FormatCase{"1080i60", 0, 1920, 1080, 1, 3003, 59940},
                      FormatCase{"720p60", 0, 1280, 720, 0, 1500, 60000},
                      FormatCase{"ntsc", 1, 720, 480, 1, 3003, 59940},
                      FormatCase{"pal", 1, 720, 576, 1, 3600, 50000}),
    [](const ::testing::TestParamInfo<FormatCase>& i) {
      std::string n = i.param.format;
      for (auto& ch : n)
        if (!isalnum(ch))
          ch = '_';
      return n;
    });

}  // namespace
