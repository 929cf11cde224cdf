// The stream manager: ring reservation and retirement, start/stop by the
// readers, restart and stop-all, the mode table.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "core/quit.h"
#include "display/display_wakeup.h"
#include "display/test_access.h"
#include "tests/streams/stream_fixture.h"

namespace {

// Counts the live index slots as head minus tail, wrapped by entry_mask; with 16 entries, head 3
// and tail 4 give 15.
uint32_t live_entries(StreamQueue& q) {
  StreamLock lock(&q.mutex);
  return (q.head - q.tail) & q.entry_mask;
}

// q.seq is the number the next commit takes and head the slot after the newest, so entry seq sits
// q.seq - seq slots behind head; with q.seq 40, entry 39 is at head - 1.
RingbufferEntry entry_at(StreamQueue& q, uint32_t seq) {
  StreamLock lock(&q.mutex);
  return q.entries[(q.head - (q.seq - seq)) & q.entry_mask];
}

bool is_retired(StreamQueue& q, uint32_t seq) {
  StreamLock lock(&q.mutex);
  const uint32_t behind = q.seq - seq;
  // An entry further behind than the live count has left the index and counts as retired; with
  // q.seq 40 and 15 live, entry 24 is 16 behind (retired), while entry 25 is 15 behind, so its
  // flag decides.
  if (behind > ((q.head - q.tail) & q.entry_mask))
    return true;
  return q.entries[(q.head - behind) & q.entry_mask].flags & kEntryRetired;
}

TEST(StreamRing, FullIndexRetiresTheOldestAndSeqKeepsCounting) {
  TestStream s(VIDEO_STREAM1, 1 << 16, 16);
  // The index keeps one slot free: 15 entries live, the 16th commit retires the oldest.
  for (uint32_t i = 0; i < 15; ++i)
    ASSERT_EQ(s.produce(64, i, 1), int64_t(i));
  EXPECT_EQ(live_entries(s.queue), 15u);
  EXPECT_FALSE(is_retired(s.queue, 0));
  ASSERT_EQ(s.produce(64, 15, 1), 15);
  EXPECT_EQ(live_entries(s.queue), 15u);
  EXPECT_TRUE(is_retired(s.queue, 0));
  EXPECT_FALSE(is_retired(s.queue, 1));
  for (uint32_t i = 16; i < 40; ++i)
    ASSERT_EQ(s.produce(64, i, 1), int64_t(i));
  // After 40 commits the live entries are 25 to 39, so 24 is the newest retired one.
  EXPECT_EQ(s.queue.seq, 40u);
  EXPECT_TRUE(is_retired(s.queue, 24));
  EXPECT_FALSE(is_retired(s.queue, 25));
}

TEST(StreamRing, WrapRetiresTheSkippedEndAndOnlyTheOverlappedEntries) {
  // 1000-byte ring, alignment 1: entries A..E of 300, 300, 300 (900 used), then 200 wraps.
  TestStream s(VIDEO_STREAM1, 1000, 64, 1);
  ASSERT_EQ(s.produce(300, 0, 1), 0);
  ASSERT_EQ(s.produce(300, 1, 1), 1);
  ASSERT_EQ(s.produce(300, 2, 1), 2);
  // 200 does not fit behind 900: wraps to 0 and overlaps entry 0 only.
  auto off = ringbuffer_preallocate(&s.queue, 200);
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(*off, 0u);
  EXPECT_TRUE(is_retired(s.queue, 0));
  EXPECT_FALSE(is_retired(s.queue, 1));
  EXPECT_FALSE(is_retired(s.queue, 2));
  ASSERT_EQ(ringbuffer_commit(&s.queue, 200, 3, 1), 0);
  // Next: 300 at 200 overlaps entry 1 (300..600) only.
  ASSERT_EQ(s.produce(300, 4, 1), 4);
  EXPECT_TRUE(is_retired(s.queue, 1));
  EXPECT_FALSE(is_retired(s.queue, 2));
  // Now 550 does not fit behind 500: wraps. Entry 2 (600..900) lies in the
  // skipped end region and goes; the entries at 0 and 200 are overlapped.
  ASSERT_EQ(s.produce(550, 5, 1), 5);
  EXPECT_TRUE(is_retired(s.queue, 2));
  EXPECT_TRUE(is_retired(s.queue, 3));
  EXPECT_TRUE(is_retired(s.queue, 4));
  // Entry 5 starts at offset 0, so it wrapped rather than being placed at 500.
  EXPECT_EQ(entry_at(s.queue, 5).offset, 0u);
}

// Entries of varying size (markers among them), reserved in order or, as
// capture does, committed at offsets of the producer's choosing: after every
// step each valid entry still holds what was written for it.
TEST(StreamRing, VariableSizesNeverLeaveAValidEntryOverForeignData) {
  for (bool mixed : {false, true}) {
    SCOPED_TRACE(mixed ? "with commits at chosen offsets" : "reservations only");
    TestStream s(VIDEO_STREAM1, 100000, 256, 32);
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 5000; ++i) {
      // About a third of the entries have length 0 (markers, which check_pattern passes
      // trivially); the rest run from 1 to 30000 bytes.
      const uint32_t len = (rng() % 3 == 0) ? 0 : 1 + rng() % 30000;
      if (mixed && rng() % 4 == 0) {
        // The offset is below 100000 - len and rounded down to 32, so the entry always ends inside
        // the ring and stays 32-byte aligned.
        const uint32_t off = (rng() % (100000 - len)) & ~31u;
        // queue.seq is the number commit_at will assign, so the pattern matches the entry it
        // becomes, as in produce.
        fill_pattern(s.mem.data() + off, len, s.queue.seq);
        ASSERT_EQ(ringbuffer_commit_at(&s.queue, off, len, i, 1), 0);
      } else {
        // The flags argument is 1 on every tenth step and 0 otherwise.
        ASSERT_GE(s.produce(len, i, i % 10 == 0), 0);
      }
      StreamLock lock(&s.queue.mutex);
      // The walk holds the queue mutex, so no commit moves head or tail while the live, unretired
      // entries are checked.
      for (uint32_t t = s.queue.tail; t != s.queue.head; t = (t + 1) & s.queue.entry_mask) {
        const RingbufferEntry& e = s.queue.entries[t];
        if (e.flags & kEntryRetired)
          continue;
        // The same head-relative arithmetic as entry_at turns slot t back into its sequence
        // number.
        const uint32_t seq = s.queue.seq - ((s.queue.head - t) & s.queue.entry_mask);
        ASSERT_LE(e.offset + e.length, s.queue.size);
        ASSERT_TRUE(check_pattern(s.mem.data() + e.offset, e.length, seq)) << "seq " << seq << " at step " << i;
      }
    }
  }
}

TEST(StreamRing, OversizedReservationIsRefused) {
  TestStream s(VIDEO_STREAM1, 4096, 16);
  // Clears earlier log text so the search below sees only this test's messages.
  log_drain_text();
  EXPECT_FALSE(ringbuffer_preallocate(&s.queue, 4096).has_value());
  EXPECT_FALSE(ringbuffer_preallocate(&s.queue, 100000).has_value());
  // A length equal to the ring size is refused as well as larger ones; 4095 is the largest
  // accepted.
  EXPECT_NE(log_drain_text().find("ringbuffer_preallocate: VIDEO_STREAM1: length 4096 >= buf_size 4096"),
            std::string::npos);
  EXPECT_TRUE(ringbuffer_preallocate(&s.queue, 4095).has_value());
  // Neither the refused reservations nor the uncommitted one take a sequence number.
  EXPECT_EQ(s.queue.seq, 0u);
}

TEST(StreamRing, ZeroLengthZeroTimeCommitCountsButWakesNobody) {
  TestStream s(VIDEO_STREAM1, 4096, 16);
  struct Count {
    int calls = 0;
    uint32_t last = 0;
  } count;
  // The lambda captures nothing, so it converts to a plain function; its counter comes in through
  // the last field, &count.
  StreamCallback cb{nullptr, [](void* arg, uint32_t seq) {
                      auto* c = static_cast<Count*>(arg);
                      c->calls++;
                      c->last = seq;
                    },
                    &count};
  ASSERT_EQ(stream_add_callback(VIDEO_STREAM1, &cb), 0);
  // Adding the same callback a second time is refused with -1.
  EXPECT_EQ(stream_add_callback(VIDEO_STREAM1, &cb), -1);
  ASSERT_EQ(s.produce(100, 5, 1), 0);
  EXPECT_EQ(count.calls, 1);
  // Length 0 with time 0 still takes sequence number 1, but the callback is not called.
  ASSERT_EQ(ringbuffer_commit(&s.queue, 0, 0, 0), 0);
  EXPECT_EQ(s.queue.seq, 2u);
  EXPECT_EQ(count.calls, 1);
  // Length 0 with a time stamp (capture's rate-change marker) does wake.
  ASSERT_EQ(ringbuffer_commit(&s.queue, 0, 9, 0), 0);
  EXPECT_EQ(count.calls, 2);
  // The callback receives the committed entry's sequence number: this third commit is number 2.
  EXPECT_EQ(count.last, 2u);
  EXPECT_EQ(stream_remove_callback(VIDEO_STREAM1, &cb), 0);
  ASSERT_EQ(s.produce(10, 5, 1), 3);
  EXPECT_EQ(count.calls, 2);
}

TEST(StreamRing, CommitAtRetiresOlderEntriesOfTheSlotWhereverTheyAre) {
  // Capture: 4 slots of 1000 bytes, 16 entries; slot 1 refilled out of order.
  TestStream s(CAPTURE_STREAM1, 4000, 16, 32);
  for (uint32_t slot = 0; slot < 4; ++slot)
    ASSERT_EQ(ringbuffer_commit_at(&s.queue, slot * 1000, 1000, slot, 9), 0);
  // Refilling slot 1 at offset 1000 retires entry 1, the older entry there, and leaves the entries
  // of the other slots.
  ASSERT_EQ(ringbuffer_commit_at(&s.queue, 1000, 1000, 4, 9), 0);
  EXPECT_FALSE(is_retired(s.queue, 0));
  EXPECT_TRUE(is_retired(s.queue, 1));
  EXPECT_FALSE(is_retired(s.queue, 2));
  EXPECT_FALSE(is_retired(s.queue, 3));
  EXPECT_FALSE(is_retired(s.queue, 4));
  // 1000 + 1000 is 2000, and rounding up to a multiple of 32 gives 2016.
  EXPECT_EQ(s.queue.write_offset, 2016u);  // behind the slot, aligned
  // An entry of 1000 bytes at 3500 would end at 4500, past the 4000-byte ring, so it is refused
  // and takes no number.
  EXPECT_EQ(ringbuffer_commit_at(&s.queue, 3500, 1000, 5, 9), -1);
  EXPECT_EQ(s.queue.seq, 5u);
}

TEST(StreamRing, SlicesKeptUnderTheirWholeFrameAndPrimedSlotsRetired) {
  // Capture slice mode: three slices of slot 0 whose spans reach into each
  // other's, then the whole frame over the same bytes; nothing is retired
  // until the slot is primed for reuse.
  TestStream s(CAPTURE_STREAM1, 4000, 16, 32);
  // The spans 0..450, 300..750 and 600..1000 overlap one another, and the whole frame 0..1000 then
  // covers them all, yet all four stay valid.
  ASSERT_EQ(ringbuffer_commit_at_mode(&s.queue, 0, 450, 1, 3, true), 0);
  ASSERT_EQ(ringbuffer_commit_at_mode(&s.queue, 300, 450, 1, 2, false), 0);
  ASSERT_EQ(ringbuffer_commit_at_mode(&s.queue, 600, 400, 1, 6, false), 0);
  ASSERT_EQ(ringbuffer_commit_at_mode(&s.queue, 0, 1000, 1, 9, false), 0);
  ASSERT_EQ(ringbuffer_commit_at(&s.queue, 1000, 1000, 2, 9), 0);
  for (uint32_t i = 0; i < 5; ++i)
    EXPECT_FALSE(is_retired(s.queue, i)) << i;
  // Retiring bytes 0..1000 takes entries 0 to 3, all in slot 0, and leaves entry 4 at 1000.
  ringbuffer_retire_range(&s.queue, 0, 1000);
  for (uint32_t i = 0; i < 4; ++i)
    EXPECT_TRUE(is_retired(s.queue, i)) << i;
  EXPECT_FALSE(is_retired(s.queue, 4));
  // The four retired entries were the oldest, so tail ends past them at 4.
  EXPECT_EQ(s.queue.tail, 4u);
}

// Every mode number the settings and the remote carry, with its container
// (from the registrations), video and sound kinds and name.
TEST(StreamModes, ClassificationNamesAndInverse) {
  struct Row {
    uint8_t mode;
    const char* container;  // the format's name; null: none
    uint8_t video;
    AudioKind audio;
    const char* name;
  } rows[] = {
      {0, "TS", 2, kAudioAac, "StreamMode_H264_AAC_TS"},
      {1, "TS", 2, kAudioNone, "StreamMode_H264_TS"},
      {2, nullptr, 2, kAudioNone, "StreamMode_H264_ES"},
      {3, nullptr, 3, kAudioNone, "StreamMode_JPEG"},
      {4, nullptr, 4, kAudioNone, "StreamMode_G711"},
      {5, nullptr, 5, kAudioNone, "StreamMode_UYVY"},
      {6, nullptr, 6, kAudioNone, "StreamMode_NV12"},
      {7, nullptr, 7, kAudioNone, "StreamMode_Y8"},
      {8, "TS", 10, kAudioAac, "StreamMode_MPEG4_AAC_TS"},
      {9, "TS", 10, kAudioNone, "StreamMode_MPEG4_TS"},
      {10, nullptr, 10, kAudioNone, "StreamMode_MPEG4_ES"},
      {11, "MP4", 10, kAudioAac, "StreamMode_MPEG4_AAC_MP4"},
      {12, "MP4", 10, kAudioNone, "StreamMode_MPEG4_MP4"},
      {13, "MP4", 2, kAudioAac, "StreamMode_H264_AAC_MP4"},
      {14, "MP4", 2, kAudioNone, "StreamMode_H264_MP4"},
      {15, "FLV", 2, kAudioNone, "StreamMode_H264_AAC_FLV"},
      {16, nullptr, 16, kAudioNone, "unknown"},
      {17, nullptr, 255, kAudioAac, "StreamMode_Audio_AAC"},
      {18, nullptr, 255, kAudioPcm, "StreamMode_Audio_PCM"},
      {19, "TS", 10, kAudioPcm, "StreamMode_MPEG4_PCM_TS"},
      {20, "TS", 2, kAudioPcm, "StreamMode_H264_PCM_TS"},
      {42, nullptr, 42, kAudioNone, "unknown"},
      {255, nullptr, 255, kAudioNone, "StreamMode_None"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.mode));
    EXPECT_EQ(stream_mode_container(r.mode), r.container ? container_id(r.container) : kContainerNone);
    // A name missing from the registry would make container_id return kContainerNone and let the
    // line above pass; this line catches that.
    EXPECT_NE(stream_mode_container(r.mode) == kContainerNone, r.container != nullptr);
    EXPECT_EQ(stream_mode_video(r.mode), r.video);
    EXPECT_EQ(stream_mode_audio(r.mode), r.audio);
    EXPECT_STREQ(stream_mode_name(r.mode), r.name);
    // Several modes share the name unknown, so only the named modes are checked by the reverse
    // lookups.
    if (std::strcmp(r.name, "unknown") != 0) {
      EXPECT_EQ(stream_mode_by_name(r.name), r.mode);
      // FLV's one mode stands for its video with any sound.
      const uint8_t audio = r.container && std::strcmp(r.container, "FLV") == 0 ? kAudioNone : r.audio;
      // Rebuilding a mode from its video, sound and container must give the same mode back.
      EXPECT_EQ(stream_mode_from_parts(r.video, audio, stream_mode_container(r.mode)), r.mode);
    }
  }
  EXPECT_EQ(stream_mode_from_parts(2, kAudioAac, container_id("FLV")), 15);
  EXPECT_EQ(stream_mode_from_parts(2, kAudioPcm, container_id("FLV")), 15);
  // No mode has MPEG-4 in FLV, and none has H.264 with AAC but no container, so both give 255,
  // StreamMode_None.
  EXPECT_EQ(stream_mode_from_parts(10, kAudioAac, container_id("FLV")), 255);
  EXPECT_EQ(stream_mode_from_parts(2, kAudioAac, kContainerNone), 255);
  EXPECT_EQ(stream_mode_from_parts(10, kAudioPcm, container_id("TS")), 19);
  EXPECT_EQ(stream_mode_by_name("StreamMode_Nothing"), -1);
  EXPECT_EQ(stream_mode_by_name("StreamMode_MPEG4_TS"), 9);
}

TEST(StreamModes, H264Mpeg4ConflictTakesTheChangedChannelsVideo) {
  struct Case {
    uint8_t a, b;
    int channel;
    uint8_t want_a, want_b;
  } cases[] = {
      {StreamMode_H264_AAC_MP4, StreamMode_MPEG4_TS, 1, StreamMode_MPEG4_AAC_MP4, StreamMode_MPEG4_TS},
      {StreamMode_H264_AAC_TS, StreamMode_MPEG4_ES, 0, StreamMode_H264_AAC_TS, StreamMode_H264_ES},
      {StreamMode_MPEG4_AAC_TS, StreamMode_H264_AAC_FLV, 1, StreamMode_H264_AAC_TS, StreamMode_H264_AAC_FLV},
      // FLV carries only H.264: no mode has MPEG-4 in FLV.
      {StreamMode_H264_AAC_FLV, StreamMode_MPEG4_TS, 1, StreamMode_None, StreamMode_MPEG4_TS},
      {StreamMode_H264_TS, StreamMode_H264_MP4, 0, StreamMode_H264_TS, StreamMode_H264_MP4},
      {StreamMode_MPEG4_MP4, StreamMode_JPEG, 0, StreamMode_MPEG4_MP4, StreamMode_JPEG},
  };
  // Each case changes one channel; the other channel takes the changed channel's video and keeps
  // its own container and sound where such a mode exists, else becomes StreamMode_None; cases
  // without an H.264 and MPEG-4 clash stay as they are.
  for (const Case& c : cases) {
    uint8_t modes[2] = {c.a, c.b};
    check_h264_mpeg4_conflict(std::span<uint8_t, 2>(modes), c.channel);
    EXPECT_EQ(modes[0], c.want_a) << stream_mode_name(c.a) << " / " << stream_mode_name(c.b);
    EXPECT_EQ(modes[1], c.want_b) << stream_mode_name(c.a) << " / " << stream_mode_name(c.b);
  }
  // Clears earlier log text so the search finds this call's message.
  log_drain_text();
  // Channel 1 is MPEG-4 and channel 0 H.264, so channel 0 becomes MPEG4_AAC_MP4 and the change is
  // logged.
  uint8_t modes[2] = {StreamMode_H264_AAC_MP4, StreamMode_MPEG4_AAC_MP4};
  check_h264_mpeg4_conflict(std::span<uint8_t, 2>(modes), 1);
  EXPECT_NE(log_drain_text().find("check_h264_mpeg4_conflict: Video[1].StreamMode=StreamMode_MPEG4_AAC_MP4 override "
                                  "Video[0].StreamMode=StreamMode_MPEG4_AAC_MP4"),
            std::string::npos);
}

TEST(StreamControlTest, FirstReaderStartsLastStopsAndResetsTheOffset) {
  TestStream s(VIDEO_STREAM1, 4096, 16);
  int hook_calls = 0;
  // reader_hook takes a function without captures, so the counter is reached through a static
  // pointer set on each run.
  static int* hook_counter;
  hook_counter = &hook_calls;
  s.queue.reader_hook = [](StreamQueue*) { (*hook_counter)++; };
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  // The first attach starts the stream: the state goes from 0 to 1, and stream_wait_for_start then
  // returns 1 at once.
  ASSERT_EQ(stream_queue_attach(VIDEO_STREAM1), &s.queue);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1);
  EXPECT_EQ(stream_wait_for_start(&s.control), 1);
  ASSERT_EQ(stream_queue_attach(VIDEO_STREAM1), &s.queue);
  // The offset added while two readers are attached outlives the release of one of them.
  stream_queue_add_offset(&s.queue, 500);
  stream_queue_release(&s.queue);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1);
  EXPECT_EQ(stream_queue_time_offset(&s.queue), 500u);
  // The last release stops the stream, requests a stop from the producer and resets the offset to
  // 0.
  stream_queue_release(&s.queue);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  EXPECT_EQ(stream_stop_requested(&s.control), 1);
  EXPECT_EQ(stream_queue_time_offset(&s.queue), 0u);
  EXPECT_EQ(stream_readers_by_id(VIDEO_STREAM1), 0);
  // Two attaches and two releases give 4 hook calls.
  EXPECT_EQ(hook_calls, 4);
}

TEST(StreamControlTest, InvalidIdsAreReportedNotFatal) {
  log_drain_text();
  EXPECT_EQ(get_stream_queue(16), nullptr);
  EXPECT_EQ(get_stream_queue(-1), nullptr);
  EXPECT_EQ(stream_set_state_by_id(9, 1), -1);
  EXPECT_EQ(stream_get_state_by_id(99), -1);
  EXPECT_EQ(stream_restart(20), -1);
  EXPECT_EQ(stream_queue_attach(11), nullptr);
  const std::string log = log_drain_text();
  for (const char* text : {"get_stream_queue: invalid streamid 16", "stream_set_state_by_id: invalid streamid 9",
                           "stream_get_state_by_id: invalid streamid 99", "stream_restart: invalid streamid 20"})
    EXPECT_NE(log.find(text), std::string::npos) << text;
}

// Reading an eventfd returns the sum of all writes since the last read and resets it; the
// descriptor is non-blocking, so a read with nothing written fails and gives 0 here.
uint64_t drain_eventfd(int fd) {
  uint64_t v = 0;
  if (read(fd, &v, sizeof v) != sizeof v)
    return 0;
  return v;
}

TEST(StreamControlTest, RestartAndStopAll) {
  TestStream video(VIDEO_STREAM1, 4096, 16);
  StreamControl serial{};
  StreamControl record{};
  // The serial and record streams are registered with a control only, no queue.
  ASSERT_EQ(stream_register(&serial, nullptr, SERIAL_STREAM), 0);
  ASSERT_EQ(stream_register(&record, nullptr, RECORD_STREAM), 0);
  const int efd = eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(efd, 0);
  video.control.event_fd = efd;

  // Stopped without readers: left alone.
  EXPECT_EQ(stream_restart(VIDEO_STREAM1), 0);
  EXPECT_EQ(drain_eventfd(efd), 0u);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  // Running: stopped and started, two writes of 1.
  stream_queue_attach(VIDEO_STREAM1);
  // The attach that starts the stream writes 1 to the event descriptor.
  EXPECT_EQ(drain_eventfd(efd), 1u);
  EXPECT_EQ(stream_restart(VIDEO_STREAM1), 0);
  EXPECT_EQ(drain_eventfd(efd), 2u);
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 1);
  // A control-only stream that runs is restarted too.
  stream_set_state_by_id(RECORD_STREAM, 1);
  EXPECT_EQ(stream_restart(RECORD_STREAM), 0);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1);

  // Stop-all in normal operation leaves the serial stream running.
  quit_code_set(kQuitRunning);
  stream_set_state_by_id(SERIAL_STREAM, 1);
  // stream_stop_all must wake the display exactly once.
  const int wakeups = display_wakeup_count();
  stream_stop_all();
  EXPECT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
  EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 1);
  EXPECT_EQ(display_wakeup_count(), wakeups + 1);
  // With a quit code it stops the serial stream as well.
  quit_code_set(kQuitExit);
  stream_stop_all();
  EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 0);
  // The quit code is set back to running so later tests do not see the exit code.
  quit_code_set(kQuitRunning);

  // Drops the reader attached above before the TestStream is destroyed.
  stream_queue_release(&video.queue);
  stream_unregister(SERIAL_STREAM);
  stream_unregister(RECORD_STREAM);
  close(efd);
}

// A producer as the encoders run: it waits for a start, produces until a
// stop is requested, and waits again. The first reader starts it, the last
// one stops it.
TEST(StreamControlTest, FirstReaderStartsAndLastReaderStopsTheProducer) {
  TestStream s(VIDEO_STREAM2, 1 << 16, 64);
  std::atomic<bool> quit{false};
  std::atomic<int> runs{0};
  std::atomic<bool> producing{false};
  std::thread producer([&] {
    uint32_t ts = 0;
    while (!quit.load()) {
      // A return of 0 sends the thread back to check quit before it waits again.
      if (!stream_wait_for_start(&s.control))
        continue;
      runs++;
      producing = true;
      while (!stream_stop_requested(&s.control) && !quit.load()) {
        ts += 3000;
        // With steps of 3000, ts % 30000 is 0 on every tenth picture, which gets flags 1.
        s.produce(100, ts, ts % 30000 == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      producing = false;
    }
  });
  // For 20 ms no reader is attached, so the producer must still be waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    StreamLock lock(&s.queue.mutex);
    EXPECT_EQ(s.queue.seq, 0u);  // nobody reads: nothing produced
  }
  StreamState a{}, b{};
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, StreamMode_H264_ES, &a), 0);
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM2, StreamMode_H264_ES, &b), 0);
  // Generous bounds: each wait ends as soon as the producer gets there.
  EXPECT_NE(stream_state_dequeue_timeout(&a, 10000), nullptr);
  EXPECT_NE(stream_state_dequeue_timeout(&b, 10000), nullptr);
  // b still holds a reader, so detaching a must not stop the producer.
  stream_state_detach(&a);
  EXPECT_NE(stream_state_dequeue_timeout(&b, 10000), nullptr);  // still running for b
  stream_state_detach(&b);
  // Polls for up to 2000 x 5 ms for the producer to leave its loop once the last reader has gone.
  for (int i = 0; i < 2000 && producing.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(producing.load());
  // One run only: the stream was never stopped between the attaches and the last detach.
  EXPECT_EQ(runs.load(), 1);
  quit = true;
  stream_set_state(&s.control, 1);  // let the producer see the quit
  producer.join();
}

TEST(StreamRingDeathTest, SetUpErrorsAbort) {
  std::vector<uint8_t> mem(4096);
  StreamQueue q{};
  // The entry count must be a power of two, so 24 aborts the process with this message.
  EXPECT_DEATH(ringbuffer_init_mem(&q, mem, 0, 24, 32), "ringbuffer_init: num_entries must be a power of 2: 24");
}

TEST(StreamControlTest, WaitForStartReturnsOnStartRequest) {
  StreamControl c{};
  ASSERT_EQ(stream_register(&c, nullptr, SNAPSHOT_STREAM), 0);
  std::atomic<int> result{-1};
  // The waiter blocks in stream_wait_for_start until this thread sets the state to 1 about 20 ms
  // later.
  std::thread waiter([&] { result = stream_wait_for_start(&c); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stream_set_state_by_id(SNAPSHOT_STREAM, 1);
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(stream_stop_requested(&c), 0);
  stream_unregister(SNAPSHOT_STREAM);
}

// Readers come and go from several threads at once: whatever the
// interleaving, the stream runs exactly when it has readers.
TEST(StreamControlTest, AttachDetachRaceKeepsStartedEqualToHavingReaders) {
  TestStream s(VIDEO_STREAM1, 4096, 16);
  for (int round = 0; round < 200; ++round) {
    constexpr int kThreads = 4;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Every thread spins until go is set, so all four begin their attach and release calls
        // together.
        while (!go.load()) {
        }
        std::mt19937 rng(round * 31 + t);
        int held = 0;
        for (int i = 0; i < 50; ++i) {
          // A thread attaches when it holds none, or on a coin toss while it holds fewer than 3,
          // and otherwise releases, so each holds 0 to 3 readers and never releases one it lacks.
          if (held == 0 || (held < 3 && rng() % 2)) {
            stream_queue_attach(VIDEO_STREAM1);
            held++;
          } else {
            stream_queue_release(&s.queue);
            held--;
          }
        }
        // Leave a random number of readers attached.
        while (held > int(rng() % 2)) {
          stream_queue_release(&s.queue);
          held--;
        }
      });
    }
    go = true;
    for (auto& t : threads)
      t.join();
    const int readers = stream_readers_by_id(VIDEO_STREAM1);
    // Once all threads have joined, the state must be 1 exactly when any reader is left.
    ASSERT_EQ(stream_get_state_by_id(VIDEO_STREAM1), readers > 0 ? 1 : 0) << "round " << round;
    // Releases the leftover readers so the next round starts stopped.
    while (stream_readers_by_id(VIDEO_STREAM1) > 0)
      stream_queue_release(&s.queue);
    ASSERT_EQ(stream_get_state_by_id(VIDEO_STREAM1), 0);
  }
}

}  // namespace
