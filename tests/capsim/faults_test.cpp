// Fault switches of the capture hardware, each seen by a caller that drives
// the devices as the capture thread does; and the board settings and control
// channel words that choose the chip, format and source.
#include <fstream>

#include "platform/sim/board_root.h"
#include "platform/clock.h"
#include "platform/sim/board.h"
#include "tests/capsim/capsim_util.h"
#include "tests/support/test_board.h"

using namespace capsim_test;

namespace {

class Faults : public CapSimTest {
protected:
  void SetUp() override {
    install("adv7842", "720p60");
    prepare("adv7842 1-0020", 1280, 720, false);
    rsz_config(true, false, 0, 0);
  }
  // How long a frame that must come may take on a loaded machine (a safety
  // net, not a measurement), and how long a frame painted before a stop may
  // still take to arrive.
  static constexpr int kFrameWait = 10000;
  static constexpr int kDrainWait = 1000;
  // Whether a frame arrives within ms (requeued at once).
  bool frame_within(Stream& s, int ms, v4l2_buffer* out = nullptr) {
    v4l2_buffer b{};
    if (s.dqbuf(b, ms) != 0)
      return false;
    if (out)
      *out = b;
    EXPECT_EQ(s.qbuf(int(b.index)), 0);
    return true;
  }
};

TEST_F(Faults, SignalLossStopsFramesAndTheDecoderSaysSo) {
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 3), 0);
  ASSERT_TRUE(frame_within(a, kFrameWait));
  sim_capture_set_signal(false);
  // Drain what was filled before the loss, then nothing more comes.
  while (frame_within(a, kDrainWait)) {
  }
  EXPECT_FALSE(frame_within(a, 300));
  Fd node("/dev/video0");
  v4l2_input in{};
  ASSERT_EQ(dev_ioctl(node, VIDIOC_ENUMINPUT, &in), 0);
  EXPECT_TRUE(in.status & V4L2_IN_ST_NO_SIGNAL);
  sim_capture_set_signal(true);
  EXPECT_TRUE(frame_within(a, kFrameWait));
}

TEST_F(Faults, FramesStopWhileTheSignalStays) {
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 3), 0);
  ASSERT_TRUE(frame_within(a, kFrameWait));
  sim_capture_fault(SimCaptureFault::kStopFrames, 1);
  while (frame_within(a, kDrainWait)) {
  }
  EXPECT_FALSE(frame_within(a, 300));
  Fd dec("/dev/v4l-subdev0");
  v4l2_dv_timings t{};
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
  sim_capture_fault(SimCaptureFault::kStopFrames, 0);
  EXPECT_TRUE(frame_within(a, kFrameWait));
}

TEST_F(Faults, BlackFrames) {
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 4), 0);
  ASSERT_TRUE(frame_within(a, kFrameWait));
  sim_capture_fault(SimCaptureFault::kBlackFrames, 1);
  // The frames after the switch are black all along the diagonal the capture
  // thread samples. Up to the four buffers' worth may have been filled before
  // the switch and wait to be taken.
  v4l2_buffer b{};
  bool black = false;
  for (int i = 0; i < 6 && !black; i++) {
    ASSERT_TRUE(frame_within(a, kFrameWait, &b));
    const uint8_t* p = a.data(b);
    black = true;
    for (size_t pos = 0; pos + 4 <= b.bytesused; pos += a.fmt.bytesperline + 4)
      black = black && p[pos] == 0x80 && p[pos + 2] == 0x80 && p[pos + 1] <= 16 && p[pos + 3] <= 16;
  }
  ASSERT_TRUE(black);
  EXPECT_LT(a.barcode(b).value, 0);
  sim_capture_fault(SimCaptureFault::kBlackFrames, 0);
  bool pattern = false;
  for (int i = 0; i < 6 && !pattern; i++) {
    ASSERT_TRUE(frame_within(a, kFrameWait, &b));
    pattern = a.barcode(b).value >= 0;
  }
  EXPECT_TRUE(pattern);
}

TEST_F(Faults, FramesTooClose) {
  // Three frames 5 ms after the one before: time stamps closer than the 900
  // ticks the capture thread allows. Buffers wait queued for them.
  sim_capture_fault(SimCaptureFault::kEarlyFrames, 3);
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 8), 0);
  std::vector<uint32_t> stamps;
  v4l2_buffer b{};
  for (int i = 0; i < 6; i++) {
    ASSERT_TRUE(frame_within(a, kFrameWait, &b));
    stamps.push_back(uint32_t(b.timestamp.tv_sec));
  }
  int close = 0;
  for (size_t i = 1; i < stamps.size(); i++)
    close += uint32_t(stamps[i] - stamps[i - 1]) < 900;
  // All three show unless a picture was lost (no buffer queued, or a host
  // stall that moved the schedule on); never more than three.
  const SimCaptureStats st = sim_capture_stats();
  if (st.missed[0] == 0 && st.stalled == 0)
    EXPECT_EQ(close, 3);
  else
    EXPECT_LE(close, 3);
}

TEST_F(Faults, FailingRequestsReachTheCaller) {
  const struct {
    const char* what;
    unsigned long request;
    const char* path;
  } rows[] = {{"QBUF", VIDIOC_QBUF, ""},
              {"STREAMON", VIDIOC_STREAMON, "/dev/video0"},
              {"S_FMT", VIDIOC_S_FMT, ""},
              {"REQBUFS", VIDIOC_REQBUFS, ""}};
  for (const auto& r : rows) {
    sim_capture_fail_request(r.request, EIO, 1, r.path);
    Stream a;
    EXPECT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), -1) << r.what;
    EXPECT_EQ(errno, EIO) << r.what;
    a.close();
    // One failure only: the next attempt succeeds.
    Stream again;
    EXPECT_EQ(again.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0) << r.what;
  }
  // A rule for another node leaves this one alone; a lasting rule stays until cleared.
  sim_capture_fail_request(VIDIOC_QBUF, EIO, -1, "/dev/video1");
  Stream a;
  EXPECT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0);
  a.close();
  rsz_config(true, true, 0, 0);
  for (int i = 0; i < 2; i++) {
    Stream b;
    EXPECT_EQ(b.start(1, 640, 360, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), -1);
  }
  sim_capture_fail_request(VIDIOC_QBUF, EIO, 0, "/dev/video1");
  Stream b;
  EXPECT_EQ(b.start(1, 640, 360, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0);
}

TEST_F(Faults, BadBuffersFromTheDriver) {
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 3), 0);
  const size_t frame = a.fmt.sizeimage;
  for (int kind = 1; kind <= 3; kind++) {
    ASSERT_EQ(sim_capture_fault(SimCaptureFault::kBadBuffer, kind), 0);
    v4l2_buffer b{};
    ASSERT_EQ(a.dqbuf(b), 0);
    const bool index_ok = b.index < a.bufs.size();
    const bool ptr_ok = index_ok && b.m.userptr == reinterpret_cast<unsigned long>(a.bufs[b.index]);
    const bool used_ok = b.bytesused <= frame;
    EXPECT_EQ(index_ok, kind != 1);
    EXPECT_EQ(ptr_ok, kind == 3);
    EXPECT_EQ(used_ok, kind != 3);
    // The buffer really came back: find it by its pointer and queue it again.
    for (size_t i = 0; i < a.bufs.size(); i++) {
      const auto p = reinterpret_cast<unsigned long>(a.bufs[i]);
      if (b.m.userptr == p || b.m.userptr == p + a.fmt.bytesperline)
        EXPECT_EQ(a.qbuf(int(i)), 0);
    }
  }
  v4l2_buffer b{};
  ASSERT_EQ(a.dqbuf(b), 0);
  EXPECT_LT(b.index, 3u);
  EXPECT_EQ(b.bytesused, frame);
}

TEST_F(Faults, LostFirstSlice) {
  Fd rsz("/dev/v4l-subdev3");
  v4l2_event_subscription sub{};
  sub.type = kRszEventOutputA;
  sub.id = 360;
  ASSERT_EQ(dev_ioctl(rsz, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  sim_capture_fault(SimCaptureFault::kLoseSlice, 1);
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE, 3), 0);
  std::vector<uint32_t> lines;
  pollfd p{rsz, POLLPRI, 0};
  while (lines.size() < 3 && dev_poll(&p, 1, 2000) == 1) {
    v4l2_event e{};
    while (dev_ioctl(rsz, VIDIOC_DQEVENT, &e) == 0) {
      RszSliceEventData d;
      std::memcpy(&d, e.u.data, sizeof(d));
      lines.push_back(d.line_count);
    }
  }
  // The first frame reports only its end; the next ones both slices.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], 720u);
  EXPECT_EQ(lines[1], 360u);
  EXPECT_EQ(lines[2], 720u);
}

TEST_F(Faults, MissingEntityFailsTheChain) {
  sim_capture_fault_entity("DAVINCI RESIZER");
  Fd media("/dev/media0");
  const auto es = media_entities(media);
  EXPECT_EQ(find_entity(es, "DAVINCI RESIZER"), nullptr);
  Stream a;
  EXPECT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), -1);
  EXPECT_EQ(errno, EPIPE);
  a.close();
  sim_capture_fault(SimCaptureFault::kNone);
  Stream b;
  EXPECT_EQ(b.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0);
}

TEST_F(Faults, ControlChannelWords) {
  const struct {
    const char* line;
    int rc;
  } rows[] = {{"signal off", 0},        {"signal on", 0},          {"format 1080i60", 0},
              {"format 1080p61", -1},   {"source bars", 0},        {"source y4m:/nonexistent.y4m", -1},
              {"fault stop", 0},        {"fault resume", 0},       {"fault black", 0},
              {"fault unblack", 0},     {"fault early 2", 0},      {"fault srcchange", 0},
              {"fault loseslice 1", 0}, {"fault badbuf 2", 0},     {"fault badbuf 7", -1},
              {"fault fail QBUF 2", 0}, {"fault fail FOO 1", -1},  {"fault missing DAVINCI CCDC", 0},
              {"fault clear", 0},       {"signal maybe", -1},      {"", -1}};
  for (const auto& r : rows) {
    std::string reply;
    EXPECT_EQ(sim_capture_ctl(r.line, reply), r.rc) << r.line;
    EXPECT_FALSE(reply.empty()) << r.line;
  }
  EXPECT_EQ(sim_capture_format(), "1080i60");
  std::string reply;
  sim_capture_ctl("signal off", reply);
  EXPECT_FALSE(sim_capture_signal());
}

TEST(CaptureBoard, SettingsChooseChipFormatAndSource) {
  SimBoardOptions opt;
  opt.chip = "tp2825";
  opt.format = "ahd720p30";
  opt.source = "bars";
  TestBoard tb(opt);
  ASSERT_TRUE(tb.ok());
  Fd media("/dev/media0");
  ASSERT_GE(media.fd, 0);
  EXPECT_NE(find_entity(media_entities(media), "tp2825 1-0044"), nullptr);
  EXPECT_EQ(sim_capture_format(), "ahd720p30");
  Fd dec("/dev/v4l-subdev0");
  v4l2_dv_timings t{};
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
  EXPECT_EQ(t.bt.width, 1280u);
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_G_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u);
  // A file source named without a path is looked for in the board's "sim/" folder.
  {
    std::ofstream y4m(board_sim_path("clip.y4m"), std::ios::binary);
    y4m << "YUV4MPEG2 W32 H16 C420\nFRAME\n" << std::string(32 * 16 * 3 / 2, '\x50');
  }
  EXPECT_EQ(sim_capture_set_source("y4m:clip.y4m"), 0);
  EXPECT_EQ(sim_capture_set_source("y4m:other.y4m"), -1);
  sim_capture_uninstall();
}

}  // namespace
