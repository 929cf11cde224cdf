// The engine's AAC wrappers on libavcodec: what the encoder makes is checked
// by ffprobe and ffmpeg, what the decoder takes comes from ffmpeg.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/arena.h"
#include "platform/codec/adec1.h"
#include "platform/codec/aenc1.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/xdm.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

namespace sound_test {
namespace {

constexpr int kFrame = 1024;

// Buffers for the codec calls, and the engine.
class AacTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(arena_init(), 0);
    codec_fault_clear();
    engine_ = Engine_open("encode", nullptr, nullptr);
    ASSERT_NE(nullptr, engine_);
    in_ = Buffer_create(8192, nullptr);
    out_ = Buffer_create(4096, nullptr);
    ASSERT_TRUE(in_ && out_);
  }
  void TearDown() override {
    codec_fault_clear();
    Buffer_delete(in_);
    Buffer_delete(out_);
    Engine_close(engine_);
  }

  Aenc1_Handle encoder(int32_t rate, int channels, int32_t bitrate, int32_t format = IAAC_ADTS) {
    AUDENC1_Params p = Aenc1_Params_DEFAULT;
    AUDENC1_DynamicParams d = Aenc1_DynamicParams_DEFAULT;
    p.sampleRate = d.sampleRate = rate;
    p.bitRate = d.bitRate = bitrate;
    p.channelMode = d.channelMode = channels == 1 ? IAUDIO_1_0 : IAUDIO_2_0;
    p.outFileFormat = format;
    return Aenc1_create(engine_, "aacenc", &p, &d);
  }

  // One frame of a tone (left hz, right 2 x hz) starting at sample n0.
  void fill_tone(int channels, int hz, uint32_t rate, int64_t n0) {
    auto* p = Buffer_getUserPtr(in_);
    for (int i = 0; i < kFrame; ++i)
      for (int c = 0; c < channels; ++c) {
        const int16_t v = int16_t(10000 * std::sin(2 * M_PI * hz * (c + 1) * double(n0 + i) / rate));
        std::memcpy(p + (i * channels + c) * 2, &v, 2);
      }
    Buffer_setNumBytesUsed(in_, kFrame * channels * 2);
  }

  // Encodes frames of a tone; the output frames, one per call (empty while priming).
  std::vector<std::vector<uint8_t>> encode_tone(Aenc1_Handle e, int channels, int hz, uint32_t rate, int frames,
                                                int64_t first = 0) {
    std::vector<std::vector<uint8_t>> out;
    for (int f = 0; f < frames; ++f) {
      fill_tone(channels, hz, rate, first + int64_t(f) * kFrame);
      EXPECT_EQ(Dmai_EOK, Aenc1_process(e, in_, out_));
      const uint8_t* o = Buffer_getUserPtr(out_);
      out.emplace_back(o, o + Buffer_getNumBytesUsed(out_));
    }
    return out;
  }

  std::string write_file(const std::string& name, const std::vector<std::vector<uint8_t>>& frames) {
    const std::string path = board_.host("/" + name);
    std::ofstream f(path, std::ios::binary);
    for (const auto& fr : frames)
      f.write(reinterpret_cast<const char*>(fr.data()), std::streamsize(fr.size()));
    return path;
  }

  // Decodes a file with ffmpeg into 16-bit samples of channel c.
  std::vector<int16_t> ffmpeg_decode(const std::string& path, int channels, int c) {
    const std::string raw = path + ".raw";
    const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "s16le", raw});
    EXPECT_EQ(0, r.status) << r.err;
    const std::vector<uint8_t> bytes = host_file_bytes(raw);
    return channel_of(bytes, channels, c);
  }

  TestBoard board_;
  Engine_Handle engine_ = nullptr;
  Buffer_Handle in_ = nullptr;
  Buffer_Handle out_ = nullptr;
};

struct EncodeCase {
  int32_t rate;
  int channels;
};

class AacEncode : public AacTest, public ::testing::WithParamInterface<EncodeCase> {};

// One ADTS frame per call after the look-ahead, each header right; ffprobe
// and ffmpeg take the stream and hear the tone on each channel.
TEST_P(AacEncode, AdtsFramesThatFfmpegDecodes) {
  const EncodeCase c = GetParam();
  Aenc1_Handle e = encoder(c.rate, c.channels, 128000 * c.channels);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(kFrame * c.channels * 2, Aenc1_getInBufSize(e));
  EXPECT_EQ(2 * kFrame, Aenc1_getDelay(e));
  const auto frames = encode_tone(e, c.channels, 440, uint32_t(c.rate), 100);
  EXPECT_TRUE(frames[0].empty());  // the look-ahead
  for (size_t i = 1; i < frames.size(); ++i) {
    const auto& f = frames[i];
    ASSERT_GE(f.size(), 8u) << i;
    EXPECT_EQ(0xFF, f[0]);
    EXPECT_EQ(0xF1, f[1]);
    EXPECT_EQ(int(f.size()), ((f[3] & 3) << 11) | (f[4] << 3) | (f[5] >> 5)) << i;
    EXPECT_EQ(c.channels, ((f[2] & 1) << 2) | (f[3] >> 6));
    EXPECT_LE(f.size(), size_t(Aenc1_getOutBufSize(e)));
  }
  Aenc1_delete(e);
  const std::string path = write_file("tone.aac", frames);
  const ToolResult p = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,sample_rate,channels",
                                 "-of", "csv=p=0", path});
  EXPECT_EQ("aac," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n", p.out);
  for (int ch = 0; ch < c.channels; ++ch) {
    const std::vector<int16_t> s = ffmpeg_decode(path, c.channels, ch);
    ASSERT_GT(s.size(), size_t(90 * kFrame));
    const std::vector<int16_t> steady(s.begin() + 4 * kFrame, s.end() - 4 * kFrame);
    EXPECT_NEAR(440.0 * (ch + 1), tone_hz(steady, uint32_t(c.rate)), 440.0 * (ch + 1) * 0.01) << ch;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, AacEncode,
                         ::testing::Values(EncodeCase{48000, 1}, EncodeCase{48000, 2}, EncodeCase{44100, 2},
                                           EncodeCase{32000, 1}),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) {
                           return std::to_string(i.param.rate) + "_" + std::to_string(i.param.channels) + "ch";
                         });

// The stated delay: a click at the start of call k comes back at the start
// of the frame that call k + delay / 1024 gives.
TEST_F(AacTest, PrimingDelayIsWhatTheEncoderStates) {
  Aenc1_Handle e = encoder(48000, 1, 128000);
  ASSERT_NE(nullptr, e);
  const int delay_calls = Aenc1_getDelay(e) / kFrame;
  constexpr int kClickCall = 10;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<int> call_of;  // the call that gave each frame
  for (int call = 0; call < 30; ++call) {
    auto* p = Buffer_getUserPtr(in_);
    std::memset(p, 0, kFrame * 2);
    if (call == kClickCall)
      for (int i = 0; i < 48; ++i) {
        const int16_t v = 20000;
        std::memcpy(p + i * 2, &v, 2);
      }
    Buffer_setNumBytesUsed(in_, kFrame * 2);
    ASSERT_EQ(Dmai_EOK, Aenc1_process(e, in_, out_));
    const uint8_t* o = Buffer_getUserPtr(out_);
    if (Buffer_getNumBytesUsed(out_) > 0) {
      frames.emplace_back(o, o + Buffer_getNumBytesUsed(out_));
      call_of.push_back(call);
    }
  }
  Aenc1_delete(e);
  const std::vector<int16_t> s = ffmpeg_decode(write_file("click.aac", frames), 1, 0);
  size_t loudest = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (std::abs(s[i]) > std::abs(s[loudest]))
      loudest = i;
  ASSERT_GT(std::abs(s[loudest]), 5000);
  const size_t frame = loudest / kFrame;
  ASSERT_LT(frame, call_of.size());
  EXPECT_EQ(kClickCall + delay_calls, call_of[frame]);
  EXPECT_LT(loudest % kFrame, 64u) << "the click lies at the start of its frame";
}

// A new bit rate keeps the encoder (and its look-ahead: no empty call) and
// changes the size of what it makes; another rate is refused.
TEST_F(AacTest, BitRateChangeKeepsTheEncoder) {
  Aenc1_Handle e = encoder(48000, 2, 32000);
  ASSERT_NE(nullptr, e);
  auto average = [](const std::vector<std::vector<uint8_t>>& f, size_t from) {
    size_t sum = 0;
    for (size_t i = from; i < f.size(); ++i)
      sum += f[i].size();
    return double(sum) / double(f.size() - from);
  };
  const auto low = encode_tone(e, 2, 3000, 48000, 150);
  AUDENC1_DynamicParams d = Aenc1_DynamicParams_DEFAULT;
  d.sampleRate = 48000;
  d.channelMode = IAUDIO_2_0;
  d.bitRate = 256000;
  ASSERT_EQ(Dmai_EOK, Aenc1_control(e, XDM_SETPARAMS, &d));
  const auto high = encode_tone(e, 2, 3000, 48000, 150, 150 * kFrame);
  EXPECT_FALSE(high[0].empty());
  EXPECT_GT(average(high, 50), 3 * average(low, 50));
  d.sampleRate = 44100;
  EXPECT_EQ(Dmai_EFAIL, Aenc1_control(e, XDM_SETPARAMS, &d));
  Aenc1_delete(e);
}

// What the encoder refuses, without writing past the caller's buffers.
TEST_F(AacTest, EncoderRefusals) {
  AUDENC1_Params p = Aenc1_Params_DEFAULT;
  p.outObjectType = IAAC_HE;
  EXPECT_EQ(nullptr, Aenc1_create(engine_, "aacenc", &p, nullptr));
  AUDENC1_DynamicParams d = Aenc1_DynamicParams_DEFAULT;
  d.sampleRate = 47000;
  EXPECT_EQ(nullptr, Aenc1_create(engine_, "aacenc", nullptr, &d));
  EXPECT_EQ(nullptr, Aenc1_create(engine_, "h264enc", nullptr, nullptr));
  Aenc1_Handle e = encoder(48000, 2, 128000);
  ASSERT_NE(nullptr, e);
  fill_tone(2, 440, 48000, 0);
  Buffer_setNumBytesUsed(in_, 2048);  // half a frame
  EXPECT_EQ(Dmai_EINVAL, Aenc1_process(e, in_, out_));
  Buffer_Handle tiny = Buffer_create(4, nullptr);
  fill_tone(2, 440, 48000, 0);
  EXPECT_EQ(Dmai_EINVAL, Aenc1_process(e, in_, tiny));
  EXPECT_EQ(0, Buffer_getNumBytesUsed(tiny));
  Buffer_delete(tiny);
  Aenc1_delete(e);
}

// ADTS frames from ffmpeg, whole or as their raw payload: 1024 stereo
// frames out, mono on both sides, the bytes consumed.
TEST_F(AacTest, DecoderTakesAdtsAndRawFrames) {
  for (int channels : {1, 2}) {
    SCOPED_TRACE(channels);
    const auto frames = ffmpeg_adts(board_.root(), 1000, 44100, channels, 1.0);
    ASSERT_GT(frames.size(), 20u);
    AUDDEC1_Params p = Adec1_Params_DEFAULT;
    p.sampleRate = 44100;
    Adec1_Handle d = Adec1_create(engine_, "aacdec", &p, nullptr);
    ASSERT_NE(nullptr, d);
    std::vector<int16_t> left, right;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      // Odd frames go without their header, as the audio output's walk hands them.
      const size_t skip = (i % 2) ? ((f[1] & 1) ? 7 : 9) : 0;
      std::memcpy(Buffer_getUserPtr(in_), f.data() + skip, f.size() - skip);
      Buffer_setNumBytesUsed(in_, int32_t(f.size() - skip));
      ASSERT_EQ(Dmai_EOK, Adec1_process(d, in_, out_)) << i;
      EXPECT_EQ(int32_t(f.size() - skip), Buffer_getNumBytesUsed(in_));
      EXPECT_EQ(4096, Buffer_getNumBytesUsed(out_));
      const std::vector<uint8_t> pcm(Buffer_getUserPtr(out_), Buffer_getUserPtr(out_) + 4096);
      const auto l = channel_of(pcm, 2, 0), r = channel_of(pcm, 2, 1);
      left.insert(left.end(), l.begin(), l.end());
      right.insert(right.end(), r.begin(), r.end());
    }
    EXPECT_EQ(44100, Adec1_getSampleRate(d));
    Adec1_delete(d);
    const std::vector<int16_t> steady(left.begin() + 4 * kFrame, left.end() - 4 * kFrame);
    EXPECT_NEAR(1000.0, tone_hz(steady, 44100), 10.0);
    if (channels == 1) {
      EXPECT_EQ(left, right);
    }
  }
}

// Garbage fails without consuming, and the decoder goes on with the next
// good frame; an output below a frame's size is refused; selector 1 puts
// the left channel on both sides.
TEST_F(AacTest, DecoderSurvivesGarbageAndSelectsLeft) {
  const auto frames = ffmpeg_adts(board_.root(), 500, 48000, 2, 0.5);
  ASSERT_GT(frames.size(), 10u);
  AUDDEC1_Params p = Adec1_Params_DEFAULT;
  p.outputSelect = 1;
  Adec1_Handle d = Adec1_create(engine_, "aacdec", &p, nullptr);
  ASSERT_NE(nullptr, d);
  auto put = [&](const std::vector<uint8_t>& bytes) {
    std::memcpy(Buffer_getUserPtr(in_), bytes.data(), bytes.size());
    Buffer_setNumBytesUsed(in_, int32_t(bytes.size()));
  };
  for (size_t i = 0; i < 5; ++i) {
    put(frames[i]);
    ASSERT_EQ(Dmai_EOK, Adec1_process(d, in_, out_));
  }
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i)
    garbage[i] = uint8_t(i * 37 + 11);
  put(garbage);
  EXPECT_EQ(Dmai_EFAIL, Adec1_process(d, in_, out_));
  EXPECT_EQ(0, Buffer_getNumBytesUsed(in_));
  std::vector<uint8_t> cut = frames[5];
  cut[4] = 0xFF;  // a frame length past the window
  put(std::vector<uint8_t>(cut.begin(), cut.begin() + 20));
  EXPECT_EQ(Dmai_EFAIL, Adec1_process(d, in_, out_));
  put(frames[6]);
  ASSERT_EQ(Dmai_EOK, Adec1_process(d, in_, out_));
  const std::vector<uint8_t> pcm(Buffer_getUserPtr(out_), Buffer_getUserPtr(out_) + 4096);
  EXPECT_EQ(channel_of(pcm, 2, 0), channel_of(pcm, 2, 1));
  Buffer_Handle small = Buffer_create(2048, nullptr);
  put(frames[7]);
  EXPECT_EQ(Dmai_EINVAL, Adec1_process(d, in_, small));
  Buffer_delete(small);
  Adec1_delete(d);
}

// Every audio codec call can be made to fail, from a test or from the environment's text.
TEST_F(AacTest, InjectedFailures) {
  codec_fault_arm(CodecCall::aenc_create);
  EXPECT_EQ(nullptr, encoder(48000, 1, 64000));
  EXPECT_EQ(Engine_ECODECCREATE, Engine_getLastError(engine_));
  Aenc1_Handle e = encoder(48000, 1, 64000);
  ASSERT_NE(nullptr, e);
  ASSERT_EQ(0, codec_fault_arm_text("aenc_process:1:1,aenc_control"));
  fill_tone(1, 440, 48000, 0);
  EXPECT_EQ(Dmai_EOK, Aenc1_process(e, in_, out_));
  EXPECT_EQ(Dmai_EFAIL, Aenc1_process(e, in_, out_));
  EXPECT_EQ(Dmai_EOK, Aenc1_process(e, in_, out_));
  AUDENC1_DynamicParams dyn = Aenc1_DynamicParams_DEFAULT;
  dyn.sampleRate = 48000;
  dyn.channelMode = IAUDIO_1_0;
  EXPECT_EQ(Dmai_EFAIL, Aenc1_control(e, XDM_SETPARAMS, &dyn));
  EXPECT_EQ(Dmai_EOK, Aenc1_control(e, XDM_SETPARAMS, &dyn));
  Aenc1_delete(e);
  ASSERT_EQ(0, codec_fault_arm_text("adec_create,adec_process"));
  EXPECT_EQ(nullptr, Adec1_create(engine_, "aacdec", nullptr, nullptr));
  Adec1_Handle d = Adec1_create(engine_, "aacdec", nullptr, nullptr);
  ASSERT_NE(nullptr, d);
  const auto frames = ffmpeg_adts(board_.root(), 500, 48000, 2, 0.2);
  std::memcpy(Buffer_getUserPtr(in_), frames[0].data(), frames[0].size());
  Buffer_setNumBytesUsed(in_, int32_t(frames[0].size()));
  EXPECT_EQ(Dmai_EFAIL, Adec1_process(d, in_, out_));
  Buffer_setNumBytesUsed(in_, int32_t(frames[0].size()));
  EXPECT_EQ(Dmai_EOK, Adec1_process(d, in_, out_));
  Adec1_delete(d);
  EXPECT_EQ(-1, codec_fault_arm_text("aenc_nothing"));
  EXPECT_EQ(-1, codec_fault_arm_text("aenc_create@"));
  EXPECT_EQ(-1, codec_fault_arm_text("aenc_create@a-name-beyond-15"));
}

// A failure armed for the threads of one name leaves the others' calls alone
// (the whole program's threads open their codecs in any order).
TEST_F(AacTest, InjectedFailuresOfOneThread) {
  ASSERT_EQ(0, codec_fault_arm_text("aenc_create@sndtest:0:1"));
  Aenc1_Handle other = encoder(48000, 1, 64000);
  EXPECT_NE(nullptr, other);
  Aenc1_Handle failed = reinterpret_cast<Aenc1_Handle>(1);
  Aenc1_Handle later = nullptr;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "sndtest-1");
    failed = encoder(48000, 1, 64000);
    later = encoder(48000, 1, 64000);
  });
  t.join();
  EXPECT_EQ(nullptr, failed);
  EXPECT_NE(nullptr, later);
  for (Aenc1_Handle e : {other, later})
    if (e)
      Aenc1_delete(e);
}

}  // namespace
}  // namespace sound_test
