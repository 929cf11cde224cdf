// The container interface, in the manner of a muxer library: every
// container (MPEG-TS, MP4, FLV, and the program-stream form of the TS
// multiplexer) is one table of operations over a private context, every
// sample travels in one record (track, times, key flag, data) and every
// byte goes into one sink whose capacity the writer always knows.
//
// Tables of this program: kTsContainer (tsmux.cpp), kMp4Container
// (mp4_container.cpp) and kFlvContainer (flv.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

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

// A stream's way to its medium beside the stream's own buffering (a
// recording's file): `sync` puts every byte the stream has taken so far on
// the medium, `put` writes bytes at an offset straight to the medium. Both
// 0, or -1 with errno. A writer that must order what reaches the medium
// (the MP4 writer's moov reserve) uses it; without one it seeks the stream.
struct MuxSideChannel {
  int (*sync)(void* ctx) = nullptr;
  int (*put)(void* ctx, const void* bytes, size_t n, uint64_t off) = nullptr;
  void* ctx = nullptr;
};

// The one byte sink every container writes through. Its output is, in this
// order: a descriptor (fd), a FILE with its mirror (file, mirror: every byte
// goes to both), or memory (dest, cap, used): the reader's bounded buffer of
// one call, or an MP4 writer's window. Only memory is bounded, so the writer
// always knows what it can still put (fits, mux_sink_room). A sink without any
// output (dest null, no stream) stands for "the writer's own output": an MP4
// writer on the file its owner gave it.
struct MuxSink {
  uint8_t* dest;
  uint32_t cap;
  uint32_t used;
  bool fits(uint32_t n) const { return !dest || uint64_t(used) + n <= cap; }

  int fd = -1;
  FILE* file = nullptr;
  FILE* mirror = nullptr;
  // A stream that failed a write (kSinkMain, kSinkMirror) takes nothing more,
  // so nothing lands behind a hole; error[] keeps each one's errno.
  uint8_t failed = 0;
  int error[2] = {};
  // The FILE's and the mirror's side channels (none by default).
  MuxSideChannel side[2] = {};
};

enum MuxSinkStream : uint8_t { kSinkMain = 1, kSinkMirror = 2 };

MuxSink mux_sink_memory(uint8_t* dest, uint32_t cap);
MuxSink mux_sink_descriptor(int fd);
MuxSink mux_sink_file(FILE* file, FILE* mirror);
// Whether the sink's output is a descriptor or a FILE (not memory).
inline bool mux_sink_streams(const MuxSink& s) { return s.fd != -1 || s.file != nullptr; }
// What the sink still takes: the rest of its memory, or UINT64_MAX for a stream.
uint64_t mux_sink_room(const MuxSink& s);
// Appends n bytes (zeros when bytes is null). 0, or the streams that failed
// now (kSinkMain for a descriptor or for memory without room; nothing of it is
// then in memory). A FILE that failed before is skipped.
int mux_sink_write(MuxSink& s, const void* bytes, size_t n);
// Puts n bytes (zeros when bytes is null) at offset `at` of the memory, which
// must hold them; used grows to cover them.
void mux_sink_place(MuxSink& s, uint32_t at, const void* bytes, uint32_t n);
// Moves the streams to pos: 0, or the FILE streams that failed to seek.
int mux_sink_seek(MuxSink& s, uint64_t pos);
// Reads up to n bytes of the stream (the mirror follows by seeking); what it got.
size_t mux_sink_read(MuxSink& s, void* bytes, size_t n);
// Whether the FILE of that stream (0 main, 1 mirror) failed.
bool mux_sink_failed(const MuxSink& s, int mirror);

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
