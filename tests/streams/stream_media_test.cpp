// Real H.264 and AAC through the stream rings and a reader's container
// output with the program's own writers, checked by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <memory>

#include "core/quit.h"
#include "tests/streams/media_fixture.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"

namespace {

namespace fs = std::filesystem;

// Video at 30 frames per second and AAC frames of 1024 samples at 48 kHz,
// stamped from a base just before the 32-bit wrap of the media clock.
constexpr uint32_t kBase = 0xFFFF0000u;
constexpr uint32_t kFrameTicks = 3000;
constexpr uint32_t kAacTicks = 1920;

class StreamMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_code_set(kQuitRunning);
    if (test_media().dir.empty())
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    ASSERT_EQ(test_media().video.size(), 120u);
    ASSERT_GT(test_media().aac.size(), 180u);
    video = std::make_unique<TestStream>(VIDEO_STREAM1, 8 << 20, 256);
    aac = std::make_unique<TestStream>(AAC_STREAM, 1 << 20, 512);
  }
  void TearDown() override {
    if (st.streamq)
      stream_state_detach(&st);
    muxer_detach(&st);
  }

  // Commits the media to the rings in time order, as the encoders would.
  void produce_all() {
    const TestMedia& m = test_media();
    size_t a = 0;
    for (size_t i = 0; i < m.video.size(); ++i) {
      const uint32_t t = uint32_t(i) * kFrameTicks;
      for (; a < m.aac.size() && a * kAacTicks <= t; ++a)
        commit(*aac, m.aac[a], kBase + uint32_t(a) * kAacTicks, kEntryKeyFrame);
      commit(*video, m.video[i], kBase + t, m.video_key[i] ? kEntryKeyFrame : 0);
    }
  }
  static void commit(TestStream& s, const std::vector<uint8_t>& data, uint32_t ts, uint32_t flags) {
    auto off = ringbuffer_preallocate(&s.queue, uint32_t(data.size()));
    ASSERT_TRUE(off.has_value());
    std::copy(data.begin(), data.end(), s.mem.begin() + *off);
    ASSERT_EQ(ringbuffer_commit(&s.queue, uint32_t(data.size()), ts, flags), 0);
  }

  std::unique_ptr<TestStream> video, aac;
  StreamState st{};
};

TEST_F(StreamMediaTest, TsWrittenThroughTheDequeueDecodesCleanly) {
  ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_TS, &st), 0);
  produce_all();
  std::vector<uint8_t> out;
  for (size_t i = 0; i < test_media().video.size(); ++i) {
    StreamBuffer* sb = stream_state_dequeue_timeout(&st, 100);
    ASSERT_NE(sb, nullptr) << "entry " << i << ": " << stream_why_name(st.why);
    out.insert(out.end(), sb_data(sb), sb_data(sb) + sb_len(sb));
  }
  EXPECT_EQ(st.losses, 0u);

  const TsReport r = ts_check(out);
  for (const auto& e : r.errors)
    ADD_FAILURE() << e;
  // A PCR before the first PES, and every PES time stamp ahead of the PCR before it.
  uint64_t pcr = 0;
  bool have_pcr = false;
  size_t pes = 0;
  for (const TsEvent& ev : r.events) {
    if (ev.kind == TsEvent::kPcr) {
      pcr = ev.value;
      have_pcr = true;
    } else if (ev.kind == TsEvent::kPes) {
      ASSERT_TRUE(have_pcr);
      EXPECT_GT(ts_diff33(ev.value, pcr), 0) << "PES " << pes << " on PID " << ev.pid << " arrives after its time";
      pes++;
    }
  }
  ASSERT_TRUE(r.pes.count(0x1011));
  EXPECT_EQ(r.pes.at(0x1011).size(), 120u);

  const fs::path file = test_media().dir / "through_dequeue.ts";
  write_file(file, out);
  const ToolResult probe =
      run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.out.substr(0, probe.out.find("\n\n") + 1), "h264\naac\n");
  const ToolResult all = run_tool({"ffmpeg", "-nostdin", "-v", "warning", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  // Every picture is the source's.
  const ToolResult src = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", (test_media().dir / "v.h264").string(),
                                   "-f", "framemd5", "-"});
  const ToolResult got =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"});
  EXPECT_EQ(framemd5_column(got.out), framemd5_column(src.out));
}

}  // namespace
