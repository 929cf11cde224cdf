/*
 * Checks an MPEG transport stream packet by packet and gathers a report of errors, table and PCR
 * events, the PMT's streams and each PID's PES units. PES payload collects in a Pending per PID
 * until the next unit start or the end of the stream, and finish_pes then parses its header. The
 * PMT PID is learned from the PAT, so PMT packets that come before any PAT are taken as PES.
 * ts_late_pes then works from a finished report: it interpolates arrival times from the PCR events
 * and compares them with each unit's DTS or PTS.
 */
#include "tests/support/ts_check.h"

#include <cstdio>

#include "core/crc.h"

namespace {

// Always passes three values; a format uses as many as it names. Text beyond 159 characters is cut
// off.
std::string fmt(const char* f, size_t a, unsigned b = 0, unsigned c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// 33 bits spread over 5 bytes as 3, 8, 7, 8 and 7 bits around marker bits: bytes xx 00 05 BF 21
// give 2<<15 + 191<<7 + 16 = 90000.
uint64_t read_ts33(const uint8_t* p) {
  return (static_cast<uint64_t>((p[0] >> 1) & 0x07) << 30) | (static_cast<uint64_t>(p[1]) << 22) |
         (static_cast<uint64_t>(p[2] >> 1) << 15) | (static_cast<uint64_t>(p[3]) << 7) | (p[4] >> 1);
}

// The marker bits are the low bits of bytes 0, 2 and 4.
bool markers_ok(const uint8_t* p) { return (p[0] & 1) && (p[2] & 1) && (p[4] & 1); }

// The PES of one PID being gathered; active is false before its first unit start and after it is
// finished.
struct Pending {
  TsPes pes;
  std::vector<uint8_t> bytes;
  bool active = false;
};

void finish_pes(TsReport& r, uint32_t pid, Pending& pend) {
  if (!pend.active) return;
  pend.active = false;
  auto& b = pend.bytes;
  TsPes pes = pend.pes;
  // Fewer than 9 bytes cannot hold the start code, stream id, length and the fixed part of the
  // optional header.
  if (b.size() < 9 || b[0] != 0 || b[1] != 0 || b[2] != 1) {
    r.errors.push_back(fmt("PES at packet %zu of PID 0x%x: no start code", pes.packet, pid));
    return;
  }
  pes.stream_id = b[3];
  pes.declared_length = (b[4] << 8) | b[5];
  // A declared length of 0 leaves the length open; any other value must equal the bytes after the
  // length field.
  if (pes.declared_length != 0 && pes.declared_length != b.size() - 6)
    r.errors.push_back(fmt("PES at packet %zu: declared length %u, carried %u", pes.packet, pes.declared_length,
                           static_cast<unsigned>(b.size() - 6)));
  // 9 fixed bytes plus PES_header_data_length.
  const size_t hlen = 9 + b[8];
  if ((b[6] & 0xC0) != 0x80 || hlen > b.size()) {
    r.errors.push_back(fmt("PES at packet %zu: bad optional header", pes.packet));
    return;
  }
  const int flags = b[7] >> 6;
  // PTS_DTS_flags 2 carries a PTS only and 3 carries both; the PTS's first nibble must repeat the
  // flags. The DTS is read only when the header reaches 19 bytes (9 + 5 + 5).
  if (flags == 2 || flags == 3) {
    const uint8_t prefix = flags == 2 ? 0x2 : 0x3;
    if ((b[9] >> 4) != prefix || !markers_ok(&b[9]))
      r.errors.push_back(fmt("PES at packet %zu: PTS prefix or markers wrong", pes.packet));
    pes.has_pts = true;
    pes.pts = read_ts33(&b[9]);
    if (flags == 3 && hlen >= 19) {
      pes.has_dts = true;
      pes.dts = read_ts33(&b[14]);
    }
  }
  pes.header.assign(b.begin(), b.begin() + static_cast<long>(hlen));
  pes.payload.assign(b.begin() + static_cast<long>(hlen), b.end());
  r.pes[pid].push_back(std::move(pes));
}

void parse_pmt(TsReport& r, const uint8_t* sec, size_t n) {
  // PCR_PID sits after table_id, length, program_number, version and the two section numbers.
  const size_t pcr_off = 8;
  r.pcr_pid = ((sec[pcr_off] & 0x1F) << 8) | sec[pcr_off + 1];
  const size_t pil = ((sec[10] & 0x0F) << 8) | sec[11];
  // n - 4 leaves out the CRC at the section's end.
  if (12 + pil > n - 4) {
    r.errors.push_back("PMT: program info overruns the section");
    return;
  }
  r.program_descriptors.assign(sec + 12, sec + 12 + pil);
  r.streams.clear();
  size_t i = 12 + pil;
  // Each entry is 5 bytes plus its ES info.
  while (i + 5 <= n - 4) {
    TsStreamInfo s;
    s.type = sec[i];
    s.pid = ((sec[i + 1] & 0x1F) << 8) | sec[i + 2];
    const size_t el = ((sec[i + 3] & 0x0F) << 8) | sec[i + 4];
    if (i + 5 + el > n - 4) {
      r.errors.push_back("PMT: ES info overruns the section");
      return;
    }
    s.descriptors.assign(sec + i + 5, sec + i + 5 + el);
    r.streams.push_back(std::move(s));
    i += 5 + el;
  }
  // Bytes left over that are too few for another entry end up here.
  if (i != n - 4) r.errors.push_back("PMT: entries do not end at the CRC");
}

}  // namespace

int64_t ts_diff33(uint64_t a, uint64_t b) {
  // The difference modulo 2^33, made signed in [-2^32, 2^32): a = 0, b = 1 gives d = 2^33 - 1, so
  // -1.
  const uint64_t d = (a - b) & ((1ull << 33) - 1);
  return d >= (1ull << 32) ? static_cast<int64_t>(d) - (1ll << 33) : static_cast<int64_t>(d);
}

std::string TsLatePes::text() const {
  char line[120];
  std::snprintf(line, sizeof line, "PID 0x%x PES at packet %zu (pts %llu): %.0f ticks late", unsigned(pid), packet,
                static_cast<unsigned long long>(pts), ticks);
  return line;
}

std::vector<TsLatePes> ts_late_pes(const TsReport& r) {
  // The PCRs in file order: the byte that carries the base's last bit, and the base.
  struct Pcr {
    double byte;
    double ticks;
  };
  std::vector<Pcr> pcrs;
  for (const TsEvent& e : r.events)
    if (e.kind == TsEvent::kPcr) {
      // Each base is the previous one plus the signed 33-bit step, so a wrap keeps counting
      // upward.
      const double ticks = pcrs.empty() ? double(e.value)
                                        : pcrs.back().ticks + double(ts_diff33(e.value, uint64_t(pcrs.back().ticks)));
      pcrs.push_back({double(e.packet * 188 + 10), ticks});
    }
  std::vector<TsLatePes> late;
  // A rate needs two PCRs.
  if (pcrs.size() < 2)
    return late;
  // The arrival time of a byte: between the PCRs around it, or past the last at the rate before it.
  const auto arrival = [&pcrs](double byte) {
    // Takes the first pair whose later PCR is at or past the byte, or else the last pair, which
    // extrapolates. With PCRs at bytes 10 and 1890 and ticks 0 and 2700, byte 950 arrives at 940 *
    // 2700 / 1880 = 1350.
    size_t k = 1;
    while (k + 1 < pcrs.size() && pcrs[k].byte < byte)
      ++k;
    const Pcr& a = pcrs[k - 1];
    const Pcr& b = pcrs[k];
    return a.ticks + (byte - a.byte) * (b.ticks - a.ticks) / (b.byte - a.byte);
  };
  for (const auto& [pid, list] : r.pes)
    for (const TsPes& pes : list) {
      // Units that start before the first PCR are skipped.
      if (!pes.has_pts || double(pes.packet * 188) < pcrs.front().byte)
        continue;
      // The arrival time of the last byte of the unit's last packet.
      const double at = arrival(double(pes.last_packet * 188 + 187));
      const uint64_t due33 = pes.has_dts ? pes.dts : pes.pts;
      // Unwrapped against the first PCR, like the PCRs.
      const double due = pcrs.front().ticks + double(ts_diff33(due33, uint64_t(pcrs.front().ticks)));
      if (at > due)
        late.push_back({pid, pes.packet, due33, at - due});
    }
  return late;
}

std::vector<uint8_t> ts_find_descriptor(const std::vector<uint8_t>& loop, uint8_t tag) {
  size_t i = 0;
  while (i + 2 <= loop.size()) {
    // Each descriptor is a tag, a length and that many bytes. A truncated one ends the walk, and
    // the match is returned with its tag and length.
    const size_t len = loop[i + 1];
    if (i + 2 + len > loop.size()) break;
    if (loop[i] == tag) return std::vector<uint8_t>(loop.begin() + static_cast<long>(i),
                                                    loop.begin() + static_cast<long>(i + 2 + len));
    i += 2 + len;
  }
  return {};
}

TsReport ts_check(std::span<const uint8_t> ts) {
  TsReport r;
  // The loop ignores a trailing partial packet.
  if (ts.size() % 188 != 0) r.errors.push_back(fmt("length %zu is not a multiple of 188", ts.size()));
  std::map<uint32_t, int> last_cc;
  std::map<uint32_t, Pending> pending;
  for (size_t n = 0; (n + 1) * 188 <= ts.size(); ++n) {
    const uint8_t* p = ts.data() + n * 188;
    // Counts every whole packet, bad ones included.
    r.packets = n + 1;
    if (p[0] != 0x47) {
      r.errors.push_back(fmt("packet %zu: no sync byte", n));
      continue;
    }
    const bool pusi = p[1] & 0x40;
    const bool prio = p[1] & 0x20;
    const uint32_t pid = ((p[1] & 0x1F) << 8) | p[2];
    const int afc = (p[3] >> 4) & 3;
    const int cc = p[3] & 0x0F;
    if (afc == 0) {
      r.errors.push_back(fmt("packet %zu: adaptation_field_control 0", n));
      continue;
    }
    const bool has_payload = afc & 1;
    if (pid == 0x1FFF)
      continue;  // a null packet: stuffing, its counter means nothing
    auto it = last_cc.find(pid);
    if (it != last_cc.end()) {
      // The counter advances modulo 16 only on packets with payload, and an adaptation-only packet
      // repeats it. Example: last 15 with payload expects 0.
      const int want = has_payload ? (it->second + 1) & 0x0F : it->second;
      if (cc != want) r.errors.push_back(fmt("packet %zu: PID 0x%x continuity %u", n, pid, cc) +
                                         fmt(" expected %zu", static_cast<size_t>(want)));
    }
    // Stored even after a mismatch, so one gap is reported once.
    last_cc[pid] = cc;
    size_t pos = 4;
    uint8_t af_len = 0, af_flags = 0;
    if (afc & 2) {
      af_len = p[4];
      // With payload the field leaves at least one of the 184 bytes; without it, the field fills
      // all 183 after its length byte.
      if ((has_payload && af_len > 182) || (!has_payload && af_len != 183)) {
        r.errors.push_back(fmt("packet %zu: adaptation field length %u", n, af_len));
        continue;
      }
      if (af_len > 0) {
        af_flags = p[5];
        size_t q = 6;
        if (af_flags & 0x10) {
          // The 33-bit PCR base from bytes 6 to 10; the 9-bit extension is not read.
          const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) |
                                (p[10] >> 7);
          r.events.push_back({TsEvent::kPcr, pid, base, n, prio});
          q += 6;
        }
        for (; q < 5 + static_cast<size_t>(af_len); ++q)
          if (p[q] != 0xFF) {
            r.errors.push_back(fmt("packet %zu: stuffing byte not 0xFF", n));
            break;
          }
      }
      // The payload starts after the length byte and the field.
      pos = 5 + af_len;
    }
    if (!has_payload) continue;
    const uint8_t* pl = p + pos;
    const size_t pn = 188 - pos;
    // PAT, PMT (once known) and PID 0x1F carry sections; pmt_pid 0 means no PMT PID has been
    // learned yet.
    if (pid == 0 || (r.pmt_pid != 0 && pid == r.pmt_pid) || pid == 0x1F) {
      if (!pusi) {
        r.errors.push_back(fmt("packet %zu: table packet without unit start", n));
        continue;
      }
      // The pointer field skips to the section's start.
      const uint8_t* sec = pl + 1 + pl[0];
      const size_t sec_len = ((sec[1] & 0x0F) << 8) | sec[2];
      if (sec + 3 + sec_len > p + 188) {
        r.errors.push_back(fmt("packet %zu: section overruns the packet", n));
        continue;
      }
      // The MPEG-2 CRC over a whole section, including its own CRC, is 0 when the section is
      // intact.
      if (crc32_mpeg2(sec, static_cast<long>(3 + sec_len)) != 0)
        r.errors.push_back(fmt("packet %zu: table CRC wrong (PID 0x%x)", n, pid));
      for (const uint8_t* q = sec + 3 + sec_len; q < p + 188; ++q)
        if (*q != 0xFF) {
          r.errors.push_back(fmt("packet %zu: bytes after the section not 0xFF", n));
          break;
        }
      if (pid == 0) {
        r.events.push_back({TsEvent::kPat, pid, 0, n, prio});
        // Program loop entries of 4 bytes from byte 8 up to the CRC. Program 0 names the network
        // PID and is skipped; the last other program sets pmt_pid.
        for (size_t i = 8; i + 4 <= 3 + sec_len - 4; i += 4) {
          const uint32_t prog = (sec[i] << 8) | sec[i + 1];
          const uint32_t map = ((sec[i + 2] & 0x1F) << 8) | sec[i + 3];
          if (prog != 0) r.pmt_pid = map;
        }
      } else if (pid == 0x1F) {
        r.events.push_back({TsEvent::kSit, pid, 0, n, prio});
      } else {
        r.events.push_back({TsEvent::kPmt, pid, 0, n, prio});
        parse_pmt(r, sec, 3 + sec_len);
      }
      continue;
    }
    // Created on the PID's first payload packet.
    Pending& pend = pending[pid];
    if (pusi) {
      // A new unit start closes the PID's previous unit.
      finish_pes(r, pid, pend);
      pend = Pending{};
      pend.active = true;
      pend.pes.packet = n;
      pend.pes.first_has_af = afc & 2;
      pend.pes.first_af_length = af_len;
      pend.pes.first_af_flags = af_flags;
      uint64_t pts = 0;
      // The PTS is read for the event only when the flags say one is there; otherwise the event
      // carries 0.
      if (pn >= 14 && (pl[7] >> 6) >= 2) pts = read_ts33(pl + 9);
      r.events.push_back({TsEvent::kPes, pid, pts, n, prio});
    } else if (!pend.active) {
      r.errors.push_back(fmt("packet %zu: PID 0x%x payload before any unit start", n, pid));
      continue;
    }
    pend.bytes.insert(pend.bytes.end(), pl, pl + pn);
    pend.pes.last_packet = n;
  }
  // Units still open at the end are finished too.
  for (auto& [pid, pend] : pending) finish_pes(r, pid, pend);
  return r;
}
