// The display thread with the capture path on a simulated board: passthrough,
// colour bars, power off and on, the scaled native mode, an encoder changing
// the source while passing through, the default board's composite output.
#include <cmath>
#include <cstring>

#include "core/param_store.h"
#include "display/display_thread.h"
#include "platform/regs.h"
#include "system_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

using namespace display_test;

namespace {

// A screenshot of the board, checked by pngcheck.
void expect_png(TestBoard& tb, const std::string& name) {
  std::string err;
  ASSERT_EQ(0, sim_display_screenshot(name, &err)) << err;
  const ToolResult r = run_tool({"pngcheck", tb.host("/sim/" + name + ".png")});
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

// The capture outputs' slot counts ("captureA buf_count=16", "capture bufs:1 set to 7").
constexpr int kSlotsA = 16;
constexpr int kSlotsB = 7;

// The barcodes of screens sampled over a while (those that read).
std::vector<int> sample_barcodes(int samples) {
  std::vector<int> out;
  for (int i = 0; i < samples; i++) {
    const int v = screen_barcode(sim_display_screen());
    if (v >= 0)
      out.push_back(v);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  return out;
}

// Whether the values move forward (modulo 16 bits). Passthrough shows the
// capture's own slots, so a display thread that a loaded host holds up can
// see the slot on screen refilled by the capture with a newer picture before
// it puts the next, older one: a step back, but never by more than the
// capture output's slots (every picture shown is one the ring still held).
bool in_order(const std::vector<int>& v, int slots) {
  int newest = v.empty() ? 0 : v[0];
  for (size_t i = 1; i < v.size(); i++) {
    const int back = int16_t(uint16_t(newest - v[i]));
    if (back > slots)
      return false;
    if (back < 0)
      newest = v[i];
  }
  return v.size() >= 2 && v.back() != v.front() && int16_t(uint16_t(v.back() - v.front())) > 0;
}

bool near(const uint8_t* rgb, int r, int g, int b, int tol = 12) {
  return std::abs(rgb[0] - r) <= tol && std::abs(rgb[1] - g) <= tol && std::abs(rgb[2] - b) <= tol;
}

// The display's own bars in RGB (BT.601 limited range), from their UYVY words.
void bar_rgb(uint32_t word, int out[3]) {
  const double y = (word >> 8) & 0xFF, u = word & 0xFF, v = (word >> 16) & 0xFF;
  const double c = 1.164 * (y - 16);
  out[0] = int(std::lround(std::clamp(c + 1.596 * (v - 128), 0.0, 255.0)));
  out[1] = int(std::lround(std::clamp(c - 0.392 * (u - 128) - 0.813 * (v - 128), 0.0, 255.0)));
  out[2] = int(std::lround(std::clamp(c + 2.017 * (u - 128), 0.0, 255.0)));
}

void expect_bars(const SimScreen& s) {
  static constexpr uint32_t kWords[8] = {0xEA80EA80, 0xA78AA731, 0x8A318A9A, 0x793E794C,
                                         0x60C360B4, 0x4FCF4F66, 0x327332CE, 0x22802280};
  for (int bar = 0; bar < 8; bar++) {
    int want[3];
    bar_rgb(kWords[bar], want);
    for (int y : {0, s.height / 2, s.height - 1}) {
      const int x = s.width * bar / 8 + s.width / 16;
      EXPECT_TRUE(near(screen_pixel(s, x, y), want[0], want[1], want[2], 3))
          << "bar " << bar << " at " << x << "," << y << ": " << int(screen_pixel(s, x, y)[0]) << " "
          << int(screen_pixel(s, x, y)[1]) << " " << int(screen_pixel(s, x, y)[2]);
    }
  }
}

}  // namespace

TEST_F(DisplaySystem, PassthroughShowsTheLivePictureInOrderAndInItsColours) {
  boot("ch7038b", "1080p");
  passthru_hd();
  ASSERT_TRUE(streaming_frames(10)) << log_text();
  const SimDisplayStatus st = sim_display_status();
  EXPECT_EQ(2, st.output);
  EXPECT_EQ(1920, st.active_width);
  EXPECT_EQ(1080, st.active_height);
  EXPECT_EQ(30000u, st.rate);
  EXPECT_EQ(V4L2_PIX_FMT_NV12, st.fmt.pixelformat);
  const std::vector<int> codes = sample_barcodes(20);
  EXPECT_GE(codes.size(), 10u);
  EXPECT_TRUE(in_order(codes, kSlotsA)) << ::testing::PrintToString(codes);
  expect_png(*board_, "passthru");
  // The 75% bars of the input, in their colours.
  ASSERT_EQ(0, sim_capture_set_source("bars"));
  static const int kBars[8][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                  {191, 0, 191},   {191, 0, 0},   {0, 0, 191},   {0, 0, 0}};
  // A screen taken while a late display thread's slot is being refilled
  // may still hold part of the earlier picture: the bars show in full soon.
  auto all_bars = [](const SimScreen& s) {
    for (int bar = 0; bar < 8; bar++)
      if (!near(screen_pixel(s, 1920 * bar / 8 + 120, 540), kBars[bar][0], kBars[bar][1], kBars[bar][2]))
        return false;
    return true;
  };
  EXPECT_TRUE(eventually([&] { return all_bars(sim_display_screen()); }));
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("passthru start, display=")) << log;
  EXPECT_NE(std::string::npos, log.find("source=STREAM1")) << log;
}

TEST_F(DisplaySystem, ColourBarsIn720p60AndNtsc) {
  boot("ch7038b", "1080p");
  apply(2, 0, kDisplayColorbars);
  ASSERT_TRUE(streaming_frames(5)) << log_text();
  SimDisplayStatus st = sim_display_status();
  EXPECT_EQ(1280, st.active_width);
  EXPECT_EQ(720, st.active_height);
  EXPECT_EQ(60000u, st.rate);
  expect_bars(sim_display_screen());
  expect_png(*board_, "bars720");
  // Composite: NTSC 720 x 480, each bar 90 pixels wide.
  apply(0, 0, kDisplayColorbars);
  ASSERT_TRUE(eventually([] { return sim_display_status().output == 0 && sim_display_status().streaming; }));
  ASSERT_TRUE(streaming_frames(3));
  st = sim_display_status();
  EXPECT_EQ(720, st.active_width);
  EXPECT_EQ(480, st.active_height);
  EXPECT_EQ(29970u, st.rate);
  expect_bars(sim_display_screen());
  expect_png(*board_, "bars_ntsc");
}

TEST_F(DisplaySystem, PowerOffAndOnAgain) {
  for (const char* encoder : {"ch7038b", "hdmitx"}) {
    SCOPED_TRACE(encoder);
    boot(encoder, "1080p");
    passthru_hd();
    ASSERT_TRUE(streaming_frames(5)) << log_text();
    setDisplayPowerOff();
    ASSERT_TRUE(eventually([] { return !sim_display_status().streaming; }));
    ASSERT_TRUE(eventually([] { return (regs_read(0x01C71E00) & 1) == 0; }));
    EXPECT_EQ(0u, regs_read(0x01C71F40));
    const SimScreen black = sim_display_screen();
    EXPECT_TRUE(std::all_of(black.rgb.begin(), black.rgb.end(), [](uint8_t v) { return v == 0; }));
    expect_png(*board_, "power_off");
    // Power on: the picture and the encoder come back.
    setDisplayPassthru();
    ASSERT_TRUE(streaming_frames(5)) << log_text();
    EXPECT_EQ(1u, regs_read(0x01C71E00) & 1);
    EXPECT_EQ(0x11u, regs_read(0x01C71F40));
    const std::string force = host_file_text(board_->host("/sys/module/ch7038b/parameters/force"));
    EXPECT_EQ(std::string(encoder) == "ch7038b" ? "1" : "0\n", force);
    const std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("display power off mode=Power Off\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Display power on, mode=Passthru\n")) << log;
    stop_threads();
    sim_capture_uninstall();
  }
}

TEST_F(DisplaySystem, NativeModeShowsAScaledWindow) {
  boot("hdmitx", "none");
  passthru_hd();
  ASSERT_TRUE(streaming_frames(10)) << log_text();
  const SimDisplayStatus st = sim_display_status();
  EXPECT_EQ(1280, st.active_width);
  EXPECT_EQ(720, st.active_height);
  EXPECT_EQ(864u, st.fmt.width);
  EXPECT_EQ(368u, st.fmt.height);
  EXPECT_EQ(V4L2_PIX_FMT_UYVY, st.fmt.pixelformat);
  EXPECT_EQ(5, board_envs.displayEnv.scaleFlags.load());
  EXPECT_EQ(kDisplayPassthruSd, board_envs.displayEnv.mode.load());
  // The window fills the screen: 864 x 3/2 and 368 x 2 are cut to 1280 x 720.
  const std::vector<int> codes = sample_barcodes(20);
  EXPECT_GE(codes.size(), 10u);
  EXPECT_TRUE(in_order(codes, kSlotsB)) << ::testing::PrintToString(codes);
  EXPECT_EQ(0x404u, regs_read(0x01C71C04) & 0x404);
  EXPECT_EQ(0x42u, regs_read(0x01C71CE4) & 0x42);
  EXPECT_EQ(864u * 3 / 2, regs_read(0x01C71C50));
  EXPECT_EQ(368u * 2, regs_read(0x01C71C54));
  expect_png(*board_, "native");
  EXPECT_NE(std::string::npos, log_text().find("source=STREAM2"));
}

TEST_F(DisplaySystem, AnEncoderChangingTheSourceRebuildsTheOutput) {
  boot("ch7038b", "1080p");
  passthru_hd();
  ASSERT_TRUE(streaming_frames(10)) << log_text();
  // An encoder attaches to capture stream A and asks it for a smaller picture.
  struct Reader {
    StreamState st;
    Reader() { std::memset(&st, 0, sizeof st); }
    ~Reader() { stream_state_detach(&st); }
  } encoder;
  ASSERT_EQ(0, stream_state_attach(CAPTURE_STREAM1, StreamMode_NV12, &encoder.st));
  captureSetMode(0, 1280, 720, 1280, kFourccNv12, 0, V4L2_FIELD_NONE, 0);
  ASSERT_TRUE(eventually([] { return sim_display_status().fmt.width == 1280 && sim_display_status().streaming; }))
      << log_text();
  ASSERT_TRUE(streaming_frames(10));
  EXPECT_EQ(720u, sim_display_status().fmt.height);
  const std::vector<int> codes = sample_barcodes(20);
  EXPECT_GE(codes.size(), 10u);
  EXPECT_TRUE(in_order(codes, kSlotsA)) << ::testing::PrintToString(codes);
  EXPECT_NE(std::string::npos, log_text().find("passthru source changed to 1280x720 NV12")) << log_text();
  expect_png(*board_, "source_changed");
}

TEST_F(DisplaySystem, TheDefaultBoardShowsCompositeNtscOncePassthroughIsAsked) {
  model_brd.store(7206);
  boot("ch7038b", "1080p");
  // main leaves the display idle (the in-memory "Display.DisplayMode" is 0).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(kDisplayIdle, board_envs.displayEnv.mode.load());
  EXPECT_FALSE(sim_display_status().streaming);
  EXPECT_EQ(5, board_envs.displayEnv.standard.load());
  setDisplayPassthru();
  ASSERT_TRUE(streaming_frames(5)) << log_text();
  const SimDisplayStatus st = sim_display_status();
  EXPECT_EQ(0, st.output);
  EXPECT_EQ(720, st.active_width);
  EXPECT_EQ(480, st.active_height);
  EXPECT_EQ(29970u, st.rate);
  EXPECT_EQ(720u, st.fmt.width);
  EXPECT_EQ(480u, st.fmt.height);
  expect_png(*board_, "composite");
}

TEST_F(DisplaySystem, ResetReturnsToThePreviousModeAndInvalidModesWait) {
  boot("ch7038b", "1080p");
  passthru_hd();
  ASSERT_TRUE(streaming_frames(5)) << log_text();
  set_mode(kDisplayReset);
  ASSERT_TRUE(eventually([&] { return log_text().find("Display reset, mode=Passthru\n") != std::string::npos; }));
  ASSERT_TRUE(streaming_frames(5));
  EXPECT_EQ(kDisplayPassthru, board_envs.displayEnv.mode.load());
  for (int mode : {kDisplayFlash, kDisplayRaw}) {
    set_mode(mode);
    const std::string line = "invalid display mode: " + std::to_string(mode) + "\n";
    ASSERT_TRUE(eventually([&] { return log_text().find(line) != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(1, text_count(log_text(), line));  // waits for a wake-up: no spin
  }
}

// The default board's composite output while an encoder (a recording) reads
// capture output A at the input's 1080p, attached before the display asks
// for its picture as a recording at power-on is: the display makes its own
// 720x480 UYVY picture from capture output B rather than follow output A
// (read with the composite line length, that showed streaks), and keeps it
// when the live view is asked again (after a menu or a playback).
TEST_F(DisplaySystem, TheCompositeOutputKeepsItsOwnPictureBesideAnHdRecording) {
  model_brd.store(7206);
  boot("ch7038b", "1080p");
  struct Reader {
    StreamState st;
    Reader() { std::memset(&st, 0, sizeof st); }
    ~Reader() { stream_state_detach(&st); }
  } encoder;
  ASSERT_EQ(0, stream_state_attach(CAPTURE_STREAM1, StreamMode_NV12, &encoder.st));
  captureSetMode(0, 1920, 1080, 1920, kFourccNv12, 0, V4L2_FIELD_NONE, 0);
  for (int ask = 0; ask < 2; ask++) {
    SCOPED_TRACE(ask == 0 ? "first" : "asked again");
    const uint64_t from = sim_display_status().frames;
    setDisplayPassthru();
    ASSERT_TRUE(eventually([&] { return sim_display_status().streaming && sim_display_status().frames >= from + 10; }))
        << log_text();
    const SimDisplayStatus st = sim_display_status();
    EXPECT_EQ(0, st.output);
    EXPECT_EQ(720, st.active_width);
    EXPECT_EQ(480, st.active_height);
    EXPECT_EQ(V4L2_PIX_FMT_UYVY, st.fmt.pixelformat);
    EXPECT_EQ(720u, st.fmt.width);
    EXPECT_EQ(480u, st.fmt.height);
    EXPECT_EQ(1440u, st.fmt.bytesperline);
    EXPECT_EQ(kDisplayPassthruSd, board_envs.displayEnv.mode.load());
    const std::vector<int> codes = sample_barcodes(20);
    EXPECT_GE(codes.size(), 10u);
    EXPECT_TRUE(in_order(codes, kSlotsB)) << ::testing::PrintToString(codes);
  }
  // The recording's capture output kept its size.
  const CaptureMode a = capture_mode_get(0);
  EXPECT_EQ(1920u, a.width);
  EXPECT_EQ(1080u, a.height);
  EXPECT_EQ(kFourccNv12, a.pixfmt);
}

namespace {

struct OneFault {
  const char* name;
  unsigned long request;
  int mode;
};

// A failed queueing of a picture, and a failed return of a shown one, in
// the live view and under colour bars.
const OneFault kOneFaults[] = {
    {"QBUF live", VIDIOC_QBUF, kDisplayPassthru},
    {"DQBUF live", VIDIOC_DQBUF, kDisplayPassthru},
    {"QBUF bars", VIDIOC_QBUF, kDisplayColorbars},
    {"DQBUF bars", VIDIOC_DQBUF, kDisplayColorbars},
};

class DisplayRecovery : public DisplaySystem, public ::testing::WithParamInterface<int> {};

}  // namespace

// One failed request closes the output; it is made again by itself and the
// screen shows the moving live picture (or the bars) again, with nobody
// asking for it and the mode as it was.
TEST_P(DisplayRecovery, OneFailedBufferLeavesNoBlackScreen) {
  const OneFault& f = kOneFaults[GetParam()];
  SCOPED_TRACE(f.name);
  boot("ch7038b", "1080p");
  apply(2, 0, f.mode);
  ASSERT_TRUE(streaming_frames(5)) << log_text();
  sim_display_fail_request(f.request, EIO, 1);
  const char* failed = f.request == VIDIOC_QBUF ? "Display VIDIOC_QBUF" : "VIDIOC_DQBUF";
  ASSERT_TRUE(eventually([&] { return log_text().find(failed) != std::string::npos; })) << log_text();
  ASSERT_TRUE(eventually([] { return !sim_display_status().streaming; })) << "the output was closed";
  ASSERT_TRUE(streaming_frames(10)) << log_text();
  EXPECT_EQ(f.mode, board_envs.displayEnv.mode.load());
  if (f.mode == kDisplayColorbars) {
    expect_bars(sim_display_screen());
  } else {
    const std::vector<int> codes = sample_barcodes(20);
    EXPECT_GE(codes.size(), 10u);
    EXPECT_TRUE(in_order(codes, kSlotsA)) << ::testing::PrintToString(codes);
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, DisplayRecovery, ::testing::Range(0, int(std::size(kOneFaults))));
