// The output standard choice: a decision table over the encoder, the user's
// standard, the allowed modes, the capture input and the monitor's EDID, and
// the choice for decoded pictures with its rate fallbacks.
#include "core/board.h"
#include "core/stream.h"
#include "display/display_env.h"
#include "display/display_std.h"
#include "display/edid.h"
#include "display/test_access.h"
#include "display_fixture.h"

using namespace display_test;

namespace {

struct Input {
  // rate is in thousandths of a frame per second: 30000 is 30 and 29970 is 29.97.
  int w, h, interlaced, rate;
};
constexpr Input k1080p30{1920, 1080, 0, 30000};
constexpr Input k1080p2997{1920, 1080, 0, 29970};
constexpr Input k720p2997{1280, 720, 0, 29970};

// A board with the given encoder; the display encoder opened as the display thread does.
class StdChoice : public ::testing::TestWithParam<int> {
protected:
  // Builds a fresh board, then resets the capture input and the parameters to their defaults:
  // standard 0, output 2, no allowed modes. The env mirrors those values. Rows set their own
  // values only after this.
  void start(const std::string& encoder, const std::string& monitor) {
    board_ = std::make_unique<TestBoard>(board_options(encoder, monitor));
    ASSERT_TRUE(board_->ok());
    ASSERT_EQ(0, arena_init());
    videostd_install_size_rule();
    log_init();
    capture_input_reset();
    init_param(&board.params);
    params_ = get_params();
    params_->display_standard = 0;
    params_->display_output = 2;
    params_->dvr_allow_modes = 0;
    fd_ = dev_open("/dev/v4l-subdev6", O_RDWR);
    ASSERT_GE(fd_, 0);
    // The flag is true only for the ch7038b. The open subdevice is handed over as the display
    // thread would hand it.
    display_encoder_set(encoder == "ch7038b", fd_);
    // Clears any EDID kept from an earlier test, so the first choice here reads the sink again.
    display_edid_reset();
    env_.params = params_;
    env_.output.store(2);
    env_.standard.store(0);
  }
  void TearDown() override {
    // Drops faults such as the one-shot G_EDID failure, so they cannot reach the next test's
    // board.
    sim_display_clear_faults();
    // The encoder is detached before its descriptor is closed, so nothing keeps a closed handle.
    display_encoder_set(false, -1);
    if (fd_ >= 0)
      dev_close(fd_);
    capture_input_reset();
  }
  void input(const Input& in) { capture_publish_input(in.w, in.h, in.interlaced, in.rate, CaptureTimings{}); }
  // The simulator's count of EDID reads. Tests compare it before and after a call to see whether
  // the sink was read.
  int edid_reads() { return sim_display_status().edid_reads; }

  std::unique_ptr<TestBoard> board_;
  ParamBlock* params_ = nullptr;
  DisplayEnv env_;
  int fd_ = -1;
};

struct Row {
  const char* what;
  const char* encoder;
  const char* monitor;
  int user_std;
  uint32_t allow;
  int output;
  Input in;
  // Expected.
  int mode;
  // The standard chosen, as stored in env_.standard; scale is the scale flags, with 0 meaning no
  // scaling.
  int std;
  int scale;
  int w, h;       // the capture mode asked of the source
  // Whether this choice read the EDID from the sink.
  bool edid_read;
  // A piece of text that must appear in the log of this choice.
  const char* log;
};

// Neither ch7038b row reads the EDID. A nonzero user standard gives a "custom" choice. Rows
// without a matching EDID mode fall back to SD passthrough with scale flags 5 and a reduced
// capture size.
const Row kRows[] = {
    {"ch7038b bypasses the EDID", "ch7038b", "1080p", 0, 0, 2, k1080p30, kDisplayPassthru, 14, 0, 1920, 1080, false,
     "Display standard allowed 1920x1080 (cap 1920x1080p30000)\n"},
    {"ch7038b with 1080p60 asked is custom", "ch7038b", "1080p", 18, 0, 2, k1080p30, kDisplayPassthru, 18, 0, 1920,
     1080, false, "Display standard custom 1920x1080"},
    {"samsung lists 1080p30", "hdmitx", "samsung_sam0df6", 0, 0, 2, k1080p30, kDisplayPassthru, 14, 0, 1920, 1080,
     true, "edid exact match: 1920x1080p30000 14\n"},
    {"1080p29.97 matches 1080p30", "hdmitx", "samsung_sam0df6", 0, 0, 2, k1080p2997, kDisplayPassthru, 14, 0, 1920,
     1080, true, "edid close match: 1920x1080p30000 14\n"},
    {"720p29.97 matches 720p60", "hdmitx", "samsung_sam0df6", 0, 0, 2, k720p2997, kDisplayPassthru, 9, 0, 1280, 720,
     true, "edid close match: 1280x720p60000"},
    {"asus does not list 1080p30: native", "hdmitx", "asus_va24d", 0, 0, 2, k1080p30, kDisplayPassthruSd, 9, 5, 864,
     368, true, "edid scaled: 1280x720p60\n"},
    {"no EDID: native", "hdmitx", "none", 0, 0, 2, k1080p30, kDisplayPassthruSd, 9, 5, 864, 368, true,
     "native mode: "},
    {"a 1280x800 sink scales to 864x400", "hdmitx", "lgphilips_lp154wx4-tla9", 0, 0, 2, k1080p30, kDisplayPassthruSd,
     28, 5, 864, 400, true, "edid scaled: 1280x800p60\n"},
    {"allowed by DVR_AllowModes", "hdmitx", "asus_va24d", 0, 1u << 14, 2, k1080p30, kDisplayPassthru, 14, 0, 1920,
     1080, true, "Display standard allowed"},
    {"custom standard, digital output", "hdmitx", "1080p", 9, 0, 2, k1080p30, kDisplayPassthru, 9, 0, 1280, 720, true,
     "Display standard custom 1280x720 (cap 1920x1080p30000)\n"},
    {"custom standard, composite, progressive input", "hdmitx", "1080p", 5, 0, 0, k1080p30, kDisplayPassthruSd, 5, 0,
     720, 480, true, "Display standard custom 720x480"},
    {"the ch7038b is not on the composite output", "ch7038b", "1080p", 5, 0, 0, k1080p30, kDisplayPassthruSd, 5, 0,
     720, 480, false, "Display standard custom 720x480"},
    {"an EDID match of another size is custom timing", "hdmitx", "samsung_sam0df6", 0, 0, 2, {1680, 1050, 0, 60000},
     kDisplayPassthru, 21, 0, 1680, 1050, true, "edid exact match: 1680x1050p60000"},
};

}  // namespace

TEST_P(StdChoice, DecisionTable) {
  const Row& r = kRows[GetParam()];
  start(r.encoder, r.monitor);
  // Set after start(), because start() resets these parameters to their defaults.
  params_->display_standard = uint8_t(r.user_std);
  params_->display_output = uint8_t(r.output);
  params_->dvr_allow_modes = r.allow;
  // The env keeps its own copy of the output, so it must match the parameter.
  env_.output.store(r.output);
  input(r.in);
  const int reads = edid_reads();
  setup_passthru(&env_, CAPTURE_STREAM1);
  EXPECT_EQ(r.mode, env_.mode.load()) << r.what;
  EXPECT_EQ(r.std, env_.standard.load()) << r.what;
  EXPECT_EQ(r.scale, env_.scaleFlags.load()) << r.what;
  // SD passthrough goes with colour space 2 and capture mode slot 1; full passthrough goes with
  // colour space 0 and slot 0.
  const bool sd = r.mode == kDisplayPassthruSd;
  EXPECT_EQ(sd ? 2 : 0, env_.passthruColorSpace.load()) << r.what;
  // The env's width and height are set only when scaling is chosen; otherwise both stay 0.
  EXPECT_EQ(r.scale ? r.w : 0, env_.width.load()) << r.what;
  EXPECT_EQ(r.scale ? r.h : 0, env_.height.load()) << r.what;
  const CaptureMode m = capture_mode_get(sd ? 1 : 0);
  EXPECT_EQ(uint32_t(r.w), m.width) << r.what;
  EXPECT_EQ(uint32_t(r.h), m.height) << r.what;
  EXPECT_EQ(sd ? kFourccUyvy : kFourccNv12, m.pixfmt) << r.what;
  // The pitch is rounded up to 32 bytes: two bytes per pixel for UYVY, one for the NV12 luma. For
  // example, 1680-wide NV12 gives (1680 + 31) & ~31 = 1696, and 864-wide UYVY gives 1728.
  EXPECT_EQ(uint32_t(sd ? (r.w * 2 + 31) & ~31 : (r.w + 31) & ~31), m.pitch) << r.what;
  EXPECT_EQ(r.edid_read, edid_reads() > reads) << r.what;
  const std::string log = log_drain_text();
  EXPECT_NE(std::string::npos, log.find(r.log)) << r.what << "\n" << log;
}

// One instance per row of kRows; GetParam() is the row index.
INSTANTIATE_TEST_SUITE_P(Rows, StdChoice, ::testing::Range(0, int(std::size(kRows))));

using StdChoiceRead = StdChoice;

TEST_F(StdChoiceRead, AFailedReadIsRetriedAndAGoodOneMadeOnce) {
  start("hdmitx", "samsung_sam0df6");
  input(k1080p30);
  // Only the next G_EDID fails, with EIO; later reads succeed.
  sim_display_fail_request(V4L2_G_EDID, EIO, 1);
  const int reads = edid_reads();
  setup_passthru(&env_, CAPTURE_STREAM1);
  // The failed read leaves no valid EDID, so the first choice falls back to SD passthrough.
  EXPECT_EQ(kDisplayPassthruSd, env_.mode.load());  // no EDID: native mode
  EXPECT_FALSE(display_edid_valid());
  // The second choice reads again, and the good EDID gives standard 14. The third choice reuses
  // it, so there are two reads in all.
  setup_passthru(&env_, CAPTURE_STREAM1);
  EXPECT_EQ(kDisplayPassthru, env_.mode.load());
  EXPECT_EQ(14, env_.standard.load());
  setup_passthru(&env_, CAPTURE_STREAM1);
  EXPECT_EQ(reads + 2, edid_reads());
  // The failure is logged with the system's text for EIO.
  EXPECT_NE(std::string::npos, log_drain_text().find("V4L2_G_EDID: Input/output error\n"));
}

TEST_F(StdChoiceRead, CompositeFoldsTheCaptureStandardIntoSd) {
  start("ch7038b", "1080p");
  // Output 0 is composite. The captured standard depends on the rate and on interlacing, not on
  // the size: 1080p50 and 720p50 both give 8.
  env_.output.store(0);
  struct Case {
    Input in;
    int std;
  } const cases[] = {
      {k1080p30, 7}, {{1920, 1080, 0, 50000}, 8}, {{1920, 1080, 1, 59940}, 5}, {{1920, 1080, 1, 50000}, 6},
      {{1280, 720, 0, 50000}, 8},
  };
  for (const Case& c : cases) {
    input(c.in);
    display_capture_std(&env_);
    EXPECT_EQ(c.std, env_.captureStd.load()) << c.in.w << "x" << c.in.h << "@" << c.in.rate;
  }
}

TEST_F(StdChoiceRead, DecodedPicturesAndTheRateFallbacks) {
  start("hdmitx", "toshiba_tsb0208");
  input(k1080p30);
  // Asking for any match makes the first EDID read and parse, so the cases below work on a valid
  // EDID.
  ASSERT_GE(edid_match_mode(1920, 1080, 60000, 0), 0);  // reads and parses the EDID
  ASSERT_TRUE(display_edid_valid());
  struct Case {
    int w, h, rate;
    int rc;
    int std;  // of the output made
  } const cases[] = {
      {1280, 720, 25, 0, 9},   // no 720p50: 25 tries 30 first, shown at 720p60
      {1280, 720, 60, 0, 9},
      {1920, 1080, 60, 0, 14},
      {1920, 1080, 50, 0, 14},  // no 1080p25: 50 tries 60, shown as 1080p30
      {1280, 720, 30, 0, 9},
      {1280, 720, 24, -1, 0},  // no alternatives for 24
  };
  for (const Case& c : cases) {
    // The pitch is two bytes per pixel. The rates in this test are whole frames per second, not
    // thousandths.
    const int pitch = c.w * 2;
    EXPECT_EQ(c.rc, display_hd_set_resolution(c.w, c.h, pitch, c.rate, nullptr, 0)) << c.w << "@" << c.rate;
    if (c.rc == 0) {
      ASSERT_NE(nullptr, display_open_get());
      EXPECT_EQ(c.std, display_open_get()->videoStd) << c.w << "@" << c.rate;
      EXPECT_EQ(2, display_open_get()->colorSpace);
    }
  }
  // NV12 with its chroma offset.
  EXPECT_EQ(0, display_hd_set_resolution(1280, 720, 1280, 60, nullptr, 1280 * 720));
  // A nonzero chroma offset means NV12, so the output uses colour space 0 and the simulator gets
  // the offset.
  EXPECT_EQ(0, display_open_get()->colorSpace);
  EXPECT_EQ(1280 * 720, sim_display_status().chroma_offset);
  // A snapshot (rate 0) takes the open display's rate.
  EXPECT_EQ(0, display_hd_set_resolution(1920, 1080, 3840, 0, nullptr, 0));
  // 1080p at rate 0 takes 30, the rate of the display opened just before.
  EXPECT_NE(std::string::npos, log_drain_text().find("snapshot using 30 fps\n"));
  // Composite takes the two SD pictures alone (below).
  params_->display_output = 0;
  // On composite, 720x576 at 25 gets standard 6 on output 0.
  EXPECT_EQ(0, display_hd_set_resolution(720, 576, 1440, 25, nullptr, 0));
  EXPECT_EQ(6, display_open_get()->videoStd);
  EXPECT_EQ(0, sim_display_status().output);
  // The output is deleted and the pointer cleared, so neither the next test nor TearDown finds a
  // deleted display.
  Display_delete(display_open_get());
  display_open_set(nullptr);
}

// With the composite output chosen, a picture it cannot carry is refused,
// a video's or a snapshot's (rate 0), whatever sink the digital output has:
// no output is made for it, none is moved to the digital output.
TEST_F(StdChoiceRead, TheCompositeOutputRefusesWhatItCannotCarry) {
  const struct {
    const char* encoder;
    const char* monitor;
  } boards[] = {{"ch7038b", "1080p"}, {"hdmitx", "1080p"}, {"hdmitx", "none"}};
  const struct {
    int w, h, rate;
    const char* log;
  } pictures[] = {
      {1920, 1080, 30, "Composite output can't do 1920x1080@30\n"},
      {1280, 720, 60, "Composite output can't do 1280x720@60\n"},
      {1920, 1080, 0, "Composite output can't do 1920x1080@30\n"},  // a snapshot: 30 for its height
      {704, 480, 30, "Composite output can't do 704x480@30\n"},
  };
  // Each board is built, checked and torn down inside the loop, so every board starts with no
  // output open.
  for (const auto& b : boards) {
    SCOPED_TRACE(std::string(b.encoder) + " " + b.monitor);
    start(b.encoder, b.monitor);
    params_->display_output = 0;
    params_->display_standard = 5;
    input(k1080p30);
    for (const auto& p : pictures) {
      SCOPED_TRACE(std::to_string(p.w) + "x" + std::to_string(p.h) + "@" + std::to_string(p.rate));
      // Drained first, so the search below only sees this call's log.
      log_drain_text();
      EXPECT_EQ(-1, display_hd_set_resolution(p.w, p.h, p.w * 2, p.rate, nullptr, 0));
      EXPECT_NE(std::string::npos, log_drain_text().find(p.log));
      EXPECT_EQ(nullptr, display_open_get());
      // The refusal happens before any output is opened.
      EXPECT_EQ(0, sim_display_status().opens) << "no output was made for it";
    }
    // The pictures composite carries are still shown, on the composite output.
    EXPECT_EQ(0, display_hd_set_resolution(720, 480, 1440, 30, nullptr, 0));
    // 720x480 at 30 is what composite carries, and it gets the NTSC standard on output 0.
    ASSERT_NE(nullptr, display_open_get());
    EXPECT_EQ(VideoStd_D1_NTSC, display_open_get()->videoStd);
    EXPECT_EQ(0, sim_display_status().output);
    Display_delete(display_open_get());
    display_open_set(nullptr);
    // TearDown closes fd_ but does not clear it. Setting it to -1 keeps the framework's own
    // TearDown at the end from closing it a second time.
    TearDown();
    fd_ = -1;
    board_.reset();
  }
}

TEST_F(StdChoiceRead, DisplayGetEdidReadsTheSinkAgain) {
  start("hdmitx", "samsung_sam0df6");
  std::array<uint8_t, 256> edid{};
  const int reads = edid_reads();
  // Each call reads the sink again, even right after a good read: two calls, two reads. The bytes
  // equal the simulator's copy of that monitor's EDID.
  EXPECT_EQ(0, displayGetEdid(edid));
  EXPECT_EQ(0, displayGetEdid(edid));
  EXPECT_EQ(reads + 2, edid_reads());
  std::array<uint8_t, 256> want{};
  sim_display_monitor_edid("samsung_sam0df6", want);
  EXPECT_EQ(want, edid);
  // With the ch7038b flag set, the call still returns 0 but makes no read.
  display_encoder_set(true, fd_);  // with the ch7038b nothing is read
  EXPECT_EQ(0, displayGetEdid(edid));
  EXPECT_EQ(reads + 2, edid_reads());
}
