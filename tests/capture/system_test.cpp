// The capture thread on the simulated board: formats, rates, the barcode
// through both outputs, substitute frames and the recovery paths.
#include <gtest/gtest.h>

#include <condition_variable>

#include <fcntl.h>

#include "capture/test_access.h"
#include "capture_system.h"
#include "core/dvr_status.h"
#include "core/gpio.h"
#include "core/param_store.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"
#include "tests/support/eventually.h"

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
  LogCapture log;
  start();
  attach(c.w, c.h, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  // What came before the build with both outputs on may end in a rebuild.
  reader_[0]->clear();
  reader_[1]->clear();
  const size_t builds = log.count("main capture loop running");
  const SimCaptureStats sim_before = sim_capture_stats();
  const uint64_t dropped_before[2] = {capture_dropped(0), capture_dropped(1)};
  const uint64_t repeated_before[2] = {capture_repeated(0), capture_repeated(1)};
  const uint64_t skipped_before[2] = {reader_[0]->skipped(), reader_[1]->skipped()};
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
    // Every frame is stamped at its own moment of the input's clock: its
    // barcode's distance from the frame before, in frame periods (a stalled
    // host makes the board skip pictures, numbers and stamps alike). A
    // picture comes twice only as often as capture's time-out repeated one.
    // A rebuild (capture stuck for two seconds on a stalled host, in the
    // log) starts the board's clock anew: one step may differ per rebuild.
    int repeats = 0;
    const int mismatches = stamp_mismatches(frames, double(c.step), first, &repeats);
    const size_t rebuilds = log.count("main capture loop running") - builds;
    EXPECT_LE(size_t(mismatches), rebuilds) << "time stamps off the input's frame period";
    EXPECT_LE(uint64_t(repeats), capture_repeated(o) - repeated_before[o]);
    // Every frame missing from the barcode is one that capture counted as
    // dropped (a worker starved by a busy host), the board had no buffer
    // for, the board skipped while the host kept it from running (counted
    // in fields, at least one per frame), or the reader lost.
    if (rebuilds == 0) {
      // Gaps count from the first picture the board made after its counters
      // were read: one made before may follow a stall counted before.
      const uint16_t made_before = uint16_t(sim_before.source_frame);
      uint64_t missing = 0;
      int last = -1;
      for (size_t i = first; i < frames.size(); i++) {
        if (frames[i].barcode < 0 || (last < 0 && int16_t(uint16_t(frames[i].barcode - made_before)) <= 0))
          continue;
        const uint16_t gap = uint16_t(frames[i].barcode - last);
        if (last >= 0 && gap >= 1 && gap < 0x8000)
          missing += gap - 1u;
        last = frames[i].barcode;
      }
      const SimCaptureStats sim_after = sim_capture_stats();
      const uint64_t explained = (capture_dropped(o) - dropped_before[o]) +
                                 (sim_after.missed[o] - sim_before.missed[o]) +
                                 (sim_after.stalled - sim_before.stalled) + (reader_[o]->skipped() - skipped_before[o]);
      EXPECT_LE(missing, explained);
    }
  }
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

namespace {

class CaptureSystem : public CaptureSystemTest {
 protected:
  // adv7842 running with readers on both outputs (A at the input size).
  void run(const char* format, uint32_t w = 1920, uint32_t h = 1080, const char* source = "moving") {
    install("adv7842", format, source);
    start();
    attach(w, h, kFourccUyvy, 640, 360, kFourccNv12);
  }
  // A 1080p30 run whose output A has carried `frames` pictures, with `st`
  // attached to that output as one more reader.
  void run_with_reader(LogCapture& log, StreamState& st, size_t frames) {
    run("1080p30");
    ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
    ASSERT_TRUE(reader_[0]->wait_frames(frames));
    memset(&st, 0, sizeof(st));
    stream_state_attach(CAPTURE_STREAM1, StreamMode_UYVY, &st);
    ASSERT_NE(st.streamq, nullptr);
  }
};

// Rebuilds for a capture stuck for eight time-outs (a host that kept the
// board from running again and again), one per eighth time-out of a build
// (logged before its rebuild: a count of builds less these may be one short
// while such a rebuild is under way).
size_t stuck_rebuilds(LogCapture& log) { return log.count("capture timeout 7,"); }

TEST_F(CaptureSystem, PixelClockAboveTheLimitGivesOutOfRangeFrames) {
  LogCapture log;
  run("1080p60");
  ASSERT_TRUE(log.wait_for("Pixel clock is out of range: 148500000"));
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  ASSERT_TRUE(reader_[1]->wait_frames(10));
  for (int o = 0; o < 2; o++) {
    const auto frames = reader_[o]->frames();
    for (const Seen& s : frames)
      EXPECT_TRUE(s.black);
    EXPECT_GT(frames.size(), 1u);
  }
  const CaptureInputSnapshot snap = captureGetInputSnapshot();
  EXPECT_EQ(snap.timings, CaptureTimings{});
  EXPECT_EQ(snap.width, 1920);
  EXPECT_EQ(snap.height, 1080);
  EXPECT_EQ(snap.frame_rate, 30000);  // 60 Hz halved: the substitute frames' rate
  EXPECT_TRUE(log.has("Pixel clock is out of range: 148500000 "));
  EXPECT_FALSE(log.has("main capture loop running: 1 1"));
}

TEST_F(CaptureSystem, PixelClockLimitIsInclusive) {
  for (uint64_t pclk : {120000000ull, 120000001ull}) {
    SCOPED_TRACE(pclk);
    install("adv7842", "1080p30");
    v4l2_bt_timings bt = {};
    bt.width = 1920;
    bt.height = 1080;
    bt.hfrontporch = 88;
    bt.hsync = 44;
    bt.hbackporch = 148;
    bt.vfrontporch = 4;
    bt.vsync = 5;
    bt.vbackporch = 36;
    bt.pixelclock = pclk;
    ASSERT_EQ(sim_capture_set_timings(bt, 1000, 30000), 0);
    LogCapture log;
    start();
    attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
    if (pclk == 120000000ull) {
      ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
      EXPECT_TRUE(log.has("pclk=120000000"));
      EXPECT_FALSE(log.has("out of range"));
    } else {
      ASSERT_TRUE(log.wait_for("Pixel clock is out of range: 120000001"));
    }
    stop();
    sim_capture_uninstall();
  }
}

TEST_F(CaptureSystem, SignalLossAndReturn) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  EXPECT_EQ(captureGetVideoStatus(), 1u);
  EXPECT_EQ((get_dvr_status() & kDvrVideoLocked ? 1 : 0), 1);

  // The "VideoLock" parameter reads the status word.
  static ParamBlock settings;  // the store keeps the pointer
  init_param(&settings);
  auto video_lock = [] {
    char buf[16] = {};
    param_get_by_name(buf, sizeof(buf), "VideoLock");
    return std::string(buf);
  };
  EXPECT_EQ(video_lock(), "1");

  sim_capture_set_signal(false);
  ASSERT_TRUE(log.wait_for("DVI, 720x480"));  // the fallback timings
  ASSERT_TRUE(log.wait_for(" lock=0 A:"));
  EXPECT_EQ(captureGetVideoStatus(), 0u);
  EXPECT_EQ((get_dvr_status() & kDvrVideoLocked ? 1 : 0), 0);
  EXPECT_EQ(video_lock(), "0");

  const size_t locked = log.count("DVI, 1920x1080p30000 lock=1");
  sim_capture_set_signal(true);
  ASSERT_TRUE(log.wait_count("DVI, 1920x1080p30000 lock=1", locked + 1));
  EXPECT_EQ(captureGetVideoStatus(), 1u);
  EXPECT_EQ((get_dvr_status() & kDvrVideoLocked ? 1 : 0), 1);
  EXPECT_EQ(video_lock(), "1");
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  const auto frames = reader_[0]->frames();
  EXPECT_GE(frames.back().barcode, 0);
}

TEST_F(CaptureSystem, FormatChangeRebuildsAtTheNewSize) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  const size_t old_builds = log.count("main capture loop running");
  ASSERT_EQ(sim_capture_set_format("720p60"), 0);
  ASSERT_TRUE(log.wait_for("DVI, 1280x720p60000 lock=1"));
  const CaptureInputSnapshot snap = captureGetInputSnapshot();
  EXPECT_EQ(snap.width, 1280);
  EXPECT_EQ(snap.frame_rate, 60000);
  EXPECT_EQ(snap.timings.hfrontporch, 110u);
  ASSERT_TRUE(log.wait_count("main capture loop running", old_builds + 1));
  const size_t builds = log.count("main capture loop running");
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(20));
  const auto frames = reader_[0]->frames();
  size_t first = 0;
  while (first < frames.size() && frames[first].barcode < 0)
    first++;
  for (size_t i = first; i < frames.size(); i++)
    EXPECT_GE(frames[i].barcode, 0);  // the scaled picture still reads

  // Stamped at the new rate: each frame 1500 ticks per barcode step after
  // the last (a rebuild, on a host stalled for seconds, starts the clock anew).
  int repeats = 0;
  EXPECT_LE(size_t(stamp_mismatches(frames, 1500.0, first, &repeats)),
            log.count("main capture loop running") - builds);
}

TEST_F(CaptureSystem, SourceChangeWithTheSameTimingsKeepsThePipeline) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  const size_t builds = log.count("main capture loop running") - stuck_rebuilds(log);
  sim_capture_fault(SimCaptureFault::kSourceChange);
  ASSERT_TRUE(log.wait_for("timings didn't change"));
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  EXPECT_LE(log.count("main capture loop running") - stuck_rebuilds(log), builds);
}

TEST_F(CaptureSystem, StoppedFramesAreRepeatedThenRebuilt) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  const size_t builds = log.count("main capture loop running");
  sim_capture_fault(SimCaptureFault::kStopFrames, 1);
  ASSERT_TRUE(log.wait_for("capture timeout 7, streams enabled 1 1"));
  ASSERT_TRUE(log.wait_count("main capture loop running", builds + 1));
  // The time-outs repeated the last frame: the same barcode again.
  const auto frames = reader_[0]->frames();
  ASSERT_GE(frames.size(), 3u);
  int repeats = 0;
  for (size_t i = 1; i < frames.size(); i++)
    repeats += frames[i].barcode >= 0 && frames[i].barcode == frames[i - 1].barcode;
  EXPECT_GE(repeats, 1);
  EXPECT_FALSE(log.has("resetting VPSS"));
  sim_capture_fault(SimCaptureFault::kStopFrames, 0);
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(5));
}

// The time-out's repeat publishes the last frame's slot again: that slot is
// kept from the board until the next frame, so nothing can write over the
// picture while a reader (the encoder) takes it.
TEST_F(CaptureSystem, ARepeatedFrameIsKeptFromTheBoard) {
  LogCapture log;
  StreamState st;
  ASSERT_NO_FATAL_FAILURE(run_with_reader(log, st, 5));
  const size_t builds = log.count("main capture loop running");
  const uint64_t repeated = capture_repeated(0);
  sim_capture_fault(SimCaptureFault::kStopFrames, 1);
  // The limit only ends a hang.
  for (int i = 0; i < 2000 && capture_repeated(0) == repeated; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(capture_repeated(0), repeated);
  // The newest entry is the repeat (no frame comes while the board is stopped).
  const uint8_t* slot = nullptr;
  uint32_t length = 0;
  while (StreamBuffer* e = stream_state_dequeue_timeout(&st, -1)) {
    if (Buffer_getNumBytesUsed(e->buf) > 0) {
      slot = Buffer_getUserPtr(e->buf);
      length = uint32_t(Buffer_getNumBytesUsed(e->buf));
    }
  }
  ASSERT_NE(slot, nullptr);
  const bool owned = sim_capture_owns(0, slot, length);
  const size_t builds_after = log.count("main capture loop running");
  stream_state_detach(&st);
  sim_capture_fault(SimCaptureFault::kStopFrames, 0);
  // A rebuild (eight time-outs on a stalled host) gives every slot back to the board.
  if (builds_after == builds)
    EXPECT_FALSE(owned) << "the repeated frame's slot is with the board";
  EXPECT_TRUE(log.has("capture timeout 0, streams enabled 1 1"));
}

TEST_F(CaptureSystem, BlackStartResetsOnceOnly) {
  LogCapture log;
  run("1080p30", 1920, 1080, "black");
  ASSERT_TRUE(log.wait_for("all-blank frames triggered reset"));
  ASSERT_TRUE(log.wait_for("==========  resetting VPSS  =============="));
  for (int i = 0; i < 200 && display_mode_.load() != 7; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(restart_[0].load(), 1);
  EXPECT_EQ(restart_[1].load(), 1);
  EXPECT_EQ(display_mode_.load(), 7);
  // The black source keeps coming; the check stays off until a picture is seen.
  ASSERT_TRUE(log.wait_count("main capture loop running: 1 1", 2));
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(20));
  EXPECT_EQ(log.count("all-blank frames triggered reset"), 1u);
}

TEST_F(CaptureSystem, FlipsMirrorTheBarcode) {
  LogCapture log;
  params_.video[0].flip = 2;  // horizontal
  params_.video[1].flip = 1;  // vertical
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  ASSERT_TRUE(reader_[1]->wait_frames(5));
  auto a = reader_[0]->frames().back();
  auto b = reader_[1]->frames().back();
  EXPECT_GE(a.barcode, 0);
  EXPECT_TRUE(a.h_mirrored);
  EXPECT_FALSE(a.v_flipped);
  EXPECT_GE(b.barcode, 0);
  EXPECT_TRUE(b.v_flipped);
  EXPECT_FALSE(b.h_mirrored);
  // A change while running is latched at a rebuild: its own ("flipA 2->3"),
  // or one that a stalled host's time-outs began first, which takes the new
  // flip with the rest of the settings. From then on output A is mirrored both ways.
  const size_t builds = log.count("main capture loop running: 1 1");
  std::atomic_ref<uint8_t>(params_.video[0].flip).store(3);
  ASSERT_TRUE(log.wait_count("main capture loop running: 1 1", builds + 1));
  ASSERT_TRUE(eventually([&] {
    const auto frames = reader_[0]->frames();
    return !frames.empty() && frames.back().h_mirrored && frames.back().v_flipped;
  })) << log.text();
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  a = reader_[0]->frames().back();
  EXPECT_TRUE(a.h_mirrored);
  EXPECT_TRUE(a.v_flipped);
}

// The crop the resizer was given, read back from it.
rsz_continuous_config resizer_config() {
  rsz_continuous_config cfg = {};
  const int fd = dev_open("/dev/v4l-subdev3", O_RDWR);
  EXPECT_GE(fd, 0);
  rsz_channel_config chan = {1, sizeof(cfg), &cfg};
  EXPECT_EQ(dev_ioctl(fd, RSZ_G_CONFIG, &chan), 0);
  dev_close(fd);
  return cfg;
}

void set_crop(ParamBlock& p, int ch, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  p.video[ch].crop_x = x;
  p.video[ch].crop_y = y;
  p.video[ch].crop_width = w;
  p.video[ch].crop_height = h;
}

TEST_F(CaptureSystem, CropsAreClampedToTheInput) {
  LogCapture log;
  set_crop(params_, 0, 1800, 0, 400, 1080);
  set_crop(params_, 1, 0, 0, 2000, 500);
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  rsz_continuous_config cfg = resizer_config();
  EXPECT_EQ(cfg.output1.crop.left, 1520u);
  EXPECT_EQ(cfg.output1.crop.width, 400u);
  EXPECT_EQ(cfg.output2.crop.left, 0u);
  EXPECT_EQ(cfg.output2.crop.width, 1920u);
  EXPECT_EQ(cfg.output2.crop.height, 500u);
  ASSERT_TRUE(reader_[0]->wait_frames(3));
}

TEST_F(CaptureSystem, InterlacedCropsAreInFieldLines) {
  LogCapture log;
  set_crop(params_, 0, 0, 100, 1920, 480);
  run("1080i60");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  rsz_continuous_config cfg = resizer_config();
  EXPECT_EQ(cfg.output1.crop.top, 50u);
  EXPECT_EQ(cfg.output1.crop.height, 240u);
  // Interlaced input: whole frames woven top field first.
  EXPECT_TRUE(log.has("A:1920x1080(0) UYVY 8"));
}

TEST_F(CaptureSystem, VerticalFlipOfInterlacedInputWeavesBottomFirst) {
  LogCapture log;
  params_.video[0].flip = 1;
  params_.capture_input = 1;
  install("adv7842", "ntsc");
  start();
  attach(720, 480, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  EXPECT_TRUE(log.has("A:720x480(0) UYVY 9"));
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  EXPECT_TRUE(reader_[0]->frames().back().v_flipped);
}

struct FailCase {
  unsigned long request;
  int count;
  const char* message;
  bool gives_up;
};

class CaptureFailures : public CaptureSystemTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CaptureFailures, RetryOrGiveUp) {
  const FailCase& c = GetParam();
  install("adv7842", "1080p30");
  sim_capture_fail_request(c.request, EIO, c.count, "/dev/video0");
  LogCapture log;
  start();
  attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for(c.message));
  if (c.gives_up) {
    for (int i = 0; i < 100 && capture_error_state() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(capture_error_state(), -1);
  } else {
    ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
    ASSERT_TRUE(reader_[0]->wait_frames(5));
    EXPECT_EQ(capture_error_state(), 0);
  }
  // Either way the thread meets the cleanup rendezvous at quit.
  stop();
  sim_capture_fail_request(c.request, 0, 0, "/dev/video0");
}

INSTANTIATE_TEST_SUITE_P(Requests, CaptureFailures,
                         ::testing::Values(FailCase{VIDIOC_QBUF, 1, "rsza VIDIOC_QBUF", false},
                                           FailCase{VIDIOC_STREAMON, 1, "rsza VIDIOC_STREAMON", false},
                                           FailCase{VIDIOC_S_FMT, -1, "format setup rsza failed", true},
                                           FailCase{VIDIOC_REQBUFS, -1, "buffer setup rsza failed", true}));

TEST_F(CaptureSystem, MissingEntityGivesUp) {
  install("adv7842", "1080p30");
  sim_capture_fault_entity("DAVINCI RESIZER");
  LogCapture log;
  start();
  ASSERT_TRUE(log.wait_for("media setup resize A failed"));
  for (int i = 0; i < 100 && capture_error_state() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(capture_error_state(), -1);
  stop();
  sim_capture_fault_entity("");
}

class AhdCapture : public CaptureSystemTest {};

TEST_F(AhdCapture, ForcedMode720p30) {
  install("tp2825", "ahd720p30");
  params_.capture_force_input_mode = 5;
  LogCapture log;
  start();
  attach(1280, 720, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("AHD1, 1280x720p30000 AHD lock=3"));
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  // What came before the build with both outputs on may end in a rebuild.
  reader_[0]->clear();
  const size_t builds = log.count("main capture loop running");
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  const auto frames = reader_[0]->frames();
  size_t first = 0;
  while (first < frames.size() && frames[first].barcode < 0)
    first++;
  // Every frame is stamped at its own moment of the 30 Hz input. A stuck
  // capture's reset (a stalled host, in the log) starts the board's clock
  // anew: one step may differ per rebuild.
  int repeats = 0;
  const size_t rebuilds = log.count("main capture loop running") - builds;
  EXPECT_LE(size_t(stamp_mismatches(frames, 3000.0, first, &repeats)), rebuilds);
  EXPECT_EQ(captureGetVideoStatus(), 3u);
}

TEST_F(AhdCapture, NoSignalGivesBlackFramesUntilLock) {
  install("tp2825", "ahd720p30");
  params_.capture_force_input_mode = 5;
  sim_capture_set_signal(false);
  LogCapture log;
  start();
  attach(1280, 720, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("AHD1 input has no signal lock"));
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  const auto frames = reader_[0]->frames();
  for (const Seen& s : frames)
    EXPECT_TRUE(s.black);
  EXPECT_TRUE(log.has("fake capture 1280x720 @ 30000, interval 33333333, interlace=0"));
  EXPECT_EQ(captureGetInputSnapshot().frame_rate, 30000);
  EXPECT_EQ(captureGetVideoStatus(), 0u);
  sim_capture_set_signal(true);
  ASSERT_TRUE(log.wait_for("AHD1 input has signal lock"));
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  EXPECT_GE(reader_[0]->frames().back().barcode, 0);
}

TEST_F(AhdCapture, StuckCaptureResets) {
  install("tp2825", "ahd720p30");
  params_.capture_force_input_mode = 5;
  LogCapture log;
  start();
  attach(1280, 720, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(3));
  sim_capture_fault(SimCaptureFault::kStopFrames, 1);
  ASSERT_TRUE(log.wait_for("Capture appears stuck, reinit"));
  EXPECT_TRUE(log.has("capture timeout 3, streams enabled 1 1"));
  EXPECT_FALSE(log.has("capture timeout 4,"));
  ASSERT_TRUE(log.wait_for("==========  resetting VPSS  =============="));
  sim_capture_fault(SimCaptureFault::kStopFrames, 0);
}

}  // namespace

namespace {

TEST_F(CaptureSystem, BadBuffersFromTheDriverAreRefused) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(reader_[0]->wait_frames(3));
    const size_t builds = log.count("main capture loop running: 1 1");
    const size_t bad = log.count("driver returned a bad buffer");
    sim_capture_fault(SimCaptureFault::kBadBuffer, kind);
    ASSERT_TRUE(log.wait_count("driver returned a bad buffer", bad + 1));
    // The pipeline is built again and both streams go on.
    ASSERT_TRUE(log.wait_count("main capture loop running: 1 1", builds + 1));
    reader_[0]->clear();
    ASSERT_TRUE(reader_[0]->wait_frames(5));
    EXPECT_FALSE(log.has("disable streamA"));
  }
}

TEST_F(CaptureSystem, EarlyFramesAreReportedAndUsed) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(3));
  sim_capture_fault(SimCaptureFault::kEarlyFrames, 3);
  ASSERT_TRUE(log.wait_for("frame too soon! early interrupt? rel="));
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(10));
}

// A worker task that holds the worker until released. A test that ends
// early (a failed assertion) opens it as it goes and waits for the worker to
// leave it: the gate lives on the test's stack.
struct WorkerGate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<bool> entered{false};  // the worker reached the gate
  std::atomic<bool> left{false};     // and no longer touches it
  ~WorkerGate() {
    release();
    while (entered.load() && !left.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void* run(void* arg) {
    auto* g = static_cast<WorkerGate*>(arg);
    g->entered.store(true);
    {
      std::unique_lock<std::mutex> lock(g->m);
      g->cv.wait(lock, [g] { return g->open; });
    }
    g->left.store(true);
    return nullptr;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

TEST_F(CaptureSystem, FramesBeyondTwoPendingAreDroppedAndCounted) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(3));
  // Every frame lost is one capture dropped, the board had no buffer for,
  // the board skipped while the host kept it from running, or the reader
  // lost (a reader slowed down by a busy host falls behind the ring). Each
  // is counted before the frame after it reaches the reader. The reader's
  // losses count at most as the entries it never got (lost_at_most); none
  // surely lost a frame (the entry may have been a time-out's repeat).
  const auto lost = [&] {
    const SimCaptureStats st = sim_capture_stats();
    return capture_dropped(0) + st.missed[0] + st.stalled;
  };
  const auto lost_at_most = [&] {
    const SimCaptureStats st = sim_capture_stats();
    return capture_dropped(0) + st.missed[0] + st.stalled + reader_[0]->skipped();
  };
  // The index of the first frame made after the clock read mark, once it came.
  // A loss counted before the mark lies before that frame; a loss that lies
  // after it is counted after the mark. A frame made after the mark is stamped
  // after it and newer than every picture before it: a time-out's repeat (a
  // stalled host) carries the time-out's stamp over the last picture.
  const auto first_frame_after = [&](uint32_t mark, std::vector<Seen>& frames) -> size_t {
    for (;;) {
      frames = reader_[0]->frames();
      int newest = -1;
      for (size_t i = 0; i < frames.size(); i++) {
        const int code = frames[i].barcode;
        if (code < 0 || (newest >= 0 && int16_t(uint16_t(code - newest)) <= 0))
          continue;
        if (int32_t(frames[i].timestamp - mark) > 0)
          return i;
        newest = code;
      }
      if (!reader_[0]->wait_frames(1))
        return frames.size();
    }
  };
  std::vector<Seen> frames;
  const size_t builds_at_start = log.count("main capture loop running");
  const uint64_t lost_start = lost_at_most();
  const size_t start = first_frame_after(clock_90k(), frames);
  ASSERT_LT(start, frames.size());
  const uint64_t lost_start_seen = lost();
  const uint64_t dropped_before = capture_dropped(0);
  const SimCaptureStats held_before = sim_capture_stats();
  const size_t timeouts_before = log.count("capture timeout");
  WorkerGate gate;
  ASSERT_EQ(Worker_add_task(worker_, WorkerGate::run, &gate), 0);
  // The frames pile up on the worker until the board has no buffer left for
  // output A (it has half of its ten: the others hold the frames published last),
  // and every frame filled is a task: all but the last two are dropped. A
  // time-out (logged first) adds a repeat task per output while the records
  // for them last.
  const auto queued_tasks = [&] {
    pthread_mutex_lock(&worker_->lock);
    const int n = worker_->count;
    pthread_mutex_unlock(&worker_->lock);
    return uint64_t(n);
  };
  // The eighth time-out of a build (a host that stalled the board again and
  // again) rebuilds the pipeline, which waits for the worker: then how many
  // frames piled up is not known, and only the frames' accounting below is
  // checked.
  const size_t stuck_before = log.count("capture timeout 7,");
  uint64_t piled = 0;
  bool rebuilding = false;
  for (int i = 0; i < 6000 && piled == 0 && !rebuilding; i++) {
    const SimCaptureStats st = sim_capture_stats();
    const uint64_t a = st.frames[0] - held_before.frames[0], b = st.frames[1] - held_before.frames[1];
    const uint64_t tasks = queued_tasks();
    const uint64_t repeats =
        std::min<uint64_t>(2 * (log.count("capture timeout") - timeouts_before), 2 * kCapturePoolTasks);
    rebuilding = log.count("capture timeout 7,") > stuck_before;
    if (st.missed[0] > held_before.missed[0] && tasks >= a + b + repeats)
      piled = a;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gate.release();
  ASSERT_TRUE(piled > 0 || rebuilding);
  // Frames that piled up are dropped; a rebuild that came first may have found none.
  if (piled > 0)
    ASSERT_TRUE(log.wait_for("captureA: frame dropped"));
  ASSERT_TRUE(reader_[0]->wait_frames(10));
  if (piled > 0) {
    EXPECT_GE(piled, 3u);
    EXPECT_GE(capture_dropped(0) - dropped_before, piled - 2);
  }
  const uint64_t lost_end = lost();
  // The call refills frames: its result is taken before the size is read.
  const size_t end = first_frame_after(clock_90k(), frames);
  ASSERT_LT(end, frames.size());
  const uint64_t lost_end_seen = lost_at_most();
  // The barcode gaps after the start frame are the frames lost: at least
  // those surely counted between the start frame and the end mark, at most
  // those counted from the start mark to the end. Both figures are the same
  // when nothing is lost around the marks.
  // A rebuild (the eighth time-out of a build on a stalled host) closes the
  // pipeline for a while: the pictures of that while are not lost but never
  // captured, and its first frames may still be the black primed buffers.
  const bool rebuilt = log.count("main capture loop running") != builds_at_start;
  uint64_t missing = 0;
  int last = frames[start].barcode;
  ASSERT_GE(last, 0);
  for (size_t i = start + 1; i < frames.size(); i++) {
    if (frames[i].barcode < 0) {
      EXPECT_TRUE(rebuilt) << "a frame without its picture at " << i;
      continue;
    }
    const int gap = uint16_t(frames[i].barcode - last);
    if (gap == 0 && log.has("capture timeout"))
      continue;  // a time-out's repeat of the last frame (a stalled host)
    ASSERT_GE(gap, 1) << "a frame came twice or out of order";
    ASSERT_LT(gap, 0x8000) << "a frame came out of order";
    missing += uint32_t(gap - 1);
    last = frames[i].barcode;
  }
  EXPECT_GE(missing, lost_end - lost_start_seen);
  if (!rebuilt)
    EXPECT_LE(missing, lost_end_seen - lost_start);
}

// A reader far behind (an encoder held up on a loaded host) reads each
// entry in place and then asks whether it is still current. A slot goes back
// to the board only with its entries retired: whatever entry still passes
// that check holds the picture it was committed with, never a later one the
// board wrote there meanwhile, and the newest pictures the capture says it
// keeps are all still there. The worker is held so that nothing is committed
// or given back while the board fills every buffer it has.
TEST_F(CaptureSystem, AnEntryThatIsStillCurrentHoldsItsOwnPicture) {
  LogCapture log;
  StreamState st;
  ASSERT_NO_FATAL_FAILURE(run_with_reader(log, st, 3));
  // More pictures than the ring's index and the node's buffers hold.
  ASSERT_TRUE(reader_[0]->wait_frames(20));
  WorkerGate gate;
  ASSERT_EQ(Worker_add_task(worker_, WorkerGate::run, &gate), 0);
  // The limits only end a hang.
  for (int i = 0; i < 3000 && !gate.entered.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(gate.entered.load());
  const uint64_t missed = sim_capture_stats().missed[0];
  for (int i = 0; i < 3000 && sim_capture_stats().missed[0] == missed; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(sim_capture_stats().missed[0], missed) << "the board never ran out of buffers";
  // Every buffer the board had is written now, and nothing moves until the gate opens.
  const uint32_t pitch = pitch_of(1920, kFourccUyvy);
  std::vector<Seen> current;
  while (StreamBuffer* e = stream_state_dequeue_timeout(&st, -1)) {
    const uint32_t length = uint32_t(Buffer_getNumBytesUsed(e->buf));
    if (length < pitch * 1080)
      continue;
    Seen s;
    s.timestamp = e->timestamp;
    s.barcode = sim_barcode_read_uyvy(Buffer_getUserPtr(e->buf), 1920, 1080, int(pitch)).value;
    if (stream_state_check_current(&st) == 0)
      current.push_back(s);
  }
  const uint32_t kept = capture_frames_kept(st.streamq);
  stream_state_detach(&st);
  gate.release();
  EXPECT_GT(kept, 1u);
  EXPECT_GE(current.size(), size_t(kept)) << "pictures still current behind the newest";
  int repeats = 0;
  EXPECT_EQ(0, stamp_mismatches(current, 3000, 0, &repeats)) << "a picture under another picture's entry";
  for (const Seen& s : current)
    EXPECT_GE(s.barcode, 0);
}

TEST_F(CaptureSystem, SlicesAreCommittedBeforeTheWholeFrame) {
  LogCapture log;
  install("adv7842", "720p30");
  start();
  const uint32_t pitch = pitch_of(1280, kFourccNv12);
  captureSetMode(0, 1280, 720, pitch, kFourccNv12, 240, 1, 0);
  captureSetMode(1, 640, 360, pitch_of(640, kFourccNv12), kFourccNv12, 0, 1, 0);
  reader_[0] = std::make_unique<StreamReader>(0, 1280, 720, pitch, kFourccNv12);
  reader_[1] = std::make_unique<StreamReader>(1, 640, 360, pitch_of(640, kFourccNv12), kFourccNv12);
  ASSERT_TRUE(reader_[0]->start());
  ASSERT_TRUE(reader_[1]->start());
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(24));
  const uint32_t slice = 240 * pitch * 3 / 2;
  const uint32_t whole = pitch * 720 * 3 / 2;
  int complete = 0, lost_first = 0;
  // Each frame: slices of 240 lines (first with the key bit, last with the
  // end bit), then the whole frame; a lost first slice gives a first entry of 480 lines.
  auto count = [&] {
    complete = lost_first = 0;
    const auto frames = reader_[0]->frames();
    for (size_t i = 0; i + 3 < frames.size(); i++) {
      if (frames[i].length == whole)
        continue;
      if (!(frames[i].flags & 0x20))
        continue;  // start at a frame's first slice
      EXPECT_EQ(frames[i].flags & 0x40, 0x40);
      if (frames[i].length == slice && frames[i + 1].length == slice && frames[i + 2].length == slice &&
          frames[i + 3].length == whole) {
        EXPECT_EQ(frames[i + 1].flags & 0x60, 0x40);
        EXPECT_EQ(frames[i + 2].flags & 0x04, 0x04);
        EXPECT_EQ(frames[i + 3].flags & 0x70, 0x30);
        complete++;
      } else if (frames[i].length == 2 * slice && frames[i + 1].length == slice && frames[i + 2].length == whole) {
        lost_first++;
      }
    }
  };
  // A host too slow for the reader drops frames, at times the faulted ones:
  // the fault is given again until a frame that had it arrives.
  for (int tries = 0; tries < 5 && lost_first == 0; tries++) {
    sim_capture_fault(SimCaptureFault::kLoseSlice, 2);
    ASSERT_TRUE(reader_[0]->wait_frames(24));
    count();
  }
  EXPECT_GE(complete, 5);
  EXPECT_GE(lost_first, 1);
}

TEST_F(CaptureSystem, CompositeInputOneToSevenOnlyLogsOnce) {
  LogCapture log;
  params_.capture_input = 1;
  install("adv7842", "ntsc");
  start();
  attach(720, 480, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("CVideo, NTSC, 720x480i59940 lock=1"));
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  const size_t builds = log.count("main capture loop running") - stuck_rebuilds(log);
  std::atomic_ref<uint8_t>(params_.capture_input).store(7);
  ASSERT_TRUE(log.wait_for("video input changed from 1 to 7"));
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(15));
  EXPECT_EQ(log.count("video input changed from 1 to 7"), 1u);
  EXPECT_LE(log.count("main capture loop running") - stuck_rebuilds(log), builds);
  // Any other change rebuilds with a new selection.
  std::atomic_ref<uint8_t>(params_.capture_input).store(2);
  ASSERT_TRUE(log.wait_for("input 1 -> 2, standard 0 -> 0"));
}

}  // namespace

namespace {

TEST_F(CaptureSystem, SuspendClosesThePipelineUntilTheWakeUp) {
  LogCapture log;
  run("1080p30");
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  const size_t builds = log.count("main capture loop running: 1 1");
  gpio_request_sleep();
  captureSettingsChanged();  // what the gpio thread does before it suspends
  ASSERT_TRUE(log.wait_for("capture settings changed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log.count("main capture loop running: 1 1"), builds);
  gpio_sleep_clear();
  ASSERT_TRUE(log.wait_count("main capture loop running: 1 1", builds + 1));
  reader_[0]->clear();
  ASSERT_TRUE(reader_[0]->wait_frames(5));
}

}  // namespace

namespace {

// The "fields" source: top-field (even) lines of a band white, bottom-field
// lines black. Woven top field first, the band keeps its even white lines; a
// vertical flip weaves bottom field first and moves the frame up one line, so
// the flipped band again has its white lines where the source had them.
TEST_F(CaptureSystem, FieldOrderOfWovenFrames) {
  for (int flip : {0, 1}) {
    SCOPED_TRACE(flip);
    LogCapture log;
    params_.video[0].flip = uint8_t(flip);
    params_.capture_input = 1;
    install("adv7842", "ntsc", "fields");
    start();
    attach(720, 480, kFourccUyvy, 640, 360, kFourccNv12);
    ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
    EXPECT_TRUE(log.has(flip ? "A:720x480(0) UYVY 9" : "A:720x480(0) UYVY 8"));
    reader_[0]->clear();
    ASSERT_TRUE(reader_[0]->wait_frames(3));
    const Seen last = reader_[0]->frames().back();
    EXPECT_EQ(last.white_parity, 0);
    EXPECT_EQ(last.v_flipped, flip == 1);
    stop();
    sim_capture_uninstall();
  }
}

}  // namespace
