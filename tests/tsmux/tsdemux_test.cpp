// The demultiplexer over streams the multiplexer wrote, and over hand-made
// and damaged packets: what it reports complete, what it copies, and that
// no length read from the stream takes it outside its packet or section.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "core/crc.h"
#include "record/mux/tsdemux.h"
#include "tests/support/log_text.h"
#include "tests/support/tsmux_fixture.h"

namespace {

// One reported PES, copied out of the window so it outlives the scan.
struct Pes {
  uint32_t pid;
  uint32_t pts;
  bool key;
  std::vector<uint8_t> payload;
};

// Every PES the scan reports in one window, copied.
std::vector<Pes> demux_all(TsDemuxState* s, std::span<const uint8_t> w) {
  std::vector<Pes> out;
  // tsdemux_next returns 0 once nothing more is complete. The guard turns a scan that keeps
  // reporting into a test failure instead of a hang.
  for (int guard = 0; guard < 100000; ++guard) {
    const uint32_t pid = tsdemux_next(s, w);
    if (!pid)
      return out;
    // The buffer is sized to exactly the reported length, so the read must fill all of it.
    std::vector<uint8_t> buf(s->result.length);
    const uint32_t n = tsdemux_read(s, pid, buf, w);
    EXPECT_EQ(n, s->result.length);
    out.push_back({pid, s->result.pts, s->result.key != 0, buf});
  }
  ADD_FAILURE() << "the scan never ends";
  return out;
}

// An Annex B access unit: the 00 00 00 01 start code, one NAL header byte, then n - 5 bytes of
// fill. n must be at least 5.
std::vector<uint8_t> frame(uint8_t nal, uint32_t n, uint8_t fill) {
  std::vector<uint8_t> au(n, fill);
  au[0] = au[1] = au[2] = 0;
  au[3] = 1;
  au[4] = nal;
  return au;
}

// A short recording: pictures every 3000 ticks (key frames every 5), AAC-sized
// sound frames between them.
std::vector<uint8_t> recording(int pictures, TestMux& m, uint32_t picture_size = 3000) {
  int a = 0;
  for (int i = 0; i < pictures; ++i) {
    // Sound frame a goes out before picture i while a*1920 <= i*3000. Picture 0 is preceded by
    // frame 0, picture 1 by frame 1, picture 2 by frames 2 and 3. For 12 pictures this stops at a
    // = 17 (32640 <= 33000), which gives 18 frames.
    for (; a * 1920 <= i * 3000; ++a) {
      m.s->clock = uint32_t(a) * 1920;
      m.s->audio.pts = m.s->clock;
      m.write(TS_PID_AUDIO, std::vector<uint8_t>(400, uint8_t(a)));
    }
    m.s->clock = uint32_t(i) * 3000;
    m.s->video.pts = m.s->clock;
    // Key pictures (every fifth) are the ones marked with transport_priority.
    m.s->video.priority = i % 5 == 0;
    m.write(TS_PID_VIDEO, frame(i % 5 == 0 ? 0x65 : 0x41, picture_size, uint8_t(i)));
  }
  return m.out;
}

class TsDemux : public ::testing::Test {
 protected:
  // Each test gets a freshly allocated demultiplexer.
  void SetUp() override { s = tsdemux_alloc(); }
  void TearDown() override { tsdemux_free(s); }
  TsDemuxState* s = nullptr;
};

TEST_F(TsDemux, ReadsBackWhatTheMultiplexerWrote) {
  TestMux m(TsAudio::kAac);
  const std::vector<uint8_t> ts = recording(12, m);
  const std::vector<Pes> got = demux_all(s, ts);
  EXPECT_EQ(s->pmt_pid, TS_PID_PMT);
  EXPECT_EQ(s->pcr_pid, TS_PID_PCR);
  EXPECT_EQ(s->program_number, 1u);
  EXPECT_EQ(s->video.pid, TS_PID_VIDEO);
  EXPECT_EQ(s->video.stream_type, TS_TYPE_H264);
  EXPECT_EQ(s->audio.pid, TS_PID_AUDIO);
  EXPECT_EQ(s->audio.stream_type, TS_TYPE_AAC);
  EXPECT_EQ(s->avc_profile, 100);
  EXPECT_EQ(s->avc_level, 40);
  int v = 0, a = 0;
  for (const Pes& p : got) {
    if (p.pid == TS_PID_VIDEO) {
      EXPECT_EQ(p.pts, uint32_t(v) * 3000);
      EXPECT_EQ(p.key, v % 5 == 0);
      // Key pictures use NAL header 0x65 and the others 0x41, matching the key flag checked above.
      const std::vector<uint8_t> au = frame(v % 5 == 0 ? 0x65 : 0x41, 3000, uint8_t(v));
      // A delimiter (6 bytes) leads every non-IDR picture.
      ASSERT_EQ(p.payload.size(), au.size() + (v % 5 == 0 ? 0 : 6)) << v;
      // Only the tail is compared, because any leading delimiter is the multiplexer's addition.
      EXPECT_TRUE(std::equal(au.begin(), au.end(), p.payload.end() - long(au.size()))) << v;
      v++;
    } else {
      ASSERT_EQ(p.pid, TS_PID_AUDIO);
      EXPECT_EQ(p.pts, uint32_t(a) * 1920);
      EXPECT_EQ(p.payload, std::vector<uint8_t>(400, uint8_t(a)));
      a++;
    }
  }
  // The last picture has a declared length: no end of data is needed.
  EXPECT_EQ(v, 12);
  // 18 is the count traced in recording for 12 pictures.
  EXPECT_EQ(a, 18);
  EXPECT_EQ(s->video.cc_errors + s->audio.cc_errors, 0u);
}

// The same stream through windows that slide over it in steps of odd sizes,
// the prefix dropped as the file reader drops it, gives the same PES.
TEST_F(TsDemux, SlidingWindowsGiveTheSamePes) {
  TestMux m(TsAudio::kAac);
  // Pictures of 20000 bytes make each video PES span many packets and cross window boundaries.
  const std::vector<uint8_t> ts = recording(20, m, 20000);
  TsDemuxState* whole = tsdemux_alloc();
  const std::vector<Pes> expect = demux_all(whole, ts);
  tsdemux_free(whole);
  // The steps are: less than a window of whole packets, a size that leaves every cut 5 bytes into
  // a packet, and a large one.
  for (const size_t step : {size_t(1000), size_t(188 * 7 + 5), size_t(65536)}) {
    SCOPED_TRACE(step);
    TsDemuxState* t = tsdemux_alloc();
    std::vector<uint8_t> w;
    size_t fed = 0;
    std::vector<Pes> got;
    // The loop runs until everything is fed and end_of_data is set. The PES still pending is
    // drained after the loop.
    for (int guard = 0; guard < 100000 && (fed < ts.size() || !t->end_of_data); ++guard) {
      std::vector<Pes> part = demux_all(t, w);
      got.insert(got.end(), part.begin(), part.end());
      // Bytes before keep_from are no longer needed. They are erased from the window, and the
      // state is shifted by the same amount so that the offsets it holds still point at the same
      // bytes.
      const uint32_t keep = tsdemux_keep_from(t);
      w.erase(w.begin(), w.begin() + keep);
      tsdemux_shift(t, keep);
      const size_t n = std::min(step, ts.size() - fed);
      w.insert(w.end(), ts.begin() + long(fed), ts.begin() + long(fed + n));
      fed += n;
      // end_of_data is raised only after a round that fed nothing, so the last unbounded video PES
      // can complete only once the whole stream is in.
      if (n == 0)
        t->end_of_data = 1;
    }
    std::vector<Pes> tail = demux_all(t, w);
    got.insert(got.end(), tail.begin(), tail.end());
    ASSERT_EQ(got.size(), expect.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].pid, expect[k].pid) << k;
      EXPECT_EQ(got[k].pts, expect[k].pts) << k;
      EXPECT_EQ(got[k].payload, expect[k].payload) << k;
    }
    tsdemux_free(t);
  }
}

// Packets made by hand: a header, an optional adaptation field and a payload.
std::vector<uint8_t> packet(uint32_t pid, bool start, uint8_t cc, std::vector<uint8_t> payload,
                            std::vector<uint8_t> af = {}, bool with_af = false) {
  // 0xFF fill makes any unused adaptation-field bytes stuffing. The payload must fit in 184 bytes,
  // or 183 with an adaptation field.
  std::vector<uint8_t> p(TS_PACKET_SIZE, 0xFF);
  p[0] = 0x47;
  p[1] = uint8_t((start ? 0x40 : 0) | (pid >> 8));
  p[2] = uint8_t(pid);
  // Any payload shorter than 184 bytes forces an adaptation field to take up the slack.
  const bool has_af = with_af || !af.empty() || payload.size() < 184;
  p[3] = uint8_t((has_af ? 0x30 : 0x10) | (cc & 0x0F));
  size_t at = 4;
  if (has_af) {
    // One of the 184 bytes is the length byte itself. For example, a 170-byte payload gives afl 13
    // and starts at byte 18.
    const size_t afl = 183 - payload.size();
    p[4] = uint8_t(afl);
    if (afl > 0) {
      // The first af byte is the flags byte, 0 when none is given. Further bytes are copied only
      // while they stay inside afl.
      p[5] = af.empty() ? 0 : af[0];
      for (size_t k = 1; k < af.size() && 5 + k < 5 + afl; ++k)
        p[5 + k] = af[k];
    }
    at = 5 + afl;
  }
  std::copy(payload.begin(), payload.end(), p.begin() + long(at));
  return p;
}

// A section with its pointer field and CRC.
std::vector<uint8_t> section(uint8_t table_id, std::vector<uint8_t> body) {
  // len counts the body plus the 4-byte CRC. A PAT body of 9 bytes gives len 13 and a 17-byte
  // vector including the pointer field.
  const size_t len = body.size() + 4;
  std::vector<uint8_t> sec(1 + 3 + len);
  sec[0] = 0x00;  // pointer field
  sec[1] = table_id;
  sec[2] = uint8_t(0xB0 | (len >> 8));
  sec[3] = uint8_t(len);
  std::copy(body.begin(), body.end(), sec.begin() + 4);
  // The CRC covers table_id through the end of the body, excluding the pointer field.
  store_be32(&sec[4 + body.size()], crc32_mpeg2(&sec[1], long(3 + body.size())));
  return sec;
}

std::vector<uint8_t> pat(uint32_t pmt) {
  // A single-program PAT for program 1, whose PMT PID carries the 0xE0 reserved bits.
  return section(0x00, {0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, uint8_t(0xE0 | (pmt >> 8)), uint8_t(pmt)});
}

// A PMT of (type, PID, descriptors) entries.
struct Entry {
  uint8_t type;
  uint32_t pid;
  std::vector<uint8_t> desc;
};
std::vector<uint8_t> pmt(std::vector<Entry> entries, uint32_t pcr = 0x1011) {
  // Program 1 with the given PCR PID and an empty program descriptor loop. Each entry then adds 5
  // bytes plus its descriptors.
  std::vector<uint8_t> body = {0x00, 0x01, 0xC1, 0x00, 0x00, uint8_t(0xE0 | (pcr >> 8)), uint8_t(pcr), 0xF0, 0x00};
  for (const Entry& e : entries) {
    body.insert(body.end(), {e.type, uint8_t(0xE0 | (e.pid >> 8)), uint8_t(e.pid), uint8_t(0xF0 | (e.desc.size() >> 8)),
                             uint8_t(e.desc.size())});
    body.insert(body.end(), e.desc.begin(), e.desc.end());
  }
  return section(0x02, body);
}

// A PES start: header with a PTS, declared length (0: unbounded), and payload bytes.
std::vector<uint8_t> pes(uint8_t stream_id, uint32_t pts, uint32_t payload_len, bool bounded, uint8_t fill,
                         size_t here) {
  // The 9-byte fixed header with only the PTS flag set and 5 bytes of optional header. payload_len
  // is what the header declares; here is how many fill bytes actually follow in this packet.
  std::vector<uint8_t> h = {0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5};
  // The 8 covers the 3 flag and length bytes plus the 5 PTS bytes. pes(0xC0, 100, 200, true, 1,
  // 170) declares 208 but carries only 170 bytes, leaving 30 for the next packet.
  const uint32_t length = bounded ? payload_len + 8 : 0;
  h[4] = uint8_t(length >> 8);
  h[5] = uint8_t(length);
  // The 33-bit PTS is split 3/15/15 with marker bits. The resulting 14-byte header plus 170
  // payload bytes fills one packet exactly.
  h.insert(h.end(), {uint8_t(0x21 | ((pts >> 29) & 0x0E)), uint8_t(pts >> 22), uint8_t((pts >> 14) | 1),
                     uint8_t(pts >> 7), uint8_t((pts << 1) | 1)});
  h.insert(h.end(), here, fill);
  return h;
}

void append(std::vector<uint8_t>& to, const std::vector<uint8_t>& p) { to.insert(to.end(), p.begin(), p.end()); }

// kV is also the PCR PID that pmt() uses by default.
constexpr uint32_t kV = 0x1011, kA = 0x1100, kPmt = 0x100;

// PAT, PMT (H.264 on kV, AAC on kA), then the packets given.
std::vector<uint8_t> with_tables(const std::vector<std::vector<uint8_t>>& packets) {
  // PAT and PMT each sit in one packet with continuity counter 0.
  std::vector<uint8_t> ts;
  append(ts, packet(0, true, 0, pat(kPmt)));
  append(ts, packet(kPmt, true, 0, pmt({{0x1B, kV, {}}, {0x0F, kA, {}}})));
  for (const auto& p : packets)
    append(ts, p);
  return ts;
}

// The Part's edge cases and the file reader's needs, one stream each.
TEST_F(TsDemux, CompletionTable) {
  struct Row {
    const char* name;
    std::vector<uint8_t> ts;
    bool end_of_data;
    // Payload lengths are compared, not contents.
    std::vector<std::pair<uint32_t, uint32_t>> expect;  // (PID, length) reported in order
    // The text must appear exactly once. An empty string instead requires that no "verify_cc"
    // appears at all.
    std::string log;
    int32_t video_pid = -1;  // the video PID it must end with (-1: not checked)
  } rows[] = {
      {"unbounded video ends at the next PES start",
       with_tables({packet(kV, true, 0, pes(0xE0, 100, 0, false, 1, 170)), packet(kV, false, 1, std::vector<uint8_t>(184, 2)),
                    packet(kV, true, 2, pes(0xE0, 200, 0, false, 3, 170))}),
       false,
       {{kV, 170 + 184}},
       ""},
      {"unbounded video ends at the end of data",
       with_tables({packet(kV, true, 0, pes(0xE0, 100, 0, false, 1, 170))}), true, {{kV, 170}}, ""},
      {"without the end of data the last unbounded PES waits",
       with_tables({packet(kV, true, 0, pes(0xE0, 100, 0, false, 1, 170))}), false, {}, ""},
      {"bounded sound ends in the packet with its last byte",
       with_tables({packet(kA, true, 0, pes(0xC0, 100, 200, true, 1, 170)), packet(kA, false, 1, std::vector<uint8_t>(30, 2))}),
       false,
       {{kA, 200}},
       ""},
      {"a missing video packet: one continuity message, the scan goes on",
       with_tables({packet(kV, true, 0, pes(0xE0, 100, 0, false, 1, 170)), packet(kV, false, 2, std::vector<uint8_t>(184, 2)),
                    packet(kV, true, 3, pes(0xE0, 200, 0, false, 3, 170))}),
       false,
       {{kV, 170 + 184}},
       "verify_cc: PID=1011 expected cc=1 actual=2\n"},
      {"a bounded PES whose last packet was lost is given up at the next start",
       with_tables({packet(kA, true, 0, pes(0xC0, 100, 300, true, 1, 170)),
                    packet(kA, true, 2, pes(0xC0, 200, 100, true, 5, 100))}),
       false,
       {{kA, 100}},
       "verify_cc"},
      {"a window that starts inside a packet resynchronises",
       [] {
         // 77 bytes of 0x11 put every following packet off the 188-byte grid, with no 0x47 at the
         // start.
         std::vector<uint8_t> ts(77, 0x11);
         append(ts, with_tables({packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50))}));
         return ts;
       }(),
       false,
       {{kA, 50}},
       ""},
      {"PMT met before the PAT is read in the same call",
       [] {
         std::vector<uint8_t> ts;
         append(ts, packet(kPmt, true, 0, pmt({{0x0F, kA, {}}})));
         append(ts, packet(0, true, 0, pat(kPmt)));
         append(ts, packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50)));
         return ts;
       }(),
       false,
       {{kA, 50}},
       ""},
      {"PATs naming two PMTs in turn: the walk starts again at most once per call",
       [] {
         std::vector<uint8_t> ts;
         // The counter follows k so only the PMT PID changes. The stream never settles, so nothing
         // is expected to complete.
         for (int k = 0; k < 40; ++k)
           append(ts, packet(0, true, uint8_t(k), pat(k % 2 ? 0x200 : kPmt)));
         append(ts, packet(kPmt, true, 0, pmt({{0x0F, kA, {}}})));
         append(ts, packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50)));
         return ts;
       }(),
       false,
       {},
       ""},
      {"a PMT listing type 0x24 leaves the streams alone",
       [] {
         std::vector<uint8_t> ts;
         append(ts, packet(0, true, 0, pat(kPmt)));
         append(ts, packet(kPmt, true, 0, pmt({{0x24, kV, {}}, {0x0F, kA, {}}})));
         append(ts, packet(kV, true, 0, pes(0xE0, 100, 50, true, 1, 50)));
         append(ts, packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50)));
         return ts;
       }(),
       true,
       {{kA, 50}},
       "unhandled stream_type=0x24\n"},
      {"two sound streams: the first plays, and a PMT between its packets leaves its PES whole",
       [] {
         std::vector<uint8_t> ts;
         const auto two = pmt({{0x1B, kV, {}}, {0x0F, kA, {}}, {0x0F, 0x1101, {}}});
         append(ts, packet(0, true, 0, pat(kPmt)));
         append(ts, packet(kPmt, true, 0, two));
         append(ts, packet(kA, true, 0, pes(0xC0, 100, 300, true, 1, 170)));
         append(ts, packet(kPmt, true, 1, two));
         append(ts, packet(0x1101, true, 0, pes(0xC0, 100, 50, true, 1, 50)));
         append(ts, packet(kA, false, 1, std::vector<uint8_t>(130, 2)));
         return ts;
       }(),
       false,
       {{kA, 300}},
       ""},
      {"PID 0 before any PAT is never a stream or the PMT",
       [] {
         std::vector<uint8_t> ts;
         // A PMT and a PES on PID 0 ahead of the PAT, and a PMT naming PID 0.
         append(ts, packet(0, true, 0, pmt({{0x1B, kV, {}}})));
         // The header arithmetic gives 14 + 50 = 64 bytes, so each of these bounded PES completes
         // inside its own packet.
         append(ts, packet(0, true, 1, pes(0xE0, 100, 50, true, 1, 50)));
         append(ts, packet(0, true, 2, pat(kPmt)));
         append(ts, packet(kPmt, true, 0, pmt({{0x1B, 0, {}}, {0x0F, kA, {}}})));
         append(ts, packet(0, true, 3, pes(0xC0, 100, 50, true, 1, 50)));
         append(ts, packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50)));
         return ts;
       }(),
       true,
       {{kA, 50}},
       "",
       0},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.name);
    TsDemuxState* t = tsdemux_alloc();
    // end_of_data is set before the scan so that rows marked true can complete an unbounded PES at
    // the end.
    t->end_of_data = r.end_of_data;
    // The capture collects only what is logged during this row's scan.
    LogCapture log;
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (const Pes& p : demux_all(t, r.ts))
      got.emplace_back(p.pid, uint32_t(p.payload.size()));
    EXPECT_EQ(got, r.expect);
    if (!r.log.empty())
      EXPECT_EQ(log.count(r.log), 1u) << log.text();
    else
      EXPECT_FALSE(log.has("verify_cc")) << log.text();
    if (r.video_pid >= 0)
      EXPECT_EQ(t->video.pid, uint32_t(r.video_pid));
    tsdemux_free(t);
  }
}

// A key frame is known by the transport_priority bit (the multiplexer's) or
// by the adaptation field's random-access indicator (ffmpeg's).
TEST_F(TsDemux, KeyFrameByPriorityOrRandomAccess) {
  // with_tables puts the PAT and PMT first, so the three video packets are packets 2, 3 and 4. The
  // second one carries adaptation-field flags 0x40, the random-access indicator.
  std::vector<uint8_t> ts = with_tables({
      packet(kV, true, 0, pes(0xE0, 100, 50, true, 1, 50)),
      packet(kV, true, 1, pes(0xE0, 200, 50, true, 1, 50), {0x40}),
      packet(kV, true, 2, pes(0xE0, 300, 50, true, 1, 50)),
  });
  // Byte 1 of packet 4 holds the payload-unit-start flag, the priority bit 0x20 and the top PID
  // bits.
  ts[2 * 188 + 2 * 188 + 1] |= 0x20;  // the third PES: transport_priority
  const std::vector<Pes> got = demux_all(s, ts);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_FALSE(got[0].key);
  EXPECT_TRUE(got[1].key);
  EXPECT_TRUE(got[2].key);
  EXPECT_EQ(got[1].pts, 200u);
}

// Lengths read from the stream that point outside their packet or section:
// each damaged packet is passed over and the good PES after it still comes.
TEST_F(TsDemux, LengthsBeyondTheirPacketOrSection) {
  // The good packet's counter 5 follows no damaged packet, so a continuity message does not stop
  // it from being reported.
  const std::vector<uint8_t> good = packet(kA, true, 5, pes(0xC0, 900, 40, true, 7, 40));
  struct Row {
    const char* name;
    std::vector<uint8_t> damaged;
  } rows[] = {
      {"adaptation field length 255", [] {
         auto p = packet(kA, true, 0, pes(0xC0, 100, 50, true, 1, 50));
         // An adaptation field length larger than the 183 bytes that can follow it.
         p[4] = 0xFF;
         return p;
       }()},
      {"pointer field past the packet", [] {
         auto p = packet(0, true, 1, pat(kPmt));
         // The pointer field follows the adaptation field when there is one. The 17-byte PAT
         // always has one here, so the pointer lands at 5 + p[4]. 0xF0 points 240 bytes ahead.
         p[4 + (p[3] & 0x20 ? 1 + p[4] : 0)] = 0xF0;
         return p;
       }()},
      {"section length past the packet", [] {
         auto sec = pmt({{0x0F, kA, {}}});
         // These bytes keep the 0xB0 high bits and set section_length to 0xFFF.
         sec[2] = 0xBF;
         sec[3] = 0xFF;
         return packet(kPmt, true, 1, sec);
       }()},
      {"ES_info_length past the section", [] {
         auto sec = pmt({{0x0F, kA, {0x05, 0x04, 'B', 'S', 'S', 'D'}}});
         // The PMT's fixed part is 12 bytes after the pointer field, and the entry's
         // ES_info_length sits at offsets 3 and 4 within the entry. Both bytes become 0xFF.
         sec[1 + 12 + 3] = 0xFF;
         sec[1 + 12 + 4] = 0xFF;
         return packet(kPmt, true, 1, sec);
       }()},
      {"descriptor length past its loop", [] {
         // The 0x28 descriptor claims 240 bytes, but its loop holds only 5.
         auto sec = pmt({{0x0F, kA, {0x28, 0xF0, 1, 2, 3}}});
         return packet(kPmt, true, 1, sec);
       }()},
      {"PES header data length past the packet", [] {
         auto h = pes(0xC0, 100, 50, true, 1, 50);
         // PES_header_data_length 255 reaches past the 184-byte payload.
         h[8] = 0xFF;
         return packet(kA, true, 0, h);
       }()},
      {"PES_packet_length shorter than its header", [] {
         auto h = pes(0xC0, 100, 50, true, 1, 50);
         // A declared length of 2 is smaller than the 8 header bytes that follow it.
         h[4] = 0;
         h[5] = 2;
         return packet(kA, true, 0, h);
       }()},
      {"declared length far past the data", [] {
         auto h = pes(0xC0, 100, 50, true, 1, 50);
         // This declares 0xFFFF bytes while only 50 follow. The good start on the same PID comes
         // next.
         h[4] = 0xFF;
         h[5] = 0xFF;
         return packet(kA, true, 0, h);
       }()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TsDemuxState* t = tsdemux_alloc();
    const std::vector<uint8_t> ts = with_tables({r.damaged, good});
    const std::vector<Pes> got = demux_all(t, ts);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().pid, kA);
    EXPECT_EQ(got.back().pts, 900u);
    EXPECT_EQ(got.back().payload, std::vector<uint8_t>(40, 7));
    // The audio PID survives every damaged table, so the stream is still known after the damage.
    EXPECT_EQ(t->audio.pid, kA);
    tsdemux_free(t);
  }
}

TEST_F(TsDemux, CopyRefusesWhatDoesNotFit) {
  const std::vector<uint8_t> ts = with_tables({packet(kA, true, 0, pes(0xC0, 100, 300, true, 1, 170)),
                                               packet(kA, false, 1, std::vector<uint8_t>(130, 2))});
  ASSERT_EQ(tsdemux_next(s, ts), kA);
  ASSERT_EQ(s->result.length, 300u);
  LogCapture log;
  std::vector<uint8_t> small(299);
  // One byte short: nothing is copied and the size is logged.
  EXPECT_EQ(tsdemux_read(s, kA, small, ts), 0u);
  EXPECT_TRUE(log.has("tsdemux_read: PES of 300 bytes does not fit in 299\n"));
  // A window that lost the PES's last packet.
  std::vector<uint8_t> dest(300);
  // Cutting the last 188 bytes removes the packet carrying the final 130 bytes.
  const std::span<const uint8_t> cut(ts.data(), ts.size() - 188);
  EXPECT_EQ(tsdemux_read(s, kA, dest, cut), 0u);
  EXPECT_TRUE(log.has("error: dump_len=300 > len=")) << log.text();
  EXPECT_EQ(tsdemux_read(s, kV, dest, ts), 0u);
  // The refused reads left the result in place, so a full window and a large enough buffer still
  // give all 300 bytes.
  EXPECT_EQ(tsdemux_read(s, kA, dest, ts), 300u);
}

TEST_F(TsDemux, Smpte302mBackToPcm) {
  TestMux m(TsAudio::kPcm302m);
  std::vector<uint8_t> pcm(4096);
  // The multiplier 31 gives neighbouring bytes different values, so a shuffled or shifted sample
  // would show in the comparison.
  for (size_t k = 0; k < pcm.size(); ++k)
    pcm[k] = uint8_t(k * 31 + 7);
  // Both frames are written with the same clock and PTS.
  m.s->clock = 1000;
  m.s->audio.pts = 1000;
  ASSERT_GT(m.write(TS_PID_PCM, pcm), 0);
  ASSERT_GT(m.write(TS_PID_PCM, pcm), 0);
  const std::vector<Pes> got = demux_all(s, m.out);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(tsdemux_audio_is_s302m(s));
  // Sixteen-bit PCM packs each 4-byte pair of samples into 5 bytes after a 4-byte header: 4096 / 4
  // * 5 + 4 = 5124.
  ASSERT_EQ(got[0].payload.size(), 5124u);
  std::vector<uint8_t> out(4096);
  EXPECT_EQ(tsdemux_s302m_to_pcm(got[0].payload, out), 4096);
  EXPECT_EQ(out, pcm);
  // 4092 bytes is one pair too small, so the conversion returns -1 rather than writing part of it.
  std::vector<uint8_t> small(4092);
  EXPECT_EQ(tsdemux_s302m_to_pcm(got[0].payload, small), -1);
  std::vector<uint8_t> wide = got[0].payload;
  // Changing this header byte marks the payload as 24-bit, which the 16-bit conversion refuses.
  wide[3] = 0x20;  // 24 bits per sample
  EXPECT_EQ(tsdemux_s302m_to_pcm(wide, out), -1);
}

}  // namespace
