// A stream reader in mode 20 (H.264 with PCM in MPEG-TS) on the live sound:
// the capture thread's PCM_STREAM beside a test's H.264 stream; ffmpeg
// decodes the SMPTE 302M sound of the transport stream, and it is the
// board's source, sample for sample.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/stream.h"
#include "core/stream_reader.h"
#include "platform/sim/board_settings.h"
#include "platform/clock.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace sound_test {
namespace {

// VIDEO_STREAM1 from a test: ffmpeg's H.264 access units at 30 a second,
// stamped with the media clock when committed.
class TestVideo {
 public:
  explicit TestVideo(const std::string& dir) {
    const std::string es = dir + "/video.h264";
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=320x240:rate=30:duration=4", "-c:v", "libx264", "-g", "15", "-bf",
                                   "0", "-pix_fmt", "yuv420p", "-f", "h264", es});
    EXPECT_EQ(0, r.status) << r.err;
    units_ = split_access_units(host_file_bytes(es), true);
    ring_.resize(4 << 20);
    stream_register(&control_, &queue_, VIDEO_STREAM1);
    ringbuffer_init_mem(&queue_, ring_, 0, 1024, 32);
  }
  ~TestVideo() {
    stop();
    stream_unregister(VIDEO_STREAM1);
    ringbuffer_free(&queue_);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }
  size_t units() const { return units_.size(); }

 private:
  void run() {
    for (size_t k = 0; !stop_; k = (k + 1) % units_.size()) {
      const auto& u = units_[k];
      const std::optional<uint32_t> at = ringbuffer_preallocate(&queue_, uint32_t(u.size()));
      if (!at)
        return;
      std::memcpy(ring_.data() + *at, u.data(), u.size());
      ringbuffer_commit(&queue_, uint32_t(u.size()), clock_90k(), access_unit_is_key(u) ? kEntryKeyFrame : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  }
  std::vector<std::vector<uint8_t>> units_;
  std::vector<uint8_t> ring_;
  StreamControl control_{};
  StreamQueue queue_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// A stereo WAV of two different noises: every window of each is unique.
std::vector<int16_t> write_noise_wav(const std::string& path, size_t frames) {
  std::vector<int16_t> samples(frames * 2);
  uint32_t x = 777;
  for (auto& v : samples) {
    x = x * 1664525 + 1013904223;
    v = int16_t(x >> 16);
  }
  std::vector<uint8_t> wav = sim_wav_header(SimWavFormat{48000, 2}, uint32_t(samples.size() * 2));
  const auto* p = reinterpret_cast<const uint8_t*>(samples.data());
  wav.insert(wav.end(), p, p + samples.size() * 2);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
  return samples;
}

class SmpteInputs : public SoundTest, public ::testing::WithParamInterface<int> {};

TEST_P(SmpteInputs, PcmInTsIsTheSource) {
  constexpr size_t kNoiseFrames = 9600;
  const std::vector<int16_t> noise = write_noise_wav(board_.host("/noise.wav"), kNoiseFrames);
  ASSERT_EQ(0, board_setting_set("sound_left", "noise.wav"));
  ASSERT_EQ(0, board_setting_set("sound_right", "noise.wav"));
  params().audio_input = uint8_t(GetParam());
  TestVideo video(board_.root());
  ASSERT_GT(video.units(), 30u);
  start(true, false);
  ASSERT_TRUE(log_.wait_for("sound: input="));
  video.start();
  StreamState st{};
  ASSERT_EQ(0, stream_state_attach(VIDEO_STREAM1, StreamMode_H264_PCM_TS, &st));
  ASSERT_NE(nullptr, st.audioq) << "no PCM_STREAM beside the pictures";
  const std::string ts_path = board_.host("/live.ts");
  size_t entries = 0;
  {
    // Three seconds of the stream, and at least 90 entries of it (a loaded
    // host may start the pictures late); the minute is a limit against hangs.
    std::ofstream ts(ts_path, std::ios::binary);
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < start + std::chrono::seconds(60) &&
           (entries < 90 || std::chrono::steady_clock::now() < start + std::chrono::seconds(3))) {
      StreamBuffer* sb = stream_state_dequeue_timeout(&st, 100);
      if (sb && Buffer_getNumBytesUsed(sb->buf) > 0) {
        ts.write(reinterpret_cast<const char*>(Buffer_getUserPtr(sb->buf)), Buffer_getNumBytesUsed(sb->buf));
        entries++;
      }
    }
  }
  stream_state_detach(&st);
  muxer_detach(&st);
  video.stop();
  stop();
  ASSERT_GE(entries, 90u);

  for (const char* stream : {"v:0", "a:0"}) {
    const ToolResult p = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                   "stream=codec_name", "-of", "default=nw=1:nk=1", ts_path});
    // (Once for the program, once for the stream list.)
    EXPECT_EQ(stream[0] == 'v' ? "h264" : "s302m", p.out.substr(0, p.out.find('\n'))) << p.err;
  }
  const std::string raw = ts_path + ".raw";
  const ToolResult d = run_tool({"ffmpeg", "-v", "error", "-y", "-i", ts_path, "-map", "0:a:0", "-f", "s16le", raw});
  ASSERT_EQ(0, d.status) << d.err;
  const std::vector<uint8_t> pcm = host_file_bytes(raw);
  const auto left = channel_of(pcm, 2, 0), right = channel_of(pcm, 2, 1);
  ASSERT_GE(left.size(), 1024u * 60);
  ASSERT_EQ(0u, left.size() % 1024);
  // Each period is the WAV's frames from somewhere on, both channels; each
  // next one goes on where the last ended (unless the capture lost some, or
  // this test's reader, starved on a loaded host, lost entries of the ring:
  // the stream logs each such step).
  int64_t expected = -1;
  size_t contiguous = 0;
  for (size_t b = 0; b < left.size(); b += 1024) {
    int64_t start = -1;
    for (size_t s = 0; s < kNoiseFrames && start < 0; ++s) {
      bool all = true;
      for (size_t i = 0; i < 1024 && all; ++i) {
        const size_t n = (s + i) % kNoiseFrames;
        all = left[b + i] == noise[n * 2] && right[b + i] == noise[n * 2 + 1];
      }
      if (all)
        start = int64_t(s);
    }
    ASSERT_GE(start, 0) << "period " << b / 1024 << " is not the source";
    if (start == expected)
      ++contiguous;
    expected = (start + 1024) % int64_t(kNoiseFrames);
  }
  const size_t periods = left.size() / 1024;
  const size_t reader_steps = log_.count("PCM_STREAM: seq");
  EXPECT_GE(contiguous + 1 + 24 * log_.count("overrun!!!") + reader_steps, periods)
      << contiguous << " of " << periods << ", " << st.losses << " entries lost by the reader";
}

INSTANTIATE_TEST_SUITE_P(Inputs, SmpteInputs, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 1 ? "line" : "digital"; });

}  // namespace
}  // namespace sound_test
