// An independent reader of MPEG-2 transport streams for tests: walks every
// packet, checks the packet structure, continuity counters and table CRCs,
// reads PAT, PMT, PCRs and PES headers, and gathers each PID's PES packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

struct TsEvent {
  enum Kind { kPat, kPmt, kSit, kPcr, kPes } kind;
  uint32_t pid;
  uint64_t value;    // PCR base or PTS, 33 bits
  size_t packet;     // index of the packet
  bool priority;     // transport_priority of the packet
};

struct TsStreamInfo {
  uint8_t type = 0;
  uint32_t pid = 0;
  std::vector<uint8_t> descriptors;
};

struct TsPes {
  size_t packet = 0;              // index of its first packet
  size_t last_packet = 0;         // index of the last packet carrying it
  uint8_t stream_id = 0;
  uint32_t declared_length = 0;   // PES_packet_length
  bool has_pts = false;
  uint64_t pts = 0;
  bool has_dts = false;
  uint64_t dts = 0;
  std::vector<uint8_t> header;    // from the start code to the end of the optional header
  std::vector<uint8_t> payload;   // after the header
  uint8_t first_af_length = 0;    // adaptation field of its first packet (0 when none)
  uint8_t first_af_flags = 0;
  bool first_has_af = false;
};

struct TsReport {
  std::vector<std::string> errors;
  std::vector<TsEvent> events;
  uint32_t pmt_pid = 0;
  uint32_t pcr_pid = 0;
  std::vector<uint8_t> program_descriptors;
  std::vector<TsStreamInfo> streams;
  std::map<uint32_t, std::vector<TsPes>> pes;
  size_t packets = 0;
};

TsReport ts_check(std::span<const uint8_t> ts);

// A PES that arrives after its decode time in the T-STD's timing: each byte
// arrives at the time interpolated between the PCRs around it (after the
// last PCR, at the rate before it), a PES has arrived with its last byte,
// and it is decoded at its DTS (its PTS without one).
struct TsLatePes {
  uint32_t pid;
  size_t packet;  // its first packet
  uint64_t pts;   // 33 bits
  double ticks;   // how late
  std::string text() const;  // "PID 0x1011 PES at packet N (pts P): T ticks late"
};
std::vector<TsLatePes> ts_late_pes(const TsReport& r);

// Finds a descriptor with the tag in a descriptor loop; empty when absent.
std::vector<uint8_t> ts_find_descriptor(const std::vector<uint8_t>& loop, uint8_t tag);

// (a - b) in 33-bit arithmetic as a signed value.
int64_t ts_diff33(uint64_t a, uint64_t b);
