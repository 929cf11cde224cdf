// Channel A's H.264 stream on VIDEO_STREAM1, checked with ffprobe/ffmpeg and
// the barcodes of the test capture: whole-frame and slice entries, rates,
// GOP, decimation, pause and restart.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "capture/capture_mode.h"
#include "capture/video_channel.h"
#include "core/log.h"
#include "platform/codec/codec_fault.h"
#include "tests/support/log_text.h"
#include "tests/support/codec_test_util.h"
#include "tests/encoder/encoder_fixture.h"

namespace enc_test {
namespace {


struct RateCase {
  const char* what;
  int w, h, rate, decimation;
  const char* r_frame_rate;
  const char* level;
};

// Input rates, decimation and the rate ffprobe finds in the stream; the
// barcodes step by the decimation with none missing.
TEST_F(EncoderTest, WholeFrameStreams) {
  const RateCase cases[] = {
      {"1080p29.97", 1920, 1080, 29970, 1, "30000/1001", "40"},
      {"720p59.94", 1280, 720, 59940, 1, "60000/1001", "32"},
      {"1080p25", 1920, 1080, 25000, 1, "25/1", "40"},
      {"720p50 every 2nd frame", 1280, 720, 50000, 2, "25/1", "31"},
  };
  video(0).gop_size = 15;
  video(0).h264_level = 30;
  video(0).h264_profile = 77;
  start_channels(false);
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.what);
    capture_.set_input(c.w, c.h, 0, c.rate);
    video(0).frame_rate = uint8_t(c.decimation);
    pace_to(0, c.decimation);
    const size_t frames = 40;
    std::vector<Entry> es;
    {
      StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
      ASSERT_TRUE(reader.attached());
      ASSERT_TRUE(reader.wait_entries(frames));
      reader.stop();
      es = reader.entries();
    }
    es.resize(frames);
    std::vector<size_t> idrs;
    check_whole_frame_entries(es, &idrs);
    ASSERT_GE(idrs.size(), 2u);
    EXPECT_EQ(0u, idrs[0]);
    for (size_t k = 1; k < idrs.size(); ++k)
      EXPECT_EQ(15u, idrs[k] - idrs[k - 1]);
    // Time stamps step by the encoded frame interval.
    const double tick = 90000.0 * 1000.0 * c.decimation / c.rate;
    for (size_t k = 1; k < es.size(); ++k)
      EXPECT_NEAR(tick, double(uint32_t(es[k].timestamp - es[k - 1].timestamp)), 1.0);

    const std::string path = host(std::string("stream-") + std::to_string(c.h) + "-" + std::to_string(c.rate) +
                                  ".h264");
    ASSERT_TRUE(write_entries(path, es));
    const std::string info = ffprobe_stream(path, "profile,level,width,height,r_frame_rate");
    EXPECT_EQ("Main", kv(info, "profile")) << info;
    EXPECT_EQ(c.level, kv(info, "level")) << info;
    EXPECT_EQ(std::to_string(c.w), kv(info, "width"));
    EXPECT_EQ(std::to_string(c.h), kv(info, "height"));
    EXPECT_EQ(c.r_frame_rate, kv(info, "r_frame_rate"));
    EXPECT_EQ("", ffmpeg_decode_errors(path));
    const std::vector<int> codes = decoded_barcodes(path, c.w, c.h);
    ASSERT_EQ(frames, codes.size());
    for (size_t k = 1; k < codes.size(); ++k)
      EXPECT_EQ(codes[k - 1] + c.decimation, codes[k]) << k;
    ASSERT_TRUE(wait_stopped(0));
  }
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// Entries up to the last whole picture of a slice-mode stream.
std::vector<Entry> whole_pictures(const std::vector<Entry>& es, int slices_per_picture) {
  size_t keep = 0;
  int slices = 0;
  for (size_t i = 0; i < es.size(); ++i) {
    for (const Nal& n : annexb_split(es[i].data))
      if (n.type == 1 || n.type == 5)
        slices++;
    if (slices % slices_per_picture == 0)
      keep = i + 1;
  }
  return std::vector<Entry>(es.begin(), es.begin() + long(keep));
}

std::vector<Entry> collect(size_t n) {
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  EXPECT_TRUE(reader.attached());
  EXPECT_TRUE(reader.wait_entries(n));
  reader.stop();
  return reader.entries();
}

// Slice mode publishes every NAL unit as its own entry (the SPS entry
// flagged), ceil(height / slice lines) slices a picture, the same pictures
// as whole-frame mode; a change of the slice mode takes effect at the next
// start.
TEST_F(EncoderTest, SliceModeAndItsChange) {
  capture_.set_input(1280, 720, 0, 59940);
  video(0).gop_size = 10;
  start_channels(false);
  const int modes[] = {0, 1, 100, 0};
  for (int mode : modes) {
    SCOPED_TRACE(mode);
    video(0).slice_mode = uint8_t(mode);
    const int lines = mode == 0 ? 0 : mode == 1 ? 144 : 112;
    const int per_picture = lines == 0 ? 1 : (720 + lines - 1) / lines;
    pace_to(0);
    std::vector<Entry> es = collect(mode == 0 ? 24 : 24 * size_t(per_picture));
    ASSERT_TRUE(wait_stopped(0));
    if (mode == 0) {
      es.resize(24);
      std::vector<size_t> idrs;
      check_whole_frame_entries(es, &idrs);
      EXPECT_EQ(0u, capture_mode_get(0).slice_lines);
    } else {
      EXPECT_EQ(uint32_t(lines), capture_mode_get(0).slice_lines);
      es = whole_pictures(es, per_picture);
      int slices = 0;
      for (const Entry& e : es) {
        const std::vector<Nal> nals = annexb_split(e.data);
        ASSERT_EQ(1u, nals.size());
        EXPECT_EQ(4, nals[0].start_code);
        EXPECT_NE(6, nals[0].type);
        EXPECT_NE(9, nals[0].type);
        EXPECT_EQ(nals[0].type == 7, (e.flags & kBufKeyFrame) != 0);
        if (nals[0].type == 1 || nals[0].type == 5)
          slices++;
      }
      EXPECT_EQ(0, slices % per_picture);
      ASSERT_GE(slices / per_picture, 12);
    }
    const std::string path = host("slices-" + std::to_string(mode) + ".h264");
    ASSERT_TRUE(write_entries(path, es));
    EXPECT_EQ("", ffmpeg_decode_errors(path));
    const std::vector<int> codes = decoded_barcodes(path, 1280, 720);
    ASSERT_GE(codes.size(), 12u);
    for (size_t k = 1; k < codes.size(); ++k)
      EXPECT_EQ(codes[k - 1] + 1, codes[k]) << k;
  }
}

// While paused nothing is committed and the stream's paused time grows by
// the input time that passed.
TEST_F(EncoderTest, PauseAddsThePausedTime) {
  capture_.set_input(640, 480, 0, 25000);
  pace_to(0);
  start_channels(false);
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.wait_entries(5));
  env_[0].pause.store(1);
  const uint32_t offset0 = stream_queue_time_offset(&env_[0].queue);
  // Counted where the channel commits, not where the collector has read up
  // to: a collector that lags on a loaded host would blur the count.
  auto committed = [&] {
    StreamLock lock(&env_[0].queue.mutex);
    return size_t(env_[0].queue.seq);
  };
  const uint32_t p0 = capture_.produced();
  const size_t n0 = committed();
  while (capture_.produced() < p0 + 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const size_t n1 = committed();
  const uint32_t offset1 = stream_queue_time_offset(&env_[0].queue);
  env_[0].pause.store(0);
  ASSERT_TRUE(reader.wait_entries(reader.entries().size() + 5));
  reader.stop();
  // At most the frame in the encoder when the flag was set came after it.
  EXPECT_LE(n1, n0 + 1);
  // 10 or more frames of 3600 ticks went by.
  EXPECT_GE(offset1 - offset0, 9u * 3600u);
  EXPECT_EQ(0u, (offset1 - offset0) % 3600u);
}

// The video-processing reset's flag deletes the codec before the next start;
// otherwise an unchanged instance is reused.
TEST_F(EncoderTest, RestartFlagMakesANewInstance) {
  capture_.set_input(640, 480, 0, 25000);
  start_channels(false);
  LogCapture log;
  for (int run = 0; run < 3; ++run) {
    if (run == 2)
      env_[0].restart.store(1);
    pace_to(0);
    collect(3);
    ASSERT_TRUE(wait_stopped(0));
  }
  EXPECT_EQ(1u, log.count("reusing existing VIDENC1_Handle"));
  EXPECT_EQ(0, env_[0].restart.load());
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// The encoded bit rate over 8 s of the moving source follows the setting
// within 15% in rate modes 0 to 4; modes 5 and 6 keep their quantiser floors.
TEST_F(EncoderTest, RateModes) {
  capture_.set_input(1280, 720, 0, 29970);
  video(0).bit_rate = 1500000;
  video(0).gop_size = 30;
  start_channels(false);
  for (int mode = 0; mode <= 6; ++mode) {
    SCOPED_TRACE(mode);
    video(0).rate_mode = uint8_t(mode);
    pace_to(0);
    const size_t frames = 240;
    std::vector<Entry> es = collect(frames);
    ASSERT_TRUE(wait_stopped(0));
    ASSERT_GE(es.size(), frames);
    es.resize(frames);
    const std::string path = host("rate-mode-" + std::to_string(mode) + ".h264");
    ASSERT_TRUE(write_entries(path, es));
    EXPECT_EQ("", ffmpeg_decode_errors(path));
    if (mode <= 4) {
      uint64_t bytes = 0;
      for (const Entry& e : es)
        bytes += e.data.size();
      const double seconds = frames * 1001.0 / 30000.0;
      const double rate = double(bytes) * 8 / seconds;
      EXPECT_NEAR(1500000.0, rate, 1500000.0 * 0.15);
    } else {
      int lo = 0, hi = 0;
      ASSERT_TRUE(ffmpeg_qp_range(path, &lo, &hi));
      EXPECT_GE(lo, mode == 5 ? 23 : 30);
      EXPECT_LE(hi, 51);
    }
  }
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// Channel B's H.264 reads capture output B and asks that output for its
// frames, never output A; while output B is held as UYVY by another reader
// it waits.
TEST_F(EncoderTest, ChannelBH264ReadsOutputB) {
  capture_.set_input(1280, 720, 0, 50000);
  video(1).stream_mode = StreamMode_H264_ES;
  video(1).width = 640;
  video(1).height = 360;
  start_channels(true);
  captureSetMode(0, 1280, 720, 1280, kFourccNv12, 0, 1, 50000);
  captureSetMode(1, 720, 576, 1440, kFourccUyvy, 0, 4, 25000);
  LogCapture log;
  StreamState passthrough{};
  ASSERT_EQ(0, stream_state_attach(CAPTURE_STREAM2, StreamMode_UYVY, &passthrough));
  StreamCollector b(VIDEO_STREAM2, StreamMode_H264_ES);
  ASSERT_TRUE(log.wait_for("waiting until it is free"));
  EXPECT_TRUE(b.entries().empty());
  stream_state_detach(&passthrough);
  ASSERT_TRUE(b.wait_entries(10));
  b.stop();
  const CaptureMode m1 = capture_mode_get(1);
  EXPECT_EQ(640u, m1.width);
  EXPECT_EQ(360u, m1.height);
  EXPECT_EQ(kFourccNv12, m1.pixfmt);
  EXPECT_EQ(1280u, capture_mode_get(0).width);
  const std::string path = host("channel-b.h264");
  ASSERT_TRUE(write_entries(path, b.entries()));
  EXPECT_EQ("640", kv(ffprobe_stream(path, "width"), "width"));
  EXPECT_EQ("", ffmpeg_decode_errors(path));
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// Waits until the reader has n pictures (entries of n different times).
bool wait_pictures(StreamCollector& reader, size_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // against hangs only
  while (std::chrono::steady_clock::now() < end) {
    size_t pictures = 0;
    uint32_t last = 0;
    for (const Entry& e : reader.entries())
      if (pictures == 0 || e.timestamp != last) {
        ++pictures;
        last = e.timestamp;
      }
    if (pictures >= n)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An interlaced input captured field by field ("Video[0].Interlaced" 7, or
// slice mode on interlaced frames) is coded as interlaced frames of the full
// height at the frame rate in the capture's field order, each made of the
// two fields captured one after the other, first field first, with its time.
// A lost field costs its own frame only (the field left without its pair is
// dropped and counted); a whole picture that stands in for a frame fills
// both fields. A snapshot meanwhile is such a whole frame.
TEST_F(EncoderTest, FieldPairsAreWovenIntoInterlacedFrames) {
  struct Case {
    const char* what;
    int interlace_setting, slice_mode;
    bool bottom_first;
    const char* field_order;
  } cases[] = {
      {"Interlaced 7: top field first", 7, 0, false, "tt"},
      {"slice mode, Interlaced 9: bottom field first", 9, 1, true, "bb"},
  };
  // Fields are numbered from each case's first; the even ones come first in
  // their frame. 11 and 20 are lost, 30 stands in whole for its frame.
  const std::set<uint32_t> lost = {11, 20}, whole = {30};
  // The frames that come of fields 0 to 39, by (first field, second field),
  // and the fields left without their pair: 10, 21, 31.
  const std::vector<std::pair<uint32_t, uint32_t>> frames = {
      {0, 1},   {2, 3},   {4, 5},   {6, 7},   {8, 9},   {12, 13}, {14, 15}, {16, 17}, {18, 19},
      {22, 23}, {24, 25}, {26, 27}, {28, 29}, {30, 30}, {32, 33}, {34, 35}, {36, 37}, {38, 39}};
  const uint64_t kUnpaired = 3;
  constexpr int kWidth = 640, kHeight = 360;
  const double field_ticks = 90000.0 * 1000.0 / 59940;

  capture_.set_input(1920, 1080, 1, 59940);
  video(0).width = kWidth;
  video(0).height = kHeight;
  video(0).gop_size = 8;
  start_channels(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    video(0).interlaced = uint8_t(c.interlace_setting);
    video(0).slice_mode = uint8_t(c.slice_mode);
    capture_.bottom_first = c.bottom_first;
    const uint32_t base = capture_.start_fields(lost, whole);
    capture_.pace(&env_[0].frames, base, 2);
    const uint64_t unpaired = env_[0].unpaired_fields.load();
    std::vector<Entry> es;
    Entry still;
    {
      StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
      ASSERT_TRUE(reader.attached());
      // One picture more than the test reads: the stop may cut the last
      // one between its entries (in slice mode they come as the codec makes
      // them), so the entries of the last time are left out.
      ASSERT_TRUE(wait_pictures(reader, frames.size() + 1));
      if (!c.bottom_first)
        ASSERT_TRUE(take_still(&still));
      reader.stop();
      es = reader.entries();
    }
    ASSERT_FALSE(es.empty());
    for (const uint32_t last = es.back().timestamp; !es.empty() && es.back().timestamp == last;)
      es.pop_back();
    ASSERT_TRUE(wait_stopped(0));
    const CaptureMode m = capture_mode_get(0);
    EXPECT_EQ(kFieldAlternate, m.field);
    EXPECT_EQ(uint32_t(kHeight / 2), m.height);
    EXPECT_EQ(env_[0].unpaired_fields.load() - unpaired, kUnpaired);

    const std::string path = host(std::string("woven-") + c.field_order + ".h264");
    ASSERT_TRUE(write_entries(path, es));
    const std::string info = ffprobe_stream(path, "width,height,field_order,r_frame_rate");
    EXPECT_EQ(std::to_string(kWidth), kv(info, "width")) << info;
    EXPECT_EQ(std::to_string(kHeight), kv(info, "height")) << info;
    EXPECT_EQ(c.field_order, kv(info, "field_order")) << info;
    EXPECT_EQ("30000/1001", kv(info, "r_frame_rate")) << info;
    std::string errors;
    const std::vector<FieldCodes> got = decoded_field_barcodes(path, kWidth, kHeight, &errors);
    EXPECT_EQ("", errors);
    ASSERT_GE(got.size(), frames.size());
    // Each frame's first field in the rows of the field captured first, and
    // its time that field's.
    std::vector<uint32_t> times;
    for (const Entry& e : es)
      if (times.empty() || times.back() != e.timestamp)
        times.push_back(e.timestamp);
    ASSERT_GE(times.size(), frames.size());
    for (size_t k = 0; k < frames.size(); ++k) {
      SCOPED_TRACE(k);
      const int first = int(base + frames[k].first), second = int(base + frames[k].second);
      EXPECT_EQ(c.bottom_first ? (FieldCodes{second, first}) : (FieldCodes{first, second}), got[k]);
      EXPECT_NEAR(double(base + frames[k].first) * field_ticks, double(times[k]), 1.0);
    }
    if (!c.bottom_first) {
      EXPECT_EQ(kBufJpeg, still.flags & (kBufKeyFrame | kBufJpeg));
      const std::string jpg = host("woven-snapshot.jpg");
      ASSERT_TRUE(write_file(jpg, still.data));
      std::string err;
      const Gray g = djpeg_gray(jpg, &err);
      EXPECT_EQ("", err);
      ASSERT_EQ(kHeight, g.height);
      const FieldCodes f = field_barcodes(g.pix.data(), g.width, g.height);
      EXPECT_EQ(f.top + 1, f.bottom);
      EXPECT_EQ(uint32_t(uint64_t(f.top) * 90000000ull / 59940), still.timestamp);
    }
  }
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// Entries of another capture mode (shorter or longer than the picture: the
// display may have had the output at another size) are skipped with a log
// line, never read past their end nor coded as a picture; encoding goes on
// when the frames fit again.
TEST_F(EncoderTest, EntriesOfAnotherSizeAreSkipped) {
  capture_.set_input(1280, 720, 0, 25000);
  pace_to(0);
  start_channels(false);
  LogCapture log;
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.wait_entries(5));
  const CaptureMode m = capture_mode_get(0);
  struct Other {
    uint32_t width, height;
    const char* line;
  } others[] = {{640, 360, "Buffer size 345600, expected 1382400"},
                {1920, 1080, "Buffer size 3110400, expected 1382400"}};
  for (const Other& o : others) {
    SCOPED_TRACE(o.line);
    capture_.pace(nullptr, 0, 1);  // frames the channel passes over do not pace the capture
    captureSetMode(0, o.width, o.height, o.width, kFourccNv12, 0, 1, 25000);
    ASSERT_TRUE(log.wait_for(o.line));
    const size_t during = reader.entries().size();
    captureSetMode(0, m.width, m.height, m.pitch, m.pixfmt, m.slice_lines, m.field, m.rate);
    repace_to(0);
    ASSERT_TRUE(reader.wait_entries(during + 10));
  }
  reader.stop();
  const std::vector<Entry> es = reader.entries();
  const std::string path = host("other-size-entries.h264");
  ASSERT_TRUE(write_entries(path, es));
  std::string errors;
  const std::vector<int> codes = decoded_barcodes(path, 1280, 720, "h264", &errors);
  EXPECT_EQ("", errors);
  // Every coded picture is one of the channel's size: each has its barcode.
  ASSERT_EQ(es.size(), codes.size());
  for (size_t k = 1; k < codes.size(); ++k)
    EXPECT_GT(codes[k], codes[k - 1]) << k;
}

// A reader that set the capture output to its own size while the channel
// was not reading it (the display on an idle output) does not keep the
// channel from coding: it asks for its mode again and goes on.
TEST_F(EncoderTest, ChannelTakesItsCaptureOutputBack) {
  capture_.set_input(1280, 720, 0, 25000);
  pace_to(0);
  start_channels(false);
  LogCapture log;
  StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(reader.wait_entries(5));
  capture_.pace(nullptr, 0, 1);  // frames the channel passes over do not pace the capture
  captureSetMode(0, 720, 480, 736, kFourccNv12, 0, 1, 25000);
  ASSERT_TRUE(log.wait_for("Buffer size 529920, expected 1382400"));
  ASSERT_TRUE(log.wait_for("capture output at another size, asking for 1280x720 again"));
  const size_t during = reader.entries().size();
  ASSERT_TRUE(reader.wait_entries(during + 10));
  EXPECT_EQ(1280u, capture_mode_get(0).width);
  reader.stop();
}

}  // namespace
}  // namespace enc_test
