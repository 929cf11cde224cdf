// The container interface, in the manner of a muxer library: every
// container (MPEG-TS, MP4, FLV, and the program-stream form of the TS
// multiplexer) is one table of operations over a private context, every
// sample travels in one record (track, times, key flag, data) and every
// byte goes into one sink whose capacity the writer always knows.
//
// Tables of this program: kTsContainer (tsmux.cpp), kMp4Container
// (mp4_container.cpp) and kFlvContainer (flv.cpp).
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

// The bytes one call of the reader may produce: its bounded output buffer
// (dest, cap) and what is used of it. A writer without a buffer (dest null:
// an MP4 writer on its own file) writes to the output its owner gave it.
struct MuxSink {
  uint8_t* dest;
  uint32_t cap;
  uint32_t used;
  bool fits(uint32_t n) const { return !dest || uint64_t(used) + n <= cap; }
};

enum MuxSampleKind : uint8_t {
  kMuxMedia = 0,
  kMuxStreamHeader,  // FLV: the file header (no data)
  kMuxCodecConfig,   // FLV: the AVC sequence header from the parameter sets leading the data
};

// One sample for a container: its track, times and key flag. The reader
// decides every time; each container reads the fields it has.
struct MuxSample {
  MuxSampleKind kind = kMuxMedia;
  uint32_t track = 0;     // TS: the PID; MP4: the track id; FLV: the tag type (8 audio, 9 video)
  uint32_t clock = 0;     // TS: the multiplexer clock (90 kHz)
  uint32_t pts = 0;       // TS: the presentation time (90 kHz); FLV: the time stamp in ms
  uint32_t duration = 0;  // MP4: the time until the track's next sample (90 kHz)
  bool key = false;
  uint8_t aac_packet_type = 0;  // FLV: 0 sequence header, 1 raw
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

// What a reader asks of a new container: the setup of the container it makes.
struct MuxStreamSet {
  TsMuxSetup ts;
  FlvMuxSetup flv;
};

// One container writer: a table of operations over a private context.
struct MuxContainerOps {
  void* (*open)(const MuxStreamSet& set);  // null when it cannot be made
  // Writes one sample into the sink: 0, or negative when it did not fit or
  // the writer failed (nothing of it is in the sink). A kMuxCodecConfig
  // sample's data and len are moved past what it took.
  int (*write)(void* ctx, MuxSample& sample, MuxSink& sink);
  // Ends the output of one reader call: sink.used counts all it wrote.
  void (*flush)(void* ctx, MuxSink& sink);
  // The container's end (what it keeps back until then), before close.
  void (*finish)(void* ctx);
  void (*close)(void* ctx);
  // The most one sample of len bytes can produce beyond the reader's own
  // bound (stream_mux_bound) for a sound sample; null: that bound alone.
  uint32_t (*max_output)(uint32_t len);
  // The writer's first error (0 none); set_error records one.
  int (*error)(void* ctx);
  void (*set_error)(void* ctx, int code);
};

extern const MuxContainerOps kTsContainer;
extern const MuxContainerOps kMp4Container;
extern const MuxContainerOps kFlvContainer;
