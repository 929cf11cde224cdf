// MPEG-2 transport stream demultiplexer for file playback: reads streams of
// the kind tsmux writes (and other single-program transport streams with
// H.264, MPEG-4 part 2 or MPEG-2 video and AAC, MPEG audio or private PCM)
// out of a window of the file that its caller keeps in memory.
//
// Two calls share one packet walk: a scan (tsdemux_next) follows PAT and PMT,
// checks continuity, reads PES headers and says which stream has a complete
// PES; a copy (tsdemux_read) gathers the payload of that PES into a buffer.
// Every length read from the window is bounded by its packet or its section,
// and every copy by the destination's capacity.
//
// Positions are byte offsets into the caller's window. When the caller drops
// a prefix of the window it says so (tsdemux_shift); when it moves to another
// place of the file it starts the walk afresh (tsdemux_restart).
#pragma once

#include <cstdint>
#include <span>

#include "record/mux/tsmux.h"

// The demultiplexer's bookkeeping of one elementary stream and its current PES.
struct TsDemuxStream {
  uint32_t pid;          // 0 = absent
  uint8_t stream_type;
  char registration[4];  // format identifier of its registration descriptor ("BSSD": SMPTE 302M)
  // The PES being gathered.
  uint8_t pes_active;    // a PES header was read and its end is not reached yet
  uint8_t priority;      // transport_priority of its first packet (key frames of tsmux streams)
  uint8_t random_access; // random_access_indicator of its first packet's adaptation field
  uint32_t pts;          // low 32 bits
  uint8_t pts_bit33;
  uint8_t has_pts;
  uint32_t pes_length;   // declared payload length, 0 = unbounded
  uint32_t pes_accumulated;
  uint32_t pes_position; // window offset of its first packet
  uint32_t packet_count;
  uint32_t cc_errors;
  uint8_t cc;            // continuity counter of the last packet seen
  uint8_t cc_known;
};

// What the last scan found complete.
struct TsDemuxResult {
  uint32_t pid;       // 0: none
  uint32_t length;    // payload bytes
  uint32_t position;  // window offset of its first packet
  uint32_t pts;
  uint8_t pts_bit33;
  uint8_t has_pts;
  uint8_t key;        // transport_priority or random_access_indicator at its start
};

struct TsDemuxState {
  TsDemuxStream audio;
  TsDemuxStream video;
  TsDemuxStream third;
  uint32_t program_number;  // from the PAT; 0 until one was read
  uint32_t pmt_pid;         // 0 until a PAT names one
  uint32_t pcr_pid;
  uint32_t pcr;             // low 32 bits of the last PCR base
  uint8_t pcr_bit33;
  uint8_t discontinuity;    // ORed from adaptation fields
  uint8_t pat_cc, pmt_cc, pcr_cc;
  uint8_t pat_cc_known, pmt_cc_known, pcr_cc_known;
  uint8_t avc_profile;
  uint8_t avc_level;
  uint32_t resume_pos;      // where the next scan starts
  uint8_t end_of_data;      // set by the caller at the end of the file
  TsDemuxResult result;
};

TsDemuxState* tsdemux_alloc();
void tsdemux_free(TsDemuxState* s);

// Scan: walks the window from the resume position and returns the PID whose
// PES has just become complete (its details in s->result), or 0 when none
// did within the window. A reported PES is no longer pending: the caller
// copies it now (tsdemux_read) or drops it by not copying.
uint32_t tsdemux_next(TsDemuxState* s, std::span<const uint8_t> window);

// Copy: with a PID and a destination, gathers the payload of the PES the
// last scan reported for that PID and returns its length. 0, with a message,
// when it is not that PID's, when the window no longer holds all of it
// ("dump_len") or when it does not fit in the destination. With PID 0 and no
// destination it is the scan, returning the completed PES's length (or 0).
uint32_t tsdemux_read(TsDemuxState* s, uint32_t pid, std::span<uint8_t> dest, std::span<const uint8_t> window);

// The smallest window offset still needed: the resume position or the first
// packet of a pending PES. Everything before it may be dropped.
uint32_t tsdemux_keep_from(const TsDemuxState* s);
// The caller dropped the first n bytes of its window (n <= tsdemux_keep_from).
void tsdemux_shift(TsDemuxState* s, uint32_t n);
// Gives up the pending PES that starts at the window's first byte (it holds
// the window full): the rest of its packets are passed over. Returns its PID,
// or 0 when no pending PES starts there.
uint32_t tsdemux_abandon_first(TsDemuxState* s);
// The window now holds another place of the file: the walk starts at its
// first byte, no PES is pending, continuity is learnt again and the end of
// data is cleared. Program and streams stay known.
void tsdemux_restart(TsDemuxState* s);

// The stream a PES of this PID belongs to, or null.
const TsDemuxStream* tsdemux_stream(const TsDemuxState* s, uint32_t pid);
// Whether the audio stream is SMPTE 302M as tsmux writes it (private PES with "BSSD").
bool tsdemux_audio_is_s302m(const TsDemuxState* s);
// Converts a SMPTE 302M PES payload as tsmux packs it (AES3 header, two
// 16-bit channels in 5-byte groups) into 16-bit little-endian PCM. Returns
// the bytes written, or -1 when the header says another layout or out is too small.
int tsdemux_s302m_to_pcm(std::span<const uint8_t> payload, std::span<uint8_t> out);
