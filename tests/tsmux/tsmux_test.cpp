// The transport stream multiplexer, checked with an independent packet reader.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "record/mux/tsmux.h"
#include "tests/support/ts_check.h"
#include "tests/support/tsmux_fixture.h"

namespace {

// Drives the multiplexer through TestMux and checks its output with ts_check, a separate packet
// reader, using seeded random frames so every run repeats exactly. A parameterised 10-second run
// at 30 frames a second checks tables, PCR, PTS leads and the program map, including two runs
// across the 32-bit clock wrap. pes_alone isolates a single PES by writing a throwaway frame
// first. The remaining tests use it to check stuffing, delimiters, PES length, 302M packing, the
// private PCM extension, refusals, selection information and program stream packs. video_frame
// overwrites the first five random bytes with a four-byte start code and 0x67 for key frames or
// 0x41 otherwise; sizes under 5 keep only a prefix of that head.
std::vector<uint8_t> video_frame(std::mt19937& rng, size_t size, bool key) {
  std::vector<uint8_t> f(size);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  const uint8_t head[] = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x67 : 0x41)};
  std::memcpy(f.data(), head, std::min(size, sizeof head));
  return f;
}

// Structureless seeded payload, used for audio and for data the muxer must carry unchanged.
std::vector<uint8_t> bytes(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> f(size);
  for (auto& b : f) b = static_cast<uint8_t>(rng());
  return f;
}

// The PTS and PCR of every PES and the PCR in force when it starts.
struct Timing {
  uint64_t pts;
  uint64_t pcr;
};

// ---------------------------------------------------------------------------
// A stream reader's run: 30 frames a second, audio interleaved before each
// video frame, PCR from the clock and PTS = clock + D.

struct RunCase {
  const char* name;
  TsAudio audio;
  // Added to every clock and PTS. The wrap cases start close enough below 2^32 that the 10-second
  // run crosses it.
  uint32_t start_clock;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class TsMuxRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TsMuxRun, TablesPcrContinuityAndTimingConform) {
  const RunCase& c = GetParam();
  TestMux mux(c.audio);
  std::mt19937 rng(7);
  constexpr uint32_t kDelay = 27000;  // D: PTS lead over the clock
  const uint32_t audio_step = c.audio == TsAudio::kAac ? 1920 : 3600;
  // 3600 * 48000 / 90000 * 4 = 7680 bytes, 1920 stereo 16-bit frames per 40 ms block. The product
  // 172800000 still fits in 32 bits.
  const uint32_t audio_bytes_302m = 3600 * 48000 / 90000 * 4;
  uint64_t audio_time = 0;
  for (uint32_t i = 0; i < 300; ++i) {
    const uint32_t rel = i * 3000;
    // The clock runs 900 ticks past the frame's start, so a video PES leads the PCR by 27000 - 900
    // = 26100 ticks.
    mux.s->clock = c.start_clock + rel + 900;
    mux.s->video.pts = c.start_clock + rel + kDelay;
    mux.s->video.priority = i % 30 == 0;
    // Key frames of 40000 bytes span many packets; other frames are random, 500 to 9499 bytes.
    const size_t size = i % 30 == 0 ? 40000 : 500 + rng() % 9000;
    ASSERT_GT(mux.write(TS_PID_VIDEO, video_frame(rng, size, i % 30 == 0)), 0);
    // audio_time lies in (rel - step, rel], so an audio PES leads the PCR by 26100 minus less than
    // one step: more than 24180 for AAC and more than 22500 for PCM.
    while (audio_time <= rel) {
      mux.s->audio.pts = c.start_clock + static_cast<uint32_t>(audio_time) + kDelay;
      const size_t n = c.audio == TsAudio::kAac ? 300 + rng() % 200 : audio_bytes_302m;
      ASSERT_GT(mux.write(mux.s->audio.pid, bytes(rng, n)), 0);
      audio_time += audio_step;
    }
  }
  const TsReport r = ts_check(mux.out);
  for (const auto& e : r.errors) ADD_FAILURE() << e;
  // At least PAT, PMT, PCR and one PES.
  ASSERT_GE(r.events.size(), 4u);

  // PAT, PMT and a PCR come before the first PES.
  EXPECT_EQ(r.events[0].kind, TsEvent::kPat);
  EXPECT_EQ(r.events[1].kind, TsEvent::kPmt);
  EXPECT_EQ(r.events[2].kind, TsEvent::kPcr);
  EXPECT_EQ(r.events[3].kind, TsEvent::kPes);

  // Tables repeat more than 9000 ticks apart and never more than 0.5 s.
  // A table's time is the PCR that follows it in the same write.
  std::vector<uint64_t> table_times;
  uint64_t pcr = 0;
  bool have_pcr = false;
  int pcr_toggles = 0;
  // 2 means no PCR has been seen yet, since a real 33rd bit is only 0 or 1.
  uint64_t last_bit = 2;
  std::map<uint32_t, std::vector<uint64_t>> pts;
  for (size_t i = 0; i < r.events.size(); ++i) {
    const TsEvent& e = r.events[i];
    if (e.kind == TsEvent::kPat) {
      // The first PCR after a PAT stands for that table's time.
      for (size_t j = i + 1; j < r.events.size(); ++j)
        if (r.events[j].kind == TsEvent::kPcr) {
          table_times.push_back(r.events[j].value);
          break;
        }
    } else if (e.kind == TsEvent::kPcr) {
      EXPECT_EQ(e.pid, TS_PID_PCR);
      if (have_pcr) EXPECT_GT(ts_diff33(e.value, pcr), 0) << "PCR going back at packet " << e.packet;
      const uint64_t bit = e.value >> 32;
      if (last_bit != 2 && bit != last_bit) ++pcr_toggles;
      last_bit = bit;
      pcr = e.value;
      have_pcr = true;
    } else if (e.kind == TsEvent::kPes) {
      ASSERT_TRUE(have_pcr) << "PES before any PCR";
      // The PTS must be ahead of the latest PCR, so the PES arrives before it is due, and ahead by
      // no more than kDelay.
      const int64_t lead = ts_diff33(e.value, pcr);
      EXPECT_GT(lead, 0) << "PES at packet " << e.packet << " arrives after its PTS";
      EXPECT_LE(lead, kDelay) << "PES at packet " << e.packet;
      pts[e.pid].push_back(e.value);
    }
  }
  // Ten seconds with gaps of at most 45000 ticks needs at least 20 tables; 10 is a loose floor.
  ASSERT_GE(table_times.size(), 10u);
  for (size_t i = 1; i < table_times.size(); ++i) {
    const int64_t gap = ts_diff33(table_times[i], table_times[i - 1]);
    EXPECT_GT(gap, 9000);
    EXPECT_LE(gap, 45000);
  }
  // Every stream's 33-bit PTS rises steadily; across the 32-bit wrap the
  // 33rd bit of each, and of the PCR, flips exactly once.
  for (const auto& [pid, list] : pts) {
    int toggles = 0;
    for (size_t i = 1; i < list.size(); ++i) {
      EXPECT_GT(ts_diff33(list[i], list[i - 1]), 0) << "PID " << pid << " PES " << i;
      EXPECT_LT(ts_diff33(list[i], list[i - 1]), 45000) << "PID " << pid << " PES " << i;
      if ((list[i] >> 32) != (list[i - 1] >> 32)) ++toggles;
    }
    // Only the wrap cases cross 2^32: aac_across_wrap starts 4 s below it and the PCM case about 1
    // s below, and the 10 s run passes it in both.
    EXPECT_EQ(toggles, c.start_clock > 0xF0000000u ? 1 : 0) << "PID " << pid;
    // The first PES of each stream has rel and audio_time 0, so its PTS is start_clock + kDelay,
    // compared on the low 32 bits.
    EXPECT_EQ(list.front() & 0xFFFFFFFFu, (c.start_clock + kDelay) & 0xFFFFFFFFu);
  }
  EXPECT_EQ(pts.size(), 2u);
  EXPECT_EQ(pcr_toggles, c.start_clock > 0xF0000000u ? 1 : 0);

  // The program map: the HDMV registration, video and audio entries.
  EXPECT_EQ(r.pcr_pid, TS_PID_PCR);
  EXPECT_EQ(r.pmt_pid, TS_PID_PMT);
  EXPECT_EQ(r.program_descriptors, (std::vector<uint8_t>{0x05, 0x04, 'H', 'D', 'M', 'V'}));
  ASSERT_EQ(r.streams.size(), 2u);
  EXPECT_EQ(r.streams[0].type, TS_TYPE_H264);
  EXPECT_EQ(r.streams[0].pid, TS_PID_VIDEO);
  EXPECT_EQ(r.streams[0].descriptors,
            (std::vector<uint8_t>{0x05, 0x08, 'H', 'D', 'M', 'V', 0xFF, 0x1B, 0x44, 0x3F, 0x28, 0x04, 100, 0x00,
                                  40, 0x3F, 0x2A, 0x02, 0x7E, 0xFF}));
  // One video PES per written frame.
  const auto& video_pes = r.pes.at(TS_PID_VIDEO);
  EXPECT_EQ(video_pes.size(), 300u);
  EXPECT_EQ(video_pes[0].stream_id, 0xE0);
  if (c.audio == TsAudio::kAac) {
    EXPECT_EQ(r.streams[1].type, TS_TYPE_AAC);
    EXPECT_EQ(r.streams[1].pid, TS_PID_AUDIO);
    EXPECT_TRUE(r.streams[1].descriptors.empty());
    EXPECT_EQ(r.pes.at(TS_PID_AUDIO)[0].stream_id, 0xA0);
  } else {
    EXPECT_EQ(r.streams[1].type, TS_TYPE_PRIVATE_PES);
    EXPECT_EQ(r.streams[1].pid, TS_PID_PCM);
    EXPECT_EQ(ts_find_descriptor(r.streams[1].descriptors, 0x05),
              (std::vector<uint8_t>{0x05, 0x04, 'B', 'S', 'S', 'D'}));
    EXPECT_EQ(ts_find_descriptor(r.streams[1].descriptors, 0x0A),
              (std::vector<uint8_t>{0x0A, 0x04, 'u', 'n', 'd', 0x00}));
    // Every 302M PES opens with an adaptation field whose flags byte is 0x40, the random access
    // indicator.
    for (const auto& p : r.pes.at(TS_PID_PCM)) {
      EXPECT_EQ(p.stream_id, 0xBD);
      EXPECT_TRUE(p.first_has_af);
      EXPECT_EQ(p.first_af_flags, 0x40);
    }
  }
  // Key frames carry the transport_priority bit.
  int key_starts = 0;
  for (const auto& e : r.events)
    if (e.kind == TsEvent::kPes && e.pid == TS_PID_VIDEO && e.priority) ++key_starts;
  // 300 frames with a key frame every 30th.
  EXPECT_EQ(key_starts, 10);
}

INSTANTIATE_TEST_SUITE_P(Runs, TsMuxRun,
                         ::testing::Values(RunCase{"aac", TsAudio::kAac, 0},
                                           RunCase{"pcm302m", TsAudio::kPcm302m, 0},
                                           RunCase{"aac_across_wrap", TsAudio::kAac, 0xFFFFFFFFu - 4 * 90000},
                                           RunCase{"pcm302m_across_wrap", TsAudio::kPcm302m,
                                                   0xFFFFFFFFu - 90000 - 17}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Packet layout of single PES packets. A second write at the same clock
// produces no tables and no PCR, so its output is the PES alone.

std::vector<uint8_t> pes_alone(TestMux& mux, uint32_t pid, const std::vector<uint8_t>& frame) {
  // The throwaway write on the video PID puts out the tables, the PCR and a short PES. Clearing
  // out and writing again at the same clock leaves only the PES of frame. PTS moves from 5000 to
  // 8000 so the second PES follows the first.
  mux.s->clock = 1000;
  mux.s->video.pts = mux.s->audio.pts = 5000;
  std::vector<uint8_t> first = {0, 0, 1, 0x09, 0x00};
  mux.write(TS_PID_VIDEO, first);
  mux.out.clear();
  mux.s->video.pts = mux.s->audio.pts = 8000;
  mux.write(pid, frame);
  return mux.out;
}

TEST(TsMux, StuffingFillsTheLastPacketExactly) {
  struct Case {
    size_t payload;
    size_t packets;
    int af_length;  // -1: no adaptation field
  } cases[] = {
      {184 - 14 - 6, 1, -1},  // header 14 + delimiter 6 fill one packet
      {184 - 14 - 6 - 1, 1, 0},
      {184 - 14 - 6 - 2, 1, 1},
      {184 - 14 - 6 - 10, 1, 9},
      {184 - 14 - 6 + 1, 2, 182},
      {184 - 14 - 6 + 184, 2, -1},
  };
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    TestMux mux(TsAudio::kAac);
    const auto frame = video_frame(rng, c.payload, false);
    const auto out = pes_alone(mux, TS_PID_VIDEO, frame);
    ASSERT_EQ(out.size(), c.packets * 188);
    const uint8_t* last = &out[out.size() - 188];
    // Byte 3 holds adaptation_field_control: 0x10 means payload only, 0x30 means adaptation field
    // then payload. For example, 163 frame bytes leave one byte spare, filled by a field of length
    // 0. 165 bytes overflow by one, so the second packet carries 1 byte behind a 182-byte field
    // (183 - 1).
    if (c.af_length < 0) {
      EXPECT_EQ(last[3] & 0x30, 0x10);
    } else {
      EXPECT_EQ(last[3] & 0x30, 0x30);
      EXPECT_EQ(last[4], c.af_length);
      // A field longer than its length byte starts with a zero flags byte.
      if (c.af_length > 0) EXPECT_EQ(last[5], 0x00);
    }
    // The packets are whole and carry the frame behind the delimiter.
    const TsReport r = ts_check(out);
    EXPECT_TRUE(r.errors.empty()) << r.errors[0];
    const auto& pes = r.pes.at(TS_PID_VIDEO).at(0);
    // Every case frame starts with 0x41, so a 6-byte delimiter precedes it.
    ASSERT_EQ(pes.payload.size(), 6 + c.payload);
    EXPECT_EQ(std::vector<uint8_t>(pes.payload.begin() + 6, pes.payload.end()), frame);
  }
}

TEST(TsMux, AccessUnitDelimiterByFirstNal) {
  struct Case {
    std::vector<uint8_t> head;
    int delimiter;  // second byte of the delimiter, -1 none
  } cases[] = {
      {{0, 0, 0, 1, 0x67}, 0x10},  // sequence parameter set first: an IDR access unit
      {{0, 0, 0, 1, 0x41}, 0x30},  // non-IDR slice
      {{0, 0, 0, 1, 0x65}, -1},    // IDR slice without parameter sets
      {{0, 0, 0, 1, 0x09}, -1},    // already delimited
      {{0, 0, 1, 0x41, 0x00}, -1}, // three-byte start code
  };
  for (const auto& c : cases) {
    TestMux mux(TsAudio::kAac);
    std::vector<uint8_t> frame = c.head;
    // Pads each head to a 300-byte frame, which fits in two packets.
    frame.resize(300, 0xAB);
    const TsReport r = ts_check(pes_alone(mux, TS_PID_VIDEO, frame));
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    const auto& pes = r.pes.at(TS_PID_VIDEO).at(0);
    // The header is 14 bytes whether or not a delimiter is added.
    EXPECT_EQ(pes.header.size(), 14u);
    if (c.delimiter < 0) {
      EXPECT_EQ(pes.payload, frame);
    } else {
      const std::vector<uint8_t> aud = {0, 0, 0, 1, 0x09, static_cast<uint8_t>(c.delimiter)};
      EXPECT_EQ(std::vector<uint8_t>(pes.payload.begin(), pes.payload.begin() + 6), aud);
      EXPECT_EQ(std::vector<uint8_t>(pes.payload.begin() + 6, pes.payload.end()), frame);
    }
  }
}

TEST(TsMux, PesLongerThan65535HasLengthZero) {
  TestMux mux(TsAudio::kAac);
  std::mt19937 rng(5);
  const auto big = video_frame(rng, 70000, true);
  const auto small = video_frame(rng, 65000, false);
  const TsReport r = ts_check(pes_alone(mux, TS_PID_VIDEO, big));
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  // 70000 + 6 delimiter bytes overflow the 16-bit length field, so it is written as 0.
  EXPECT_EQ(r.pes.at(TS_PID_VIDEO).at(0).declared_length, 0u);
  EXPECT_EQ(r.pes.at(TS_PID_VIDEO).at(0).payload.size(), 70006u);
  TestMux mux2(TsAudio::kAac);
  const TsReport r2 = ts_check(pes_alone(mux2, TS_PID_VIDEO, small));
  // The length counts what follows the first 6 bytes (start code, stream id, length). Here that is
  // 8 more header bytes, the 6-byte delimiter and 65000 frame bytes, 65014 in all.
  EXPECT_EQ(r2.pes.at(TS_PID_VIDEO).at(0).declared_length, 65000u + 14 + 6 - 6);
}

// The 302M unpacking of an independent decoder: two 16-bit samples from 5
// bit-reversed bytes.
uint8_t rev(uint8_t b) {
  // Mirrors the bit order: bit i moves to bit 7 - i.
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (b & (1 << i)) r |= static_cast<uint8_t>(0x80 >> i);
  return r;
}

TEST(TsMux, Smpte302mPacksEveryPairAndMarksBlockStarts) {
  TestMux mux(TsAudio::kPcm302m);
  std::mt19937 rng(11);
  std::vector<uint8_t> pcm;
  std::vector<uint8_t> block = bytes(rng, 4096);
  block[0] = 0x00, block[1] = 0x80, block[2] = 0xFF, block[3] = 0x7F;  // full scale both ways
  const auto first = pes_alone(mux, TS_PID_PCM, block);
  pcm = block;
  std::vector<uint8_t> out = first;
  for (int i = 0; i < 3; ++i) {
    auto b = bytes(rng, 4096);
    pcm.insert(pcm.end(), b.begin(), b.end());
    mux.out.clear();
    mux.s->audio.pts += 3840;
    ASSERT_GT(mux.write(TS_PID_PCM, b), 0);
    out.insert(out.end(), mux.out.begin(), mux.out.end());
  }
  const TsReport r = ts_check(out);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  const auto& list = r.pes.at(TS_PID_PCM);
  ASSERT_EQ(list.size(), 4u);
  std::vector<uint8_t> decoded;
  size_t pair = 0;
  for (const auto& pes : list) {
    // 4096 bytes hold 1024 sample pairs at 5 bytes each, which is 5120, plus the 4-byte header.
    ASSERT_EQ(pes.payload.size(), 5124u);  // 4096 + 1024 + the AES3 header
    // The declared length counts the header past its first 6 bytes, plus the payload.
    EXPECT_EQ(pes.declared_length, pes.header.size() - 6 + 5124);
    EXPECT_EQ(pes.header.size(), 14u);  // no PES extension for 302M
    EXPECT_EQ(std::vector<uint8_t>(pes.payload.begin(), pes.payload.begin() + 4),
              (std::vector<uint8_t>{0x14, 0x00, 0x00, 0x00}));  // 5120 bytes, 2 channels, 16 bits
    EXPECT_EQ(pes.first_af_length, 1);
    EXPECT_EQ(pes.first_af_flags, 0x40);
    // pair keeps counting across PES packets, so block starts are checked over the whole stream:
    // pairs 0, 192, 384 and so on.
    for (size_t i = 4; i + 5 <= pes.payload.size(); i += 5, ++pair) {
      const uint8_t* b = &pes.payload[i];
      // The first sample is bytes 0 and 1 bit-reversed, low byte first. The second is the high
      // nibble of byte 4, byte 3 and the low nibble of byte 2, each bit-reversed. Bit 4 of byte 2
      // flags a block start.
      const uint16_t s0 = static_cast<uint16_t>((rev(b[1]) << 8) | rev(b[0]));
      const uint16_t s1 = static_cast<uint16_t>((rev(b[4] & 0xF0) << 12) | (rev(b[3]) << 4) | (rev(b[2]) >> 4));
      decoded.push_back(static_cast<uint8_t>(s0));
      decoded.push_back(static_cast<uint8_t>(s0 >> 8));
      decoded.push_back(static_cast<uint8_t>(s1));
      decoded.push_back(static_cast<uint8_t>(s1 >> 8));
      EXPECT_EQ((b[2] & 0x10) != 0, pair % 192 == 0) << "pair " << pair;
    }
  }
  // The decoded little-endian samples must equal the input bytes.
  EXPECT_EQ(decoded, pcm);
}

TEST(TsMux, Smpte302mShortBlockStuffsItsFirstPacket) {
  // A block whose PES fits one packet: the adaptation field grows to the
  // length it needs, still with the random access indicator.
  for (size_t len : {4u, 40u, 128u, 132u, 136u}) {
    SCOPED_TRACE(len);
    TestMux mux(TsAudio::kPcm302m);
    std::mt19937 rng(static_cast<unsigned>(len));
    const auto block = bytes(rng, len);
    const auto out = pes_alone(mux, TS_PID_PCM, block);
    const TsReport r = ts_check(out);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0];
    const auto& pes = r.pes.at(TS_PID_PCM).at(0);
    // Each 4 input bytes pack into 5, plus the 4-byte header, so 128 bytes become 164.
    const size_t packed = len * 5 / 4 + 4;
    EXPECT_EQ(pes.payload.size(), packed);
    EXPECT_EQ(pes.first_af_flags, 0x40);
    // 184 payload bytes, less a 2-byte adaptation field (length and flags) and the 14-byte PES
    // header, leave 168.
    const size_t fits = 184 - 2 - 14;
    if (packed <= fits) {
      EXPECT_EQ(out.size(), 188u);
      // The field length can cover 183 bytes, so 128 bytes packed to 164 leave a field of 183 - 14
      // - 164 = 5. 132 bytes pack to 169 and spill into a second packet, so the first packet keeps
      // the minimal field of length 1.
      EXPECT_EQ(pes.first_af_length, 183 - 14 - packed);
    } else {
      EXPECT_EQ(pes.first_af_length, 1);
    }
  }
}

TEST(TsMux, PrivatePcmOutside302mCarriesOneExtension) {
  TestMux mux(TsAudio::kAac);
  // A private PCM PID and stream type set on an AAC mux, so 302M packing does not apply.
  mux.s->audio.pid = TS_PID_PCM;
  mux.s->audio.stream_type = TS_TYPE_PRIVATE_PES;
  std::mt19937 rng(2);
  auto out = pes_alone(mux, TS_PID_PCM, bytes(rng, 1000));
  mux.out.clear();
  mux.write(TS_PID_PCM, bytes(rng, 1000));
  out.insert(out.end(), mux.out.begin(), mux.out.end());
  const TsReport r = ts_check(out);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  const auto& list = r.pes.at(TS_PID_PCM);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].stream_id, 0xBD);
  // Only the first PES carries 9 extra header bytes, with the PES extension flag (bit 0 of byte 7)
  // set; the next one has the plain 14-byte header.
  EXPECT_EQ(list[0].header.size(), 14u + 9);
  EXPECT_EQ(list[0].header[7] & 0x01, 0x01);
  EXPECT_EQ(std::vector<uint8_t>(list[0].header.begin() + 14, list[0].header.begin() + 17),
            (std::vector<uint8_t>{0x1E, 0x60, 0x3A}));
  EXPECT_EQ(list[1].header.size(), 14u);
  EXPECT_EQ(list[0].payload.size(), 1000u);
}

TEST(TsMux, FrameThatDoesNotFitIsRefusedAndLeavesNoTrace) {
  std::mt19937 rng(9);
  const auto frame = video_frame(rng, 5000, true);
  TestMux a(TsAudio::kAac), b(TsAudio::kAac);
  for (TestMux* m : {&a, &b}) {
    m->s->clock = 900;
    m->s->video.pts = 9000;
  }
  // Tables, PCR and 28 packets do not fit in 30 packets' room.
  std::vector<uint8_t> small(30 * 188);
  // 5000 + 14 + 6 = 5020 bytes need 28 packets of 184; with PAT, PMT and PCR that makes 31, more
  // than 30.
  EXPECT_EQ(tsmux_write(a.s, TS_PID_VIDEO, small.data(), small.size(), frame.data(), 5000), -ENOSPC);
  ASSERT_GT(a.write(TS_PID_VIDEO, frame), 0);
  ASSERT_GT(b.write(TS_PID_VIDEO, frame), 0);
  // After its refusal, a must write exactly what a fresh b writes, so the refused call changed no
  // state that shows in the output.
  EXPECT_EQ(a.out, b.out);
  // The bound a reader sizes its buffer with holds the worst case.
  for (uint32_t len : {1u, 183u, 5000u, 1u << 20}) {
    TestMux m(TsAudio::kPcm302m);
    const auto data = bytes(rng, len);
    std::vector<uint8_t> dst(tsmux_max_output(len));
    m.s->clock = 900;
    EXPECT_GT(tsmux_write(m.s, TS_PID_VIDEO, dst.data(), dst.size(), data.data(), len), 0);
    // 9001 ticks is past the 9000-tick minimum table gap the run test asserts, so this write may
    // carry tables again. PCM on a 302M mux also grows by 5/4.
    m.s->clock = 900 + 9001;
    EXPECT_GT(tsmux_write(m.s, TS_PID_PCM, dst.data(), dst.size(), data.data(), len), 0);
  }
}

TEST(TsMux, BadArgumentsAndForeignPids) {
  TestMux mux(TsAudio::kAac);
  uint8_t dst[188 * 8];
  const uint8_t data[4] = {1, 2, 3, 4};
  // A null destination, null data or zero length each return 0.
  EXPECT_EQ(tsmux_write(mux.s, TS_PID_VIDEO, nullptr, 100, data, 4), 0);
  EXPECT_EQ(tsmux_write(mux.s, TS_PID_VIDEO, dst, sizeof dst, nullptr, 4), 0);
  EXPECT_EQ(tsmux_write(mux.s, TS_PID_VIDEO, dst, sizeof dst, data, 0), 0);
  // A PID of no stream: the tables and the PCR, no PES.
  mux.s->clock = 900;
  const int n = tsmux_write(mux.s, 0x1234, dst, sizeof dst, data, 4);
  // PAT, PMT and PCR, one packet each.
  EXPECT_EQ(n, 3 * 188);
  const TsReport r = ts_check(std::span<const uint8_t>(dst, n));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.pes.empty());
}

TEST(TsMux, SelectionInformationWhenEnabled) {
  TestMux mux(TsAudio::kAac);
  mux.s->sit_enable = 1;
  std::mt19937 rng(4);
  // 91 frames over 3 s, from t = 0 to 270000.
  for (uint32_t t = 0; t <= 3 * 90000; t += 3000) {
    mux.s->clock = t + 900;
    mux.s->video.pts = t + 9000;
    mux.write(TS_PID_VIDEO, video_frame(rng, 300, false));
  }
  const TsReport r = ts_check(mux.out);
  ASSERT_TRUE(r.errors.empty()) << r.errors[0];
  int sits = 0;
  for (const auto& e : r.events) sits += e.kind == TsEvent::kSit;
  EXPECT_EQ(sits, 3);  // at the start, then each time more than a second has passed
  // std::end minus 1 drops the literal's terminating NUL, so only its visible bytes are searched
  // for.
  const auto it = std::search(mux.out.begin(), mux.out.end(), std::begin("kest6339"), std::end("kest6339") - 1);
  EXPECT_NE(it, mux.out.end());
}

TEST(TsMux, ProgramStreamPacks) {
  TestMux mux(TsAudio::kPcm302m);
  mux.s->program_stream = 1;
  const uint32_t clock = 0x12345678;
  mux.s->clock = clock;
  mux.s->video.pts = clock + 9000;
  std::vector<uint8_t> frame = {0, 0, 0, 1, 0x41, 1, 2, 3};
  // Pack header 14, system header 18, PES header 14, a 6-byte delimiter (the frame starts with
  // 0x41) and the 8-byte frame.
  ASSERT_EQ(mux.write(TS_PID_VIDEO, frame), 14 + 18 + 14 + 6 + 8);
  const auto& o = mux.out;
  EXPECT_EQ(std::vector<uint8_t>(o.begin(), o.begin() + 4), (std::vector<uint8_t>{0, 0, 1, 0xBA}));
  // The system clock reference, read back as a decoder would.
  const uint64_t scr = (static_cast<uint64_t>((o[4] >> 3) & 7) << 30) | (static_cast<uint64_t>(o[4] & 3) << 28) |
                       (o[5] << 20) | (((o[6] >> 3) & 0x1F) << 15) | ((o[6] & 3) << 13) | (o[7] << 5) |
                       (o[8] >> 3);
  EXPECT_EQ(scr, clock);
  // The leading '01' bits and the marker bits of an MPEG-2 pack header.
  EXPECT_EQ(o[4] & 0xC4, 0x44);
  EXPECT_EQ(o[6] & 0x04, 0x04);
  EXPECT_EQ(o[8] & 0x04, 0x04);
  // The system header follows the 14-byte pack header; the video PES starts at 14 + 18 = 32.
  EXPECT_EQ(std::vector<uint8_t>(o.begin() + 14, o.begin() + 18), (std::vector<uint8_t>{0, 0, 1, 0xBB}));
  EXPECT_EQ(o[14 + 15], 0xBD);
  EXPECT_EQ(o[32 + 3], 0xE0);
  // Same clock: no new pack. PCM goes out as LPCM with its samples swapped.
  mux.out.clear();
  mux.s->audio.pts = clock + 9000;
  std::vector<uint8_t> pcm(700);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  // PES header 14, a 7-byte LPCM header, then the 700 sample bytes.
  ASSERT_EQ(mux.write(TS_PID_PCM, pcm), 14 + 7 + 700);
  const auto& a = mux.out;
  EXPECT_EQ(a[3], 0xBD);
  const uint8_t* lpcm = &a[14];
  EXPECT_EQ(lpcm[5], 0x01);
  EXPECT_EQ(lpcm[6], 0x80);
  // lpcm[5] is the byte lpcm_format_byte gives for 48 kHz 16-bit stereo; lpcm[2..3] is the first
  // frame's offset plus 4.
  EXPECT_EQ(lpcm[0], 0xA0);
  EXPECT_EQ(lpcm[1], 3);  // frames start at 0, 320, 640
  EXPECT_EQ((lpcm[2] << 8) | lpcm[3], 4);
  EXPECT_EQ(lpcm[4], 0);
  // Samples are byte-swapped: input bytes 0 and 1 arrive as 1 and 0.
  EXPECT_EQ(lpcm[7], 1);
  EXPECT_EQ(lpcm[8], 0);
  mux.out.clear();
  ASSERT_GT(mux.write(TS_PID_PCM, pcm), 0);
  const uint8_t* lpcm2 = &mux.out[14];
  EXPECT_EQ(lpcm2[1], 2);                        // 700 carried: next frame at 260, then 580
  EXPECT_EQ((lpcm2[2] << 8) | lpcm2[3], 260 + 4);
  // This byte was 0 on the first block and is 3 here, the number of frames the first block began.
  EXPECT_EQ(lpcm2[4], 3);

  struct F {
    int rate, bits, ch, want;
  } formats[] = {{48000, 16, 2, 0x01}, {96000, 24, 8, 0x97}, {44100, 20, 1, 0x60},
                 {32000, 16, 6, 0x35}, {22050, 16, 2, -1},   {48000, 8, 2, -1},
                 {48000, 16, 0, -1},   {48000, 16, 9, -1}};
  // Rates, depths or channel counts outside the supported set give -1: 22050 Hz, 8 bits, and 0 or
  // 9 channels are each refused.
  for (const auto& f : formats) EXPECT_EQ(lpcm_format_byte(f.rate, f.bits, f.ch), f.want);
}

}  // namespace
