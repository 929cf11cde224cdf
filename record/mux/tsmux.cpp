// MPEG-2 transport stream multiplexer (and its rarely used program-stream
// form). Packets are built straight into the caller's buffer; nothing is
// allocated per frame.
#include "record/mux/tsmux.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "core/crc.h"
#include "core/annexb.h"
#include "core/byte_order.h"
#include "core/log.h"

namespace {

// With the standard 188-byte packet this is 184; a PES packet that carries exactly this many bytes
// needs no adaptation field.
constexpr size_t kPayload = TS_PACKET_SIZE - 4;  // payload bytes of a packet without adaptation field
constexpr uint32_t kTablePeriod = 9000;            // ticks between PAT/PMT pairs
constexpr uint32_t kSitPeriod = 90000;
// Worst case built here is 9 (fixed PES header) + 10 (PTS and DTS) + 9 (extension) + 6 (delimiter)
// + 4 (AES3 header) = 38 bytes, so the hdr arrays sized by this never overflow.
constexpr size_t kMaxHeader = 64;                  // PES header, extension, delimiter, AES3 header
constexpr uint32_t kAes3Header = 4;
// Frames per AES3 block: the group whose running frame index is a multiple of this gets the
// block-start bit.
constexpr uint32_t kAes3Frames = 192;
constexpr uint32_t kLpcmFrame = 320;

// Built at compile time: entry i is i with its bit order reversed, e.g. 0x06 (bits 1 and 2) gives
// 0x40 | 0x20 = 0x60.
constexpr std::array<uint8_t, 256> make_reverse() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b)) r |= static_cast<uint8_t>(0x80 >> b);
    t[i] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kReverse = make_reverse();

// Writes the 5-byte PTS/DTS form with its 4-bit prefix and marker bits.
uint8_t* put_timestamp(uint8_t* p, uint8_t prefix, uint8_t bit33, uint32_t t) {
  // The 33-bit value is spread over five bytes with a marker bit of 1 ending bytes 0, 2 and 4: bit
  // 33 and t's bits 31-30 go in byte 0, bits 29-22 in byte 1, 21-15 in byte 2, 14-7 in byte 3 and
  // 6-0 in byte 4.
  p[0] = static_cast<uint8_t>(prefix | (bit33 << 3) | ((t >> 29) & 0x06) | 1);
  p[1] = static_cast<uint8_t>(t >> 22);
  p[2] = static_cast<uint8_t>(((t >> 14) & 0xFE) | 1);
  p[3] = static_cast<uint8_t>(t >> 7);
  p[4] = static_cast<uint8_t>(((t << 1) & 0xFE) | 1);
  return p + 5;
}

bool is_302m(const TsElementaryStream& es) {
  // Both must hold: a private PES stream whose s302m flag is not exactly 1 is packed as plain
  // data.
  return es.stream_type == TS_TYPE_PRIVATE_PES && es.s302m == 1;
}

// Which stream of the program a PID belongs to; none for any other PID.
TsElementaryStream* stream_for_pid(TsMuxState* s, uint32_t pid) {
  // Absent streams have PID 0, so without this test a write to PID 0 would land in whichever
  // stream is unused.
  if (pid == 0) return nullptr;
  if (pid == s->video.pid) return &s->video;
  if (pid == s->audio.pid) return &s->audio;
  if (pid == s->third.pid) return &s->third;
  return nullptr;
}

void finish_section(uint8_t* packet, uint8_t* section, uint8_t* end) {
  // The CRC covers the section from its table_id byte to end, is stored big-endian right after it,
  // and the rest of the packet is filled with 0xFF; end plus 4 must stay inside the packet.
  uint32_t crc = crc32_mpeg2(section, end - section);
  store_be32(end, crc);
  end += 4;
  std::memset(end, 0xFF, packet + TS_PACKET_SIZE - end);
}

// A whole PAT in one packet: PID 0 with unit start set, payload only, and a counter that advances
// mod 16 on each table sent; only the PMT PID varies in the body.
uint8_t* write_pat(TsMuxState* s, uint8_t* p) {
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x00;
  p[3] = static_cast<uint8_t>(0x10 | (s->pat_cc & 0x0F));
  s->pat_cc = (s->pat_cc + 1) & 0x0F;
  p[4] = 0;  // pointer field
  uint8_t* sec = p + 5;
  const uint8_t body[16] = {0x00, 0xB0, 0x11, 0x00, 0x00, 0xC1, 0x00, 0x00,
                            0x00, 0x01, static_cast<uint8_t>(0xE0 | ((s->pmt_pid >> 8) & 0x1F)),
                            static_cast<uint8_t>(s->pmt_pid), 0x00, 0x00, 0xE0, 0x1F};
  std::memcpy(sec, body, sizeof body);
  finish_section(p, sec, sec + sizeof body);
  return p + TS_PACKET_SIZE;
}

uint8_t* put_hdmv(uint8_t* q) {
  q[0] = 'H';
  q[1] = 'D';
  q[2] = 'M';
  q[3] = 'V';
  return q + 4;
}

// Two length bytes are reserved and filled in once the loop behind them is written; only their low
// byte is stored, the high bits being fixed by the byte before, so each loop and the section must
// stay under 256 bytes.
uint8_t* write_pmt(TsMuxState* s, uint8_t* p) {
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>(0x40 | ((s->pmt_pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(s->pmt_pid);
  p[3] = static_cast<uint8_t>(0x10 | (s->pmt_cc & 0x0F));
  s->pmt_cc = (s->pmt_cc + 1) & 0x0F;
  p[4] = 0;
  uint8_t* sec = p + 5;
  uint8_t* q = sec;
  *q++ = 0x02;
  *q++ = 0xB0;
  uint8_t* section_length = q++;
  *q++ = 0x00;
  *q++ = 0x01;
  *q++ = 0xC1;
  *q++ = 0x00;
  *q++ = 0x00;
  *q++ = static_cast<uint8_t>(0xE0 | ((s->pcr_pid >> 8) & 0x1F));
  *q++ = static_cast<uint8_t>(s->pcr_pid);
  *q++ = 0xF0;
  *q++ = 0x06;
  *q++ = 0x05;
  *q++ = 0x04;
  // Program-level loop: a registration descriptor (tag 0x05, four bytes of identifier), the same
  // tag the demultiplexer reads into a stream's registration.
  q = put_hdmv(q);

  const TsElementaryStream& v = s->video;
  *q++ = v.stream_type;
  *q++ = static_cast<uint8_t>(0xE0 | ((v.pid >> 8) & 0x1F));
  *q++ = static_cast<uint8_t>(v.pid);
  *q++ = 0xF0;
  uint8_t* info_length = q++;
  uint8_t* info = q;
  *q++ = 0x05;
  *q++ = 0x08;
  q = put_hdmv(q);
  *q++ = 0xFF;
  *q++ = 0x1B;
  *q++ = 0x44;
  *q++ = 0x3F;
  if (v.stream_type == TS_TYPE_H264) {
    // The AVC descriptor places profile at its third byte and level at its fifth, where tsdemux's
    // read_descriptors takes them (d[0] and d[2]).
    const uint8_t avc[] = {0x28, 0x04, v.avc_profile, 0x00, v.avc_level, 0x3F, 0x2A, 0x02, 0x7E, 0xFF};
    std::memcpy(q, avc, sizeof avc);
    q += sizeof avc;
  } else if (v.stream_type == TS_TYPE_MPEG4_VIDEO) {
    *q++ = 0x1B;
    *q++ = 0x01;
    *q++ = v.avc_level;
  } else if (v.stream_type == TS_TYPE_MPEG2_VIDEO) {
    *q++ = 0x02;
    *q++ = 0x01;
    *q++ = v.avc_level;
  }
  *info_length = static_cast<uint8_t>(q - info);

  const TsElementaryStream& a = s->audio;
  // The video entry is written unconditionally; audio only when its PID is set.
  if (a.pid != 0) {
    *q++ = a.stream_type;
    *q++ = static_cast<uint8_t>(0xE0 | ((a.pid >> 8) & 0x1F));
    *q++ = static_cast<uint8_t>(a.pid);
    *q++ = 0xF0;
    uint8_t* alen = q++;
    uint8_t* ainfo = q;
    // Every private PES audio stream gets the four-byte language descriptor (tag 0x0A); only a
    // 302M stream also gets its registration descriptor first.
    if (a.stream_type == TS_TYPE_PRIVATE_PES) {
      const bool pcm302 = is_302m(a);
      if (pcm302) {
        *q++ = 0x05;
        *q++ = 0x04;
        std::memcpy(q, a.registration, 4);
        q += 4;
      }
      *q++ = 0x0A;
      *q++ = 0x04;
      std::memcpy(q, pcm302 ? "und" : "eng", 3);
      q += 3;
      *q++ = 0x00;
    }
    *alen = static_cast<uint8_t>(q - ainfo);
  }
  // Everything after the length field up to and including the CRC.
  *section_length = static_cast<uint8_t>((q - (section_length + 1)) + 4);
  // q ends the section before its CRC, which finish_section appends; the length written above
  // already counted those 4 bytes.
  finish_section(p, sec, q);
  return p + TS_PACKET_SIZE;
}

// Same single-packet form as the PAT, on PID 0x001F with its own counter; the body is fixed.
uint8_t* write_sit(TsMuxState* s, uint8_t* p) {
  p[0] = 0x47;
  p[1] = 0x40;
  p[2] = 0x1F;
  p[3] = static_cast<uint8_t>(0x10 | (s->sit_cc & 0x0F));
  s->sit_cc = (s->sit_cc + 1) & 0x0F;
  p[4] = 0;
  uint8_t* sec = p + 5;
  const uint8_t body[16] = {0x7F, 0xF0, 0x11, 0xFF, 0xFF, 0xC1, 0x00, 0x00,
                            'k', 'e', 's', 't', '6', '3', '3', '9'};
  std::memcpy(sec, body, sizeof body);
  finish_section(p, sec, sec + sizeof body);
  return p + TS_PACKET_SIZE;
}

// An adaptation-field-only packet (control 2): the field of 0xB7 bytes fills the packet, its flags
// carry the PCR flag and, when s->discontinuity is set, the discontinuity indicator. With no
// payload the counter is not advanced, which is what tsdemux's check_cc expects.
uint8_t* write_pcr(TsMuxState* s, uint8_t* p) {
  const uint32_t c = s->clock;
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((s->pcr_pid >> 8) & 0x1F);
  p[2] = static_cast<uint8_t>(s->pcr_pid);
  p[3] = static_cast<uint8_t>(0x20 | (s->pcr_cc & 0x0F));  // adaptation field only: the counter stays
  p[4] = 0xB7;
  p[5] = static_cast<uint8_t>((s->discontinuity ? 0x80 : 0x00) | 0x10);
  // PCR base from bit33 and clock: byte 6 holds bit 33 and clock bits 31-25, bytes 7-9 the next 24
  // bits, and byte 10's top bit clock bit 0 followed by six 1 bits and a zero extension, e.g.
  // clock 1 gives 0xFE there.
  p[6] = static_cast<uint8_t>((s->pcr_bit33 << 7) | (c >> 25));
  p[7] = static_cast<uint8_t>(c >> 17);
  p[8] = static_cast<uint8_t>(c >> 9);
  p[9] = static_cast<uint8_t>(c >> 1);
  p[10] = static_cast<uint8_t>((c << 7) | 0x7E);
  p[11] = 0x00;
  std::memset(p + 12, 0xFF, TS_PACKET_SIZE - 12);
  return p + TS_PACKET_SIZE;
}

uint8_t default_stream_id(const TsMuxState* s, const TsElementaryStream* es) {
  // An explicit stream_id wins; otherwise video, private PES and other audio each get a fixed id.
  if (es->stream_id != 0) return es->stream_id;
  if (es == &s->video) return 0xE0;
  return es->stream_type == TS_TYPE_PRIVATE_PES ? 0xBD : 0xA0;
}

// The PES header with the payload length given; applies the 33rd-bit rule.
int pes_header(TsMuxState* s, TsElementaryStream* es, uint8_t* hdr, const uint8_t* data, uint32_t len,
               uint32_t payload_len) {
  // The previous time follows every PES, so the 33rd bit flips exactly when
  // the 32-bit time wraps.
  if (es->pts < es->prev_pts) es->pts_bit33 ^= 1;
  // E.g. prev_pts 0xFFFFFF00 then pts 0x100: the time went down, so bit 33 flips; the update
  // happens even when the frame is later dropped, which is why callers snapshot the stream first.
  es->prev_pts = es->pts;
  if (es->dts < es->prev_dts) es->dts_bit33 ^= 1;
  es->prev_dts = es->dts;

  uint8_t* q = hdr;
  *q++ = 0x00;
  *q++ = 0x00;
  *q++ = 0x01;
  *q++ = default_stream_id(s, es);
  uint8_t* length = q;
  q += 2;
  *q++ = 0x81;
  uint8_t* flags = q++;
  uint8_t* data_length = q++;
  // DTS 0 with bit 33 clear means no DTS: PTS only (flags 0x80, 5 header bytes); otherwise both
  // (flags 0xC0, 10 bytes).
  if (es->dts == 0 && es->dts_bit33 == 0) {
    *flags = 2 << 6;
    *data_length = 5;
    q = put_timestamp(q, 0x20, es->pts_bit33, es->pts);
  } else {
    *flags = 3 << 6;
    *data_length = 10;
    q = put_timestamp(q, 0x30, es->pts_bit33, es->pts);
    q = put_timestamp(q, 0x10, es->dts_bit33, es->dts);
  }
  // Only the first non-302M private audio PES of the state gets the 9-byte extension
  // (PES_extension_flag is the low flag bit); pes_ext_sent makes later ones skip it.
  if (es->stream_type == TS_TYPE_PRIVATE_PES && es != &s->video && !is_302m(*es) && !s->pes_ext_sent) {
    *flags |= 0x01;
    *data_length += 9;
    const uint8_t ext[9] = {0x1E, 0x60, 0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(q, ext, sizeof ext);
    q += sizeof ext;
    s->pes_ext_sent = 1;
  }
  if (es == &s->video) {
    // When the frame's first NAL is of type 1 or 7, a delimiter NAL (type 9) is put in front
    // inside hdr, so it counts in hlen but not in payload_len.
    const int nal = annexb_h264_first_nal_type(data, len);
    if (nal == 1 || nal == 7) {
      const uint8_t aud[6] = {0x00, 0x00, 0x00, 0x01, 0x09, static_cast<uint8_t>(nal == 1 ? 0x30 : 0x10)};
      std::memcpy(q, aud, sizeof aud);
      q += sizeof aud;
    }
  }
  const uint32_t hlen = static_cast<uint32_t>(q - hdr);
  // PES_packet_length counts everything after its own field: hlen - 6 + payload, e.g. 14 + 1000 -
  // 6 = 1008; above 65535 it is written as 0, which readers take as unbounded.
  uint64_t pes_length = static_cast<uint64_t>(payload_len) + hlen - 6;
  if (pes_length > 65535) pes_length = 0;
  length[0] = static_cast<uint8_t>(pes_length >> 8);
  length[1] = static_cast<uint8_t>(pes_length);
  return static_cast<int>(hlen);
}

// Each 4-byte sample pair becomes 5 bytes, plus the AES3 header: 1920 bytes of PCM give 1920 + 480
// + 4 = 2404.
uint32_t s302m_payload(uint32_t len) { return len + len / 4 + kAes3Header; }

// One AES3 frame (a pair of 16-bit samples) in its 5-byte 302M form.
void s302m_group(const uint8_t* in, bool block_start, uint8_t* out) {
  // Input samples are 16-bit little-endian; every output byte is bit-reversed. s0 fills bytes 0-1;
  // s1's low nibble ends in byte 2's low four bits beside the block-start bit 0x10, its next 8
  // bits in byte 3 and its top nibble in byte 4's high bits, the inverse of tsdemux_s302m_to_pcm.
  const uint16_t s0 = static_cast<uint16_t>(in[0] | (in[1] << 8));
  const uint16_t s1 = static_cast<uint16_t>(in[2] | (in[3] << 8));
  out[0] = kReverse[s0 & 0xFF];
  out[1] = kReverse[s0 >> 8];
  out[2] = static_cast<uint8_t>((block_start ? 0x10 : 0x00) | kReverse[(s1 & 0x0F) << 4]);
  out[3] = kReverse[(s1 >> 4) & 0xFF];
  out[4] = kReverse[s1 >> 12];
}

// Packs n bytes of the 302M payload starting at byte offset pos of it.
void s302m_pack(const uint8_t* pcm, uint32_t first_frame, uint32_t pos, size_t n, uint8_t* out) {
  // pos counts bytes of the packed samples (the AES3 header is not included), so group g comes
  // from pcm + 4g and j is the byte within it; whole groups are written in place, while a group
  // cut by a packet boundary is built in tmp and only its needed slice is copied, e.g. pos 183
  // gives g 36, j 3 and at most 2 bytes.
  while (n > 0) {
    const uint32_t g = pos / 5;
    const uint32_t j = pos % 5;
    const bool start = (first_frame + g) % kAes3Frames == 0;
    if (j == 0 && n >= 5) {
      s302m_group(pcm + 4 * static_cast<size_t>(g), start, out);
      out += 5;
      pos += 5;
      n -= 5;
      continue;
    }
    uint8_t tmp[5];
    s302m_group(pcm + 4 * static_cast<size_t>(g), start, tmp);
    const size_t k = std::min<size_t>(5 - j, n);
    std::memcpy(out, tmp + j, k);
    out += k;
    pos += static_cast<uint32_t>(k);
    n -= k;
  }
}

// Byte 3 (control and counter) is left to the caller, which knows whether an adaptation field is
// needed.
uint8_t* packet_start(uint8_t* pk, const TsElementaryStream& es, bool unit_start) {
  pk[0] = 0x47;
  pk[1] = static_cast<uint8_t>((es.priority ? 0x20 : 0x00) | (unit_start ? 0x40 : 0x00) | ((es.pid >> 8) & 0x1F));
  pk[2] = static_cast<uint8_t>(es.pid);
  return pk + 4;
}

// Fills the adaptation field of a packet that carries fewer than its full
// payload: length afl, flags, then stuffing.
uint8_t* put_stuffing(uint8_t* q, size_t afl, uint8_t flags) {
  *q++ = static_cast<uint8_t>(afl);
  // afl 0 is the one-byte case: just the length byte, no flags.
  if (afl > 0) {
    *q++ = flags;
    std::memset(q, 0xFF, afl - 1);
    q += afl - 1;
  }
  return q;
}

// Ceiling division, e.g. header 14 plus 1000 bytes over 184 per packet gives 6 packets.
size_t packet_count(size_t header, size_t payload) { return (header + payload + kPayload - 1) / kPayload; }

size_t s302m_packet_count(size_t header, size_t payload) {
  // Here the adaptation field needs at least its length byte and flags byte.
  const size_t first = kPayload - 2;  // the first packet always has an adaptation field
  const size_t total = header + payload;
  return total <= first ? 1 : 1 + (total - first + kPayload - 1) / kPayload;
}

uint8_t* tsmux_packetize(TsElementaryStream* es, uint8_t* out, const uint8_t* hdr, size_t hlen, const uint8_t* data,
                         size_t len) {
  size_t pos = 0;
  bool first = true;
  // first forces one iteration, so the header is sent even with an empty payload.
  while (first || pos < len) {
    const size_t h = first ? hlen : 0;
    const size_t rem = len - pos;
    uint8_t* q = packet_start(out, *es, first);
    size_t take;
    // Same as h + rem < kPayload: the last piece is too short, so stuffing with afl = kPayload - 1
    // - (h + rem) makes it end on the packet's last byte, e.g. rem 100, h 0 gives 1 + 83 + 100 =
    // 184; h + rem = kPayload - 1 gives afl 0.
    if (h + rem + 4 < TS_PACKET_SIZE) {
      out[3] = static_cast<uint8_t>(0x30 | (es->cc & 0x0F));
      q = put_stuffing(q, kPayload - 1 - (h + rem), 0x00);
      take = rem;
    } else {
      out[3] = static_cast<uint8_t>(0x10 | (es->cc & 0x0F));
      // Requires hlen <= kPayload, which kMaxHeader guarantees.
      take = kPayload - h;
    }
    std::memcpy(q, hdr, h);
    std::memcpy(q + h, data + pos, take);
    pos += take;
    es->cc = (es->cc + 1) & 0x0F;
    first = false;
    out += TS_PACKET_SIZE;
  }
  return out;
}

// hdr holds the PES header followed by the AES3 header; payload is the
// packed length of the samples.
uint8_t* tsmux_s302m_packetize(TsElementaryStream* es, uint8_t* out, const uint8_t* hdr, size_t hlen,
                               const uint8_t* pcm, size_t payload) {
  const uint32_t first_frame = es->s302m_frame;
  size_t pos = 0;
  bool first = true;
  while (first || pos < payload) {
    const size_t h = first ? hlen : 0;
    const size_t rem = payload - pos;
    uint8_t* q = packet_start(out, *es, first);
    size_t take;
    if (first) {
      // The first packet always carries an adaptation field with the random
      // access indicator; when the PES is short it also carries the stuffing.
      out[3] = static_cast<uint8_t>(0x30 | (es->cc & 0x0F));
      // Short PES: stuffing fills the packet as in tsmux_packetize; otherwise afl 1 (flags byte
      // only) and the packet is full. E.g. h + rem = 100 gives afl 83 and take = 184 - 1 - 83 - h
      // = rem.
      const size_t afl = h + rem < kPayload - 2 ? kPayload - 1 - (h + rem) : 1;
      q = put_stuffing(q, afl, 0x40);
      take = kPayload - 1 - afl - h;
    } else if (rem + 4 < TS_PACKET_SIZE) {
      out[3] = static_cast<uint8_t>(0x30 | (es->cc & 0x0F));
      q = put_stuffing(q, kPayload - 1 - rem, 0x00);
      take = rem;
    } else {
      out[3] = static_cast<uint8_t>(0x10 | (es->cc & 0x0F));
      take = kPayload;
    }
    std::memcpy(q, hdr, h);
    s302m_pack(pcm, first_frame, static_cast<uint32_t>(pos), take, q + h);
    pos += take;
    es->cc = (es->cc + 1) & 0x0F;
    first = false;
    out += TS_PACKET_SIZE;
  }
  // The block position carries over to the next PES, e.g. first_frame 100 and 480 groups give 580
  // % 192 = 4.
  es->s302m_frame = static_cast<uint32_t>((first_frame + payload / 5) % kAes3Frames);
  return out;
}

// Program-stream pack header and system header.
uint8_t* write_pack_headers(TsMuxState* s, uint8_t* p) {
  const uint32_t c = s->clock;
  const uint8_t b33 = s->pcr_bit33;
  // The first 14 bytes are the pack header with the clock as its 33-bit reference; the 18-byte
  // system header is fixed but for the audio stream id; together they are the 32 bytes ps_write
  // reserves.
  const uint8_t pack[14] = {0x00, 0x00, 0x01, 0xBA,
                            static_cast<uint8_t>(0x44 | (b33 << 5) | ((c >> 27) & 0x18) | ((c >> 28) & 0x03)),
                            static_cast<uint8_t>(c >> 20),
                            static_cast<uint8_t>(((c >> 12) & 0xF8) | 0x04 | ((c >> 13) & 0x03)),
                            static_cast<uint8_t>(c >> 5),
                            static_cast<uint8_t>(((c & 0x1F) << 3) | 0x04),
                            0x01, 0x00, 0xF2, 0x9F, 0xF8};
  std::memcpy(p, pack, sizeof pack);
  p += sizeof pack;
  const uint8_t audio_id = s->audio.stream_type == TS_TYPE_PRIVATE_PES ? 0xBD : 0xC0;
  const uint8_t sys[18] = {0x00, 0x00, 0x01, 0xBB, 0x00, 0x0C, 0x80, 0x79, 0x4F,
                           0x06, 0xE1, 0x7F, 0xE0, 0xE0, 0xE0, audio_id, 0xC0, 0x54};
  std::memcpy(p, sys, sizeof sys);
  return p + sizeof sys;
}

int ps_write(TsMuxState* s, TsElementaryStream* es, uint8_t* dest, size_t capacity, const uint8_t* data,
             uint32_t len) {
  // LPCM here means private PES audio; it gets a 7-byte sub-header counted in the PES length.
  const bool lpcm = es != nullptr && es != &s->video && es->stream_type == TS_TYPE_PRIVATE_PES;
  const bool pack = s->clock != s->last_pcr;
  size_t need = pack ? 32 : 0;
  uint8_t hdr[kMaxHeader];
  int hlen = 0;
  // pes_header changes the stream's timestamp bookkeeping and pes_ext_sent; the copies undo that
  // when the frame does not fit, so a dropped frame leaves the state as it was.
  const TsElementaryStream saved = es ? *es : TsElementaryStream{};
  const uint8_t saved_ext = s->pes_ext_sent;
  if (es) {
    hlen = pes_header(s, es, hdr, data, len, len + (lpcm ? 7 : 0));
    need += static_cast<size_t>(hlen) + len + (lpcm ? 7 : 0);
  }
  if (need > capacity) {
    if (es) *es = saved;
    s->pes_ext_sent = saved_ext;
    log_printf("%s: frame of %u bytes needs %zu, buffer holds %zu: dropped\n", "tsmux_write", len, need, capacity);
    return -ENOSPC;
  }
  uint8_t* p = dest;
  if (pack) {
    if (s->clock < s->last_pcr) s->pcr_bit33 ^= 1;
    s->last_pcr = s->clock;
    p = write_pack_headers(s, p);
  }
  // An unknown PID writes only the pack headers, or nothing when the clock has not moved.
  if (!es) return static_cast<int>(p - dest);
  std::memcpy(p, hdr, hlen);
  p += hlen;
  if (!lpcm) {
    std::memcpy(p, data, len);
    return static_cast<int>(p + len - dest);
  }
  // DVD-style LPCM: frames of 320 bytes, samples big-endian.
  const uint32_t into = s->lpcm_carried % kLpcmFrame;
  // lpcm_carried counts all LPCM bytes written, so into is the position inside the current
  // 320-byte frame and carried the bytes that finish it. E.g. 500 written: into 180, carried 140;
  // len 1000 then gives frames = 1179 / 320 = 3 and pointer 144.
  const uint32_t carried = (kLpcmFrame - into) % kLpcmFrame;  // bytes of a frame begun earlier
  const uint32_t frames = carried < len ? (len - carried + kLpcmFrame - 1) / kLpcmFrame : 0;
  const uint32_t pointer = carried + 4;
  *p++ = 0xA0;
  *p++ = static_cast<uint8_t>(frames);
  *p++ = static_cast<uint8_t>(pointer >> 8);
  *p++ = static_cast<uint8_t>(pointer);
  *p++ = s->lpcm_frame;
  *p++ = 0x01;
  *p++ = 0x80;
  s->lpcm_frame = static_cast<uint8_t>((s->lpcm_frame + frames) % 20);
  s->lpcm_carried += len;
  // 16-bit samples are swapped to big-endian byte order; a trailing odd byte is copied unchanged.
  for (uint32_t i = 0; i + 1 < len; i += 2) {
    p[i] = data[i + 1];
    p[i + 1] = data[i];
  }
  if (len & 1) p[len - 1] = data[len - 1];
  return static_cast<int>(p + len - dest);
}

}  // namespace

TsMuxState* tsmux_alloc() {
  // calloc zeroes the state, so every PID starts absent and all counters, times and bit-33 flags
  // start at 0.
  auto* s = static_cast<TsMuxState*>(std::calloc(1, sizeof(TsMuxState)));
  if (!s) log_printf("%s: out of memory\n", __func__);
  return s;
}

void tsmux_free(TsMuxState* s) { std::free(s); }

int tsmux_write_pcr(TsMuxState* s, uint8_t* dest, size_t capacity) {
  // A program stream never carries PCR packets, and an unchanged clock needs no new one.
  if (s->program_stream || s->clock == s->last_pcr)
    return 0;
  if (capacity < TS_PACKET_SIZE)
    return -ENOSPC;
  // The clock going down is taken as a wrap of its 32 bits, flipping bit 33.
  if (s->clock < s->last_pcr) s->pcr_bit33 ^= 1;
  s->last_pcr = s->clock;
  write_pcr(s, dest);
  return static_cast<int>(TS_PACKET_SIZE);
}

void tsmux_write_null(uint8_t* dest, size_t count) {
  // dest must hold count whole packets.
  for (size_t i = 0; i < count; ++i, dest += TS_PACKET_SIZE) {
    dest[0] = 0x47;
    dest[1] = static_cast<uint8_t>(TS_PID_NULL >> 8);
    dest[2] = static_cast<uint8_t>(TS_PID_NULL);
    dest[3] = 0x10;  // payload only; a null packet's counter means nothing
    std::memset(dest + 4, 0xFF, kPayload);
  }
}

size_t tsmux_max_output(uint32_t len) {
  // Worst case for any frame of len bytes: the 302M expansion with the largest header, plus four
  // packets for PAT, PMT, SIT and PCR. Plain streams fit too, since their payload is smaller and
  // their first packet is fuller. E.g. len 1000: 1254 packed, 8 PES packets, 12 in all.
  const size_t payload = static_cast<size_t>(len) + len / 4 + kAes3Header;
  return (4 + s302m_packet_count(kMaxHeader, payload)) * TS_PACKET_SIZE;
}

int tsmux_pes_header(TsMuxState* s, TsElementaryStream* es, uint8_t* hdr, const uint8_t* data, uint32_t len) {
  uint32_t payload = len;
  if (is_302m(*es)) {
    // The AES3 header that tsmux_write appends after this header is included here, so the declared
    // PES length covers it.
    payload = s302m_payload(len);
    if (!s->s302m_logged) {
      // Once per stream: a line per audio block would flood the log.
      log_printf("s302m: len %d, adjusted to %d\n", static_cast<int>(len), static_cast<int>(payload));
      s->s302m_logged = 1;
    }
  }
  return pes_header(s, es, hdr, data, len, payload);
}

int tsmux_write(TsMuxState* s, uint32_t pid, uint8_t* dest, size_t capacity, const uint8_t* data, uint32_t len) {
  if (!s || !dest || !data || len == 0) {
    log_printf("%s: dest=%p src=%p len=%u\n", "tsmux_write", static_cast<void*>(dest),
               static_cast<const void*>(data), len);
    return 0;
  }
  TsElementaryStream* es = stream_for_pid(s, pid);
  if (s->program_stream) return ps_write(s, es, dest, capacity, data, len);

  const bool pcm302 = es && is_302m(*es);
  // E.g. len 1922 becomes 1920; len 3 becomes 0 and no PES is written.
  if (pcm302) len &= ~3u;  // whole sample pairs only

  // Build the PES header first: its length decides the packet count, and the
  // whole output must be known to fit before anything is written.
  const TsElementaryStream saved = es ? *es : TsElementaryStream{};
  const uint8_t saved_ext = s->pes_ext_sent;
  const uint8_t saved_logged = s->s302m_logged;
  uint8_t hdr[kMaxHeader];
  size_t hlen = 0;
  size_t payload = 0;
  size_t pes_packets = 0;
  if (es && len > 0) {
    hlen = static_cast<size_t>(tsmux_pes_header(s, es, hdr, data, len));
    if (pcm302) {
      // audio_packet_size, e.g. 1920 bytes give 2400; the two zero bytes that follow give two
      // channels and 16 bits as tsdemux_s302m_to_pcm requires.
      const uint16_t size = static_cast<uint16_t>(len * 5 / 4);
      hdr[hlen++] = static_cast<uint8_t>(size >> 8);
      hdr[hlen++] = static_cast<uint8_t>(size);
      hdr[hlen++] = 0x00;
      hdr[hlen++] = 0x00;
      payload = len * 5 / 4;
      pes_packets = s302m_packet_count(hlen, payload);
    } else {
      payload = len;
      pes_packets = packet_count(hlen, payload);
    }
  }
  // Unsigned differences stay right across a wrap of the 32-bit clock.
  const bool tables = static_cast<uint32_t>(s->clock - s->last_tables_time) > kTablePeriod;
  const bool sit = tables && s->sit_enable && static_cast<uint32_t>(s->clock - s->last_sit_time) > kSitPeriod;
  const bool pcr = s->clock != s->last_pcr;
  // Everything is counted before any byte is written, so on -ENOSPC nothing is output and the
  // saved stream, extension and log flags are restored.
  const size_t packets = (tables ? 2 : 0) + (sit ? 1 : 0) + (pcr ? 1 : 0) + pes_packets;
  if (packets * TS_PACKET_SIZE > capacity) {
    if (es) *es = saved;
    s->pes_ext_sent = saved_ext;
    s->s302m_logged = saved_logged;
    log_printf("%s: frame of %u bytes on PID 0x%x needs %zu bytes, buffer holds %zu: dropped\n", __func__, len, pid,
               packets * TS_PACKET_SIZE, capacity);
    return -ENOSPC;
  }

  uint8_t* p = dest;
  // Output order is PAT, PMT, optional SIT, PCR, then the PES packets; the table times advance
  // only when the tables are written.
  if (tables) {
    p = write_pat(s, p);
    p = write_pmt(s, p);
    if (sit) {
      p = write_sit(s, p);
      s->last_sit_time = s->clock;
    }
    s->last_tables_time = s->clock;
  }
  if (pcr) {
    if (s->clock < s->last_pcr) s->pcr_bit33 ^= 1;
    s->last_pcr = s->clock;
    p = write_pcr(s, p);
  }
  if (pes_packets > 0) {
    p = pcm302 ? tsmux_s302m_packetize(es, p, hdr, hlen, data, payload)
               : tsmux_packetize(es, p, hdr, hlen, data, payload);
  }
  return static_cast<int>(p - dest);
}

// Quantisation goes in bits 7-6, rate in bits 5-4 and channels - 1 in the low bits, e.g. 96000 Hz,
// 24 bits, 6 channels gives 128 + 16 + 5 = 0x95; an unlisted rate or width, or a channel count
// outside 1-8, gives -1.
int lpcm_format_byte(int sample_rate, int bits, int channels) {
  int rate;
  switch (sample_rate) {
    case 48000: rate = 0; break;
    case 96000: rate = 1; break;
    case 44100: rate = 2; break;
    case 32000: rate = 3; break;
    default: return -1;
  }
  int quant;
  switch (bits) {
    case 16: quant = 0; break;
    case 20: quant = 1; break;
    case 24: quant = 2; break;
    default: return -1;
  }
  if (channels < 1 || channels > 8) return -1;
  return (quant << 6) | (rate << 4) | (channels - 1);
}
