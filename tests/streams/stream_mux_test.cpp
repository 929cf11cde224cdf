// The container output of a dequeue, seen through the call log of a writer
// double: start at a key frame, audio interleaving, TS time stamps, gaps,
// pause, markers, oversized entries, FLV headers, MP4 durations and errors.
#include <gtest/gtest.h>

#include <memory>

#include "core/quit.h"
#include "platform/clock.h"
#include "tests/streams/mux_double.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/log_text.h"

namespace {

constexpr uint32_t kD = kTsPtsDelay;

class StreamMuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_code_set(kQuitRunning);
    log_drain_text();
  }
  void TearDown() override {
    if (st.streamq)
      stream_state_detach(&st);
    muxer_detach(&st);
  }
  // Streams live until after TearDown's detach.
  TestStream& stream(int id, uint32_t size, uint32_t entries) {
    streams.push_back(std::make_unique<TestStream>(id, size, entries));
    return *streams.back();
  }
  int attach(int id, uint8_t mode) {
    st.writers = mux_double_ops(&mux);
    return stream_state_attach(id, mode, &st);
  }
  // MP4 with sound: the video and AAC streams, and the reader's offsets of
  // one picture and one AAC frame. The caller attaches.
  struct Mp4Streams {
    TestStream& video;
    TestStream& aac;
  };
  Mp4Streams mp4_streams() {
    TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
    TestStream& aac = stream(AAC_STREAM, 1 << 16, 64);
    st.video_offset = 3000;
    st.audio_offset = 1920;
    return {video, aac};
  }
  // Seqs of the data written on a TS PID / MP4 track / FLV tag type.
  std::vector<uint32_t> seqs(const std::string& op, int64_t pid) const {
    std::vector<uint32_t> out;
    for (const MuxCall& c : mux.of(op, pid))
      out.push_back(c.seq);
    return out;
  }

  std::vector<std::unique_ptr<TestStream>> streams;
  MuxDouble mux;
  StreamState st{};
};

using Seqs = std::vector<uint32_t>;

TEST_F(StreamMuxTest, MidGopStartSkipsToTheKeyFrameWithOneLinePerSkippedEntry) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  for (uint32_t i = 0; i < 6; ++i)
    video.produce(500, 1000 + i * 3000, i == 3 ? kEntryKeyFrame : 0);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb, st.muxBuf);
  EXPECT_EQ(sb->seq, 3u);
  EXPECT_TRUE(sb->flags & kBufKeyFrame);
  EXPECT_EQ(sb_len(sb), stream_mux_bound(container_id("TS"), 500));
  EXPECT_TRUE(st.flags & kStateNoKeyStart);
  EXPECT_TRUE(st.started);
  EXPECT_EQ(st.startTS, 10000u);
  const std::string log = log_drain_text();
  EXPECT_EQ(text_count(log, "\nMUXED STREAM SHOULD START WITH KEYFRAME  age="), 3) << log;
  EXPECT_NE(log.find("state startTS=10000 videoTS=10000 audioTS=10000"), std::string::npos);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{3, 4}));
  EXPECT_EQ(mux.ts.video_type, 0x1B);
  EXPECT_EQ(mux.ts.pmt_pid, 0x0100u);
  EXPECT_EQ(mux.ts.pcr_pid, 0x1001u);
  EXPECT_EQ(mux.ts.table_timer, 0x100000u);
  EXPECT_EQ(mux.ts.audio_pid, 0u);  // no audio in this mode
}

// Audio due up to each video entry goes out in the same dequeue, after it;
// audio more than 1000 ticks before the start is passed over; every TS PTS
// leads the PCR clock by the fixed delay.
TEST_F(StreamMuxTest, TsAudioInterleavingTheAudioLeadAndPtsAheadOfThePcr) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  TestStream& aac = stream(AAC_STREAM, 1 << 16, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS), 0);
  EXPECT_EQ(mux.ts.audio_pid, 0x1100u);
  EXPECT_EQ(mux.ts.audio_type, 0x0F);
  const uint32_t S = 0xFFFFF000u;  // the start lies just before the 32-bit wrap
  const int32_t audio_at[] = {-2000, -900, -100, 500, 1900, 2500, 3500};
  for (int32_t a : audio_at)
    aac.produce(300, S + uint32_t(a), kEntryKeyFrame);
  video.produce(5000, S, kEntryKeyFrame);
  video.produce(4000, S + 3000, 0);

  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{1, 2}));
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{1, 2, 3, 4, 5}));
  // Order of the writes: video 0, audio 1, 2, video 1, audio 3, 4, 5.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const MuxCall& c : mux.of("ts_write"))
    order.emplace_back(c.pid, c.seq);
  EXPECT_EQ(order, (std::vector<std::pair<uint32_t, uint32_t>>{
                       {0x1011, 0}, {0x1100, 1}, {0x1100, 2}, {0x1011, 1}, {0x1100, 3}, {0x1100, 4}, {0x1100, 5}}));
  for (const MuxCall& c : mux.of("ts_write", 0x1011)) {
    EXPECT_EQ(c.pts - c.clock, kD);
    EXPECT_EQ(c.priority, c.seq == 0 ? 1 : 0);
  }
  EXPECT_EQ(mux.of("ts_write", 0x1011)[0].clock, 900u);
  EXPECT_EQ(mux.of("ts_write", 0x1011)[1].clock, 3900u);
  // Audio PTS on the same base: (time - start) + 900 + D, written at the video's clock.
  const auto audio = mux.of("ts_write", 0x1100);
  const int32_t rel[] = {-900, -100, 500, 1900, 2500};
  for (size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].pts, uint32_t(rel[i] + 900 + int32_t(kD)));
    EXPECT_GT(int32_t(audio[i].pts - audio[i].clock), 0) << "PES after its time";
  }
  // The audio at +3500 waits for the next video entry.
  video.produce(4000, S + 6000, 0);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{1, 2, 3, 4, 5, 6}));
}

TEST_F(StreamMuxTest, AudioThatIsNotNewerThanTheLastWrittenIsDropped) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  TestStream& aac = stream(AAC_STREAM, 1 << 16, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS), 0);
  video.produce(500, 100000, kEntryKeyFrame);
  aac.produce(100, 99000, 1);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  aac.produce(100, 99000, 1);  // same time again
  aac.produce(100, 101000, 1);
  video.produce(500, 103000, 0);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{0, 2}));
}

TEST_F(StreamMuxTest, TsGapOfMoreThanOneSecondIsReportedOnceAndTheStreamGoesOn) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  video.produce(500, 0, kEntryKeyFrame);  // a key frame stamped 0 still starts the stream
  video.produce(500, 3000, 0);
  video.produce(500, 3000 + 95000, 0);  // gap, not a key frame
  video.produce(500, 3000 + 98000, 0);
  video.produce(500, 3000 + 101000, kEntryKeyFrame);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_TRUE(st.started);
  EXPECT_EQ(st.startTS, 0u);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(st.why, kWhyGap);
  EXPECT_NE(log_drain_text().find("TS rel=1055ms"), std::string::npos);
  // Goes on at the next key frame.
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(st.why, kWhyDelivered);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 1, 4}));
}

// The producer overwrites the entry while the writer reads it: the output is
// dropped as a loss and the container goes on at the next key frame.
TEST_F(StreamMuxTest, AnEntryOverwrittenWhileWrittenIsDroppedAsALoss) {
  TestStream& video = stream(VIDEO_STREAM1, 4096, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  video.produce(1000, 0, kEntryKeyFrame);
  mux.during_write = [&] {
    // 1000-byte entries at 1000, 2000, 3000, then 0 again over entry 0 (alignment 32: 1024 steps).
    for (uint32_t i = 1; i <= 4; ++i)
      video.produce(1000, i * 3000, i == 2 ? kEntryKeyFrame : 0);
  };
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 2u);
  EXPECT_EQ(st.losses, 1u);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 2}));
  EXPECT_NE(log_drain_text().find("VIDEO_STREAM1: seq 0 was overwritten while it was read"), std::string::npos);
}

// A reader's state is reused after a detach: the second attach starts its
// container afresh (no gap measured against the first one's times).
TEST_F(StreamMuxTest, AStateReusedAfterDetachStartsAfresh) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  TestStream& aac = stream(AAC_STREAM, 1 << 16, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS), 0);
  for (uint32_t t = 0; t <= 160000; t += 80000) {
    aac.produce(100, 1000 + t, 1);
    video.produce(500, 1000 + t, t == 0 ? kEntryKeyFrame : 0);
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  }
  EXPECT_EQ(mux.of("ts_write", 0x1100).size(), 3u);
  stream_state_detach(&st);
  muxer_detach(&st);
  EXPECT_TRUE(mux.freed);
  mux = MuxDouble{};
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS), 0);
  aac.produce(100, 5000000, 1);
  video.produce(500, 5000000, kEntryKeyFrame);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr) << stream_why_name(st.why);
  ASSERT_EQ(mux.of("ts_write", 0x1011).size(), 1u);
  EXPECT_EQ(mux.of("ts_write", 0x1011)[0].clock, 900u);
  EXPECT_EQ(mux.of("ts_write", 0x1100).size(), 1u);
}

TEST_F(StreamMuxTest, ZeroLengthEntriesAreConsumedWithoutBeingWritten) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  video.produce(500, 1000, kEntryKeyFrame);
  ASSERT_EQ(ringbuffer_commit(&video.queue, 0, 0, 0), 0);     // the encoder's stop marker
  ASSERT_EQ(ringbuffer_commit(&video.queue, 0, 2000, 8), 0);  // a rate-change marker
  video.produce(500, 4000, 0);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 3u);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 3}));
  for (const MuxCall& c : mux.calls)
    EXPECT_NE(c.op == "ts_write" && c.len == 0, true);
}

TEST_F(StreamMuxTest, AnOversizedEntryIsALossAndOutputResumesAtTheNextKeyFrame) {
  TestStream& video = stream(VIDEO_STREAM1, 4 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  video.produce(1 << 20, 0, kEntryKeyFrame);  // the largest entry fits
  video.produce(1300000, 3000, 0);           // does not fit the container buffer
  video.produce(500, 6000, 0);                // mid-GOP: skipped
  video.produce(500, 9000, kEntryKeyFrame);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb_len(sb), stream_mux_bound(container_id("TS"), 1 << 20));
  sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 3u);
  EXPECT_EQ(st.losses, 1u);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 3}));
  EXPECT_NE(log_drain_text().find("VIDEO_STREAM1: seq 1 of 1300000 bytes does not fit the container buffer"),
            std::string::npos);
}

// A pause adds its length to the queue's time offset (the encoder, at each
// picture it holds back): the file goes on without a hole in its pictures or
// its sound, and the sound keeps to its pictures. The picture committed
// before the pause keeps its time though the reader takes it after the
// encoder began to add; the sound of the pictures before the pause goes
// with them though it comes after the pause; the sound taken while paused
// stays out; the sound after it goes on where the sound before ends, from
// the frame nearest its own time (260 ticks off here). In TS the steps are
// those of the PTS, in MP4 the durations.
TEST_F(StreamMuxTest, PauseKeepsPicturesAndSoundContinuousAndTogether) {
  for (const uint8_t mode : {StreamMode_H264_AAC_MP4, StreamMode_H264_AAC_TS}) {
    SCOPED_TRACE(stream_mode_name(mode));
    streams.clear();
    mux = MuxDouble{};
    st = StreamState{};
    auto [video, aac] = mp4_streams();
    ASSERT_EQ(attach(VIDEO_STREAM1, mode), 0);
    aac.produce(100, 10000, 1);                 // 0
    video.produce(500, 10000, kEntryKeyFrame);  // starts the file at 10000
    video.produce(500, 13000, 0);
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
    // Paused: the first picture held back adds its step before the reader
    // took the one before it.
    stream_queue_add_offset(&video.queue, 3000);
    for (uint32_t t : {11920u, 13840u, 15760u, 17680u, 100000u})  // 1-5: 1 and 2 before the pause
      aac.produce(100, t, 1);
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
    stream_queue_add_offset(&video.queue, 197000);  // 200000 in all: the next picture comes at 16000
    video.produce(500, 216000, 0);
    aac.produce(100, 215500, 1);  // 6: its own time 15500, 260 before the end of 2
    aac.produce(100, 217420, 1);  // 7
    video.produce(500, 219000, 0);
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
    EXPECT_EQ(st.why, kWhyDelivered);
    const bool mp4 = mode == StreamMode_H264_AAC_MP4;
    const std::string op = mp4 ? "mp4_write" : "ts_write";
    const int64_t video_track = mp4 ? 1 : 0x1011, audio_track = mp4 ? 2 : 0x1100;
    // The steps from each sample to the next.
    const auto steps = [&](int64_t track) {
      std::vector<uint32_t> out;
      const auto calls = mux.of(op, track);
      for (size_t k = 1; k < calls.size(); ++k)
        out.push_back(mp4 ? calls[k].duration : calls[k].pts - calls[k - 1].pts);
      return out;
    };
    EXPECT_EQ(seqs(op, video_track), (Seqs{0, 1, 2, 3}));
    EXPECT_EQ(steps(video_track), (std::vector<uint32_t>{3000, 3000, 3000}));
    EXPECT_EQ(seqs(op, audio_track), (Seqs{0, 1, 2, 6, 7}));
    EXPECT_EQ(steps(audio_track), (std::vector<uint32_t>{1920, 1920, 1920, 1920}));
    EXPECT_EQ(mux.of("mp4_set_error").size(), 0u);
    EXPECT_EQ(log_drain_text().find("video duration is negative"), std::string::npos);
    stream_state_detach(&st);
    muxer_detach(&st);
  }
}

TEST_F(StreamMuxTest, Mp4GapSetsError11AndNegativeDurationsAreMended) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  st.video_offset = 3000;
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_MP4), 0);
  video.produce(500, 50000, kEntryKeyFrame);
  video.produce(500, 49000, 0);  // goes back in time
  video.produce(500, 49000 + 95000, 0);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(st.why, kWhyGap);
  std::vector<uint32_t> durations;
  for (const MuxCall& c : mux.of("mp4_write", 1))
    durations.push_back(c.duration);
  EXPECT_EQ(durations, (std::vector<uint32_t>{3000, 1500}));
  ASSERT_EQ(mux.of("mp4_set_error").size(), 1u);
  EXPECT_EQ(mux.of("mp4_set_error")[0].pid, 11u);
  const std::string log = log_drain_text();
  EXPECT_NE(log.find("video duration is negative -1000"), std::string::npos) << log;
  EXPECT_NE(log.find("whoa duration=92500"), std::string::npos) << log;
}

TEST_F(StreamMuxTest, Mp4WindowOutputAndAWriterErrorReturnsTheBufferAtOnce) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_MP4), 0);
  video.produce(500, 1000, kEntryKeyFrame);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb_len(sb), stream_mux_bound(container_id("MP4"), 500));
  EXPECT_EQ(mux.of("mp4_put").size(), 1u);
  EXPECT_EQ(mux.of("mp4_detach").size(), 1u);
  mux.mp4_error = 8;
  video.produce(500, 4000, 0);
  sb = stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(sb, st.muxBuf);
  EXPECT_EQ(st.why, kWhyWriteError);
}

TEST_F(StreamMuxTest, FlvHeaderSequenceHeadersAndTagTimes) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  stream(AAC_STREAM, 1 << 16, 64);  // registered, yet not read
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_AAC_FLV), 0);
  // The FLV mode carries no audio through the stream manager.
  EXPECT_EQ(st.audioq, nullptr);
  EXPECT_EQ(mux.flv.audio_codec_id, 0u);
  EXPECT_EQ(mux.flv.video_codec_id, 7u);
  EXPECT_EQ(mux.flv.width, 640u);
  EXPECT_EQ(mux.flv.height, 480u);
  EXPECT_DOUBLE_EQ(mux.flv.frame_rate, 29.97);
  EXPECT_TRUE(st.flags & kStateFlvHeader);
  video.produce(500, 90000, 0);  // before the first key frame
  video.produce(500, 93000, kEntryKeyFrame);
  video.produce(500, 96000, 0);
  video.produce(500, 99000, kEntryKeyFrame);
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  std::vector<std::string> ops;
  for (const MuxCall& c : mux.calls)
    if (c.op != "flv_alloc")
      ops.push_back(c.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"flv_header", "flv_avc", "flv_tag", "flv_tag", "flv_avc", "flv_tag"}));
  const auto tags = mux.of("flv_tag", 9);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[0].ms, 0u);
  EXPECT_EQ(tags[1].ms, 33u);
  EXPECT_EQ(tags[2].ms, 66u);
  EXPECT_EQ(tags[0].frame_type, 1);
  EXPECT_EQ(tags[1].frame_type, 2);
  EXPECT_FALSE(st.flags & kStateFlvHeader);
}

TEST_F(StreamMuxTest, JpegEntriesAreCopiedNotMuxedAndJpegDataIsRefused) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  video.produce(700, 1000, kEntryKeyFrame | kEntryJpeg);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb_len(sb), 700u);
  EXPECT_TRUE(check_pattern(sb_data(sb), 700, 0));
  EXPECT_TRUE(sb->flags & kBufJpeg);
  EXPECT_TRUE(mux.of("ts_write").empty());
  // A key frame whose data is a JPEG picture.
  auto off = ringbuffer_preallocate(&video.queue, 100);
  ASSERT_TRUE(off);
  video.mem[*off] = 0xFF;
  video.mem[*off + 1] = 0xD8;
  ringbuffer_commit(&video.queue, 100, 2000, kEntryKeyFrame);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(st.why, kWhyRefused);
  EXPECT_NE(log_drain_text().find("attempting to mux JPEG, this is probably not what you want"), std::string::npos);
}

TEST_F(StreamMuxTest, AttachWithoutAnAudioStreamGivesAVideoOnlyContainer) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_PCM_TS), 0);
  EXPECT_EQ(st.audioq, nullptr);
  EXPECT_EQ(st.audio_kind, kAudioNone);
  EXPECT_EQ(mux.ts.audio_pid, 0u);
  EXPECT_NE(log_drain_text().find("no PCM_STREAM, attaching without audio"), std::string::npos);
  video.produce(500, 1000, kEntryKeyFrame);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0}));
}

TEST_F(StreamMuxTest, PcmAudioGetsThe302mSetUp) {
  stream(VIDEO_STREAM1, 1 << 20, 64);
  TestStream& pcm = stream(PCM_STREAM, 1 << 16, 16);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_PCM_TS), 0);
  EXPECT_EQ(st.audioq, &pcm.queue);
  EXPECT_EQ(mux.ts.audio_pid, 0x0101u);
  EXPECT_EQ(mux.ts.audio_type, 0x06);
  EXPECT_EQ(mux.ts.audio_private, 1);
  EXPECT_EQ(std::string(mux.ts.audio_registration, 4), "BSSD");
  EXPECT_EQ(stream_readers_by_id(PCM_STREAM), 1);
}

TEST_F(StreamMuxTest, FailedWriterCreationIsReported) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  st.writers = [](uint8_t) -> const MuxContainerOps* { return nullptr; };
  EXPECT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_MP4, &st), -1);
  EXPECT_NE(log_drain_text().find("muxer_attach: failed to create muxer mux_type=3"), std::string::npos);
  video.produce(500, 1000, kEntryKeyFrame);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(st.why, kWhyRefused);
}

// An MP4 writer on a file has no output buffer: its detach writes every
// entry committed before it, then muxer_detach finishes the file.
TEST_F(StreamMuxTest, DetachOfAFileWriterDrainsTheTailThenMuxerDetachFinishes) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_MP4), 0);
  muxer_free_buf(&st);
  EXPECT_EQ(st.muxBuf, nullptr);
  for (uint32_t i = 0; i < 5; ++i)
    video.produce(500, 1000 + i * 3000, i == 0 ? kEntryKeyFrame : 0);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);  // written to the file
  EXPECT_EQ(st.why, kWhyDelivered);
  stream_state_detach(&st);
  EXPECT_EQ(seqs("mp4_write", 1), (Seqs{0, 1, 2, 3, 4}));
  EXPECT_NE(log_drain_text().find("flush rel=4"), std::string::npos);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  muxer_detach(&st);
  EXPECT_TRUE(mux.finished);
  EXPECT_TRUE(mux.freed);
  EXPECT_EQ(st.muxer, nullptr);
}

TEST_F(StreamMuxTest, LatencyAndDurationOfAContainedReader) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  stream_latency_reset(kLatencyTsA);
  ASSERT_EQ(attach(VIDEO_STREAM1, StreamMode_H264_TS), 0);
  EXPECT_EQ(stream_state_duration(&st), 0u);
  const uint32_t now = clock_90k();
  video.produce(500, now - 9000, kEntryKeyFrame);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(stream_latency_get(kLatencyTsA).count, 1u);
  EXPECT_GE(stream_latency_get(kLatencyTsA).minimum, 9000u);
  const uint32_t duration = stream_state_duration(&st);
  EXPECT_GE(duration, 9000u);
  EXPECT_LE(duration, 9000u + (clock_90k() - now));
}

}  // namespace

namespace {

// A reader that cuts its container at breaks, as the record thread's does:
// the dequeue returns before the entry that begins the next file, and
// muxer_detach / muxer_attach switch containers while the reader stays.
class StreamCutTest : public StreamMuxTest {
 protected:
  int attach_cutting(int id, uint8_t mode) {
    st.flags |= kStateCutAtBreaks;
    return attach(id, mode);
  }
  // The next container, as the record thread starts the next file.
  void next_file() {
    muxer_detach(&st);
    ASSERT_EQ(muxer_attach(&st), 0);
  }
  std::vector<uint32_t> durations(uint32_t track) const {
    std::vector<uint32_t> out;
    for (const MuxCall& c : mux.of("mp4_write", track))
      out.push_back(c.duration);
    return out;
  }
};

// TS: the cut comes at the first key frame at or after the asked time; the
// sound before it stays in the first file; the key frame begins the second,
// which starts its own clock there.
TEST_F(StreamCutTest, TsCutAtTheAskedKeyFrameKeepsEveryEntry) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  TestStream& aac = stream(AAC_STREAM, 1 << 16, 64);
  ASSERT_EQ(attach_cutting(VIDEO_STREAM1, StreamMode_H264_AAC_TS), 0);
  video.produce(500, 10000, kEntryKeyFrame);       // 0
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  stream_state_cut_at(&st, 15000);
  video.produce(500, 13000, 0);                    // 1
  aac.produce(100, 15500, kEntryKeyFrame);         // 0: due before the cut
  video.produce(500, 16000, kEntryKeyFrame);       // 2: the cut
  aac.produce(100, 17000, kEntryKeyFrame);         // 1
  video.produce(500, 19000, 0);                    // 3
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(st.why, kWhyCut);
  EXPECT_EQ(sb, st.muxBuf);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 1}));
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{0}));
  next_file();
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 1, 2, 3}));
  EXPECT_EQ(seqs("ts_write", 0x1100), (Seqs{0, 1}));
  EXPECT_EQ(mux.of("ts_alloc").size(), 2u);
  EXPECT_EQ(st.startTS, 16000u);
  EXPECT_EQ(mux.of("ts_write", 0x1011)[2].clock, kTsPcrLead);
  EXPECT_EQ(st.losses, 0u);
}

// MP4 on a file: the picture before the cut lasts until the cut, the last
// picture before a gap lasts one frame; the entry after the gap waits for
// its key frame in the next file.
TEST_F(StreamCutTest, Mp4CutAndGapGiveEverySampleItsDuration) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  st.video_offset = 3000;
  ASSERT_EQ(attach_cutting(VIDEO_STREAM1, StreamMode_H264_MP4), 0);
  muxer_free_buf(&st);
  video.produce(500, 10000, kEntryKeyFrame);  // 0
  video.produce(500, 13000, 0);               // 1
  video.produce(500, 16500, kEntryKeyFrame);  // 2
  stream_state_cut_at(&st, 16000);
  for (int i = 0; i < 3; ++i)
    stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(st.why, kWhyCut);
  next_file();
  EXPECT_EQ(durations(1), (std::vector<uint32_t>{3000, 3500}));
  video.produce(500, 19500, 0);               // 3
  video.produce(500, 19500 + 95000, 0);       // 4: after a gap
  video.produce(500, 19500 + 98000, kEntryKeyFrame);  // 5
  for (int i = 0; i < 3; ++i)
    stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(st.why, kWhyGap);
  next_file();
  EXPECT_EQ(seqs("mp4_write", 1), (Seqs{0, 1, 2, 3}));
  EXPECT_EQ(durations(1), (std::vector<uint32_t>{3000, 3500, 3000, 3000}));
  stream_state_dequeue_timeout(&st, 10);
  stream_state_dequeue_timeout(&st, 10);
  stream_state_detach(&st);
  EXPECT_EQ(seqs("mp4_write", 1), (Seqs{0, 1, 2, 3, 5}));
  EXPECT_NE(log_drain_text().find("MUXED STREAM SHOULD START WITH KEYFRAME"), std::string::npos);
  EXPECT_EQ(mux.of("mp4_set_error").size(), 0u);
}

// MP4 on a file: each file's sound track begins as long after its first
// picture as its first sound was taken (the writer delays the track by
// that much); sound taken before the first picture stays out of the file.
TEST_F(StreamCutTest, Mp4SoundStartsAtItsTimeAfterEachFilesFirstPicture) {
  auto [video, aac] = mp4_streams();
  ASSERT_EQ(attach_cutting(VIDEO_STREAM1, StreamMode_H264_AAC_MP4), 0);
  muxer_free_buf(&st);
  aac.produce(100, 9500, 1);                  // 0: before the first picture
  video.produce(500, 10000, kEntryKeyFrame);  // 0
  video.produce(500, 13000, 0);               // 1
  aac.produce(100, 14000, 1);                 // 1: 4000 after the first picture
  aac.produce(100, 15920, 1);                 // 2
  video.produce(500, 16500, kEntryKeyFrame);  // 2: the cut
  aac.produce(100, 17000, 1);                 // 3: 500 after the second file's first picture
  video.produce(500, 19500, 0);               // 3
  video.produce(500, 22500, 0);               // 4
  stream_state_cut_at(&st, 16000);
  for (int i = 0; i < 3; ++i)
    stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(st.why, kWhyCut);
  next_file();
  muxer_free_buf(&st);
  ASSERT_EQ(mux.of("mp4_track_start").size(), 1u);
  EXPECT_EQ(mux.of("mp4_track_start")[0].pid, 2u);
  EXPECT_EQ(mux.of("mp4_track_start")[0].pts, 4000u);
  EXPECT_EQ(seqs("mp4_write", 2), (Seqs{1, 2}));
  EXPECT_EQ(durations(2), (std::vector<uint32_t>{1920, 1920}));
  stream_state_dequeue_timeout(&st, 10);
  stream_state_dequeue_timeout(&st, 10);
  stream_state_detach(&st);
  ASSERT_EQ(mux.of("mp4_track_start").size(), 2u);
  EXPECT_EQ(mux.of("mp4_track_start")[1].pts, 500u);
  EXPECT_EQ(seqs("mp4_write", 2), (Seqs{1, 2, 3}));
  EXPECT_EQ(mux.of("mp4_set_error").size(), 0u);
}

// More than a second over pictures their producer lost (the encoder was
// late for them: kEntryAfterLoss) is no pause of the source: a reader that
// ends its file at a pause goes on in the same one, the TS times run on and
// the MP4 picture before lasts until the one after. A real pause after it
// still ends the file.
TEST_F(StreamCutTest, AStepOverLostPicturesIsNoPause) {
  for (const uint8_t mode : {StreamMode_H264_TS, StreamMode_H264_MP4}) {
    SCOPED_TRACE(stream_mode_name(mode));
    TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
    st.video_offset = 3000;
    ASSERT_EQ(attach_cutting(VIDEO_STREAM1, mode), 0);
    if (mode == StreamMode_H264_MP4)
      muxer_free_buf(&st);
    video.produce(500, 10000, kEntryKeyFrame);             // 0
    video.produce(500, 13000, 0);                          // 1
    video.produce(500, 13000 + 150000, kEntryAfterLoss);   // 2: 1.67 s on, over lost pictures
    video.produce(500, 16000 + 150000, 0);                 // 3
    video.produce(500, 16000 + 250000, 0);                 // 4: a pause
    for (int i = 0; i < 5; ++i)
      stream_state_dequeue_timeout(&st, 10);
    EXPECT_EQ(st.why, kWhyGap);
    if (mode == StreamMode_H264_TS) {
      EXPECT_EQ(seqs("ts_write", 0x1011), (Seqs{0, 1, 2, 3}));
      std::vector<uint32_t> pts;
      for (const MuxCall& c : mux.of("ts_write", 0x1011))
        pts.push_back(c.pts - kD - kTsPcrLead);
      EXPECT_EQ(pts, (std::vector<uint32_t>{0, 3000, 153000, 156000}));
    } else {
      EXPECT_EQ(seqs("mp4_write", 1), (Seqs{0, 1, 2, 3}));
      EXPECT_EQ(durations(1), (std::vector<uint32_t>{3000, 150000, 3000, 3000}));
      EXPECT_EQ(mux.of("mp4_set_error").size(), 0u);
    }
    stream_state_detach(&st);
    muxer_detach(&st);
    st = StreamState{};
    mux = MuxDouble{};
    streams.clear();
  }
}

// An encoder restart (a marker in its stream) ends the file at the last
// picture; a restart right after the first key frame drops that lone frame
// and the file begins at the restart's key frame.
TEST_F(StreamCutTest, EncoderRestartEndsTheFileButNeverLeavesALoneFrame) {
  TestStream& video = stream(VIDEO_STREAM1, 1 << 20, 64);
  st.video_offset = 3000;
  ASSERT_EQ(attach_cutting(VIDEO_STREAM1, StreamMode_H264_MP4), 0);
  muxer_free_buf(&st);
  video.produce(500, 10000, kEntryKeyFrame);  // 0: alone before the restart
  ASSERT_EQ(ringbuffer_commit(&video.queue, 0, 0, 0), 0);  // 1: the restart
  video.produce(500, 20000, kEntryKeyFrame);  // 2
  video.produce(500, 23000, 0);               // 3
  ASSERT_EQ(ringbuffer_commit(&video.queue, 0, 0, 0), 0);  // 4: the restart
  video.produce(500, 30000, kEntryKeyFrame);  // 5
  for (int i = 0; i < 3; ++i)
    stream_state_dequeue_timeout(&st, 10);  // 0 | 1, 2 | 3
  EXPECT_EQ(st.why, kWhyDelivered);
  stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(st.why, kWhyRestart);
  next_file();
  EXPECT_EQ(seqs("mp4_write", 1), (Seqs{2, 3}));
  EXPECT_EQ(durations(1), (std::vector<uint32_t>{3000, 3000}));
  stream_state_dequeue_timeout(&st, 10);
  stream_state_detach(&st);
  EXPECT_EQ(seqs("mp4_write", 1), (Seqs{2, 3, 5}));
  EXPECT_EQ(st.startTS, 30000u);
}

}  // namespace
