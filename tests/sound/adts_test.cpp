// The audio output's walk through a buffer of AAC frames, with a stand-in
// decoder that notes what it was handed: good streams, hostile headers.
#include <gtest/gtest.h>

#include <vector>

#include "capture/sound_adts.h"

namespace {

// An ADTS header of a frame of payload bytes.
std::vector<uint8_t> adts_frame(int rate_index, size_t payload, bool crc = false, uint8_t fill = 0x11) {
  const size_t header = crc ? 9 : 7;
  const size_t len = header + payload;
  std::vector<uint8_t> f(len, fill);
  f[0] = 0xFF;
  f[1] = crc ? 0xF0 : 0xF1;
  f[2] = uint8_t((1 << 6) | (rate_index << 2));
  f[3] = uint8_t((2 << 6) | ((len >> 11) & 3));
  f[4] = uint8_t(len >> 3);
  f[5] = uint8_t(((len & 7) << 5) | 0x1F);
  f[6] = 0xFC;
  if (crc)
    f[7] = f[8] = 0;
  return f;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What the walk asked for.
struct Walker {
  int32_t device_rate = 48000;
  int32_t raw = 48000;
  int consume_all = 1;  // 1: the window, 0: nothing, -1: a failure
  struct Call {
    size_t size;
    int32_t rate;
    int channels;
    int payload;
  };
  std::vector<Call> calls;
  std::vector<int32_t> rates_asked;
  std::vector<size_t> refused;
  const uint8_t* base = nullptr;
  std::vector<size_t> offsets;
};

const AdtsWalkOps kOps = {
    [](void* c) { return static_cast<Walker*>(c)->raw; },
    [](void* c, int32_t rate) {
      auto* w = static_cast<Walker*>(c);
      w->rates_asked.push_back(rate);
      return rate == w->device_rate;
    },
    [](void* c, std::span<const uint8_t> win, int32_t rate, int channels, int payload) {
      auto* w = static_cast<Walker*>(c);
      w->calls.push_back({win.size(), rate, channels, payload});
      w->offsets.push_back(size_t(win.data() - w->base));
      return w->consume_all > 0 ? int(win.size()) : w->consume_all;
    },
    [](void* c, size_t at) { static_cast<Walker*>(c)->refused.push_back(at); },
};

size_t walk(Walker& w, const std::vector<uint8_t>& buf, size_t from = 0) {
  w.base = buf.data();
  return adts_walk(std::span<const uint8_t>(buf), from, kOps, &w);
}

TEST(AdtsHeader, ParsesAndRefuses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
    int32_t rate;
    int header, frame;
  };
  std::vector<uint8_t> idx13 = adts_frame(3, 20);
  idx13[2] = uint8_t((idx13[2] & ~0x3C) | (13 << 2));
  std::vector<uint8_t> short_len = adts_frame(3, 20);
  short_len[3] &= ~3;
  short_len[4] = 0;
  short_len[5] = uint8_t((6 << 5) | 0x1F);  // 6 bytes: shorter than the header
  std::vector<uint8_t> six = adts_frame(3, 10);
  six.resize(6);
  const Case cases[] = {
      {"48 kHz", adts_frame(3, 100), 0, 48000, 7, 107},
      {"44.1 kHz with CRC", adts_frame(4, 50, true), 0, 44100, 9, 59},
      {"7350 Hz, the last index", adts_frame(12, 10), 0, 7350, 7, 17},
      {"index 13", idx13, -1, 0, 0, 0},
      {"frame shorter than its header", short_len, -1, 0, 0, 0},
      {"six bytes", six, -1, 0, 0, 0},
      {"no sync", {0xFF, 0xE1, 0, 0, 0, 0, 0}, -1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdtsHeader h;
    ASSERT_EQ(c.rc, adts_parse(std::span<const uint8_t>(c.bytes), h));
    if (c.rc == 0) {
      EXPECT_EQ(c.rate, h.rate);
      EXPECT_EQ(c.header, h.header_bytes);
      EXPECT_EQ(c.frame, h.frame_bytes);
      EXPECT_EQ(2, h.channels);
    }
  }
}

// Each frame's payload alone goes to the decoder, at the header's rate.
TEST(AdtsWalk, HandsEachPayloadAtItsRate) {
  const auto buf = join({adts_frame(3, 100), adts_frame(3, 80, true), adts_frame(3, 60)});
  Walker w;
  EXPECT_EQ(buf.size(), walk(w, buf));
  ASSERT_EQ(3u, w.calls.size());
  EXPECT_EQ(100u, w.calls[0].size);
  EXPECT_EQ(80u, w.calls[1].size);
  EXPECT_EQ(80, w.calls[1].payload);
  EXPECT_EQ(60u, w.calls[2].size);
  EXPECT_EQ((std::vector<size_t>{7, 107 + 9, 107 + 89 + 7}), w.offsets);
  for (const auto& c : w.calls) {
    EXPECT_EQ(48000, c.rate);
    EXPECT_EQ(2, c.channels);
  }
  EXPECT_TRUE(w.refused.empty());
}

// A frame at another rate stops the walk before its header; the walk goes
// on from there once the device has that rate.
TEST(AdtsWalk, StopsBeforeAFrameAtAnotherRate) {
  const auto a = adts_frame(3, 100), b = adts_frame(4, 100);
  const auto buf = join({a, b, b});
  Walker w;
  const size_t stop = walk(w, buf);
  EXPECT_EQ(a.size(), stop);
  EXPECT_EQ(1u, w.calls.size());
  w.device_rate = 44100;
  EXPECT_EQ(buf.size(), walk(w, buf, stop));
  ASSERT_EQ(3u, w.calls.size());
  EXPECT_EQ(44100, w.calls[2].rate);
}

// Hostile input: a header the walk refuses drops the rest; a frame longer
// than the buffer hands what is there; a failed or empty decode ends the
// buffer; a raw frame (no header) is played at the owner's rate; eight bytes
// or fewer are left alone.
TEST(AdtsWalk, HostileBuffers) {
  std::vector<uint8_t> bad = adts_frame(3, 40);
  bad[2] = uint8_t(bad[2] | (14 << 2));
  {
    Walker w;
    const auto buf = join({adts_frame(3, 50), bad, adts_frame(3, 50)});
    EXPECT_EQ(buf.size(), walk(w, buf));
    EXPECT_EQ(1u, w.calls.size());
    EXPECT_EQ((std::vector<size_t>{57}), w.refused);
  }
  {
    Walker w;
    auto longer = adts_frame(3, 5000);
    longer.resize(300);
    EXPECT_EQ(longer.size(), walk(w, longer));
    ASSERT_EQ(1u, w.calls.size());
    EXPECT_EQ(293u, w.calls[0].size);
    EXPECT_EQ(5000, w.calls[0].payload);
  }
  for (int result : {0, -1}) {
    Walker w;
    w.consume_all = result;
    const auto buf = join({adts_frame(3, 50), adts_frame(3, 50)});
    EXPECT_EQ(buf.size(), walk(w, buf));
    EXPECT_EQ(1u, w.calls.size());
  }
  {
    Walker w;
    w.raw = 44100;
    const std::vector<uint8_t> raw(200, 0x21);
    EXPECT_EQ(raw.size(), walk(w, raw));
    ASSERT_EQ(1u, w.calls.size());
    EXPECT_EQ(44100, w.calls[0].rate);
    EXPECT_EQ(0, w.calls[0].channels);
    EXPECT_EQ(200u, w.calls[0].size);
  }
  {
    Walker w;
    const auto buf = join({adts_frame(3, 50), std::vector<uint8_t>(8, 0xFF)});
    EXPECT_EQ(buf.size(), walk(w, buf));
    EXPECT_EQ(1u, w.calls.size());
  }
}

}  // namespace
