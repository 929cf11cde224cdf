// The MPEG-TS demultiplexer's state: its own record beside the multiplexer's
// (tsmux.h), which it shares the stream numbering with. Placeholder until the
// demultiplexer of playback exists (it replaces this header's comment and
// adds its operations); nothing uses the record yet.
#pragma once

#include <cstdint>

#include "record/mux/tsmux.h"

// The demultiplexer's bookkeeping of the current PES of one stream.
struct TsDemuxStream {
  uint32_t pid;         // 0 = absent
  uint8_t stream_type;
  uint32_t pes_length;  // declared payload length, 0 = unbounded
  uint32_t pes_accumulated;
  uint32_t pes_position;
  uint32_t packet_count;
  uint32_t cc_errors;
  uint8_t cc;           // continuity counter (low 4 bits)
};

struct TsDemuxState {
  TsDemuxStream audio;
  TsDemuxStream video;
  TsDemuxStream third;
  uint32_t program_number;  // from the PAT
  uint32_t pmt_pid;
  uint32_t pcr_pid;
  uint32_t resume_pos;
  uint8_t end_of_data;
  // The cursor and the results of the last read.
  uint32_t bit_pos;
  const uint8_t* data;
  uint8_t* dest;
  uint32_t result_len;
  uint32_t result_pid;
};
