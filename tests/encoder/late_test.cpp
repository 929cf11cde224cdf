// A channel too late for its input: the pictures the capture is about to take
// back are passed over before any time is spent on them, and counted. The
// channel is made late on purpose: its codec calls wait at a gate the test
// opens one call at a time, while the test capture publishes exactly the
// frames the test lets out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/video_control.h"
#include "platform/codec/codec_gate.h"
#include "tests/encoder/encoder_fixture.h"

namespace enc_test {
namespace {

constexpr int kWaitMs = 120000;  // against hangs only

// The video codec's calls (channel A's: channel B does not run) wait at the
// gate until the end of the test.
struct HeldCodec {
  HeldCodec() { codec_gate_hold(CodecCall::videnc_process); }
  ~HeldCodec() { codec_gate_release(CodecCall::videnc_process); }
};

class LateChannel : public EncoderTest {
 protected:
  // Lets the capture publish `more` frames and waits until it has.
  void publish(uint32_t more) {
    published_ += more;
    limit_.store(published_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (capture_.produced() < published_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(capture_.produced(), published_);
  }
  // Lets the call at the gate go on and waits until the next one is there.
  void encode_one() {
    codec_gate_pass(CodecCall::videnc_process, 1);
    passes_++;
    ASSERT_TRUE(codec_gate_wait_at(CodecCall::videnc_process, passes_, kWaitMs)) << "call " << passes_;
  }
  uint64_t late() const { return video_late_pictures(0) - late_before_; }

  std::atomic<uint32_t> limit_{1};
  uint32_t published_ = 1;
  uint64_t passes_ = 0;  // codec calls let through
  uint64_t late_before_ = 0;
};

// A: held up for half the ring, the channel loses nothing: it encodes the
// frames that waited in turn. B: slow for a while (three frames come during
// each encode), it passes over what it cannot reach in time, before
// reading it, and never spends an encode on a frame the capture then
// overwrites. C: held up longer than the ring lasts, the frame at the codec
// is overwritten meanwhile (its encode is the only one spent in vain) and
// the channel goes on with the newest frame. Every frame it did not encode is
// counted; the stream holds the others in order, and an IDR after the frame
// whose encode was thrown away.
TEST_F(LateChannel, PicturesItIsLateForArePassedOverBeforeTheyAreEncoded) {
  capture_.set_input(1280, 720, 0, 30000);
  capture_.limit(&limit_);
  const HeldCodec held;
  start_channels(false);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.attached());
  ASSERT_TRUE(codec_gate_wait_at(CodecCall::videnc_process, 0, kWaitMs)) << "frame 0 at the codec";
  late_before_ = video_late_pictures(0);
  const uint32_t slots = capture_.slots();
  ASSERT_GE(slots, 12u);

  // A: frame 0 at the codec while half a ring of frames comes.
  const uint32_t half = slots / 2;
  publish(half);
  for (uint32_t k = 0; k < half; ++k)
    encode_one();
  EXPECT_EQ(late(), 0u);

  // B: frames 0 .. half - 1 encoded, frame `half` at the codec.
  for (uint32_t step = 0; step < slots; ++step) {
    publish(3);
    encode_one();
  }
  EXPECT_GT(late(), 0u) << "three frames an encode is more than the channel can take";
  ASSERT_TRUE(reader.wait_entries(passes_, kWaitMs));
  EXPECT_EQ(reader.entries().size(), passes_) << "an encode was spent on a frame overwritten meanwhile";

  // C: the newest frame after the stall.
  publish(slots + 5);
  const uint32_t newest = published_ - 1;
  encode_one();
  codec_gate_release(CodecCall::videnc_process);
  ASSERT_TRUE(reader.wait_entries(passes_, kWaitMs)) << "the newest frame in the stream";
  // The channel keeps up from here: each frame waits for the one before to be in the stream.
  for (int k = 0; k < 4; ++k) {
    const size_t before = reader.entries().size();
    publish(1);
    ASSERT_TRUE(reader.wait_entries(before + 1, kWaitMs));
  }
  reader.stop();

  const std::vector<Entry> es = reader.entries();
  const size_t after_stall = size_t(passes_) - 1;  // the thrown-away encode made no entry
  ASSERT_EQ(es.size(), after_stall + 5);
  EXPECT_TRUE(es[after_stall].flags & kBufKeyFrame);
  EXPECT_EQ(late(), published_ - es.size()) << "every frame not in the stream is counted";
  const std::string path = host("late.h264");
  ASSERT_TRUE(write_entries(path, es));
  const std::vector<int> codes = decoded_barcodes(path, 1280, 720);
  ASSERT_EQ(codes.size(), es.size());
  for (uint32_t k = 0; k < half; ++k)
    EXPECT_EQ(codes[k], int(k)) << "nothing lost while held up for half the ring";
  for (size_t k = 1; k < codes.size(); ++k)
    EXPECT_LT(codes[k - 1], codes[k]) << k;
  EXPECT_EQ(codes[after_stall], int(newest)) << "the newest frame after the stall";
  EXPECT_EQ(codes.back(), int(published_ - 1));
}

// The run's first encode held up until the capture took its frame back (a
// first IDR on a busy host): that encode is thrown away, and the frames that
// came meanwhile and are still whole are encoded, not passed over as if the
// channel were always that slow. Every frame not in the stream is counted.
TEST_F(LateChannel, AFirstEncodeHeldUpKeepsTheFramesStillWhole) {
  capture_.set_input(1280, 720, 0, 30000);
  capture_.limit(&limit_);
  const HeldCodec held;
  start_channels(false);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.attached());
  ASSERT_TRUE(codec_gate_wait_at(CodecCall::videnc_process, 0, kWaitMs)) << "frame 0 at the codec";
  late_before_ = video_late_pictures(0);
  const uint32_t slots = capture_.slots();
  ASSERT_GE(slots, 12u);

  // Frame 0 at the codec while more frames come than the ring holds.
  publish(slots + 2);
  codec_gate_release(CodecCall::videnc_process);
  // The channel goes through what it could still reach and then waits for
  // the next frame: that frame (its time is its number's, at 30 frames a
  // second) is last in the stream.
  publish(1);
  const uint32_t last_ts = (published_ - 1) * 3000;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < end) {
    const std::vector<Entry> es = reader.entries();
    if (!es.empty() && es.back().timestamp == last_ts)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.stop();

  const std::vector<Entry> es = reader.entries();
  EXPECT_TRUE(es.front().flags & kBufKeyFrame);
  EXPECT_EQ(late(), published_ - es.size()) << "every frame not in the stream is counted";
  const std::string path = host("first.h264");
  ASSERT_TRUE(write_entries(path, es));
  const std::vector<int> codes = decoded_barcodes(path, 1280, 720);
  ASSERT_EQ(codes.size(), es.size());
  // From its first frame in the stream on the channel loses none, up to
  // the one that came last.
  for (size_t k = 1; k < codes.size(); ++k)
    EXPECT_EQ(codes[k - 1] + 1, codes[k]) << k;
  EXPECT_EQ(codes.back(), int(published_ - 1));
  // Of the frames that came during the first encode, only those the ring
  // took back or would take back before the channel reached them are gone:
  // the ring's newest frames but two are in the stream.
  EXPECT_GE(codes.size(), size_t(slots - 2)) << "frames still whole were passed over";
}

// Markers (an empty entry: a new mode or rate) and stand-ins (a picture the
// capture publishes once more while no new one comes) are no pictures of
// the input: passed over among the pictures a held-up channel is too late
// for, they are not counted. Every picture not in the stream is counted,
// and nothing else.
TEST_F(LateChannel, MarkersAndStandInsPassedOverAreNotCounted) {
  capture_.set_input(1280, 720, 0, 30000);
  capture_.limit(&limit_);
  const HeldCodec held;
  start_channels(false);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.attached());
  ASSERT_TRUE(codec_gate_wait_at(CodecCall::videnc_process, 0, kWaitMs)) << "frame 0 at the codec";
  late_before_ = video_late_pictures(0);
  const uint32_t slots = capture_.slots();
  ASSERT_GE(slots, 12u);
  // Frame 0 is made first: the run's first encode says nothing of the
  // channel's pace, the held-up one below does.
  publish(1);
  encode_one();
  // Frame 1 at the codec while more than a ring of frames comes, a marker
  // and a stand-in after each of the first few (the oldest, passed over).
  capture_.stand_ins_after({2, 3, 4, 6, 9});
  publish(slots + 5);
  encode_one();
  codec_gate_release(CodecCall::videnc_process);
  // Frame 0's entry, then the newest frame's after the stall.
  ASSERT_TRUE(reader.wait_entries(2, kWaitMs)) << "the newest frame in the stream";
  for (int k = 0; k < 3; ++k) {
    const size_t before = reader.entries().size();
    publish(1);
    ASSERT_TRUE(reader.wait_entries(before + 1, kWaitMs));
  }
  reader.stop();
  const std::vector<Entry> es = reader.entries();
  const std::string path = host("stand-ins.h264");
  ASSERT_TRUE(write_entries(path, es));
  const std::vector<int> codes = decoded_barcodes(path, 1280, 720);
  ASSERT_EQ(codes.size(), es.size());
  ASSERT_FALSE(codes.empty());
  for (size_t k = 1; k < codes.size(); ++k)
    EXPECT_LT(codes[k - 1], codes[k]) << k;
  EXPECT_EQ(codes.back(), int(published_ - 1));
  EXPECT_EQ(late(), published_ - es.size()) << "only pictures of the input are counted";
}

}  // namespace
}  // namespace enc_test
