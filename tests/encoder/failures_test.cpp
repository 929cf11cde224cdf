// Codec failures injected into the channels: each is logged, costs what it
// must and no more, and the channel goes on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "capture/video_channel.h"
#include "capture/video_control.h"
#include "core/quit.h"
#include "platform/codec/codec_fault.h"
#include "tests/support/log_text.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/eventually.h"
#include "tests/encoder/encoder_fixture.h"

namespace enc_test {
namespace {


// A failing create ends the stream its reader waits on; the next start works.
TEST_F(EncoderTest, FailingCreateEndsTheStreamOnce) {
  capture_.set_input(640, 480, 0, 25000);
  start_channels(false);
  LogCapture log;
  codec_fault_arm(CodecCall::videnc_create);
  {
    StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
    ASSERT_TRUE(reader.attached());
    ASSERT_TRUE(log.wait_for("Failed to open video encode algorithm: h264enc"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reader.ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(reader.ended());
    EXPECT_TRUE(reader.entries().empty());
  }
  ASSERT_TRUE(wait_stopped(0));
  pace_to(0);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  EXPECT_TRUE(reader.wait_entries(5));
}

// A refused parameter set dumps the records, ends the stream and leaves no
// instance: the next start creates one.
TEST_F(EncoderTest, RefusedParametersDumpAndRecreate) {
  capture_.set_input(640, 480, 0, 25000);
  start_channels(false);
  LogCapture log;
  codec_fault_arm(CodecCall::videnc_setparams);
  {
    StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
    ASSERT_TRUE(log.wait_for("XDM_SETPARAMS failed"));
  }
  ASSERT_TRUE(wait_stopped(0));
  EXPECT_TRUE(log.has("encodingPreset=3\n"));
  EXPECT_TRUE(log.has("putDataGetSpaceFxn="));
  pace_to(0);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  EXPECT_TRUE(reader.wait_entries(3));
  EXPECT_FALSE(log.has("reusing existing VIDENC1_Handle"));
}

// A failed encode costs exactly that frame.
TEST_F(EncoderTest, FailedEncodeCostsOneFrame) {
  capture_.set_input(640, 480, 0, 25000);
  video(0).gop_size = 10;
  pace_to(0);
  start_channels(false);
  LogCapture log;
  codec_fault_arm(CodecCall::videnc_process, 6);
  std::vector<Entry> es;
  {
    StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
    ASSERT_TRUE(reader.wait_entries(20));
    reader.stop();
    es = reader.entries();
  }
  EXPECT_EQ(1u, log.count("VIDENC1_process() failed with error (-1 ext: 0x80fe"));
  // Counted as lost, and no reason to end the stream.
  EXPECT_EQ(1u, env_[0].failed_encodes.load());
  EXPECT_FALSE(env_[0].failed.load());
  EXPECT_FALSE(log.has("the stream ends"));
  EXPECT_TRUE(log.has("inArgs: size=152 inputID=1 topFieldFirstFlag=1"));
  EXPECT_TRUE(log.has("outBufs: 2 "));
  const std::string path = host("one-missing.h264");
  ASSERT_TRUE(write_entries(path, es));
  EXPECT_EQ("", ffmpeg_decode_errors(path));
  const std::vector<int> codes = decoded_barcodes(path, 640, 480);
  ASSERT_EQ(es.size(), codes.size());
  int gaps = 0;
  for (size_t k = 1; k < codes.size(); ++k) {
    EXPECT_LE(codes[k] - codes[k - 1], 2);
    EXPECT_GE(codes[k] - codes[k - 1], 1);
    gaps += codes[k] - codes[k - 1] - 1;
  }
  EXPECT_EQ(1, gaps);
}

// The output ring's size, set under its mutex (the channel reads it there).
uint32_t set_ring_size(StreamQueue& q, uint32_t size) {
  pthread_mutex_lock(&q.mutex);
  const uint32_t was = q.size;
  q.size = size;
  pthread_mutex_unlock(&q.mutex);
  return was;
}

// An output ring with no room for a coded picture (smaller than the encoder's
// output): each picture taken meanwhile is lost, counted as a failed encode
// and said once; with room again the channel goes on with an IDR, and every
// picture published is in the stream or counted.
TEST_F(EncoderTest, PicturesTheOutputRingRefusesAreCounted) {
  capture_.set_input(640, 480, 0, 25000);
  std::atomic<uint32_t> limit{0};
  capture_.limit(&limit);
  start_channels(false);
  ASSERT_NE(nullptr, video_env_published(0));
  LogCapture log;
  const uint32_t ring = set_ring_size(env_[0].queue, 4096);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.attached());
  constexpr uint32_t kRefused = 6;
  limit.store(kRefused);
  ASSERT_TRUE(eventually([&] { return env_[0].failed_encodes.load() >= kRefused; }))
      << env_[0].failed_encodes.load() << " of " << kRefused << " pictures counted";
  EXPECT_EQ(kRefused, env_[0].failed_encodes.load());
  EXPECT_EQ(1u, log.count("videoA: the output ring refused the room of a picture"));
  EXPECT_EQ(0u, env_[0].frames.load());
  EXPECT_FALSE(log.has("the stream ends")) << "a few pictures are no reason to give up";

  set_ring_size(env_[0].queue, ring);
  limit.store(kRefused + 8);
  ASSERT_TRUE(reader.wait_entries(8));
  reader.stop();
  const std::vector<Entry> es = reader.entries();
  ASSERT_EQ(8u, es.size());
  EXPECT_TRUE(es[0].flags & kBufKeyFrame);
  EXPECT_EQ(kRefused, env_[0].failed_encodes.load());
  EXPECT_EQ(0u, env_[0].late_skipped.load());
  const std::string path = host("refused.h264");
  ASSERT_TRUE(write_entries(path, es));
  EXPECT_EQ("", ffmpeg_decode_errors(path));
  const std::vector<int> codes = decoded_barcodes(path, 640, 480);
  ASSERT_EQ(8u, codes.size());
  EXPECT_EQ(int(kRefused), codes.front()) << "the first picture after the refused ones";
  EXPECT_EQ(int(kRefused + 7), codes.back());
}

// An encoder that fails every call: after seconds of it the channel gives its
// stream up, as a failed set-up does (its reader sees the end and the channel
// says it failed), every picture it lost counted; the next start tries again.
TEST_F(EncoderTest, EncodesFailingForSecondsEndTheStream) {
  capture_.set_input(640, 480, 0, 25000);
  start_channels(false);
  LogCapture log;
  codec_fault_arm(CodecCall::videnc_process, 0, 1 << 30);
  {
    StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
    ASSERT_TRUE(reader.attached());
    ASSERT_TRUE(log.wait_for("the stream ends", 120000));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reader.ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(reader.ended());
    EXPECT_EQ(kWhyStopped, reader.why());
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_TRUE(video_channel_failed(0));
  }
  ASSERT_TRUE(wait_stopped(0));
  const uint64_t failures = log.count("injected failure of VIDENC1_process");
  EXPECT_GE(failures, 10u);
  EXPECT_EQ(failures, env_[0].failed_encodes.load());
  codec_fault_clear();
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  EXPECT_TRUE(reader.wait_entries(3));
  EXPECT_FALSE(video_channel_failed(0));
}

// Without a codec engine the channel meets the start, idles and ends at quit.
TEST_F(EncoderTest, EngineOpenFailureLeavesTheChannelIdle) {
  LogCapture log;
  codec_fault_arm(CodecCall::engine_open);
  start_channels(false);
  EXPECT_EQ(-1, env_[0].state.load());
  EXPECT_TRUE(log.has("Failed to open codec engine encode"));
  EXPECT_EQ(nullptr, get_stream_control(VIDEO_STREAM1));
  // TearDown's quit ends the thread.
}

}  // namespace
}  // namespace enc_test
