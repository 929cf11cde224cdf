// MPEG-2 transport stream multiplexer: one encoded frame in (H.264 or MPEG-4
// access unit, AAC frame, block of 16-bit stereo PCM), 188-byte packets out,
// with PAT/PMT, a PCR on its own PID and one PES per frame. The PID layout
// follows the Blu-ray "HDMV" convention. The demultiplexer, which reads
// streams of this kind back for playback, keeps its own record (tsdemux.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/mux/container.h"

// PIDs and stream types the stream readers use.
enum TsPid : uint32_t {
  TS_PID_PAT = 0x0000,
  TS_PID_SIT = 0x001F,
  TS_PID_PMT = 0x0100,
  TS_PID_PCR = 0x1001,
  TS_PID_VIDEO = 0x1011,
  TS_PID_AUDIO = 0x1100,
  TS_PID_PCM = 0x0101,
  TS_PID_NULL = 0x1FFF,
};
enum TsStreamType : uint8_t {
  TS_TYPE_MPEG2_VIDEO = 0x02,
  TS_TYPE_MPEG1_AUDIO = 0x03,
  TS_TYPE_PRIVATE_PES = 0x06,
  TS_TYPE_AAC = 0x0F,
  TS_TYPE_MPEG4_VIDEO = 0x10,
  TS_TYPE_H264 = 0x1B,
};

inline constexpr size_t TS_PACKET_SIZE = 188;

// A TS multiplexer's set-up: its PIDs and stream types.
struct TsMuxSetup {
  uint32_t pmt_pid;
  uint32_t pcr_pid;
  uint32_t table_timer;  // both table timers: far enough back that the first write emits the tables
  uint32_t video_pid;
  uint8_t video_type;  // 0x1B H.264, 0x10 MPEG-4 part 2, 0 none
  uint8_t avc_profile;
  uint8_t avc_level;
  uint32_t audio_pid;  // 0: no audio
  uint8_t audio_type;
  uint8_t audio_private;  // private data with a registration descriptor (SMPTE 302M)
  char audio_registration[4];
};

// The set-up for these streams: the HDMV PIDs, the video's stream type,
// AAC on its PID, PCM as SMPTE 302M private data.
TsMuxSetup ts_mux_setup(const MuxStreamParams& streams);

// One elementary stream of the program.
struct TsElementaryStream {
  uint32_t pid;         // 0 = absent
  uint8_t stream_type;
  uint8_t avc_profile;  // video only
  uint8_t avc_level;
  uint8_t priority;     // the caller sets 1 for a key frame: the transport_priority bit
  uint32_t pts;         // set by the caller before each write
  uint32_t prev_pts;
  uint8_t pts_bit33;
  uint32_t dts;         // 0 = none (the readers never set one)
  uint32_t prev_dts;
  uint8_t dts_bit33;
  uint8_t cc;           // continuity counter (low 4 bits)
  uint8_t stream_id;    // 0 = the default for the stream kind
  uint32_t s302m;       // 1 = SMPTE 302M PCM
  char registration[4]; // format identifier ("BSSD" for 302M)
  uint32_t s302m_frame; // AES3 frame counter, 0-191
};

struct TsMuxState {
  TsElementaryStream audio;
  TsElementaryStream video;
  TsElementaryStream third;
  uint32_t pmt_pid;
  uint32_t pcr_pid;
  uint32_t clock;           // current 90 kHz time, set by the caller before each write
  uint32_t last_pcr;
  uint8_t pcr_bit33;
  uint32_t last_sit_time;
  uint32_t last_tables_time;
  uint8_t sit_enable;
  uint8_t pat_cc, pmt_cc, pcr_cc, sit_cc;
  uint8_t discontinuity;
  uint8_t program_stream;   // 1 = write program-stream packs instead
  uint8_t pes_ext_sent;     // private audio's first PES carried its extension
  uint8_t lpcm_frame;
  uint32_t lpcm_carried;    // program-stream LPCM: total bytes carried so far
  uint8_t s302m_logged;
};

TsMuxState* tsmux_alloc();
void tsmux_free(TsMuxState* s);

// Writes the packets for one frame of the stream with that PID into dest
// (capacity bytes): tables when due, a PCR packet when the clock moved, and
// the frame as one PES. The caller sets s->clock, the stream's pts (and the
// video priority flag) first. Returns the bytes written (a multiple of 188 in
// transport-stream mode); 0 with a message for a missing destination or
// frame; -ENOSPC, with a message and the state untouched, when the output
// would not fit in capacity (the frame is dropped).
int tsmux_write(TsMuxState* s, uint32_t pid, uint8_t* dest, size_t capacity, const uint8_t* data,
                uint32_t len);

// A PCR packet alone into dest when s->clock moved since the last: the bytes
// written (0 or 188); -ENOSPC when it does not fit in capacity.
int tsmux_write_pcr(TsMuxState* s, uint8_t* dest, size_t capacity);

// count null packets (PID 0x1FFF, the stream's stuffing, which every reader
// passes over) into dest.
void tsmux_write_null(uint8_t* dest, size_t count);

// The largest output one frame of len bytes can produce (tables, PCR and the
// PES packets), for sizing a destination.
size_t tsmux_max_output(uint32_t len);

// Builds the PES header of a frame of es into hdr (room for 64 bytes) and
// returns its length. Updates the stream's 33rd bits and previous times.
int tsmux_pes_header(TsMuxState* s, TsElementaryStream* es, uint8_t* hdr, const uint8_t* data,
                     uint32_t len);

// The LPCM format byte for a sample rate (32000, 44100, 48000, 96000), sample
// size (16, 20, 24) and 1-8 channels; -1 for anything else.
int lpcm_format_byte(int sample_rate, int bits, int channels);
