// A stream reader's MPEG-TS output in the T-STD's timing: whatever the steps
// between its pictures (a steady rate, a stall, a change of rate, a slow
// source, steps of almost a second), every PES arrives, by the PCRs, before
// it is decoded, and every time stamp stays the entry's.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_mux.h"
#include "record/mux/tsmux.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/ts_check.h"

namespace {

struct TimingCase {
  const char* name;
  // Runs of pictures: each is a count and the step before each of them (90 kHz).
  std::vector<std::pair<int, uint32_t>> runs;
};

TEST(TsReaderTiming, EveryPesArrivesBeforeItIsDecoded) {
  const TimingCase cases[] = {
      {"30 pictures a second", {{90, 3000}}},
      {"a stall of 400 ms", {{30, 3000}, {1, 36000}, {30, 3000}}},
      {"30 to 24 a second across a stall of 700 ms", {{30, 3000}, {1, 63000}, {30, 3750}}},
      {"5 pictures a second", {{20, 18000}}},
      {"steps of almost a second", {{6, 85000}}},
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
    for (uint32_t a = kStart - 900; a <= t; a += 1920)
      ASSERT_GE(aac.produce(300, a, kEntryKeyFrame), 0);

    std::vector<uint8_t> ts;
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
    const std::vector<TsLatePes> late = ts_late_pes(r);
    EXPECT_TRUE(late.empty()) << late.size() << " PES late, first " << late.front().text();
    // Every picture, at its own time behind the first.
    const std::vector<TsPes>& pictures = r.pes.at(TS_PID_VIDEO);
    ASSERT_EQ(pictures.size(), times.size());
    for (size_t k = 0; k < times.size(); ++k)
      EXPECT_EQ(pictures[k].pts - pictures[0].pts, times[k] - times[0]) << "picture " << k;
    EXPECT_EQ(pictures[0].pts, kTsPcrLead + kTsPtsDelay);
  }
}

}  // namespace
