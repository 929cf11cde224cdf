// A capture output whose node fails while readers still want its frames:
// buffers the driver never gets back (a storm of failed QBUFs), failed
// DQBUFs, once or until cleared. Each time the output comes back through a
// new pipeline and its reader gets new pictures again.
#include <gtest/gtest.h>

#include <set>

#include "capture_system.h"
#include "platform/clock.h"

using namespace capture_test;

namespace {

// Barcodes count modulo 65536.
int code_step(int from, int to) { return int16_t(uint16_t(to - from)); }

// Waits until the reader has seen n pictures numbered after code (the limit
// only ends a test that would hang).
bool wait_pictures_after(StreamReader& reader, int code, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    std::set<int> fresh;
    for (const Seen& s : reader.frames())
      if (s.barcode >= 0 && code_step(code, s.barcode) > 0)
        fresh.insert(s.barcode);
    if (fresh.size() >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The number of the picture the board made last: every picture numbered
// after it is made later.
int board_picture_now() { return int(sim_capture_stats().source_frame & 0xFFFF); }

struct NodeFailure {
  const char* name;
  int output;             // 0 A, 1 B
  unsigned long request;  // failing request
  int count;              // failures (for QBUF more than the output's buffers)
};

void PrintTo(const NodeFailure& c, std::ostream* os) { *os << c.name; }

class CaptureNodeFailures : public CaptureSystemTest, public ::testing::WithParamInterface<NodeFailure> {};

TEST_P(CaptureNodeFailures, TheOutputComesBackWhileItsReaderWaits) {
  const NodeFailure& c = GetParam();
  install("adv7842", "1080p30");
  start();
  attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(reader_[c.output]->wait_frames(5));

  LogCapture log;
  sim_capture_fail_request(c.request, EIO, c.count, c.output ? "/dev/video1" : "/dev/video0");
  // Every failure was met: the output has lost all its buffers (QBUF) or
  // the frames it took (DQBUF).
  ASSERT_TRUE(log.wait_count("Input/output error", size_t(c.count), 60000)) << log.text();
  const int storm_over = board_picture_now();
  // New pictures reach both readers.
  EXPECT_TRUE(wait_pictures_after(*reader_[c.output], storm_over, 10)) << log.text();
  EXPECT_TRUE(wait_pictures_after(*reader_[1 - c.output], storm_over, 5)) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, CaptureNodeFailures,
    ::testing::Values(
        // Output A has ten buffers at 1080p, B twelve: every one is lost, and
        // the last failures hit the new pipeline's first buffers.
        NodeFailure{"QbufStormA", 0, VIDIOC_QBUF, 12}, NodeFailure{"QbufStormB", 1, VIDIOC_QBUF, 14},
        NodeFailure{"DqbufA", 0, VIDIOC_DQBUF, 1}, NodeFailure{"DqbufB", 1, VIDIOC_DQBUF, 3}),
    [](const ::testing::TestParamInfo<NodeFailure>& i) { return std::string(i.param.name); });

TEST_F(CaptureSystemTest, AFailureUntilClearedIsRebuiltUntilItClears) {
  install("adv7842", "1080p30");
  start();
  attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  LogCapture log;
  sim_capture_fail_request(VIDIOC_DQBUF, EIO, -1, "/dev/video0");
  // Every new pipeline fails again at its first frame.
  ASSERT_TRUE(log.wait_count("VIDIOC_DQBUF: Input/output error", 3, 60000)) << log.text();
  EXPECT_GE(log.count("captureA: output stopped with 1 readers, rebuilding"), 2u) << log.text();
  sim_capture_fail_request(VIDIOC_DQBUF, 0, 0, "/dev/video0");
  const int cleared = board_picture_now();
  EXPECT_TRUE(wait_pictures_after(*reader_[0], cleared, 10)) << log.text();
}

}  // namespace

namespace {

// Output B at 1080p NV12 gets a single buffer: between two frames every
// buffer is with the program, and the node reports an error until the
// worker gives it back. That is no failure: the output keeps running. (Its
// entries are counted, not looked at: with one buffer the board already
// writes the next picture into the slot while a reader would read it.)
TEST_F(CaptureSystemTest, AnOutputWithOneBufferKeepsRunning) {
  install("adv7842", "1080p30");
  LogCapture log;
  start();
  captureSetMode(0, 1920, 1080, pitch_of(1920, kFourccUyvy), kFourccUyvy, 0, 1, 0);
  captureSetMode(1, 1920, 1080, pitch_of(1920, kFourccNv12), kFourccNv12, 0, 1, 0);
  StreamState b;
  memset(&b, 0, sizeof(b));
  stream_state_attach(CAPTURE_STREAM2, StreamMode_UYVY, &b);
  ASSERT_NE(b.streamq, nullptr);
  ASSERT_TRUE(log.wait_for("main capture loop running: 0 1"));
  ASSERT_TRUE(log.has("capture bufs:1 set to 1"));
  // Twenty frames captured after this moment (the limit only ends a hang).
  const uint32_t mark = clock_90k();
  int later = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (later < 20 && std::chrono::steady_clock::now() < end) {
    StreamBuffer* e = stream_state_dequeue_timeout(&b, 100);
    if (e && Buffer_getNumBytesUsed(e->buf) > 0 && int32_t(e->timestamp - mark) > 0)
      later++;
  }
  stream_state_detach(&b);
  EXPECT_EQ(20, later) << log.text();
  EXPECT_FALSE(log.has("disable StreamB")) << log.text();
  EXPECT_FALSE(log.has("captureB: output stopped")) << log.text();
}

}  // namespace
