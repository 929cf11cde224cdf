// Real H.264 and AAC through the stream rings and a reader's container
// output with the program's own writers, checked by ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "core/quit.h"
#include "record/mux/mp4.h"
#include "tests/streams/media_fixture.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/elementary.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"

namespace {

namespace fs = std::filesystem;

// Video at 30 frames per second and AAC frames of 1024 samples at 48 kHz,
// stamped from a base just before the 32-bit wrap of the media clock.
constexpr uint32_t kBase = 0xFFFF0000u;
constexpr uint32_t kFrameTicks = 3000;
constexpr uint32_t kAacTicks = 1920;

// ffmpeg decodes the file without a message, and every picture is the source's.
void expect_decodes_to_the_source(const fs::path& file) {
  const ToolResult all = run_tool({"ffmpeg", "-nostdin", "-v", "warning", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  const ToolResult src = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", (test_media().dir / "v.h264").string(),
                                   "-f", "framemd5", "-"});
  const ToolResult got =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v", "-f", "framemd5", "-"});
  EXPECT_EQ(framemd5_column(got.out), framemd5_column(src.out));
}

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

  // Commits the media to the rings in time order, as the encoders would;
  // the pictures and sound frames numbered in lost never come.
  void produce_all(const std::set<size_t>& lost_video = {}, const std::set<size_t>& lost_aac = {}) {
    const TestMedia& m = test_media();
    size_t a = 0;
    for (size_t i = 0; i < m.video.size(); ++i) {
      const uint32_t t = uint32_t(i) * kFrameTicks;
      for (; a < m.aac.size() && a * kAacTicks <= t; ++a)
        if (!lost_aac.count(a))
          commit(*aac, m.aac[a], kBase + uint32_t(a) * kAacTicks, kEntryKeyFrame);
      if (!lost_video.count(i))
        commit(*video, m.video[i], kBase + t, m.video_key[i] ? kEntryKeyFrame : 0);
    }
  }
  // Attaches as the record thread does for an MP4 file: tracks, interleave,
  // the file, no output buffer.
  muxer* attach_mp4_file(FILE* f) {
    st.video_offset = kFrameTicks;
    st.audio_offset = kAacTicks;
    EXPECT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_MP4, &st), 0);
    auto* m = static_cast<muxer*>(st.muxer);
    EXPECT_NE(m, nullptr);
    if (!m)
      return nullptr;
    EXPECT_NE(mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, kFrameTicks, 0, 320, 240, 100, 40), 0u);
    EXPECT_NE(mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, kAacTicks, 0, 48000, 2), 0u);
    mp4_set_interleave(m, 45000);
    mp4_set_file(m, f);
    muxer_free_buf(&st);
    return m;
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
  expect_decodes_to_the_source(file);
}

// An MP4 recording as the record thread makes it: the reader's writer gets
// its tracks and file, the reader has no output buffer, and the detach writes
// the tail before muxer_detach finishes the file.
TEST_F(StreamMediaTest, Mp4WrittenThroughTheDequeueDecodesCleanly) {
  const fs::path file = test_media().dir / "through_dequeue.mp4";
  FILE* f = std::fopen(file.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = attach_mp4_file(f);
  ASSERT_NE(m, nullptr);

  produce_all();
  // Half the entries now, the rest by the detach's drain.
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(stream_state_dequeue_timeout(&st, 100), nullptr);
    ASSERT_EQ(st.why, kWhyDelivered) << stream_why_name(st.why);
    ASSERT_EQ(mp4_get_error(m), 0) << mp4_error_text(m);
  }
  stream_state_detach(&st);
  EXPECT_EQ(mp4_get_error(m), 0) << mp4_error_text(m);
  muxer_detach(&st);
  std::fclose(f);
  EXPECT_EQ(st.losses, 0u);

  const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,nb_frames", "-of",
                                     "csv=p=0", file.string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(probe.err, "");
  EXPECT_EQ(probe.out, "h264,120\naac,186\n");
  expect_decodes_to_the_source(file);
}

// The "pts,duration" rows of one stream's packets, in 90 kHz ticks.
std::vector<std::pair<int64_t, int64_t>> packet_times(const fs::path& file, const char* stream) {
  const ToolResult r = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                 "packet=pts,duration", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::pair<int64_t, int64_t>> rows;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos)
      rows.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
  }
  return rows;
}

// What each kept sample's (time, duration) must be: its capture time less
// the first picture's, lasting until the next kept one, the last one frame.
std::vector<std::pair<int64_t, int64_t>> expected_times(size_t count, int64_t ticks, const std::set<size_t>& lost) {
  std::vector<size_t> kept;
  for (size_t i = 0; i < count; ++i)
    if (!lost.count(i))
      kept.push_back(i);
  std::vector<std::pair<int64_t, int64_t>> rows;
  for (size_t k = 0; k < kept.size(); ++k) {
    const int64_t next = k + 1 < kept.size() ? int64_t(kept[k + 1]) * ticks : (int64_t(kept[k]) + 1) * ticks;
    rows.emplace_back(int64_t(kept[k]) * ticks, next - int64_t(kept[k]) * ticks);
  }
  return rows;
}

// A picture and two sound frames lost on the way: every sample of the file
// still sits at its own capture time (the one before a hole lasts until the
// next), and the last sample of each track lasts one frame of its track.
TEST_F(StreamMediaTest, Mp4SamplesSitAtTheirCaptureTimesAcrossLosses) {
  const fs::path file = test_media().dir / "lost_frames.mp4";
  FILE* f = std::fopen(file.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = attach_mp4_file(f);
  ASSERT_NE(m, nullptr);
  const std::set<size_t> lost_video{64}, lost_aac{50, 51};
  produce_all(lost_video, lost_aac);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(stream_state_dequeue_timeout(&st, 100), nullptr);
  stream_state_detach(&st);
  muxer_detach(&st);
  std::fclose(f);
  EXPECT_EQ(st.losses, 0u);

  const size_t sound_frames = (test_media().video.size() - 1) * kFrameTicks / kAacTicks + 1;
  EXPECT_EQ(packet_times(file, "v:0"), expected_times(test_media().video.size(), kFrameTicks, lost_video));
  EXPECT_EQ(packet_times(file, "a:0"), expected_times(sound_frames, kAacTicks, lost_aac));
}

TEST_F(StreamMediaTest, RegistrationSetsTheCompressorName) {
  uint8_t name[32];
  mp4_get_compressor_name(name);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(name), strnlen(reinterpret_cast<const char*>(name), 32)),
            "Kestrany 7206 FW1677");
}

}  // namespace

namespace {

// A reader that carries sound in FLV. The stream modes give an FLV reader
// none (mode 15 classifies without sound), so the sound queue is attached by
// hand before the writer is made, as the reader's FLV set-up allows.
class StreamFlvTest : public StreamMediaTest {
 protected:
  void attach_flv_with_sound() {
    ASSERT_EQ(stream_state_attach(VIDEO_STREAM1, StreamMode_H264_AAC_FLV, &st), 0);
    st.audioq = stream_queue_attach(AAC_STREAM);
    ASSERT_NE(st.audioq, nullptr);
    st.audio_seq = st.audioq->seq;
    st.audio_kind = kAudioAac;
    muxer_detach(&st);
    ASSERT_EQ(muxer_attach(&st), 0);
  }
  // Every picture and the sound frames between them, in time order.
  void produce(const std::vector<std::vector<uint8_t>>& sound) {
    const TestMedia& m = test_media();
    size_t a = 0;
    for (size_t i = 0; i < m.video.size(); ++i) {
      const uint32_t t = uint32_t(i) * kFrameTicks;
      for (; a < sound.size() && a * kAacTicks <= t; ++a)
        commit(*aac, sound[a], kBase + uint32_t(a) * kAacTicks, kEntryKeyFrame);
      commit(*video, m.video[i], kBase + t, m.video_key[i] ? kEntryKeyFrame : 0);
    }
  }
  // The FLV bytes of every picture's dequeue.
  std::vector<uint8_t> dequeue_all() {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < test_media().video.size(); ++i) {
      StreamBuffer* sb = stream_state_dequeue_timeout(&st, 100);
      EXPECT_NE(sb, nullptr) << "entry " << i << ": " << stream_why_name(st.why);
      if (!sb)
        break;
      out.insert(out.end(), sb_data(sb), sb_data(sb) + sb_len(sb));
    }
    return out;
  }
  void expect_flv_like_the_source(const fs::path& file, int channels) {
    // Its metadata holds the reader's fixed values (640x480, 29.97): warnings, no errors.
    const ToolResult check = run_tool({"flvmeta", "--check", file.string()});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(check.out.rfind("0 error(s)", 0) == 0 || check.out.find("\n0 error(s)") != std::string::npos)
        << check.out << check.err;
    const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,channels", "-of",
                                       "csv=p=0", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("aac," + std::to_string(channels) + "\n"), std::string::npos) << probe.out;
    expect_decodes_to_the_source(file);
  }
};

TEST_F(StreamFlvTest, StereoFlvPassesFlvmetaAndDecodesWithTheSourcesChannels) {
  if (!tool_available("flvmeta"))
    GTEST_SKIP() << "flvmeta is needed";
  attach_flv_with_sound();
  produce(test_media().aac);
  const std::vector<uint8_t> out = dequeue_all();
  EXPECT_EQ(st.losses, 0u);
  const fs::path file = test_media().dir / "through_dequeue.flv";
  write_file(file, out);
  expect_flv_like_the_source(file, 2);
}

TEST_F(StreamFlvTest, MonoFlvPassesFlvmetaAndDecodesWithTheSourcesChannels) {
  if (!tool_available("flvmeta"))
    GTEST_SKIP() << "flvmeta is needed";
  const fs::path mono = test_media().dir / "mono.aac";
  const ToolResult made = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                    "sine=frequency=1000:sample_rate=48000:duration=4", "-ac", "1", "-c:a", "aac",
                                    "-b:a", "64k", "-f", "adts", mono.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  attach_flv_with_sound();
  produce(split_adts(read_file(mono)));
  const std::vector<uint8_t> out = dequeue_all();
  EXPECT_EQ(st.losses, 0u);
  const fs::path file = test_media().dir / "mono.flv";
  write_file(file, out);
  expect_flv_like_the_source(file, 1);
}

}  // namespace
