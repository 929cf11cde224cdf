// One JPEG image into bounded space (the quality steps down, the tries are
// bounded) and the snapshot metadata in front of its end marker.
#include <gtest/gtest.h>

#include <numeric>

#include "capture/jpeg_still.h"
#include "platform/codec/codec_fault.h"
#include "remote/metadata_blocks.h"

namespace {

// Each test starts with a JPEG encoder for a 320x240 picture at quality 97, created by
// setup_encoder with no slice callback, and a two-plane input descriptor. The descriptor holds raw
// pointers into pic, so pic must not be resized after SetUp.
class JpegStill : public testing::Test {
protected:
  void SetUp() override {
    // Clearing armed codec failures first keeps a failure armed in an earlier test from firing
    // here.
    codec_fault_clear();
    engine = Engine_open("encode", nullptr, nullptr);
    s.name = "videoB";
    s.video_mode = VIDEO_MODE_JPEG;
    s.width = 320;
    s.height = 240;
    s.pitch = 320;
    s.jpeg_quality = 97;
    ASSERT_EQ(setup_encoder(codec, s, engine, nullptr, nullptr), 0);
    // A noisy picture: large at high quality.
    pic.resize(320 * 240 * 3 / 2);
    // This is a linear congruential sequence seeded at 12345. Only the top byte of each state is
    // kept, because the low bits of such a sequence repeat with short periods. Noise compresses
    // badly, so the encoded size rises clearly with quality.
    uint32_t x = 12345;
    for (uint8_t& b : pic) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 24);
    }
    // These are two planes laid out as NV12 at 320x240: 320*240 luma bytes, then 320*120 chroma
    // bytes (half the rows). Together they cover the whole 320*240*3/2 buffer.
    in.numBufs = 2;
    in.descs[0] = {pic.data(), 320 * 240, 0};
    in.descs[1] = {pic.data() + 320 * 240, 320 * 120, 0};
  }
  void TearDown() override {
    deleteCodec(codec);
    Engine_close(engine);
    codec_fault_clear();
  }
  // Returns the encoded size at quality q. The 1 MiB output leaves room for a full image, so the
  // size depends on q alone. jpegApplyParams must follow the qValue change, or the codec keeps its
  // old quality.
  int32_t size_at(int q) {
    codec.jpeg_params->imgencDynamicParams.qValue = q;
    EXPECT_EQ(jpegApplyParams(codec, s.name), 0);
    std::vector<uint8_t> big(1 << 20);
    return jpeg_encode_bounded(codec, "test", s.name, &in, big.data(), static_cast<int32_t>(big.size()), nullptr);
  }

  Engine_Handle engine = nullptr;
  EncoderSettings s;
  EncoderCodec codec;
  std::vector<uint8_t> pic;
  XDM1_BufDesc in{};
};

TEST_F(JpegStill, OversizeStepsTheQualityDown) {
  const int32_t n91 = size_at(91);
  ASSERT_GT(n91, 0);
  // The sizes at 91 and 94 set up the limit. A buffer of exactly n91 bytes rejects 97 and 94 and
  // accepts 91, so each try lowers the quality by 3.
  ASSERT_GT(size_at(94), n91);
  // Back at 97: 97 and 94 do not fit, 91 fits exactly.
  codec.jpeg_params->imgencDynamicParams.qValue = 97;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  // The vector is 64 bytes longer than the limit passed in and prefilled with 0xEE. The loop below
  // can then show that no byte is written past the limit.
  std::vector<uint8_t> out(static_cast<size_t>(n91) + 64, 0xEE);
  EXPECT_EQ(jpeg_encode_bounded(codec, "image_encoder_single_shot", s.name, &in, out.data(), n91, nullptr), n91);
  EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, 91);
  for (size_t i = static_cast<size_t>(n91); i < out.size(); i++)
    ASSERT_EQ(out[i], 0xEE);
  // The result's first byte and its last byte at n91 - 1 are the JPEG marker bytes, so a whole
  // image ends exactly at the limit.
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[static_cast<size_t>(n91) - 1], 0xD9);
}

TEST_F(JpegStill, RetriesAreBounded) {
  std::vector<uint8_t> out(600);
  // Ten tries from 97: given up at 70.
  codec.jpeg_params->imgencDynamicParams.qValue = 97;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  // Ten tries at 97, 94, ..., 70 (97 - 9*3) all overflow 600 bytes. The call returns -1 and leaves
  // qValue at the last quality tried.
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, out.data(), 600, nullptr), -1);
  EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, 70);
  // Never below quality 2.
  codec.jpeg_params->imgencDynamicParams.qValue = 6;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  // Stepping down from 6 is clamped, so qValue ends at 2 and goes no lower. The call still fails
  // because the image never fits in 100 bytes.
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, out.data(), 100, nullptr), -1);
  EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, 2);
  // Quit ends the retries.
  codec.jpeg_params->imgencDynamicParams.qValue = 97;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  // The quit callback returns true, so the call fails before any step-down and qValue stays at 97.
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, out.data(), 600, [] { return true; }), -1);
  EXPECT_EQ(codec.jpeg_params->imgencDynamicParams.qValue, 97);
  // An image without its end marker is encoded again, ten times at most.
  codec.jpeg_params->disableEOI = 1;
  codec.jpeg_params->imgencDynamicParams.qValue = 50;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  std::vector<uint8_t> big(1 << 20);
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, big.data(), 1 << 20, nullptr), -1);
  // A failed re-configuration and a failed encode give up at once.
  codec.jpeg_params->disableEOI = 0;
  codec.jpeg_params->imgencDynamicParams.qValue = 97;
  ASSERT_EQ(jpegApplyParams(codec, s.name), 0);
  // The overflow at 97 needs a step-down. The armed setparams failure ends the call there instead
  // of trying lower qualities.
  codec_fault_arm(CodecCall::imgenc_setparams);
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, out.data(), 600, nullptr), -1);
  codec_fault_arm(CodecCall::imgenc_process);
  EXPECT_EQ(jpeg_encode_bounded(codec, "t", s.name, &in, big.data(), 1 << 20, nullptr), -1);
  // The armed process failure hits only the encode before this one. The same call now succeeds, so
  // the failure left the codec usable.
  EXPECT_GT(jpeg_encode_bounded(codec, "t", s.name, &in, big.data(), 1 << 20, nullptr), 0);
}

// The metadata blocks are process-wide. SetUp and TearDown both clear the snapshot and recording
// blocks by appending an empty piece, so no test sees another's data.
class SnapshotMetadata : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(metadata_append(MetadataKind::snapshot, nullptr, 0), 0);
    ASSERT_EQ(metadata_append(MetadataKind::recording, nullptr, 0), 0);
  }
  void TearDown() override { SetUp(); }
  // Builds n bytes that start with FF D8 and end with FF D9, with 0x11 in between, so a test can
  // see where the end marker sits. n must be at least 2.
  static std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> v(n, 0x11);
    v[0] = 0xFF;
    v[1] = 0xD8;
    v[n - 2] = 0xFF;
    v[n - 1] = 0xD9;
    return v;
  }
};

TEST_F(SnapshotMetadata, BlockGoesBeforeTheEndMarker) {
  std::vector<uint8_t> blob(100);
  std::iota(blob.begin(), blob.end(), uint8_t{1});
  // Loaded in two pieces, then enabled.
  ASSERT_EQ(metadata_append(MetadataKind::snapshot, blob.data(), 60), 0);
  ASSERT_EQ(metadata_append(MetadataKind::snapshot, blob.data() + 60, 40), 0);
  std::vector<uint8_t> img = image(50000);
  img.resize(60000);
  int32_t len = 50000;
  // A loaded block is written only once it is enabled. Until then len stays 50000 and the image is
  // untouched.
  snapshotAppendMetadata(img.data(), &len, 60000);
  EXPECT_EQ(len, 50000);  // not enabled yet
  metadata_enable(MetadataKind::snapshot, 1);
  snapshotAppendMetadata(img.data(), &len, 60000);
  // The 100-byte block goes in at 49998, where the end marker was. The marker moves to 50098 and
  // 50099, len grows from 50000 to 50100, and byte 49997 is still image fill.
  ASSERT_EQ(len, 50100);
  EXPECT_TRUE(std::equal(blob.begin(), blob.end(), img.begin() + 49998));
  EXPECT_EQ(img[50098], 0xFF);
  EXPECT_EQ(img[50099], 0xD9);
  EXPECT_EQ(img[49997], 0x11);
}

TEST_F(SnapshotMetadata, LeftOutWhenItDoesNotFit) {
  std::vector<uint8_t> blob(100, 0x42);
  ASSERT_EQ(metadata_append(MetadataKind::snapshot, blob.data(), blob.size()), 0);
  metadata_enable(MetadataKind::snapshot, 1);
  std::vector<uint8_t> img = image(50000);
  img.resize(50099, 0x77);
  int32_t len = 50000;
  // A capacity of 50099 is one byte short of 50000 + 100, so nothing is written. len stays 50000,
  // the marker stays at 49998 and the 0x77 tail is untouched. With a capacity of 50100 the block
  // fits exactly.
  snapshotAppendMetadata(img.data(), &len, 50099);
  EXPECT_EQ(len, 50000);
  EXPECT_EQ(img[49998], 0xFF);
  EXPECT_EQ(img[50000], 0x77);
  img.resize(50100);
  snapshotAppendMetadata(img.data(), &len, 50100);
  EXPECT_EQ(len, 50100);
}

TEST_F(SnapshotMetadata, AppendDisablesAndEmptyClears) {
  const uint8_t b[3] = {1, 2, 3};
  ASSERT_EQ(metadata_append(MetadataKind::recording, b, 3), 0);
  metadata_enable(MetadataKind::recording, 1);
  // Appending to an enabled block resets enabled to 0 while the data grows to 6 bytes. A block
  // must therefore be enabled again after each load. The snapshot block stays empty.
  ASSERT_EQ(metadata_append(MetadataKind::recording, b, 3), 0);
  MetadataBlocks& blocks = metadata_blocks();
  {
    // The lock is held because the test reads the shared structure directly.
    std::lock_guard<std::mutex> g(blocks.lock);
    EXPECT_EQ(blocks.recording.data.size(), 6u);
    EXPECT_EQ(blocks.recording.enabled, 0);
    EXPECT_TRUE(blocks.snapshot.data.empty());
  }
  // An empty append clears the stored data rather than leaving it as it was.
  ASSERT_EQ(metadata_append(MetadataKind::recording, nullptr, 0), 0);
  std::lock_guard<std::mutex> g(blocks.lock);
  EXPECT_TRUE(blocks.recording.data.empty());
}

}  // namespace
