// Stream readers without a container: attach, dequeue by sequence number,
// losses and their resumption, waking on stop and quit, detach.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "core/quit.h"
#include "platform/clock.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/log_text.h"

namespace {

using std::chrono::milliseconds;

class StreamReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_code_set(kQuitRunning);
    log_drain_text();
  }
  void TearDown() override { quit_code_set(kQuitRunning); }
};

struct ReaderResult {
  uint32_t delivered = 0;
  uint32_t bad_content = 0;
  uint32_t out_of_order = 0;
  uint32_t jumps = 0;
  uint32_t unexplained_jumps = 0;
  uint32_t jumps_to_non_key = 0;
  uint32_t overwritten = 0;
  uint32_t last = 0;
};

// One producer and three readers at different speeds over a ring that wraps
// many times with entries of varying size: every reader gets every entry in
// order, or an explicit loss followed by a key frame; every entry it keeps
// has the content that was written for it.
TEST_F(StreamReaderTest, OneProducerThreeReadersAtDifferentSpeeds) {
  TestStream s(VIDEO_STREAM1, 1 << 20, 64);
  constexpr uint32_t kEntries = 3000;
  const int delays_us[3] = {0, 30, 400};
  StreamState states[3] = {};
  for (auto& st : states)
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1);

  std::atomic<bool> done{false};
  std::atomic<uint32_t> produced{0};
  ReaderResult results[3];
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      StreamState& st = states[r];
      ReaderResult& res = results[r];
      bool first = true;
      uint32_t losses_before = 0;
      for (;;) {
        StreamBuffer* sb = stream_state_dequeue_timeout(&st, 50);
        if (!sb) {
          if (done.load() && st.why == kWhyTimedOut)
            break;
          continue;
        }
        bool ok;
        {
          StreamRacyReads racy;
          ok = check_pattern(sb_data(sb), sb_len(sb), sb->seq);
        }
        if (stream_state_check_current(&st) != 0) {
          res.overwritten++;
        } else if (!ok) {
          res.bad_content++;
        }
        if (!first) {
          if (int32_t(sb->seq - res.last) <= 0)
            res.out_of_order++;
          if (sb->seq != res.last + 1) {
            res.jumps++;
            if (st.losses == losses_before)
              res.unexplained_jumps++;
            if (!(sb->flags & kBufKeyFrame))
              res.jumps_to_non_key++;
          }
        }
        losses_before = st.losses;
        first = false;
        res.last = sb->seq;
        res.delivered++;
        if (delays_us[r])
          std::this_thread::sleep_for(std::chrono::microseconds(delays_us[r]));
        // The slowest reader also stalls once, until the producer is well
        // past the ring's 64 entries, so its loss path is taken whatever the
        // machine's load does to the relative speeds.
        if (r == 2 && res.delivered == 1)
          while (!done.load() && produced.load() < sb->seq + 200)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  std::mt19937 rng(1);
  for (uint32_t i = 0; i < kEntries; ++i) {
    const uint32_t len = 16 + rng() % 60000;
    ASSERT_EQ(s.produce(len, i * 3000, i % 8 == 0 ? kEntryKeyFrame : 0), int64_t(i));
    produced = i + 1;
    if (i % 16 == 0)
      std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  done = true;
  for (auto& t : readers)
    t.join();
  for (int r = 0; r < 3; ++r) {
    const ReaderResult& res = results[r];
    SCOPED_TRACE("reader " + std::to_string(r));
    EXPECT_GT(res.delivered, 0u);
    EXPECT_EQ(res.bad_content, 0u);
    EXPECT_EQ(res.out_of_order, 0u);
    EXPECT_EQ(res.unexplained_jumps, 0u);
    EXPECT_EQ(res.jumps_to_non_key, 0u);
    EXPECT_LE(res.delivered + states[r].losses, kEntries + states[r].losses);
  }
  // The slowest reader cannot keep up: the loss path was taken.
  EXPECT_GT(states[2].losses, 0u);
  for (auto& st : states)
    stream_state_detach(&st);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
}

TEST_F(StreamReaderTest, SlowReaderLogsTheLossOnceAndResumesAtTheOldestKeyFrame) {
  TestStream s(VIDEO_STREAM1, 1 << 20, 16);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  for (uint32_t i = 0; i < 40; ++i)
    ASSERT_GE(s.produce(100, i * 3000, i % 8 == 0 ? kEntryKeyFrame : 0), 0);
  // Entries 25..39 are left; the key frames among them: 32.
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 32u);
  EXPECT_TRUE(sb->flags & kBufKeyFrame);
  EXPECT_EQ(st.losses, 1u);
  for (uint32_t want = 33; want < 40; ++want) {
    sb = stream_state_dequeue_timeout(&st, 10);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->seq, want);
  }
  const std::string log = log_drain_text();
  EXPECT_EQ(text_count(log, "VIDEO_STREAM1: seq 0 was lost, next seq is 40 count=15 head="), 1) << log;
  EXPECT_EQ(text_count(log, "was lost"), 1);
  stream_state_detach(&st);
}

// The oldest key frame is passed over when the next reservation is about to
// overwrite it.
TEST_F(StreamReaderTest, LossDoesNotResumeAtAKeyFrameAboutToBeOverwritten) {
  TestStream s(VIDEO_STREAM1, 4096, 64, 1);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  // 1000-byte entries: seq 4..7 live at 0, 1000, 2000, 3000; the next one wraps onto seq 4.
  for (uint32_t i = 0; i < 8; ++i)
    ASSERT_GE(s.produce(1000, i, (i == 4 || i == 6) ? kEntryKeyFrame : 0), 0);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 6u);
  stream_state_detach(&st);
}

// A capture slot refilled out of order retires its older entry while older
// entries stay intact: the reader goes on after the lost one, never back.
TEST_F(StreamReaderTest, LossResumesAfterTheLostEntryNeverBeforeIt) {
  TestStream s(VIDEO_STREAM1, 4000, 16, 32);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  for (uint32_t slot = 0; slot < 4; ++slot)
    ASSERT_EQ(ringbuffer_commit_at(&s.queue, slot * 1000, 1000, slot * 3000, kEntryKeyFrame), 0);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 0u);
  // Slot 1 again: seq 1 is retired, seq 0 is still intact.
  ASSERT_EQ(ringbuffer_commit_at(&s.queue, 1000, 1000, 4 * 3000, kEntryKeyFrame), 0);
  // Slot 2 lies under the next reservation: seq 4 is where it can go on.
  std::vector<uint32_t> seqs;
  while ((sb = stream_state_dequeue_timeout(&st, 10)) != nullptr && seqs.size() < 8)
    seqs.push_back(sb->seq);
  EXPECT_EQ(seqs, std::vector<uint32_t>({4}));
  EXPECT_EQ(st.losses, 1u);
  stream_state_detach(&st);
}

TEST_F(StreamReaderTest, LossWithNoKeyFrameLeftWaitsAndReturnsTheNextKeyFrame) {
  TestStream s(VIDEO_STREAM1, 1 << 20, 16);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  for (uint32_t i = 0; i < 40; ++i)
    ASSERT_GE(s.produce(100, i, 0), 0);
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    s.produce(100, 40, 0);
    s.produce(100, 41, 0);
    s.produce(100, 42, kEntryKeyFrame);
    s.produce(100, 43, 0);
  });
  StreamBuffer* sb = stream_state_dequeue(&st);
  producer.join();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 42u);
  sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 43u);
  stream_state_detach(&st);
}

TEST_F(StreamReaderTest, AnEntryOverwrittenAfterItWasHandedOutIsReportedAsALoss) {
  TestStream s(VIDEO_STREAM1, 4096, 64, 1);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  s.produce(1000, 0, kEntryKeyFrame);
  StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(stream_state_check_current(&st), 0);
  sb = stream_state_dequeue_timeout(&st, 10);
  EXPECT_EQ(sb, nullptr);
  // Handed out, then overwritten before the reader is done with it.
  s.produce(1000, 3000, kEntryKeyFrame);
  sb = stream_state_dequeue_timeout(&st, 10);
  ASSERT_NE(sb, nullptr);
  for (uint32_t i = 2; i <= 5; ++i)
    s.produce(1000, i * 3000, 0);
  EXPECT_EQ(stream_state_check_current(&st), -1);
  EXPECT_EQ(st.losses, 1u);
  EXPECT_EQ(stream_state_check_current(&st), 0);  // reported once
  EXPECT_NE(log_drain_text().find("VIDEO_STREAM1: seq 1 was overwritten while it was read"), std::string::npos);
  stream_state_detach(&st);
}

TEST_F(StreamReaderTest, AttachWithAndWithoutTheRecentKeyFrameFlag) {
  struct Case {
    bool flag;
    uint32_t key_age;  // ticks
    bool starts_at_key;
    bool too_old_logged;
    bool restart_after;  // the producer restarted after the key frame (a marker)
  } cases[] = {
      // A young key frame is stamped "now", so a stalled host still attaches
      // within the second that keeps it recent.
      {true, 0, true, false, false},
      {true, 180000, false, true, false},
      {false, 0, false, false, false},
      // Its successors are gone with the restart: no start there.
      {true, 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.flag) + " age " + std::to_string(c.key_age) + " restart " +
                 std::to_string(c.restart_after));
    TestStream s(VIDEO_STREAM1, 1 << 20, 64);
    const uint32_t now = clock_90k();
    s.produce(100, now - c.key_age - 3000, kEntryKeyFrame);
    const int64_t key = s.produce(100, now - c.key_age, kEntryKeyFrame);
    s.produce(100, now - c.key_age + 3000, 0);
    if (c.restart_after)
      ASSERT_EQ(ringbuffer_commit(&s.queue, 0, 0, 0), 0);
    s.produce(100, now - c.key_age + 6000, kEntryKeyFrame | kEntryJpeg);  // a snapshot is no start
    log_drain_text();
    StreamState st{};
    st.flags = c.flag ? kStateRecentKey : 0;
    const uint32_t before = clock_90k();
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
    const uint32_t after = clock_90k();
    // A host stalled for a second between the key frame and the attach made
    // the young key frame old: then it is no start, as for an old one.
    bool starts_at_key = c.starts_at_key;
    bool too_old_logged = c.too_old_logged;
    if (c.starts_at_key && after - (now - c.key_age) >= kStreamRecentKeyTicks) {
      if (before - (now - c.key_age) < kStreamRecentKeyTicks)
        starts_at_key = st.started;  // the second ran out during the attach: either
      else
        starts_at_key = false;
      too_old_logged = !starts_at_key;
    }
    const int64_t next = s.produce(100, now, 0);
    StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(int64_t(sb->seq), starts_at_key ? key : next);
    EXPECT_EQ(bool(st.flags & kStateNoKeyStart), !starts_at_key);
    EXPECT_EQ(st.started, starts_at_key);
    const std::string log = log_drain_text();
    EXPECT_EQ(log.find("stream_recent_keyframe: frame " + std::to_string(key) + " too old") != std::string::npos,
              too_old_logged)
        << log;
    stream_state_detach(&st);
  }
}

TEST_F(StreamReaderTest, StopAndQuitEndADequeueWaitingWithoutLimit) {
  for (StreamWhy why : {kWhyStopped, kWhyQuit}) {
    SCOPED_TRACE(stream_why_name(why));
    TestStream s(VIDEO_STREAM1, 1 << 16, 16);
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
    std::atomic<bool> returned{false};
    StreamBuffer* got = reinterpret_cast<StreamBuffer*>(1);
    std::thread reader([&] {
      got = stream_state_dequeue(&st);
      returned = true;
    });
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_FALSE(returned.load());
    if (why == kWhyStopped)
      stream_set_state_by_id(VIDEO_STREAM1, 0);
    else
      quit_code_set(kQuitExit);
    reader.join();
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(st.why, why);
    quit_code_set(kQuitRunning);
    stream_state_detach(&st);
  }
}

// Entries committed before a stop are still delivered; a stop followed by a
// start is not remembered by a later dequeue.
TEST_F(StreamReaderTest, StopDeliversTheTailFirstAndRestartKeepsWaiting) {
  TestStream s(VIDEO_STREAM1, 1 << 16, 16);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), 0);
  for (uint32_t i = 0; i < 3; ++i)
    s.produce(100, i, 1);
  stream_set_state_by_id(VIDEO_STREAM1, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    StreamBuffer* sb = stream_state_dequeue(&st);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->seq, i);
  }
  EXPECT_EQ(stream_state_dequeue(&st), nullptr);
  EXPECT_EQ(st.why, kWhyStopped);

  stream_set_state_by_id(VIDEO_STREAM1, 1);
  stream_set_state_by_id(VIDEO_STREAM1, 0);
  stream_set_state_by_id(VIDEO_STREAM1, 1);
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 30), nullptr);
  EXPECT_EQ(st.why, kWhyTimedOut);
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(30));
    s.produce(100, 3, 1);
  });
  StreamBuffer* sb = stream_state_dequeue(&st);
  producer.join();
  ASSERT_NE(sb, nullptr);
  EXPECT_EQ(sb->seq, 3u);
  stream_state_detach(&st);
}

TEST_F(StreamReaderTest, RawAndAudioDequeuesTakeWithoutWaitingAndSubtractTheOffset) {
  TestStream video(VIDEO_STREAM1, 1 << 16, 16);
  TestStream aac(AAC_STREAM, 1 << 16, 16);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_Audio_AAC, &st), 0);
  ASSERT_EQ(st.audioq, &aac.queue);
  EXPECT_EQ(stream_state_dequeue_raw(&st), nullptr);
  EXPECT_EQ(stream_state_dequeue_audio(&st), nullptr);
  stream_queue_add_offset(&video.queue, 1000);
  stream_queue_add_offset(&aac.queue, 500);
  video.produce(64, 9000, 1);
  aac.produce(32, 8000, 1);
  StreamBuffer* v = stream_state_dequeue_raw(&st);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->timestamp, 8000u);
  EXPECT_EQ(sb_len(v), 64u);
  StreamBuffer* a = stream_state_dequeue_audio(&st);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->timestamp, 7500u);
  EXPECT_TRUE(check_pattern(sb_data(a), sb_len(a), 0));
  EXPECT_EQ(stream_state_dequeue_audio(&st), nullptr);
  stream_state_detach(&st);
  EXPECT_EQ(stream_readers_by_id(AAC_STREAM), 0);
}

TEST_F(StreamReaderTest, BufferFlagsMapTheEntryBits) {
  struct Case {
    uint8_t old;
    uint32_t entry;
    uint8_t want;
  } cases[] = {
      {0x00, 0x01, 0x20}, {0x00, 0x02, 0x40}, {0x00, 0x04, 0x04}, {0x00, 0x08, 0x10},
      {0x00, 0x10, 0x80}, {0x00, 0x1F, 0xF4}, {0xFF, 0x00, 0x08}, {0x0B, 0x09, 0x38},
      {0x00, 0x29, 0x31}, {0x00, 0x49, 0x32}, {0x03, 0x09, 0x30},  // capture fields: top, bottom, whole
  };
  for (const Case& c : cases)
    EXPECT_EQ(stream_buffer_flags(c.old, c.entry), c.want) << std::hex << int(c.old) << " " << c.entry;
}

TEST_F(StreamReaderTest, LatencyOfUncontainedVideoReads) {
  TestStream s(VIDEO_STREAM2, 1 << 16, 16);
  stream_latency_reset(kLatencyRtspB);
  StreamState st{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, StreamMode_H264_ES, &st), 0);
  const uint32_t now = clock_90k();
  s.produce(64, now - 900, 1);
  s.produce(64, now - 450, 0);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  ASSERT_NE(stream_state_dequeue_timeout(&st, 10), nullptr);
  const uint32_t elapsed = clock_90k() - now;
  const StreamLatency l = stream_latency_get(kLatencyRtspB);
  EXPECT_EQ(l.count, 2u);
  EXPECT_GE(l.minimum, 450u);
  EXPECT_GE(l.maximum, 900u);
  EXPECT_LE(l.maximum, 900u + elapsed);
  EXPECT_GE(l.sum, 1350u);
  stream_latency_reset(kLatencyRtspB);
  EXPECT_EQ(stream_latency_get(kLatencyRtspB).minimum, 9000000u);
  EXPECT_EQ(stream_latency_get(kLatencyRtspB).count, 0u);
  stream_state_detach(&st);
}

TEST_F(StreamReaderTest, DequeueWithoutAttachAndDuration) {
  StreamState st{};
  EXPECT_EQ(stream_state_dequeue_timeout(&st, 10), nullptr);
  EXPECT_EQ(st.why, kWhyNotAttached);
  EXPECT_EQ(stream_state_duration(&st), 0u);
  EXPECT_NE(log_drain_text().find("state->streamq is NULL!  (forgot to stream_attach?)"), std::string::npos);
  EXPECT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_ES, &st), -1);
  EXPECT_NE(log_drain_text().find("stream_state_attach: failed to attach to stream mode=0x2 id=1 id2=-1"),
            std::string::npos);
}

}  // namespace
