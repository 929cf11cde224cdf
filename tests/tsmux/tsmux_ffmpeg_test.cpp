// Transport streams of real H.264, AAC and PCM (made by ffmpeg at test time)
// multiplexed as a stream reader does and read back by ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "record/mux/tsmux.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"
#include "tests/support/tsmux_fixture.h"

namespace {

namespace fs = std::filesystem;

// Builds real H.264, AAC and raw PCM with ffmpeg once per suite in a temporary directory. It
// splits them into access units and ADTS frames, feeds them through the multiplexer in
// stream-reader order, and checks the result with ffprobe and with ffmpeg decodes. SetUpTestSuite
// fills dir_ and the shared static buffers. SetUp skips every test when dir_ stayed empty and
// asserts the buffer sizes that mux's timing relies on. mux writes each output into dir_, and the
// tests compare what ffmpeg decodes from it with what it decodes from the source files.
std::vector<uint8_t> read_all(const fs::path& p) {
  return host_file_bytes(p.string());
}

// Writes the bytes as they are, replacing any earlier file of that name.
void write_all(const fs::path& p, const std::vector<uint8_t>& data) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}




// Keeps the text after the last comma of each framemd5 line, the per-frame hash, and drops blank
// and '#' lines, so the comparison ignores the header and the timestamp columns that differ
// between containers. A line with no comma is kept whole, since rfind gives npos and npos + 1
// wraps to 0.
std::vector<std::string> md5_column(const std::string& framemd5) {
  std::vector<std::string> out;
  std::istringstream in(framemd5);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

class TsMuxFfmpeg : public ::testing::Test {
protected:
  // Stays empty unless both tools exist and mkdtemp succeeds; SetUp skips on empty.
  static fs::path dir_;
  // Shared by all tests and filled once per suite: video access units, ADTS frames and interleaved
  // 16-bit stereo PCM.
  static std::vector<std::vector<uint8_t>> video_;
  static std::vector<std::vector<uint8_t>> aac_;
  static std::vector<uint8_t> pcm_;

  static void SetUpTestSuite() {
    // Returning with dir_ empty makes SetUp skip every test rather than fail it.
    if (!tool_available("ffmpeg") || !tool_available("ffprobe")) return;
    char tmpl[] = "/tmp/tsmux_ffmpeg.XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place and returns null on failure.
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    // An ffmpeg failure is recorded but setup goes on; the size assertions in SetUp then stop each
    // test.
    const auto run = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
      const ToolResult r = run_tool(args);
      if (r.status != 0) ADD_FAILURE() << "ffmpeg failed: " << r.err;
    };
    // No B-frames keeps decode order equal to presentation order, which matches the rising PTS
    // that mux assigns. A group of 30 gives one key frame each second.
    run({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30", "-t", "4", "-c:v", "libx264", "-preset",
         "veryfast", "-bf", "0", "-g", "30", "-pix_fmt", "yuv420p", "-f", "h264", (dir_ / "v.h264").string()});
    run({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4", "-ac", "2", "-c:a", "aac",
         "-b:a", "128k", "-f", "adts", (dir_ / "a.aac").string()});
    // One channel is a tone and the other is noise, so byte-exact comparisons catch swapped or
    // altered samples.
    run({"-f", "lavfi", "-i", "aevalsrc=0.9*sin(440*2*PI*t)|random(0)*2-1:s=48000:d=4", "-c:a", "pcm_s16le", "-f",
         "s16le", (dir_ / "p.raw").string()});
    video_ = split_access_units(read_all(dir_ / "v.h264"), false);
    aac_ = split_adts(read_all(dir_ / "a.aac"));
    pcm_ = read_all(dir_ / "p.raw");
  }
  static void TearDownTestSuite() {
    if (!dir_.empty() && !std::getenv("DVR_KEEP_BOARDS")) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (dir_.empty()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // 4 s at 30 frames a second. AAC holds 1024 samples a frame, so 4 s at 48 kHz is about 187
    // frames. PCM is 4 s × 48000 frames × 4 bytes.
    ASSERT_EQ(video_.size(), 120u);
    ASSERT_GT(aac_.size(), 180u);
    ASSERT_EQ(pcm_.size(), 4u * 48000 * 4);
  }

  // Video written first, then every audio block due by then, as the stream
  // readers do: clock = rel + 900, PTS = rel + D.
  static fs::path mux(TsAudio kind, const char* name, bool program_stream = false) {
    // 0.3 s at 90 kHz: the PTS lead over the clock.
    constexpr uint32_t kDelay = 27000;
    TestMux m(kind);
    m.s->program_stream = program_stream ? 1 : 0;
    size_t a = 0;
    const uint32_t pcm_block = 1920 * 4;  // 40 ms
    // Rounds up so that a short last block would still go out; with the size SetUp asserts, PCM
    // gives exactly 100 full blocks.
    const size_t audio_count = kind == TsAudio::kAac ? aac_.size() : (pcm_.size() + pcm_block - 1) / pcm_block;
    // Ticks per audio block at 90 kHz: 1024 samples at 48 kHz is 1920 ticks, and a 40 ms PCM block
    // is 3600.
    const uint32_t audio_step = kind == TsAudio::kAac ? 1920 : 3600;
    for (size_t i = 0; i < video_.size(); ++i) {
      // 3000 ticks a frame at 90 kHz is 30 frames a second.
      const uint32_t rel = static_cast<uint32_t>(i) * 3000;
      m.s->clock = rel + 900;
      m.s->video.pts = rel + kDelay;
      m.s->video.priority = access_unit_is_key(video_[i]);
      EXPECT_GT(m.write(TS_PID_VIDEO, video_[i]), 0);
      const bool last = i + 1 == video_.size();
      // Writes every block due by this frame. With AAC, frame 1 (rel 3000) sends the blocks at 0
      // and 1920, while the block at 3840 waits for frame 2. The last frame flushes all remaining
      // blocks so none is dropped.
      for (; a < audio_count && (last || a * audio_step <= rel); ++a) {
        m.s->audio.pts = static_cast<uint32_t>(a * audio_step) + kDelay;
        if (kind == TsAudio::kAac) {
          EXPECT_GT(m.write(m.s->audio.pid, aac_[a]), 0);
        } else {
          const size_t off = a * pcm_block;
          const size_t n = std::min<size_t>(pcm_block, pcm_.size() - off);
          EXPECT_GT(m.write(m.s->audio.pid, std::vector<uint8_t>(pcm_.begin() + static_cast<long>(off),
                                                                  pcm_.begin() + static_cast<long>(off + n))),
                    0);
        }
      }
    }
    // Program stream output is not transport packets, so the packet checker runs only on TS.
    if (!program_stream) {
      const TsReport r = ts_check(m.out);
      for (const auto& e : r.errors) ADD_FAILURE() << e;
    }
    const fs::path out = dir_ / name;
    write_all(out, m.out);
    return out;
  }
};

// Out-of-class definitions of the shared static members.
fs::path TsMuxFfmpeg::dir_;
std::vector<std::vector<uint8_t>> TsMuxFfmpeg::video_;
std::vector<std::vector<uint8_t>> TsMuxFfmpeg::aac_;
std::vector<uint8_t> TsMuxFfmpeg::pcm_;

std::string probe_codecs(const fs::path& file) {
  const ToolResult r = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                                 "csv=p=0", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The streams, before ffprobe lists them again under their program.
  return r.out.substr(0, r.out.find("\n\n") + 1);
}

TEST_F(TsMuxFfmpeg, H264AndAacDecodeCleanly) {
  const fs::path ts = mux(TsAudio::kAac, "aac.ts");
  EXPECT_EQ(probe_codecs(ts), "h264\naac\n");

  // No message at all while decoding everything.
  const ToolResult all = run_tool({"ffmpeg", "-nostdin", "-v", "warning", "-i", ts.string(), "-f", "null", "-"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");

  // The pictures are the source's, frame for frame.
  const ToolResult src = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir_ / "v.h264").string(), "-map",
                                   "0:v", "-f", "framemd5", "-"});
  const ToolResult got =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", ts.string(), "-map", "0:v", "-f", "framemd5", "-"});
  const auto want = md5_column(src.out);
  // The source must decode to all 120 frames; otherwise two empty lists would compare equal.
  EXPECT_EQ(want.size(), 120u);
  EXPECT_EQ(md5_column(got.out), want);

  // Every AAC frame arrives: the decoded sample count matches the source's.
  const ToolResult a_src = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir_ / "a.aac").string(), "-f",
                                     "s16le", "-c:a", "pcm_s16le", "-"});
  const ToolResult a_got = run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", ts.string(), "-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le", "-"});
  EXPECT_EQ(a_got.err, "");
  // Each AAC frame decodes to 1024 stereo 16-bit samples, which is 4096 bytes.
  EXPECT_EQ(a_src.out.size(), aac_.size() * 1024 * 4);
  EXPECT_EQ(a_got.out.size(), a_src.out.size());
}

TEST_F(TsMuxFfmpeg, Smpte302mDecodesToTheSourcePcm) {
  const fs::path ts = mux(TsAudio::kPcm302m, "pcm.ts");
  EXPECT_EQ(probe_codecs(ts), "h264\ns302m\n");
  const ToolResult all = run_tool({"ffmpeg", "-nostdin", "-v", "warning", "-i", ts.string(), "-f", "null", "-"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  const ToolResult got = run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", ts.string(), "-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le", "-"});
  EXPECT_EQ(got.err, "");
  // 302M carries 16-bit samples unchanged, so the decoded s16le must match the raw source byte for
  // byte.
  ASSERT_EQ(got.out.size(), pcm_.size());
  EXPECT_TRUE(std::equal(pcm_.begin(), pcm_.end(), reinterpret_cast<const uint8_t*>(got.out.data())))
      << "302M audio differs from the source";
}

TEST_F(TsMuxFfmpeg, ProgramStreamReadsBack) {
  // The same run written as a program stream, where the PCM goes out as LPCM.
  const fs::path ps = mux(TsAudio::kPcm302m, "pcm.mpg", true);
  const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     ps.string()});
  EXPECT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
  // ffprobe names that LPCM stream pcm_dvd.
  EXPECT_NE(probe.out.find("pcm_dvd"), std::string::npos) << probe.out;
  const ToolResult got =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", ps.string(), "-map", "0:v", "-f", "framemd5", "-"});
  const ToolResult src = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", (dir_ / "v.h264").string(), "-map",
                                   "0:v", "-f", "framemd5", "-"});
  EXPECT_EQ(md5_column(got.out), md5_column(src.out));
  const ToolResult pcm = run_tool(
      {"ffmpeg", "-nostdin", "-v", "error", "-i", ps.string(), "-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le", "-"});
  ASSERT_EQ(pcm.out.size(), pcm_.size()) << pcm.err;
  EXPECT_TRUE(std::equal(pcm_.begin(), pcm_.end(), reinterpret_cast<const uint8_t*>(pcm.out.data())));
}

}  // namespace
