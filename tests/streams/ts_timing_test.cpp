// A stream reader's MPEG-TS output in the T-STD's timing: whatever the steps
// between its pictures (a steady rate, a stall, a change of rate, a slow
// source, steps of almost a second) and however late the sound comes to it,
// every PES arrives, by the PCRs, before it is decoded, but for sound the
// reader says came after it was due; every time stamp stays the entry's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/container_ops.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_mux.h"
#include "record/mux/tsmux.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/log_text.h"
#include "tests/support/ts_check.h"

namespace {

struct TimingCase {
  const char* name;
  // Runs of pictures: each is a count and the step before each of them (90 kHz).
  std::vector<std::pair<int, uint32_t>> runs;
  // The sound from this time on (behind the first picture) reaches the
  // reader only when it reads picture `released` (its capture read late);
  // the times of the sound that then came after it was due.
  uint32_t held_from = UINT32_MAX;
  size_t released = 0;
  std::vector<uint32_t> said_late = {};
};

TEST(TsReaderTiming, EveryPesArrivesBeforeItIsDecoded) {
  const TimingCase cases[] = {
      {"30 pictures a second", {{90, 3000}}},
      {"a stall of 400 ms", {{30, 3000}, {1, 36000}, {30, 3000}}},
      {"30 to 24 a second across a stall of 700 ms", {{30, 3000}, {1, 63000}, {30, 3750}}},
      {"5 pictures a second", {{20, 18000}}},
      {"steps of almost a second", {{6, 85000}}},
      // Sound at 33660 is due at 60660 on the clock, 660 ticks after the
      // picture at 60000 it comes behind: in time, but within the margin.
      {"sound read late, just before it is due", {{90, 3000}}, 33660, 20},
      // Sound at 29820 and 31740 is past its time when it comes, at 60000.
      {"sound read late, some after it was due", {{90, 3000}}, 29820, 20, {29820, 31740}},
  };
  quit_code_set(kQuitRunning);
  for (const TimingCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestStream video{VIDEO_STREAM1, 2 << 20, 256};
    TestStream aac{AAC_STREAM, 1 << 20, 1024};
    StreamState st{};
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS, &st), 0);
    // The pictures (a key frame every 30), and the sound every 1920 ticks
    // from a little before the first picture to the last.
    constexpr uint32_t kStart = 50000;
    std::vector<uint32_t> times;
    uint32_t t = kStart;
    for (const auto& [count, step] : c.runs)
      for (int k = 0; k < count; ++k) {
        t += times.empty() ? 0 : step;
        ASSERT_GE(video.produce(4000 + uint32_t(times.size() % 7) * 700, t, times.size() % 30 ? 0 : kEntryKeyFrame),
                  0);
        times.push_back(t);
      }
    std::vector<uint32_t> sound;
    for (uint32_t a = kStart - 900; a <= t; a += 1920)
      sound.push_back(a);
    size_t produced = 0;
    const auto produce_sound = [&](uint32_t until) {
      for (; produced < sound.size() && sound[produced] <= until; ++produced)
        ASSERT_GE(aac.produce(300, sound[produced], kEntryKeyFrame), 0);
    };

    LogCapture log;
    std::vector<uint8_t> ts;
    const auto read = [&]() {
      StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
      if (sb && sb_len(sb) > 0)
        ts.insert(ts.end(), sb_data(sb), sb_data(sb) + sb_len(sb));
    };
    // One picture a call, with the sound that has come by then.
    for (size_t k = 0; k < times.size(); ++k) {
      const bool held = k < c.released && c.held_from != UINT32_MAX;
      produce_sound(held ? std::min(times[k], kStart + c.held_from - 1) : times[k]);
      read();
    }
    produce_sound(t);
    for (int calls = 0; calls < 1000; ++calls) {
      StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
      if (sb && sb_len(sb) > 0)
        ts.insert(ts.end(), sb_data(sb), sb_data(sb) + sb_len(sb));
      if (st.why == kWhyTimedOut)
        break;
    }
    stream_state_detach(&st);
    muxer_detach(&st);
    EXPECT_EQ(st.losses, 0u);

    const TsReport r = ts_check(std::span(ts.data(), ts.size()));
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    // Late is exactly the sound the reader said came after it was due.
    std::vector<uint32_t> said;
    for (const uint32_t pts : c.said_late) {
      said.push_back(kTsPcrLead + kTsPtsDelay + pts);
      EXPECT_TRUE(log.has("ts: sound at pts " + std::to_string(said.back()) + " came ")) << pts;
    }
    EXPECT_EQ(log.count(" after it was due"), c.said_late.size());
    std::vector<std::string> late;
    for (const TsLatePes& p : ts_late_pes(r))
      if (p.pid != TS_PID_AUDIO || std::find(said.begin(), said.end(), uint32_t(p.pts)) == said.end())
        late.push_back(p.text());
    EXPECT_TRUE(late.empty()) << late.size() << " PES late, first " << late.front();
    // No sound is lost to make the timing.
    EXPECT_EQ(r.pes.at(TS_PID_AUDIO).size(), sound.size());
    // Every picture, at its own time behind the first.
    const std::vector<TsPes>& pictures = r.pes.at(TS_PID_VIDEO);
    ASSERT_EQ(pictures.size(), times.size());
    for (size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(pictures[k].pts - pictures[0].pts, times[k] - times[0]) << "picture " << k;
    EXPECT_EQ(pictures[0].pts, kTsPcrLead + kTsPtsDelay);
  }
}

}  // namespace

// A recording's file ends with a PCR after its last sound: the sound written
// behind the last picture when the recording stops, after the null packets
// of a checkpoint, arrives by the PCRs before it is decoded (past the last
// PCR it would arrive at the rate of the pictures before, null packets and all).
TEST(TsReaderTiming, TheFileEndsInTimeAfterACheckpoint) {
  quit_code_set(kQuitRunning);
  TestStream video{VIDEO_STREAM1, 2 << 20, 256};
  TestStream aac{AAC_STREAM, 1 << 20, 1024};
  StreamState st{};
  st.video_offset = 3000;
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS, &st), 0);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  MuxFileOutput out;
  out.sink = mux_sink_file(file, nullptr);
  out.buffer_bytes = 4 * 188 * 128;
  out.medium_block = 512;
  out.checkpoint_seconds = 1;  // due at the last picture: null packets follow it
  ASSERT_EQ(muxer_set_output(&st, out), 0);
  // Small pictures, 30 a second for a second, and the sound up to the end
  // of the last one, most of it while the reader reads.
  constexpr uint32_t kStart = 50000;
  constexpr int kPictures = 31;
  for (int k = 0; k < kPictures; ++k)
    ASSERT_GE(video.produce(900, kStart + 3000 * uint32_t(k), k == 0 ? kEntryKeyFrame : 0), 0);
  const uint32_t end = kStart + 3000 * kPictures;
  std::vector<uint32_t> sound;
  for (uint32_t a = kStart; a < end; a += 1920)
    sound.push_back(a);
  for (const uint32_t a : sound)
    if (a <= end - 3000)
      ASSERT_GE(aac.produce(300, a, kEntryKeyFrame), 0);
  for (int calls = 0; calls < kPictures; ++calls)
    stream_state_dequeue_timeout(&st, 10);
  for (const uint32_t a : sound)
    if (a > end - 3000)
      ASSERT_GE(aac.produce(300, a, kEntryKeyFrame), 0);
  stream_state_detach(&st);
  muxer_detach(&st);
  EXPECT_EQ(st.losses, 0u);

  ASSERT_EQ(std::fflush(file), 0);
  std::vector<uint8_t> ts(size_t(std::ftell(file)));
  std::rewind(file);
  ASSERT_EQ(std::fread(ts.data(), 1, ts.size(), file), ts.size());
  std::fclose(file);
  const TsReport r = ts_check(std::span(ts.data(), ts.size()));
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_EQ(r.pes.at(TS_PID_VIDEO).size(), size_t(kPictures));
  ASSERT_EQ(r.pes.at(TS_PID_AUDIO).size(), sound.size());
  const std::vector<TsLatePes> late = ts_late_pes(r);
  EXPECT_TRUE(late.empty()) << late.size() << " PES late, first " << late.front().text();
}
