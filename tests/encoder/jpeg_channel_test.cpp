// JPEG stills: channel B's own image per start, snapshots encoded by channel
// A while it streams, the metadata block, and the over-size retries.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <memory>

#include "capture/video_channel.h"
#include "core/metadata.h"
#include "platform/codec/codec_fault.h"
#include "platform/sim/barcode.h"
#include "tests/support/log_text.h"
#include "tests/support/codec_test_util.h"
#include "tests/encoder/encoder_fixture.h"
#include "tests/support/run_tool.h"

namespace enc_test {
namespace {


// PSNR of a decoded picture against the test capture's frame of that number.
double psnr_against_source(const Gray& g, int frame) {
  const int pitch = (g.width + 31) / 32 * 32;
  MovingSource src(g.width, g.height, pitch, 7);
  std::vector<uint8_t> pic;
  src.nv12(frame % 4, pic);
  sim_barcode_write(pic.data(), g.width, g.height, pitch, uint32_t(frame));
  double se = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = 0; x < g.width; ++x) {
      const double d = double(g.pix[size_t(y) * size_t(g.width) + size_t(x)]) - pic[size_t(y) * size_t(pitch) + size_t(x)];
      se += d * d;
    }
  const double mse = se / (double(g.width) * g.height);
  return 10 * std::log10(255.0 * 255.0 / (mse > 0 ? mse : 1e-9));
}

TEST(SnapshotMetadata, PlacedBeforeTheEndMarkerWhenItFits) {
  std::vector<uint8_t> blob(100);
  for (size_t i = 0; i < blob.size(); ++i)
    blob[i] = uint8_t(i * 7 + 1);
  struct Case {
    const char* what;
    bool enabled;
    int32_t capacity;
    int32_t expect_len;
  };
  const Case cases[] = {
      {"enabled and fits", true, 60000, 50100},
      {"exactly the capacity", true, 50100, 50100},
      {"one byte too many", true, 50099, 50000},
      {"disabled", false, 60000, 50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    metadata_set(kMetadataSnapshot, blob);
    metadata_enable(kMetadataSnapshot, c.enabled);
    std::vector<uint8_t> img(60000, 0x55);
    img[0] = 0xFF;
    img[1] = 0xD8;
    img[49998] = 0xFF;
    img[49999] = 0xD9;
    int32_t len = 50000;
    snapshotAppendMetadata(img.data(), &len, c.capacity);
    EXPECT_EQ(c.expect_len, len);
    EXPECT_EQ(0xFF, img[size_t(len) - 2]);
    EXPECT_EQ(0xD9, img[size_t(len) - 1]);
    if (len == 50100)
      EXPECT_EQ(0, std::memcmp(img.data() + 49998, blob.data(), blob.size()));
    else
      EXPECT_EQ(0x55, img[50000]);
  }
  metadata_clear(kMetadataSnapshot);
}

// The record thread's copy of the recording block: only while it is enabled,
// and never the snapshot block.
TEST(SnapshotMetadata, RecordingBlockCopy) {
  const std::vector<uint8_t> rec = {1, 2, 3}, snap = {9, 9};
  metadata_set(kMetadataRecording, rec);
  metadata_set(kMetadataSnapshot, snap);
  metadata_enable(kMetadataSnapshot, true);
  EXPECT_TRUE(metadata_recording_block().empty());
  metadata_enable(kMetadataRecording, true);
  EXPECT_EQ(rec, metadata_recording_block());
  metadata_append(kMetadataRecording, snap);
  EXPECT_EQ(5u, metadata_recording_block().size());
  metadata_clear(kMetadataRecording);
  metadata_clear(kMetadataSnapshot);
  EXPECT_TRUE(metadata_recording_block().empty());
}

// Channel B alone: one image per start from capture output A, flagged as a
// key entry; djpeg reads it without a word; higher quality, bigger and closer.
TEST_F(EncoderTest, StillImagePerStartAndQuality) {
  capture_.set_input(1280, 720, 0, 50000);
  start_channels(true);
  double first_psnr = 0;
  size_t last_size = 0;
  for (int q : {20, 60, 95}) {
    SCOPED_TRACE(q);
    video(1).jpeg_quality = uint8_t(q);
    Entry e;
    ASSERT_TRUE(take_still(&e));
    ASSERT_TRUE(wait_stopped(1));
    EXPECT_EQ(kBufKeyFrame, e.flags & (kBufKeyFrame | kBufJpeg));
    ASSERT_TRUE(markers_ok(e.data));
    const std::string path = host("still-q" + std::to_string(q) + ".jpg");
    ASSERT_TRUE(write_file(path, e.data));
    std::string err;
    const Gray g = djpeg_gray(path, &err);
    EXPECT_EQ("", err);
    ASSERT_EQ(1280, g.width);
    ASSERT_EQ(720, g.height);
    const SimBarcode code = sim_barcode_read(g.pix.data(), g.width, g.height, g.width);
    ASSERT_GE(code.value, 0);
    // The image is of the frame its time stamp names.
    EXPECT_EQ(uint32_t(uint64_t(code.value) * 90000000ull / 50000), e.timestamp);
    // Each image is close to its own source frame. The frames differ from one
    // quality to the next (one still per start), and between 20 and 60 the
    // picture's content moves the figure as much as the quality does, so only
    // the ends of the range are compared.
    const double psnr = psnr_against_source(g, code.value);
    EXPECT_GT(psnr, 25.0);
    if (q == 20)
      first_psnr = psnr;
    if (q == 95)
      EXPECT_GT(psnr, first_psnr + 6.0);
    EXPECT_GT(e.data.size(), last_size);
    last_size = e.data.size();
  }
}

// While channel A streams, channel B's image comes from channel A's frames
// (flag 0x80), of the frame A encodes at that time; with metadata enabled it
// is the encoder's image without its end marker, the block, FF D9.
TEST_F(EncoderTest, SnapshotWhileChannelARecords) {
  capture_.set_input(1280, 720, 0, 29970);
  pace_to(0);
  start_channels(true);
  StreamCollector a(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(a.wait_entries(10));

  Entry plain;
  ASSERT_TRUE(take_still(&plain));
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_EQ(kBufJpeg, plain.flags & (kBufKeyFrame | kBufJpeg));
  ASSERT_TRUE(markers_ok(plain.data));
  const std::string path = host("snapshot.jpg");
  ASSERT_TRUE(write_file(path, plain.data));
  std::string err;
  const Gray g = djpeg_gray(path, &err);
  EXPECT_EQ("", err);
  ASSERT_EQ(1280, g.width);
  const int code = sim_barcode_read(g.pix.data(), g.width, g.height, g.width).value;
  ASSERT_GE(code, 0);
  // Channel A encoded a frame within one frame of it.
  const uint32_t tick = 3003;
  bool near = false;
  for (const Entry& e : a.entries())
    near = near || (int64_t(e.timestamp) - int64_t(plain.timestamp) <= tick &&
                    int64_t(plain.timestamp) - int64_t(e.timestamp) <= tick);
  EXPECT_TRUE(near);
  EXPECT_EQ(uint32_t(uint64_t(code) * 90000000ull / 29970), plain.timestamp);

  std::vector<uint8_t> blob = {'m', 'e', 't', 'a', 0, 1, 2, 0xFF, 0xD9, 'x'};
  metadata_set(kMetadataSnapshot, blob);
  metadata_enable(kMetadataSnapshot, true);
  Entry with;
  ASSERT_TRUE(take_still(&with));
  ASSERT_TRUE(wait_stopped(1));
  metadata_clear(kMetadataSnapshot);
  ASSERT_GT(with.data.size(), blob.size() + 4);
  const size_t n = with.data.size();
  EXPECT_EQ(0, std::memcmp(with.data.data() + n - 2 - blob.size(), blob.data(), blob.size()));
  EXPECT_EQ(0xFF, with.data[n - 2]);
  EXPECT_EQ(0xD9, with.data[n - 1]);
  // Without the block it is a whole JPEG again.
  std::vector<uint8_t> image(with.data.begin(), with.data.end() - long(blob.size()) - 2);
  image.push_back(0xFF);
  image.push_back(0xD9);
  const std::string path2 = host("snapshot-stripped.jpg");
  ASSERT_TRUE(write_file(path2, image));
  ASSERT_TRUE(write_file(host("snapshot-metadata.jpg"), with.data));
  const Gray g2 = djpeg_gray(path2, &err);
  EXPECT_EQ("", err);
  EXPECT_EQ(720, g2.height);
  a.stop();
}

// Pictures no quality fits into the output: fewer than ten tries, each three
// steps lower, never below 2; the image that comes fits, or the run gives up
// and the stream ends.
TEST_F(EncoderTest, OversizeImageRetriesAreBounded) {
  capture_.noise = true;
  capture_.set_input(1920, 1080, 0, 25000);
  video(1).jpeg_quality = 97;
  start_channels(true);
  LogCapture log;
  StreamCollector reader(VIDEO_STREAM2, StreamMode_JPEG);
  ASSERT_TRUE(reader.attached());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (reader.entries().empty() && !reader.ended() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  reader.stop();
  const size_t retries = log.count("new JPEGQuality=");
  EXPECT_GE(retries, 1u);
  EXPECT_LE(retries, 9u);
  if (reader.entries().empty()) {
    EXPECT_TRUE(log.has("giving up"));
  } else {
    const Entry e = reader.entries().front();
    EXPECT_LE(e.data.size(), 1048576u);
    EXPECT_TRUE(markers_ok(e.data));
  }
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// A snapshot request that channel A cannot serve (channel B's instance is a
// video encoder, or the encode fails) ends VIDEO_STREAM2 instead of leaving
// its reader waiting.
TEST_F(EncoderTest, SnapshotThatCannotBeTakenEndsTheStream) {
  capture_.set_input(640, 480, 0, 25000);
  video(1).stream_mode = StreamMode_H264_ES;  // the preload makes an H.264 encoder
  pace_to(0);
  start_channels(true);
  video(1).stream_mode = StreamMode_JPEG;
  auto a = std::make_unique<StreamCollector>(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(a->wait_entries(5));
  LogCapture log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      // Channel B made its JPEG encoder when it last ran on its own: run it once.
      a.reset();
      ASSERT_TRUE(wait_stopped(0));
      Entry own;
      ASSERT_TRUE(take_still(&own));
      ASSERT_TRUE(wait_stopped(1));
      codec_fault_arm(CodecCall::imgenc_process);
      pace_to(0);
      a = std::make_unique<StreamCollector>(VIDEO_STREAM1, StreamMode_H264_ES);
      ASSERT_TRUE(a->wait_entries(5));
    }
    StreamCollector b(VIDEO_STREAM2, StreamMode_JPEG);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!b.ended() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(b.ended());
    EXPECT_TRUE(b.entries().empty());
    b.stop();
    ASSERT_TRUE(wait_stopped(1));
  }
  EXPECT_TRUE(log.has("image_encoder_single_shot: not configured"));
  EXPECT_TRUE(log.has("IMGENC1_process() failed"));
  // Channel A went on encoding throughout.
  const size_t n = a->entries().size();
  EXPECT_TRUE(a->wait_entries(n + 3));
  a->stop();
}

}  // namespace
}  // namespace enc_test

namespace enc_test {
namespace {

// In slice mode the whole frames still give channel B its snapshots.
TEST_F(EncoderTest, SnapshotWhileChannelARecordsSlices) {
  capture_.set_input(1280, 720, 0, 29970);
  video(0).slice_mode = 1;
  pace_to(0);
  start_channels(true);
  StreamCollector a(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(a.wait_entries(20));
  Entry snap;
  ASSERT_TRUE(take_still(&snap));
  EXPECT_EQ(kBufJpeg, snap.flags & (kBufKeyFrame | kBufJpeg));
  const std::string path = host("snapshot-slices.jpg");
  ASSERT_TRUE(write_file(path, snap.data));
  std::string err;
  const Gray g = djpeg_gray(path, &err);
  EXPECT_EQ("", err);
  ASSERT_EQ(720, g.height);
  const int code = sim_barcode_read(g.pix.data(), g.width, g.height, g.width).value;
  EXPECT_EQ(uint32_t(uint64_t(code) * 90000000ull / 29970), snap.timestamp);
  a.stop();
}

}  // namespace
}  // namespace enc_test
