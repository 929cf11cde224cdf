// The container writers a stream reader drives from its dequeue (MPEG-TS,
// FLV, MP4), reached through one small table of functions so the reader does
// not depend on how each writer keeps its state. Each writer is an opaque
// handle; the reader decides every time stamp, PID and header itself.
//
// The reader only calls a writer when the worst case for the entry
// (stream_mux_bound) fits in what is left of its output buffer.
#pragma once

#include <cstdint>

// What the reader asks of a new TS multiplexer.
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

// What the reader asks of a new FLV writer.
struct FlvMuxSetup {
  uint32_t audio_codec_id;  // 10 AAC, 0 no audio
  double audio_data_rate;
  double audio_sample_rate;
  uint32_t audio_sample_size;
  uint32_t stereo;
  uint8_t aac_packet_type;
  uint32_t video_codec_id;  // 7 AVC
  double video_data_rate;
  double frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t avc_packet_type;
};

// One FLV tag: type 8 audio or 9 video, its time stamp in milliseconds, the
// video frame type (1 key, 2 inter) or the AAC packet type (0 sequence header, 1 raw).
struct FlvTag {
  uint8_t type;
  uint32_t timestamp_ms;
  uint8_t frame_type;
  uint8_t aac_packet_type;
};

struct StreamMuxOps {
  // MPEG-TS: sets the multiplexer clock, the PES time stamp and (video) the
  // priority of the stream with this PID, then writes one frame into at most
  // cap bytes; bytes written, or negative when it did not fit (nothing written).
  void* (*ts_alloc)(const TsMuxSetup& setup);
  void (*ts_free)(void* ts);
  int (*ts_write)(void* ts, uint32_t pid, uint32_t clock, uint32_t pts, uint8_t priority, uint8_t* dest,
                  uint32_t cap, const uint8_t* data, uint32_t len);
  // The most one frame of len bytes can produce (none: stream_mux_bound alone).
  uint32_t (*ts_max_output)(uint32_t len);

  // FLV.
  void* (*flv_alloc)(const FlvMuxSetup& setup);
  void (*flv_free)(void* flv);
  uint32_t (*flv_write_header)(void* flv, uint8_t* dest);
  uint32_t (*flv_write_tag)(void* flv, const FlvTag& tag, uint8_t* dest, const uint8_t* data, uint32_t len);
  // Writes the AVC sequence header from the parameter sets at the start of
  // the frame and moves *data and *len past them.
  uint32_t (*flv_write_avc_config)(void* flv, uint8_t* dest, const uint8_t** data, uint32_t* len);

  // MP4 (the outcome of every call is the writer's error code).
  void* (*mp4_new_writer)();
  void (*mp4_finish)(void* mp4);
  void (*mp4_delete)(void* mp4);
  void (*mp4_write_track)(void* mp4, uint32_t track, const uint8_t* data, uint32_t len, uint32_t duration);
  int (*mp4_get_error)(void* mp4);
  void (*mp4_set_error)(void* mp4, int code);
  // Memory-window output: bytes written go to the window instead of a file.
  void (*mp4_buf_put)(void* mp4, uint8_t* window, uint32_t size);
  uint32_t (*mp4_buf_detach)(void* mp4);
};

// The writers of this program (an entry is null while its writer does not exist).
const StreamMuxOps* stream_mux_default_ops();

// The most bytes a writer of this container may produce for one entry of
// len bytes, headers and tables included (s302m: PCM carried as SMPTE 302M,
// which grows by a quarter).
uint32_t stream_mux_bound(uint8_t container, uint32_t len, bool s302m = false);

// The delay of every TS PES time stamp ahead of the PCR, in 90 kHz ticks:
// more than the audio lead of the first frame, so each PES arrives before
// it is due.
constexpr uint32_t kTsPtsDelay = 27000;
constexpr uint32_t kTsPcrLead = 900;
