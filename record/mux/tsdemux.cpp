// MPEG-2 transport stream demultiplexer: a scan over the caller's window that
// says which PES became complete, and a copy of that PES's payload.
#include "record/mux/tsdemux.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "core/byte_order.h"
#include "core/log.h"

namespace {

constexpr uint32_t kPacket = TS_PACKET_SIZE;
constexpr uint8_t kSync = 0x47;
constexpr uint32_t kNullPid = 0x1FFF;

// One transport packet's header and where its payload lies.
struct TsPacket {
  uint32_t pos;  // window offset
  uint32_t pid;
  bool unit_start;
  bool priority;
  bool random_access;
  bool has_payload;  // adaptation_field_control says so
  uint8_t cc;
  std::span<const uint8_t> payload;  // empty when none
};

// Reads the header and adaptation field of the packet at pos (which holds a
// whole packet); the PCR and discontinuity go into the state.
TsPacket read_packet(TsDemuxState* s, std::span<const uint8_t> w, uint32_t pos, bool take_pcr) {
  const uint8_t* p = w.data() + pos;
  TsPacket pk{};
  pk.pos = pos;
  pk.unit_start = p[1] & 0x40;
  pk.priority = p[1] & 0x20;
  pk.pid = (uint32_t(p[1] & 0x1F) << 8) | p[2];
  const uint8_t afc = (p[3] >> 4) & 3;
  pk.cc = p[3] & 0x0F;
  pk.has_payload = afc & 1;
  uint32_t start = 4;
  if (afc & 2) {
    const uint32_t afl = std::min<uint32_t>(p[4], kPacket - 5);  // clamped to the packet
    if (afl > 0) {
      const uint8_t flags = p[5];
      s->discontinuity |= (flags & 0x80) ? 1 : 0;
      pk.random_access = flags & 0x40;
      if ((flags & 0x10) && afl >= 7 && take_pcr) {
        const uint8_t* c = p + 6;
        s->pcr_bit33 = c[0] >> 7;
        s->pcr = (load_be32(c) << 1) | (c[4] >> 7);
      }
    }
    start = 5 + afl;
  }
  if (pk.has_payload && start < kPacket)
    pk.payload = std::span<const uint8_t>(p + start, kPacket - start);
  return pk;
}

TsDemuxStream* stream_of(TsDemuxState* s, uint32_t pid) {
  if (pid == 0)
    return nullptr;
  for (TsDemuxStream* es : {&s->video, &s->audio, &s->third})
    if (es->pid == pid)
      return es;
  return nullptr;
}

// The continuity counter: a packet with payload advances it by one, one
// without payload repeats it. The first packet after a restart teaches it.
void check_cc(uint8_t* last, uint8_t* known, const TsPacket& pk, bool check, TsDemuxStream* es) {
  if (*known && check) {
    const uint8_t expected = pk.has_payload ? uint8_t((*last + 1) & 0x0F) : *last;
    if (pk.cc != expected) {
      log_printf("%s: PID=%x expected cc=%d actual=%d\n", "verify_cc", pk.pid, expected, pk.cc);
      if (es)
        es->cc_errors += 1;
    }
  }
  *last = pk.cc;
  *known = 1;
}

// The section that starts in this packet's payload (pointer field first),
// bounded by its section_length and the packet; empty when there is none.
std::span<const uint8_t> section_of(const TsPacket& pk, uint8_t table_id) {
  if (!pk.unit_start || pk.payload.empty())
    return {};
  const uint32_t off = 1u + pk.payload[0];
  if (off + 3 > pk.payload.size())
    return {};
  const std::span<const uint8_t> sec = pk.payload.subspan(off);
  if (sec[0] != table_id)
    return {};
  const uint32_t length = 3u + ((uint32_t(sec[1] & 0x0F) << 8) | sec[2]);
  return sec.first(std::min<size_t>(length, sec.size()));
}

// The PAT: the first program with a non-zero number names the PMT. Returns
// true when the PMT PID changed.
bool read_pat(TsDemuxState* s, const TsPacket& pk) {
  const std::span<const uint8_t> sec = section_of(pk, 0x00);
  if (sec.size() < 12)
    return false;
  const uint32_t end = uint32_t(sec.size()) - 4;  // the CRC
  for (uint32_t i = 8; i + 4 <= end; i += 4) {
    const uint32_t program = load_be16(&sec[i]);
    const uint32_t pid = load_be16(&sec[i + 2]) & 0x1FFF;
    if (program == 0)
      continue;
    if (pid == 0 || pid == kNullPid)
      return false;  // no PMT can be there
    s->program_number = program;
    if (pid == s->pmt_pid)
      return false;
    s->pmt_pid = pid;
    s->pmt_cc_known = 0;
    return true;
  }
  return false;
}

// The descriptors of a loop: registration (into the stream) and the AVC
// video descriptor (profile and level); each ends where its length says.
void read_descriptors(TsDemuxState* s, std::span<const uint8_t> loop, TsDemuxStream* es) {
  uint32_t i = 0;
  while (i + 2 <= loop.size()) {
    const uint8_t tag = loop[i];
    const uint32_t len = std::min<uint32_t>(loop[i + 1], uint32_t(loop.size()) - (i + 2));
    const uint8_t* d = &loop[i + 2];
    if (tag == 0x05 && len >= 4 && es)
      std::memcpy(es->registration, d, 4);
    else if (tag == 0x28 && len >= 3 && es == &s->video) {
      s->avc_profile = d[0];
      s->avc_level = d[2];
    }
    i += 2 + len;
  }
}

// The stream record an entry of the PMT goes to, reset when it names
// another PID or type; null for a type this reader does not play, and for a
// second entry of a kind in the same section (the first one plays: taking
// each in turn would reset the stream at every PMT).
TsDemuxStream* assign_stream(TsDemuxState* s, uint8_t type, uint32_t pid, uint32_t* taken) {
  TsDemuxStream* es = nullptr;
  switch (type) {
    case TS_TYPE_MPEG2_VIDEO:
    case TS_TYPE_MPEG4_VIDEO:
    case TS_TYPE_H264:
      es = &s->video;
      break;
    case TS_TYPE_MPEG1_AUDIO:
    case TS_TYPE_AAC:
    case TS_TYPE_PRIVATE_PES:
      es = &s->audio;
      break;
    default:
      log_printf("unhandled stream_type=0x%lx\n", static_cast<unsigned long>(type));
      return nullptr;
  }
  const uint32_t bit = es == &s->video ? 1u : 2u;
  if (*taken & bit)
    return nullptr;
  *taken |= bit;
  if (es->pid != pid || es->stream_type != type) {
    *es = TsDemuxStream{};
    es->pid = pid;
    es->stream_type = type;
  }
  return es;
}

void read_pmt(TsDemuxState* s, const TsPacket& pk) {
  const std::span<const uint8_t> sec = section_of(pk, 0x02);
  if (sec.size() < 16)
    return;
  const uint32_t end = uint32_t(sec.size()) - 4;  // the CRC
  s->pcr_pid = load_be16(&sec[8]) & 0x1FFF;
  const uint32_t info_end = std::min<uint32_t>(12 + (load_be16(&sec[10]) & 0x0FFF), end);
  read_descriptors(s, sec.subspan(12, info_end - 12), nullptr);
  uint32_t i = info_end;
  uint32_t taken = 0;
  while (i + 5 <= end) {
    const uint8_t type = sec[i];
    const uint32_t pid = load_be16(&sec[i + 1]) & 0x1FFF;
    const uint32_t d0 = i + 5;
    const uint32_t d1 = std::min<uint32_t>(d0 + (load_be16(&sec[i + 3]) & 0x0FFF), end);
    // PID 0 is the PAT's and the null PID carries nothing: never a stream.
    const bool usable = pid != 0 && pid != kNullPid && pid != s->pmt_pid;
    TsDemuxStream* es = usable ? assign_stream(s, type, pid, &taken) : nullptr;
    if (es)
      std::memset(es->registration, 0, sizeof es->registration);
    read_descriptors(s, sec.subspan(d0, d1 - d0), es);
    i = d1;
  }
}

// A PES header at the start of a payload: where its payload starts, its
// declared payload length (0 unbounded) and its PTS.
struct PesHeader {
  uint32_t size;
  uint32_t declared;
  bool has_pts;
  uint32_t pts;
  uint8_t pts_bit33;
};

bool stream_id_without_header(uint8_t id) {
  switch (id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
      return true;
    default:
      return false;
  }
}

// False when the payload does not begin with a whole PES header.
bool read_pes_header(std::span<const uint8_t> p, PesHeader* h) {
  *h = PesHeader{};
  if (p.size() < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1)
    return false;
  const uint32_t packet_length = load_be16(&p[4]);
  if (stream_id_without_header(p[3])) {
    h->size = 6;
    h->declared = packet_length;
    return true;
  }
  if (p.size() < 9)
    return false;
  const uint32_t header_data = p[8];
  if (9 + header_data > p.size())
    return false;  // a header spread over packets: not a PES this reader can use
  if (packet_length != 0 && packet_length < 3 + header_data)
    return false;
  if ((p[7] & 0x80) && header_data >= 5) {
    const uint8_t* t = &p[9];
    const uint64_t pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) | (uint64_t(t[2] >> 1) << 15) |
                         (uint64_t(t[3]) << 7) | (t[4] >> 1);
    h->has_pts = true;
    h->pts = uint32_t(pts);
    h->pts_bit33 = uint8_t(pts >> 32);
  }
  h->size = 9 + header_data;
  h->declared = packet_length ? packet_length - 3 - header_data : 0;
  return true;
}

void report(TsDemuxState* s, TsDemuxStream* es) {
  s->result = TsDemuxResult{.pid = es->pid,
                            .length = es->pes_accumulated,
                            .position = es->pes_position,
                            .pts = es->pts,
                            .pts_bit33 = es->pts_bit33,
                            .has_pts = es->has_pts,
                            .key = uint8_t(es->priority || es->random_access)};
  es->pes_active = 0;
  es->pes_accumulated = 0;
}

enum class Step { kNext, kComplete, kPatChanged };

// A packet of an elementary stream, in the scan.
Step scan_es(TsDemuxState* s, TsDemuxStream* es, const TsPacket& pk) {
  std::span<const uint8_t> payload = pk.payload;
  if (pk.unit_start) {
    if (es->pes_active && es->pes_length == 0 && es->pes_accumulated > 0) {
      // This packet starts the next PES: the current one ends before it,
      // and the next scan reads this packet again.
      report(s, es);
      s->resume_pos = pk.pos;
      es->cc = uint8_t((es->cc - 1) & 0x0F);
      return Step::kComplete;
    }
    es->pes_active = 0;  // a PES not yet complete is given up
    PesHeader h;
    if (!read_pes_header(payload, &h))
      return Step::kNext;
    es->pes_active = 1;
    es->priority = pk.priority;
    es->random_access = pk.random_access;
    es->has_pts = h.has_pts;
    if (h.has_pts) {
      es->pts = h.pts;
      es->pts_bit33 = h.pts_bit33;
    }
    es->pes_length = h.declared;
    es->pes_accumulated = 0;
    es->pes_position = pk.pos;
    es->packet_count = 0;
    payload = payload.subspan(h.size);
  }
  if (!es->pes_active)
    return Step::kNext;
  uint32_t n = uint32_t(payload.size());
  if (es->pes_length)
    n = std::min(n, es->pes_length - es->pes_accumulated);
  es->pes_accumulated += n;
  es->packet_count += 1;
  if (es->pes_length && es->pes_accumulated >= es->pes_length) {
    report(s, es);
    s->resume_pos = pk.pos + kPacket;
    return Step::kComplete;
  }
  return Step::kNext;
}

// One packet of the scan. rewalk: a packet already walked in this call
// (after a PAT change): only the tables are read again.
Step scan_packet(TsDemuxState* s, std::span<const uint8_t> w, uint32_t pos, bool rewalk) {
  const uint32_t pid = (uint32_t(w[pos + 1] & 0x1F) << 8) | w[pos + 2];
  TsDemuxStream* es = stream_of(s, pid);
  const bool is_pat = pid == 0;
  const bool is_pmt = !is_pat && !es && s->pmt_pid != 0 && pid == s->pmt_pid;
  const bool is_pcr = !is_pat && !es && !is_pmt && s->pcr_pid != 0 && pid == s->pcr_pid;
  if (!is_pat && !es && !is_pmt && !is_pcr)
    return Step::kNext;
  if (rewalk && (es || is_pcr))
    return Step::kNext;
  const TsPacket pk = read_packet(s, w, pos, !rewalk);
  if (is_pat) {
    check_cc(&s->pat_cc, &s->pat_cc_known, pk, !rewalk, nullptr);
    return read_pat(s, pk) ? Step::kPatChanged : Step::kNext;
  }
  if (is_pmt) {
    check_cc(&s->pmt_cc, &s->pmt_cc_known, pk, !rewalk, nullptr);
    read_pmt(s, pk);
    return Step::kNext;
  }
  if (is_pcr) {
    check_cc(&s->pcr_cc, &s->pcr_cc_known, pk, true, nullptr);
    return Step::kNext;
  }
  check_cc(&es->cc, &es->cc_known, pk, true, es);
  return pk.has_payload ? scan_es(s, es, pk) : Step::kNext;
}

uint32_t scan(TsDemuxState* s, std::span<const uint8_t> w) {
  const uint32_t len = uint32_t(std::min<size_t>(w.size(), UINT32_MAX));
  const uint32_t start = std::min(s->resume_pos, len);
  uint32_t pos = start;
  uint32_t rewalk_until = 0;  // packets before it were walked once in this call
  bool restarted = false;
  s->result = TsDemuxResult{};
  while (pos + kPacket <= len) {
    if (w[pos] != kSync) {
      pos += 1;  // resynchronise
      continue;
    }
    const Step step = scan_packet(s, w, pos, pos < rewalk_until);
    if (step == Step::kComplete)
      return s->result.pid;
    if (step == Step::kPatChanged && !restarted) {
      // A PMT met before this PAT is read now: once per call.
      restarted = true;
      rewalk_until = pos + kPacket;
      pos = start;
      continue;
    }
    pos += kPacket;
  }
  s->resume_pos = pos;
  TsDemuxStream* v = &s->video;
  if (s->end_of_data && v->pid && v->pes_active && v->pes_length == 0 && v->pes_accumulated > 0) {
    report(s, v);
    return v->pid;
  }
  return 0;
}

// Appends the payload of the reported PES to dest. false when the window
// does not hold all of it.
bool copy_pes(const TsDemuxState* s, std::span<const uint8_t> w, std::span<uint8_t> dest) {
  const TsDemuxResult& r = s->result;
  const uint32_t len = uint32_t(std::min<size_t>(w.size(), UINT32_MAX));
  uint32_t copied = 0;
  bool first = true;
  for (uint32_t pos = r.position; pos + kPacket <= len && copied < r.length;) {
    if (w[pos] != kSync) {
      pos += 1;
      continue;
    }
    const uint32_t pid = (uint32_t(w[pos + 1] & 0x1F) << 8) | w[pos + 2];
    if (pid != r.pid) {
      pos += kPacket;
      continue;
    }
    TsDemuxState scratch{};  // the PCR and flags of the copy are not kept
    const TsPacket pk = read_packet(&scratch, w, pos, false);
    std::span<const uint8_t> payload = pk.payload;
    if (pk.unit_start) {
      if (!first)
        return false;  // the next PES began first
      PesHeader h;
      if (!read_pes_header(payload, &h))
        return false;
      payload = payload.subspan(h.size);
      first = false;
    } else if (first) {
      return false;
    }
    const uint32_t n = std::min<uint32_t>(uint32_t(payload.size()), r.length - copied);
    if (n > 0)
      std::memcpy(dest.data() + copied, payload.data(), n);
    copied += n;
    pos += kPacket;
  }
  return copied == r.length;
}

}  // namespace

TsDemuxState* tsdemux_alloc() { return new (std::nothrow) TsDemuxState{}; }

void tsdemux_free(TsDemuxState* s) { delete s; }

uint32_t tsdemux_next(TsDemuxState* s, std::span<const uint8_t> window) { return scan(s, window); }

uint32_t tsdemux_read(TsDemuxState* s, uint32_t pid, std::span<uint8_t> dest, std::span<const uint8_t> window) {
  if (pid == 0 && dest.empty())
    return scan(s, window) ? s->result.length : 0;
  const TsDemuxResult& r = s->result;
  if (pid == 0 || pid != r.pid) {
    log_printf("%s: no complete PES of PID %x\n", "tsdemux_read", pid);
    return 0;
  }
  if (r.length > dest.size()) {
    log_printf("%s: PES of %u bytes does not fit in %zu\n", "tsdemux_read", r.length, dest.size());
    return 0;
  }
  const size_t held = r.position < window.size() ? window.size() - r.position : 0;
  if (!copy_pes(s, window, dest)) {
    log_printf("error: dump_len=%u > len=%u\n", r.length, uint32_t(held));
    return 0;
  }
  return r.length;
}

uint32_t tsdemux_keep_from(const TsDemuxState* s) {
  uint32_t keep = s->resume_pos;
  for (const TsDemuxStream* es : {&s->video, &s->audio, &s->third})
    if (es->pid && es->pes_active)
      keep = std::min(keep, es->pes_position);
  return keep;
}

void tsdemux_shift(TsDemuxState* s, uint32_t n) {
  const auto down = [n](uint32_t& v) { v = v > n ? v - n : 0; };
  down(s->resume_pos);
  for (TsDemuxStream* es : {&s->video, &s->audio, &s->third})
    if (es->pes_active)
      down(es->pes_position);
  if (s->result.pid)
    down(s->result.position);
}

uint32_t tsdemux_abandon_first(TsDemuxState* s) {
  for (TsDemuxStream* es : {&s->video, &s->audio, &s->third}) {
    if (es->pid && es->pes_active && es->pes_position == 0) {
      es->pes_active = 0;
      es->pes_accumulated = 0;
      return es->pid;
    }
  }
  return 0;
}

void tsdemux_restart(TsDemuxState* s) {
  s->resume_pos = 0;
  s->end_of_data = 0;
  s->result = TsDemuxResult{};
  s->pat_cc_known = s->pmt_cc_known = s->pcr_cc_known = 0;
  for (TsDemuxStream* es : {&s->video, &s->audio, &s->third}) {
    es->pes_active = 0;
    es->pes_accumulated = 0;
    es->pes_position = 0;
    es->cc_known = 0;
  }
}

const TsDemuxStream* tsdemux_stream(const TsDemuxState* s, uint32_t pid) {
  return stream_of(const_cast<TsDemuxState*>(s), pid);
}

bool tsdemux_audio_is_s302m(const TsDemuxState* s) {
  return s->audio.pid && s->audio.stream_type == TS_TYPE_PRIVATE_PES &&
         std::memcmp(s->audio.registration, "BSSD", 4) == 0;
}

namespace {

constexpr std::array<uint8_t, 256> make_reverse() {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint8_t r = 0;
    for (int b = 0; b < 8; ++b)
      if (i & (1 << b))
        r = uint8_t(r | (0x80 >> b));
    t[size_t(i)] = r;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kReverse = make_reverse();

}  // namespace

int tsdemux_s302m_to_pcm(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (payload.size() < 4)
    return -1;
  // AES3 header: audio_packet_size (16), channels (2), channel id (8), bits (2), alignment (4).
  const uint32_t channels = 2 + 2 * (payload[2] >> 6);
  const uint32_t bits = 16 + 4 * ((payload[3] >> 4) & 3);
  if (channels != 2 || bits != 16)
    return -1;
  const std::span<const uint8_t> groups = payload.subspan(4);
  const size_t pairs = groups.size() / 5;
  if (pairs * 4 > out.size())
    return -1;
  for (size_t g = 0; g < pairs; ++g) {
    const uint8_t* b = &groups[g * 5];
    const uint16_t s0 = uint16_t(kReverse[b[0]] | (kReverse[b[1]] << 8));
    const uint16_t s1 = uint16_t((kReverse[b[2] & 0x0F] >> 4) | (kReverse[b[3]] << 4) | (kReverse[b[4]] << 12));
    uint8_t* o = &out[g * 4];
    o[0] = uint8_t(s0);
    o[1] = uint8_t(s0 >> 8);
    o[2] = uint8_t(s1);
    o[3] = uint8_t(s1 >> 8);
  }
  return int(pairs * 4);
}
