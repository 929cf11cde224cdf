// The FLV writer's bytes: the header and its metadata, tags with every NAL
// unit behind a length, the AVC and AAC sequence headers, and writes that
// do not fit their destination leaving it untouched.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/stream.h"
#include "record/mux/container.h"
#include "record/mux/flv.h"

namespace {

const std::vector<uint8_t> kSps = {0x67, 0x64, 0x00, 0x28, 0xAC, 0xD9};
const std::vector<uint8_t> kPps = {0x68, 0xEB, 0xE3, 0xCB};
const std::vector<uint8_t> kSei = {0x06, 0x05, 0x01, 0x80};
const std::vector<uint8_t> kSlice1 = {0x65, 0x88, 0x84, 0x21, 0x10};
const std::vector<uint8_t> kSlice2 = {0x65, 0x01, 0xE2, 0x33};

void nal(std::vector<uint8_t>& au, const std::vector<uint8_t>& n, bool four) {
  if (four)
    au.push_back(0);
  au.insert(au.end(), {0, 0, 1});
  au.insert(au.end(), n.begin(), n.end());
}

// A key frame of two slices, with 3-byte start codes inside it as x264 writes them.
std::vector<uint8_t> key_frame(bool delimiter) {
  std::vector<uint8_t> au;
  if (delimiter)
    nal(au, {0x09, 0x10}, true);
  nal(au, kSps, !delimiter);
  nal(au, kPps, true);
  nal(au, kSei, false);
  nal(au, kSlice1, true);
  nal(au, kSlice2, false);
  return au;
}

std::vector<uint8_t> with_length(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    uint8_t n[4];
    store_be32(n, uint32_t(u.size()));
    out.insert(out.end(), n, n + 4);
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

struct Tag {
  uint8_t type;
  uint32_t ms;
  std::vector<uint8_t> data;
};

// Splits tags, checking each one's size fields.
std::vector<Tag> tags_of(const std::vector<uint8_t>& b, size_t at) {
  std::vector<Tag> out;
  while (at + 11 <= b.size()) {
    const uint32_t size = (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
    const uint32_t ms = (uint32_t(b[at + 7]) << 24) | (uint32_t(b[at + 4]) << 16) | (uint32_t(b[at + 5]) << 8) | b[at + 6];
    EXPECT_LE(at + 11 + size + 4, b.size());
    if (at + 11 + size + 4 > b.size())
      break;
    EXPECT_EQ(load_be32(&b[at + 11 + size]), size + 11);
    out.push_back({b[at], ms, std::vector<uint8_t>(b.begin() + long(at + 11), b.begin() + long(at + 11 + size))});
    at += 11 + size + 4;
  }
  EXPECT_EQ(at, b.size());
  return out;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

class FlvWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    set.video = StreamMode_H264_ES;
    set.audio = kAudioAac;
    ctx = kFlvContainer.open(set);
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { kFlvContainer.close(ctx); }
  int write(MuxSample& s) {
    MuxSink sink{buf.data(), cap, uint32_t(out.size())};
    if (!out.empty())
      std::memcpy(buf.data(), out.data(), out.size());
    const int rc = kFlvContainer.write(ctx, s, sink);
    out.assign(buf.begin(), buf.begin() + sink.used);
    return rc;
  }
  MuxStreamParams set;
  void* ctx = nullptr;
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
  uint32_t cap = 1 << 16;
  std::vector<uint8_t> out;
};

TEST_F(FlvWriter, HeaderAndMetadata) {
  MuxSample h{.kind = kMuxStreamHeader};
  ASSERT_EQ(write(h), 0);
  ASSERT_EQ(out.size(), kFlvHeaderBytes);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 13),
            (std::vector<uint8_t>{'F', 'L', 'V', 1, 0x05, 0, 0, 0, 9, 0, 0, 0, 0}));
  const std::vector<Tag> t = tags_of(out, 13);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].type, 18);
  const std::vector<uint8_t>& d = t[0].data;
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 18),
            (std::vector<uint8_t>{0x02, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 11}));
  EXPECT_EQ(std::vector<uint8_t>(d.end() - 3, d.end()), (std::vector<uint8_t>{0, 0, 9}));
  // "width" 640 as an AMF0 number right behind the array's count.
  EXPECT_EQ(std::vector<uint8_t>(d.begin() + 18, d.begin() + 25), (std::vector<uint8_t>{0, 5, 'w', 'i', 'd', 't', 'h'}));
  uint64_t bits = load_be64(&d[26]);
  double width;
  std::memcpy(&width, &bits, sizeof width);
  EXPECT_EQ(d[25], 0x00);
  EXPECT_EQ(width, 640.0);
}

// A key frame: its parameter sets make the sequence header (a leading
// delimiter passed over), and every other unit of the picture, whatever
// its start code, goes behind a 4-byte length.
TEST_F(FlvWriter, KeyFrameSequenceHeaderAndEveryNalUnitBehindALength) {
  for (const bool delimiter : {false, true}) {
    SCOPED_TRACE(delimiter);
    out.clear();
    const std::vector<uint8_t> au = key_frame(delimiter);
    MuxSample s{.kind = kMuxCodecConfig, .track = 9, .pts = 40, .key = true, .data = au.data(),
                .len = uint32_t(au.size())};
    ASSERT_EQ(write(s), 0);
    MuxSample pic{.kind = kMuxMedia, .track = 9, .pts = 40, .key = true, .data = s.data, .len = s.len};
    ASSERT_EQ(write(pic), 0);
    const std::vector<Tag> t = tags_of(out, 0);
    ASSERT_EQ(t.size(), 2u);
    std::vector<uint8_t> record = {0x17, 0, 0, 0, 0, 0x01, 100, 0x00, 40, 0xFF, 0xE1, 0, uint8_t(kSps.size())};
    record.insert(record.end(), kSps.begin(), kSps.end());
    record.insert(record.end(), {0x01, 0, uint8_t(kPps.size())});
    record.insert(record.end(), kPps.begin(), kPps.end());
    EXPECT_EQ(t[0].type, 9);
    EXPECT_EQ(t[0].data, record);
    EXPECT_EQ(t[1].type, 9);
    EXPECT_EQ(t[1].ms, 40u);
    EXPECT_EQ(t[1].data, concat({{0x17, 0x01, 0, 0, 0}, with_length({kSei, kSlice1, kSlice2})}));
  }
}

// Sound frames go out raw; the first ADTS header gives the
// AudioSpecificConfig (object type, rate index, channels) in front of it.
TEST_F(FlvWriter, AacConfigFromTheFirstAdtsHeaderAndRawFrames) {
  struct Row {
    const char* name;
    std::vector<uint8_t> adts;  // header only
    std::vector<uint8_t> asc;
  } rows[] = {
      // LC, 48 kHz (index 3), mono
      {"mono 48 kHz", {0xFF, 0xF1, 0x4C, 0x40, 0x00, 0x1F, 0xFC}, {0x11, 0x88}},
      // LC, 44.1 kHz (index 4), stereo
      {"stereo 44.1 kHz", {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}, {0x12, 0x10}},
      // with a CRC: a 9-byte header
      {"stereo 48 kHz with CRC", {0xFF, 0xF0, 0x4C, 0x80, 0x00, 0x1F, 0xFC, 0xAB, 0xCD}, {0x11, 0x90}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    out.clear();
    MuxSample h{.kind = kMuxStreamHeader};
    ASSERT_EQ(write(h), 0);
    const std::vector<uint8_t> raw = {0x21, 0x10, 0x05, 0x00};
    std::vector<uint8_t> frame = concat({r.adts, raw});
    for (int k = 0; k < 2; ++k) {
      MuxSample s{.kind = kMuxMedia, .track = 8, .pts = uint32_t(21 * k), .aac_packet_type = 1, .data = frame.data(),
                  .len = uint32_t(frame.size())};
      ASSERT_EQ(write(s), 0);
    }
    const std::vector<Tag> t = tags_of(out, 13);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].type, 8);
    EXPECT_EQ(t[1].data, concat({{0xAF, 0x00}, r.asc}));
    EXPECT_EQ(t[2].data, concat({{0xAF, 0x01}, raw}));
    EXPECT_EQ(t[3].data, concat({{0xAF, 0x01}, raw}));
    EXPECT_EQ(t[3].ms, 21u);
  }
}

// Each kind of write, one byte short of its room, writes nothing and
// fails; with the room it needs, it fits exactly.
TEST_F(FlvWriter, WritesThatDoNotFitLeaveTheSinkAlone) {
  const std::vector<uint8_t> au = key_frame(false);
  std::vector<uint8_t> adts = {0xFF, 0xF1, 0x4C, 0x40, 0x00, 0x1F, 0xFC, 1, 2, 3};
  const std::vector<uint8_t> inter = concat({{0, 0, 0, 1}, kSlice1, {0, 0, 1}, kSlice2});
  struct Row {
    const char* name;
    MuxSample sample;
    uint32_t need;
  } rows[] = {
      {"file header", {.kind = kMuxStreamHeader}, kFlvHeaderBytes},
      {"sequence header", {.kind = kMuxCodecConfig, .track = 9, .key = true, .data = au.data(), .len = uint32_t(au.size())},
       uint32_t(11 + 5 + 6 + 2 + kSps.size() + 3 + kPps.size() + 4)},
      // A 3-byte start code costs one byte more in the tag.
      {"picture", {.kind = kMuxMedia, .track = 9, .data = inter.data(), .len = uint32_t(inter.size())},
       uint32_t(inter.size()) + kFlvVideoTagFraming + 1},
      {"first sound frame and its config",
       {.kind = kMuxMedia, .track = 8, .aac_packet_type = 1, .data = adts.data(), .len = uint32_t(adts.size())},
       kFlvAacConfigBytes + 11 + 2 + 3 + 4},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (const uint32_t room : {r.need - 1, r.need}) {
      TearDown();
      SetUp();
      out.assign(7, 0xEE);  // what the sink held already
      cap = 7 + room;
      MuxSample s = r.sample;
      const int rc = write(s);
      if (room < r.need) {
        EXPECT_LT(rc, 0);
        EXPECT_EQ(out, std::vector<uint8_t>(7, 0xEE));
        EXPECT_EQ(s.data, r.sample.data);
        EXPECT_EQ(s.len, r.sample.len);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out.size(), 7u + r.need);
      }
    }
  }
}

TEST(FlvAmf, NumberAndString) {
  uint8_t b[16];
  EXPECT_EQ(amf_write_number(b, -1.0), 9u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 9), (std::vector<uint8_t>{0x00, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(amf_write_string(b, "abc"), 5u);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 5), (std::vector<uint8_t>{0, 3, 'a', 'b', 'c'}));
}

}  // namespace
