// Capture modes, the published input values, status word, crop clamp,
// decoder registers, frame-rate read-out and picture controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstddef>

#include "capture/capture_mode.h"
#include "capture_test_util.h"
#include "core/dvr_status.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

using capture_test::CaptureSimTest;

namespace {

TEST(CaptureModeTable, ChangedFlagOnlyForRealChanges) {
  capture_input_reset();
  captureSetMode(0, 1920, 1080, 3840, kFourccUyvy, 0, 1, 0);
  CaptureMode taken[2];
  // Taking the modes clears the changed flag. Setting identical values leaves it clear, while a
  // change to the rate alone sets it.
  capture_mode_take(taken);
  EXPECT_FALSE(capture_mode_changed());
  LogCapture log;
  captureSetMode(0, 1920, 1080, 3840, kFourccUyvy, 0, 1, 0);
  EXPECT_FALSE(capture_mode_changed());
  EXPECT_TRUE(log.has("captureSetMode: index=0 1920x1080(3840) format=UYVY field=NONE fps=0"));
  captureSetMode(0, 1920, 1080, 3840, kFourccUyvy, 0, 1, 29970);  // the rate alone
  EXPECT_TRUE(capture_mode_changed());
  capture_mode_take(taken);
  EXPECT_EQ(taken[0].rate, 29970u);
  captureSetMode(1, 640, 480, 640, kFourccNv12, 16, 9, 0);
  // The seventh argument is the field code: 1 logs as NONE and 9 as INT_BT. The sixth comes back
  // as lines, 16 here.
  EXPECT_TRUE(log.has("index=1 640x480(640) format=NV12 field=INT_BT fps=0"));
  uint32_t w = 0, h = 0, fmt = 0, lines = 0;
  captureGetMode(1, &w, &h, nullptr, &fmt, &lines, nullptr, nullptr);
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  EXPECT_EQ(fmt, kFourccNv12);
  EXPECT_EQ(lines, 16u);
  // Codes outside the name tables print as question marks instead of failing.
  EXPECT_STREQ(capture_field_name(10), "???");
  EXPECT_STREQ(capture_format_name(0), "????");
}

TEST(CaptureStatus, WordFromInputStatus) {
  struct Case {
    uint32_t input_status;
    uint32_t status;
  } cases[] = {
      {0, 1},
      {V4L2_IN_ST_NO_SIGNAL, 0},
      {V4L2_IN_ST_NO_SIGNAL | 0x2000, 4},  // no signal, type 2
      {0x1000, 3},
      {0x3000, 7},
  };
  // Worked values: no flags gives 1, and the no-signal flag clears that bit. 0x1000 adds 2 and
  // 0x2000 adds 4, so 0x3000 gives 1+2+4 = 7.
  for (auto& c : cases)
    EXPECT_EQ(capture_status_from_input(c.input_status), c.status) << c.input_status;
  captureSetVideoStatus(5);
  EXPECT_EQ(captureGetVideoStatus(), 5u);
  EXPECT_EQ(captureGetInputSnapshot().video_status, 5u);
  // Status 5 has bit 0 set and shows as locked in the DVR status, while 4 does not.
  EXPECT_EQ((get_dvr_status() & kDvrVideoLocked ? 1 : 0), 1);
  captureSetVideoStatus(4);
  EXPECT_EQ((get_dvr_status() & kDvrVideoLocked ? 1 : 0), 0);
}

TEST(CaptureCropClamp, Cases) {
  struct Case {
    int x, y, w, h, interlaced;
    CaptureCrop want;
  } cases[] = {
      {1800, 0, 400, 100, 0, {1520, 0, 400, 100}},
      {100, 0, 2000, 100, 0, {0, 0, 1920, 100}},
      {0, 100, 0, 480, 1, {0, 50, 0, 240}},
      {0, 1000, 0, 200, 0, {0, 880, 0, 200}},
      {0, 0, 0, 0, 0, {0, 0, 0, 0}},
  };
  // Width and height are limited to 1920x1080, then x and y move back so the window fits: x 1800
  // with width 400 becomes 1520, and y 1000 with height 200 becomes 880. An interlaced request
  // halves y and height (100,480 becomes 50,240). req always keeps the values as asked.
  for (auto& c : cases) {
    CaptureCrop req, clamped;
    capture_clamp_crop(&req, &clamped, c.x, c.y, c.w, c.h, 1920, 1080, c.interlaced);
    EXPECT_EQ(req, (CaptureCrop{c.x, c.y, c.w, c.h}));
    EXPECT_EQ(clamped, c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

TEST(StreamBAuto, Sizes) {
  struct Case {
    int w, h, ow, oh;
  } cases[] = {{720, 576, 720, 576}, {1280, 720, 640, 360}, {1920, 1080, 640, 360}, {4096, 2400, 640, 480}};
  for (auto& c : cases) {
    int w = c.w, h = c.h;
    streamBAutoResolution(&w, &h);
    EXPECT_EQ(w, c.ow);
    EXPECT_EQ(h, c.oh);
  }
}

TEST(CaptureSnapshot, PublishedTogether) {
  capture_input_reset();
  // Before any input is published, interlaced reads -1 and the frame rate reads 59940.
  EXPECT_EQ(captureGetInputSnapshot().interlaced, -1);
  EXPECT_EQ(captureGetInputSnapshot().frame_rate, 59940);
  CaptureTimings t{148, 44, 88, 36, 5, 4};
  // Size, scan, rate and timings are published in one call, so a single snapshot returns all of
  // them.
  capture_publish_input(1920, 1080, 0, 30000, t);
  const CaptureInputSnapshot s = captureGetInputSnapshot();
  EXPECT_EQ(s.width, 1920);
  EXPECT_EQ(s.height, 1080);
  EXPECT_EQ(s.interlaced, 0);
  EXPECT_EQ(s.frame_rate, 30000);
  EXPECT_EQ(s.timings, t);
}

class DecoderTest : public CaptureSimTest {};

TEST_F(DecoderTest, RegistersByI2cAddress) {
  install("adv7842", "1080i60");
  const int fd = dev_open("/dev/v4l-subdev0", O_RDWR);
  ASSERT_GE(fd, 0);
  // Registers are reached through the subdevice together with the chip's I2C address, and a read
  // returns the value just written.
  EXPECT_EQ(decoder_write_reg(fd, kAdv7842I2cAddr, 0x5DD, 0xBF), 0);
  EXPECT_EQ(decoder_read_reg(fd, kAdv7842I2cAddr, 0x5DD), 0xBF);
  EXPECT_EQ(decoder_read_reg(fd, kAdv7842I2cAddr, 0x12) & 0x08, 0x08);  // interlaced input
  LogCapture log;
  // Writing with the other chip's address fails. The log line carries the address, register and
  // value in hex.
  EXPECT_EQ(decoder_write_reg(fd, kTp2825I2cAddr, 0x10, 0x7), -1);  // another chip's address
  EXPECT_TRUE(log.has("VIDIOC_DBG_S_REGISTER: "));
  EXPECT_TRUE(log.has("44 10 07"));
  // Through the published descriptor.
  capture_publish_decoder(fd, kAdv7842I2cAddr);
  EXPECT_EQ(captureWriteDecoderReg(0x40, 0x12), 0);
  EXPECT_EQ(captureReadDecoderReg(0x40), 0x12);
  capture_publish_decoder(-1, kAdv7842I2cAddr);
  EXPECT_EQ(captureReadDecoderReg(0x40), -1);
  dev_close(fd);
}

TEST_F(DecoderTest, FrameRateFromTheInterval) {
  struct Case {
    const char* format;
    int interlaced;
    int rate;
  } cases[] = {
      {"1080p29.97", 0, 29970}, {"1080p29.97", 1, 59940}, {"720p60", 0, 60000}, {"1080p25", 0, 25000},
  };
  install("adv7842", "1080p30");
  const int fd = dev_open("/dev/v4l-subdev0", O_RDWR);
  ASSERT_GE(fd, 0);
  for (auto& c : cases) {
    ASSERT_EQ(sim_capture_set_format(c.format), 0);
    // The rate comes from the frame interval in thousandths of a frame per second. The interlaced
    // flag doubles it, so 29970 becomes 59940.
    EXPECT_EQ(decoder_update_fps(fd, c.interlaced, -1), c.rate) << c.format;
  }
  // Without a signal the interval is unknown: the fallback stays.
  sim_capture_set_signal(false);
  EXPECT_EQ(decoder_update_fps(fd, 0, 12345), 12345);
  dev_close(fd);
}

TEST_F(DecoderTest, PictureControlsFollowTheSettings) {
  install("adv7842", "1080p30");
  const int fd = dev_open("/dev/v4l-subdev0", O_RDWR);
  ASSERT_GE(fd, 0);
  PictureControls cache;
  // The cache is filled from the chip's current values before anything is applied.
  capture_read_picture_controls(fd, &cache);
  EXPECT_EQ(cache.value[kCtlContrast], 128);  // the chip's default
  ParamBlock p = {};
  p.capture_brightness = 138;
  p.capture_saturation = 100;
  p.capture_hue = -5;
  p.capture_contrast = 128;
  // Brightness 138 reaches the chip as 10, which is the setting less 128. Hue -5 passes unchanged.
  capture_apply_picture_controls(fd, &cache, &p, 0);
  v4l2_control c = {V4L2_CID_BRIGHTNESS, 0};
  ASSERT_EQ(dev_ioctl(fd, VIDIOC_G_CTRL, &c), 0);
  EXPECT_EQ(c.value, 10);
  c = {V4L2_CID_HUE, 0};
  ASSERT_EQ(dev_ioctl(fd, VIDIOC_G_CTRL, &c), 0);
  EXPECT_EQ(c.value, -5);
  EXPECT_EQ(cache.value[kCtlSaturation], 100);
  // A control that fails is reported once per new target, not on every pass.
  sim_capture_fail_request(VIDIOC_S_CTRL, EIO, -1);
  p.capture_saturation = 90;
  LogCapture log;
  capture_apply_picture_controls(fd, &cache, &p, 0);
  capture_apply_picture_controls(fd, &cache, &p, 0);
  EXPECT_EQ(log.count("VIDIOC_S_CTRL saturation"), 1u);
  EXPECT_EQ(log.count("Failed to change Capture.Saturation to 90, currently 100"), 1u);
  sim_capture_fail_request(VIDIOC_S_CTRL, 0, 0);
  dev_close(fd);
}

TEST_F(DecoderTest, AhdControlsAreScaled) {
  install("tp2825", "ahd720p30");
  const int fd = dev_open("/dev/v4l-subdev0", O_RDWR);
  ASSERT_GE(fd, 0);
  PictureControls cache;
  capture_read_picture_controls(fd, &cache);
  ParamBlock p = {};
  p.capture_brightness = 200;
  p.capture_saturation = 200;
  p.capture_contrast = 100;
  p.capture_color_killer = 0;
  // With the last argument set to 1, brightness 200 is stored as 36, saturation 200 as 100,
  // contrast 100 as 50, and a color killer of 0 as 1.
  capture_apply_picture_controls(fd, &cache, &p, 1);
  EXPECT_EQ(cache.value[kCtlBrightness], 36);
  EXPECT_EQ(cache.value[kCtlSaturation], 100);
  EXPECT_EQ(cache.value[kCtlContrast], 50);
  EXPECT_EQ(cache.value[kCtlColorKiller], 1);
  dev_close(fd);
}

}  // namespace
