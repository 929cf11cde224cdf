// A capture output whose node fails while readers still want its frames:
// buffers the driver never gets back (a storm of failed QBUFs), failed
// DQBUFs, once or until cleared. Each time the output comes back through a
// new pipeline and its reader gets new pictures again.
#include <gtest/gtest.h>

#include <set>

#include "capture_system.h"

using namespace capture_test;

namespace {

// Barcodes count modulo 65536.
int code_step(int from, int to) { return int16_t(uint16_t(to - from)); }

// The newest barcode a reader has seen, -1 when none.
int newest_code(const std::vector<Seen>& frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->barcode >= 0)
      return it->barcode;
  return -1;
}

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

struct NodeFailure {
  const char* name;
  int output;             // 0 A, 1 B
  unsigned long request;  // failing request
  int count;              // failures (more than the output's buffers for QBUF)
  const char* disabled;   // the line that says the output stopped
};

void PrintTo(const NodeFailure& c, std::ostream* os) { *os << c.name; }

class CaptureNodeFailures : public CaptureSystemTest, public ::testing::WithParamInterface<NodeFailure> {};

TEST_P(CaptureNodeFailures, TheOutputComesBackWhileItsReaderWaits) {
  const NodeFailure& c = GetParam();
  install("adv7842", "1080p30");
  LogText log;
  start();
  attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  StreamReader& reader = *reader_[c.output];
  ASSERT_TRUE(reader.wait_frames(5));
  const int before = newest_code(reader.frames());
  ASSERT_GE(before, 0);
  const size_t builds = log.count("main capture loop running: 1 1");

  sim_capture_fail_request(c.request, EIO, c.count, c.output ? "/dev/video1" : "/dev/video0");
  ASSERT_TRUE(log.wait_for(c.disabled)) << log.text();
  ASSERT_TRUE(log.wait_count("main capture loop running: 1 1", builds + 1)) << log.text();
  // New pictures, not repeats of the last one before the failure.
  EXPECT_TRUE(wait_pictures_after(reader, before, 10)) << log.text();
  // The other output went on too.
  const int other_before = newest_code(reader_[1 - c.output]->frames());
  EXPECT_TRUE(wait_pictures_after(*reader_[1 - c.output], other_before, 5));
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, CaptureNodeFailures,
    ::testing::Values(
        // Output A has ten buffers at 1080p, B twelve: every one is lost, and
        // the last failures hit the new pipeline's first buffers.
        NodeFailure{"QbufStormA", 0, VIDIOC_QBUF, 12, "disable StreamA POLLERR"},
        NodeFailure{"QbufStormB", 1, VIDIOC_QBUF, 14, "disable StreamB POLLERR"},
        NodeFailure{"DqbufA", 0, VIDIOC_DQBUF, 1, "disable streamA POLLIN"},
        NodeFailure{"DqbufB", 1, VIDIOC_DQBUF, 3, "disable streamB POLLIN"}),
    [](const ::testing::TestParamInfo<NodeFailure>& i) { return std::string(i.param.name); });

TEST_F(CaptureSystemTest, AFailureUntilClearedIsRebuiltUntilItClears) {
  install("adv7842", "1080p30");
  LogText log;
  start();
  attach(1920, 1080, kFourccUyvy, 640, 360, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(reader_[0]->wait_frames(5));
  sim_capture_fail_request(VIDIOC_DQBUF, EIO, -1, "/dev/video0");
  // Every new pipeline fails again at its first frame.
  ASSERT_TRUE(log.wait_count("disable streamA POLLIN", 3)) << log.text();
  const int before = newest_code(reader_[0]->frames());
  sim_capture_fail_request(VIDIOC_DQBUF, 0, 0, "/dev/video0");
  EXPECT_TRUE(wait_pictures_after(*reader_[0], before, 10)) << log.text();
}

}  // namespace

namespace {

// Output B at 1080p NV12 gets a single buffer: between two frames every
// buffer is with the program, and the node reports an error until the
// worker gives it back. That is no failure: the output keeps running.
TEST_F(CaptureSystemTest, AnOutputWithOneBufferKeepsRunning) {
  install("adv7842", "1080p30");
  LogText log;
  start();
  attach(1920, 1080, kFourccUyvy, 1920, 1080, kFourccNv12);
  ASSERT_TRUE(log.wait_for("main capture loop running: 1 1"));
  ASSERT_TRUE(log.has("capture bufs:1 set to 1"));
  const size_t builds = log.count("main capture loop running");
  const int before = newest_code(reader_[1]->frames());
  EXPECT_TRUE(wait_pictures_after(*reader_[1], before, 20));
  EXPECT_FALSE(log.has("disable StreamB")) << log.text();
  EXPECT_EQ(log.count("main capture loop running"), builds) << log.text();
}

}  // namespace
