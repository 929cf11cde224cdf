// The display object on the simulated video output: how each standard is
// timed, the capture-timing path, the preset written only when it differs,
// streaming at the last of the first puts, and failures that leave nothing open.
#include <thread>

#include "core/soc.h"
#include "display/display_env.h"
#include "display/display_thread.h"
#include "display/display_wakeup.h"
#include "display/overlay_window.h"
#include "display/test_access.h"
#include "display_fixture.h"
#include "platform/regs.h"

using namespace display_test;

namespace {

class Output : public DisplayBoard {
protected:
  // Resets attrs_ and creates on the default buffer path (no table), so each call starts from a
  // clean set of attributes; cs 2 is the colour space every test gets unless it passes another.
  Display_Handle create(int std, int output, int cs = 2, int w = 0, int h = 0) {
    attrs_ = Display_Attrs{};
    attrs_.videoStd = std;
    attrs_.videoOutput = output;
    attrs_.colorSpace = cs;
    attrs_.width = w;
    attrs_.height = h;
    return Display_create(nullptr, &attrs_);
  }
  // Kept as a member because Display_create writes back into it: a zero width and height asked for
  // come back filled in, e.g. 1280 by 720 from the capture input.
  Display_Attrs attrs_;
};

}  // namespace

// Each standard is checked against what the simulated output was actually set to: output, active
// size, rate in millihertz, format and field order, UYVY pixels and the image size the handle
// reports.
TEST_F(Output, EachStandardTakesItsPath) {
  struct Case {
    int std, output;
    int active_w, active_h;
    uint32_t rate;  // millihertz the output runs at
    uint32_t fmt_w, fmt_h, field;
  } const cases[] = {
      {5, 0, 720, 480, 29970, 720, 480, V4L2_FIELD_INTERLACED},   // analog NTSC
      {7, 0, 720, 480, 29970, 720, 480, V4L2_FIELD_INTERLACED},   // composite takes the analog standard
      {6, 2, 720, 576, 25000, 720, 576, V4L2_FIELD_INTERLACED},   // PAL on a digital output
      {9, 2, 1280, 720, 60000, 1280, 720, V4L2_FIELD_NONE},       // preset 8
      {10, 1, 1280, 720, 50000, 1280, 720, V4L2_FIELD_NONE},      // preset 6
      {14, 2, 1920, 1080, 30000, 1920, 1080, V4L2_FIELD_NONE},    // preset 16
      {12, 2, 1920, 1080, 30000, 1920, 1080, V4L2_FIELD_INTERLACED},  // preset 10
      {28, 2, 1280, 800, 62651, 1280, 800, V4L2_FIELD_NONE},      // VESA timings at 74.25 MHz
      {22, 2, 800, 600, 60000, 800, 600, V4L2_FIELD_NONE},
  };
  for (const Case& c : cases) {
    // Read before creating so the check below sees exactly one more overlay window set per
    // creation, carrying the standard number.
    const int windows = overlay_set_window_count();
    Display_Handle d = create(c.std, c.output);
    ASSERT_NE(nullptr, d) << c.std;
    const SimDisplayStatus s = sim_display_status();
    EXPECT_EQ(c.output, s.output) << c.std;
    EXPECT_EQ(c.active_w, s.active_width) << c.std;
    EXPECT_EQ(c.active_h, s.active_height) << c.std;
    EXPECT_EQ(c.rate, s.rate) << c.std;
    EXPECT_EQ(c.fmt_w, s.fmt.width) << c.std;
    EXPECT_EQ(c.fmt_h, s.fmt.height) << c.std;
    EXPECT_EQ(c.field, s.fmt.field) << c.std;
    EXPECT_EQ(V4L2_PIX_FMT_UYVY, s.fmt.pixelformat) << c.std;
    // The handle's image size is the driver's sizeimage, not one computed on the library side.
    EXPECT_EQ(int32_t(s.fmt.sizeimage), d->imageSize) << c.std;
    EXPECT_EQ(c.active_w, display_output_state().width) << c.std;
    EXPECT_EQ(windows + 1, overlay_set_window_count()) << c.std;
    EXPECT_EQ(c.std, overlay_set_window_last()) << c.std;
    EXPECT_EQ(0, Display_delete(d));
  }
  // A real handle deletes with 0; null gives -1.
  EXPECT_EQ(-1, Display_delete(nullptr));
}

// Colour space 0 with a width of 1000 yields NV12 with a pitch of 1024, so the image is 1024 × 500
// luma plus half that again for chroma: 512000 + 256000 = 768000 bytes.
TEST_F(Output, Nv12FormatAndItsPitch) {
  Display_Handle d = create(14, 2, 0, 1000, 500);
  ASSERT_NE(nullptr, d);
  const SimDisplayStatus s = sim_display_status();
  EXPECT_EQ(V4L2_PIX_FMT_NV12, s.fmt.pixelformat);
  EXPECT_EQ(1024u, s.fmt.bytesperline);
  EXPECT_EQ(1024u * 500 * 3 / 2, s.fmt.sizeimage);
  Display_delete(d);
  // An unknown colour space fails the whole creation and is logged by value.
  EXPECT_EQ(nullptr, create(14, 2, 4));
  EXPECT_NE(std::string::npos, log_drain_text().find("Display_setFormat: unsupported colorSpace 4\n"));
}

TEST_F(Output, PresetIsWrittenOnlyWhenItDiffers) {
  const int before = sim_display_status().preset_sets;
  // Three identical creations move the preset counter by one: the second and third find preset 16
  // already set and leave it.
  for (int i = 0; i < 3; i++)
    Display_delete(create(14, 2));
  EXPECT_EQ(before + 1, sim_display_status().preset_sets);
  EXPECT_EQ(16u, sim_display_status().preset);
  // 1080I_60 takes the preset path with preset 0: written once, then left.
  Display_delete(create(20, 2));
  Display_delete(create(20, 2));
  EXPECT_EQ(before + 2, sim_display_status().preset_sets);
  EXPECT_EQ(0u, sim_display_status().preset);
  EXPECT_NE(std::string::npos, log_drain_text().find("videoStd=20 dv_preset=0 0x0p0\n"));
}

// Standard 0 takes its timings from the published capture input rather than a fixed table; the
// porches come from the CEA 861 row while the pixel clock is computed.
TEST_F(Output, CaptureTimingsTakeTheCeaRowPorches) {
  // 720p30: the 60 Hz row's porches at the computed pixel clock.
  publish_input(1280, 720, 0, 30000, 1760, 40, 220, 5, 5, 20);
  Display_Handle d = create(0, 2);
  ASSERT_NE(nullptr, d);
  v4l2_bt_timings bt = output_timings().bt;
  EXPECT_EQ(110u, bt.hfrontporch);
  EXPECT_EQ(40u, bt.hsync);
  EXPECT_EQ(220u, bt.hbackporch);
  EXPECT_EQ(74250000u, bt.pixelclock);
  // Width and height were passed as 0 and are taken from the capture input.
  EXPECT_EQ(1280, attrs_.width);
  EXPECT_EQ(720, attrs_.height);
  EXPECT_NE(std::string::npos, log_drain_text().find("Using cea 861 format\n"));
  Display_delete(d);
  // An odd h sync + h back porch: front porch one smaller, sync one larger.
  publish_input(1024, 768, 0, 60000, 24, 136, 161, 3, 6, 29);
  d = create(18, 2);
  ASSERT_NE(nullptr, d);
  bt = output_timings().bt;
  EXPECT_EQ(23u, bt.hfrontporch);
  EXPECT_EQ(137u, bt.hsync);
  EXPECT_EQ(161u, bt.hbackporch);
  EXPECT_NE(std::string::npos, log_drain_text().find("hsync + hbackporch cannot be odd: 136 + 161\n"));
  Display_delete(d);
  // Standard 21 (an EDID match of another size) is timed from the capture input too.
  publish_input(1600, 900, 0, 60000, 24, 80, 96, 1, 3, 96);
  d = create(21, 2);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(1600u, output_timings().bt.width);
  EXPECT_EQ(1600u, sim_display_status().fmt.width);
  Display_delete(d);
}

// Pacing is off so the simulated display advances only on sim_display_step, making the order of
// returns deterministic.
TEST_F(Output, StreamingStartsAtTheLastOfTheFirstPuts) {
  sim_display_set_paced(false);
  BufTab_Handle tab = BufTab_create(3, 1280 * 720 * 2, &Buffer_Attrs_DEFAULT);
  ASSERT_NE(nullptr, tab);
  attrs_ = Display_Attrs{};
  attrs_.videoStd = 9;
  Display_Handle d = Display_create(tab, &attrs_);
  ASSERT_NE(nullptr, d);
  // Only the third put turns streaming on; the first two just queue.
  for (int i = 0; i < 3; i++) {
    Buffer_Handle b = BufTab_getBuf(tab, i);
    Buffer_setNumBytesUsed(b, d->imageSize);
    EXPECT_EQ(0, Display_put(d, b));
    EXPECT_EQ(i == 2, sim_display_status().streaming);
  }
  sim_display_step(2);  // buffer 0 comes back when 1 replaces it
  v4l2_buffer vb{};
  vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  vb.memory = V4L2_MEMORY_USERPTR;
  // Dequeued straight through the device descriptor to show the display hands back buffer 0, the
  // one replaced on screen.
  ASSERT_EQ(0, dev_ioctl(d->fd, VIDIOC_DQBUF, &vb));
  EXPECT_EQ(0u, vb.index);
  // Putting buffer 0 again after streaming has begun does not log a second streamon.
  EXPECT_EQ(0, Display_put(d, BufTab_getBuf(tab, 0)));
  EXPECT_EQ(1, text_count(log_drain_text(), "display streamon\n"));
  Display_delete(d);
  EXPECT_FALSE(sim_display_status().streaming);  // closing stops the stream
  BufTab_delete(tab);
}

// The buffer's bytes point into ordinary heap memory, which the simulated driver rejects with a
// bad address; the put returns -1 and the log carries the buffer index 0.
TEST_F(Output, APutOutsideContiguousMemoryIsRefused) {
  Display_Handle d = create(9, 2);
  ASSERT_NE(nullptr, d);
  BufTab_Handle tab = BufTab_create(1, 16, &Buffer_Attrs_DEFAULT);
  Buffer_Handle b = BufTab_getBuf(tab, 0);
  Buffer_setNumBytesUsed(b, d->imageSize);
  std::vector<uint8_t> host(size_t(d->imageSize));
  EXPECT_EQ(-1, display_hd_put(d, b, host.data()));
  const std::string log = log_drain_text();
  EXPECT_NE(std::string::npos, log.find("Display VIDIOC_QBUF: Bad address\n")) << log;
  EXPECT_NE(std::string::npos, log.find("vb: 0 ")) << log;
  Display_delete(d);
  BufTab_delete(tab);
}

// Each case fails one request a given number of times; count is the number of failures, and
// retry_lines the log lines the retried requests may leave.
TEST_F(Output, FailedCreationsLeaveNoDescriptorOpen) {
  struct Case {
    unsigned long request;
    int err;
    int count;
    bool created;
    int retry_lines;
  } const cases[] = {
      {VIDIOC_S_FMT, EINVAL, 1, false, 0},
      {VIDIOC_S_OUTPUT, EINVAL, 1, false, 1},   // EINVAL ends the retry
      {VIDIOC_REQBUFS, ENOTTY, 1, false, 1},
      {VIDIOC_S_OUTPUT, EIO, 3, true, 1},       // retried every 100 ms, logged once
      {VIDIOC_REQBUFS, EBUSY, 2, true, 1},
      {VIDIOC_S_DV_PRESET, EIO, 1, false, 0},
      {VIDIOC_G_DV_PRESET, EIO, 1, true, 0},    // not fatal
  };
  for (const Case& c : cases) {
    log_drain_text();
    sim_display_fail_request(c.request, c.err, c.count);
    // The preset requests are only exercised by standard 15; the others use standard 14.
    Display_Handle d = create(c.request == VIDIOC_G_DV_PRESET || c.request == VIDIOC_S_DV_PRESET ? 15 : 14, 2);
    EXPECT_EQ(c.created, d != nullptr) << c.request;
    // Whether or not creation succeeds, only a created display still holds the device open: a
    // failure closes what it opened.
    EXPECT_EQ(c.created ? 1 : 0, sim_display_status().opens) << c.request;
    const std::string log = log_drain_text();
    // S_OUTPUT failing with EIO three times is retried to success yet logged once; EINVAL or
    // ENOTTY end the retry at the first failure.
    EXPECT_EQ(c.retry_lines, text_count(log, "VIDIOC_S_OUTPUT: ") + text_count(log, "VIDIOC_REQBUFS: ")) << c.request;
    Display_delete(d);
    sim_display_clear_faults();
    // Re-creating standard 14 sets the preset back so the next case's preset requests behave the
    // same.
    Display_delete(create(14, 2));  // back to a known preset
  }
}

// S_OUTPUT fails forever here; the retry loop ends only when woken from another thread or when the
// quit code is set, and neither way leaves the device open.
TEST_F(Output, RetryEndsWithQuitOrAWakeUp) {
  sim_display_fail_request(VIDIOC_S_OUTPUT, EIO, -1);
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    displayWakeup();
  });
  EXPECT_EQ(nullptr, create(9, 2));
  waker.join();
  quit_code_set(1);
  EXPECT_EQ(nullptr, create(9, 2));
  quit_code_set(0);
  EXPECT_EQ(0, sim_display_status().opens);
}

// The register is cleared first so bit value 8 seen afterwards can only come from creation: output
// 1 leaves it clear, output 2 sets it.
TEST_F(Output, Ch7038bOnTheDigitalOutputSetsTheClockBit) {
  display_encoder_set(true, -1);
  reg_write(0x01C71E04, 0);
  Display_delete(create(9, 1));
  EXPECT_EQ(0u, reg_read(0x01C71E04) & 8);
  Display_delete(create(9, 2));
  EXPECT_EQ(8u, reg_read(0x01C71E04) & 8);
  display_encoder_set(false, -1);
}

TEST(VideoStd, StandardOfAPicture) {
  struct Case {
    int w, h, field, rate, std;
  } const cases[] = {
      {1920, 1080, 1, 60000, VideoStd_1080P_30}, {1920, 1080, 1, 50000, VideoStd_1080P_25},
      {1280, 720, 1, 29970, VideoStd_720P_60},   {1280, 1024, 1, 60000, VideoStd_AUTO},
      {2048, 1536, 1, 30000, VideoStd_1080P_30}, {720, 480, 4, 29970, VideoStd_480P},
      {720, 576, 4, 25000, VideoStd_576P},       {1280, 720, 1, 25000, VideoStd_720P_50},
      {1280, 720, 1, 50000, VideoStd_720P_50},   {1280, 720, 1, 60000, VideoStd_720P_60},
      {1280, 800, 1, 60000, 28},                 {1024, 768, 1, 75000, 24},
      {1920, 1080, 4, 50000, VideoStd_1080I_25}, {1920, 1080, 4, 59940, VideoStd_1080I_30},
      {1920, 1080, 4, 120000, VideoStd_1080I_60}, {1920, 1080, 1, 24000, VideoStd_1080P_24},
      {1920, 1080, 1, 23976, VideoStd_1080P_24}, {2560, 1080, 1, 60000, 4},
      {3840, 2160, 4, 60000, 4},
  };
  // Field 1 and 4 are V4L2's progressive and interlaced values; sizes without a standard give
  // VideoStd_AUTO or 4, while 2048x1536 falls back to 1080p.
  log_init();
  for (const Case& c : cases)
    EXPECT_EQ(c.std, get_std_from_mode(c.w, c.h, c.field, c.rate)) << c.w << "x" << c.h << "@" << c.rate;
  // The size was asked for twice, once in the table, yet the fallback line is logged once.
  get_std_from_mode(2048, 1536, 1, 30000);
  EXPECT_EQ(1, text_count(log_drain_text(), "get_std_from_mode: use 1080p instead of 2048x1536\n"));
}

TEST(VideoStd, RatesAndNames) {
  EXPECT_EQ(30, display_std_fps(VideoStd_D1_NTSC));
  EXPECT_EQ(0, display_std_fps(VideoStd_1080I_60));
  EXPECT_EQ(0, display_std_fps(29));
  EXPECT_EQ(0, display_std_fps(99));
  EXPECT_STREQ("VideoStd_1280x800p_60", videostd_name(28));
  EXPECT_STREQ("", videostd_name(21));
  v4l2_dv_timings t{};
  t.bt.width = 1920;
  t.bt.height = 1080;
  t.bt.hfrontporch = 88;
  t.bt.hsync = 44;
  t.bt.hbackporch = 148;
  t.bt.vfrontporch = 4;
  t.bt.vsync = 5;
  t.bt.vbackporch = 36;
  t.bt.pixelclock = 148500000;
  // Totals are 2200 by 1125 pixels, 2475000 per frame; 148500000 × 1000 / 2475000 = 60000
  // millihertz, and the first product exceeds 32 bits.
  EXPECT_EQ(60000u, dv_timings_fps(t));  // the product needs 64 bits
  t.bt.width = t.bt.hfrontporch = t.bt.hsync = t.bt.hbackporch = 0;
  // With a zero total width the rate comes out 0.
  EXPECT_EQ(0u, dv_timings_fps(t));
}

TEST_F(Output, WaitEventReleasesShownBuffersAndSeesTheFilledFifo) {
  sim_display_set_paced(false);
  DisplayEnv env;
  env.hFifo[0] = Fifo_create(&Fifo_Attrs_DEFAULT);
  ASSERT_NE(nullptr, env.hFifo[0]);
  // With no display open and the FIFO empty, the wait ends on its time-out and reports 0.
  EXPECT_EQ(0, display_wait_event(&env));  // no output, nothing queued: the time-out
  BufTab_Handle tab = BufTab_create(3, 1280 * 720 * 2, &Buffer_Attrs_DEFAULT);
  attrs_ = Display_Attrs{};
  attrs_.videoStd = 9;
  Display_Handle d = Display_create(tab, &attrs_);
  ASSERT_NE(nullptr, d);
  display_open_set(d);
  for (int i = 0; i < 3; i++) {
    Buffer_Handle b = BufTab_getBuf(tab, i);
    // Use mask 3 marks two holders; the display's release should clear only its own bit.
    Buffer_setUseMask(b, 3);  // held by a decoder and queued on the display
    Buffer_setNumBytesUsed(b, d->imageSize);
    ASSERT_EQ(0, Display_put(d, b));
  }
  sim_display_step(2);  // buffer 0 shown and replaced
  // After buffer 0 is shown and replaced, waiting releases it from the display, leaving mask 1,
  // while buffer 1 still on screen keeps 3.
  EXPECT_EQ(0, display_wait_event(&env));
  EXPECT_EQ(1, Buffer_getUseMask(BufTab_getBuf(tab, 0)));
  EXPECT_EQ(3, Buffer_getUseMask(BufTab_getBuf(tab, 1)));
  int token = 0;
  ASSERT_EQ(Dmai_EOK, Fifo_put(env.hFifo[0], &token));
  // Once the FIFO holds an entry, the wait reports it with 1.
  EXPECT_EQ(1, display_wait_event(&env));
  // The open display is cleared before deleting so no wait can use a freed handle.
  display_open_set(nullptr);
  Display_delete(d);
  BufTab_delete(tab);
  Fifo_delete(env.hFifo[0]);
}
