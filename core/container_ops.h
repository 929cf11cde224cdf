// The container interface, in the manner of a muxer library: every
// container is one table of operations over a private context, every sample
// travels in one record (track, times, key flag, data) and every byte goes
// into one sink whose capacity the writer always knows. The stream readers
// write through it (core/stream_mux.cpp); the writers themselves and their
// formats are in record/mux/ (record/mux/container.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

// A stream's way to its medium beside the stream's own buffering (a
// recording's file): `sync` puts every byte the stream has taken so far on
// the medium, `put` writes bytes at an offset straight to the medium, `get`
// reads back bytes that are on it. Each 0, or -1 with errno. A writer that
// must order what reaches the medium (the MP4 writer's moov reserve) uses
// it; without one it seeks the stream.
//
// A writer of whole chunks (the TS writer on a recording's files) notes with
// `mark` where each chunk ends, and after the stream failed calls `abandon`:
// what the stream still holds is dropped and the file is cut back to the end
// of the last whole chunk that reached the medium; it returns where the file
// ends then (UINT64_MAX when that cannot be known). A writer that moved its
// last bytes elsewhere in the file (the MP4 writer giving back its reserve)
// marks the new end after a sync and abandons the stream the same way.
struct MuxSideChannel {
  int (*sync)(void* ctx) = nullptr;
  int (*put)(void* ctx, const void* bytes, size_t n, uint64_t off) = nullptr;
  int (*get)(void* ctx, void* bytes, size_t n, uint64_t off) = nullptr;
  void (*mark)(void* ctx, uint64_t end) = nullptr;
  uint64_t (*abandon)(void* ctx) = nullptr;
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
  kMuxTrackStart,    // MP4: the track's first sample plays pts ticks after the file's start (no data)
  kMuxClock,         // TS: the multiplexer clock alone, a PCR when it moved (no data)
};

// One sample for a container: its track, times and key flag. The reader
// decides every time; each container reads the fields it has.
struct MuxSample {
  MuxSampleKind kind = kMuxMedia;
  uint32_t track = 0;     // TS: the PID; MP4: the track id; FLV: the tag type (8 audio, 9 video)
  uint32_t clock = 0;     // TS: the multiplexer clock (90 kHz)
  uint32_t pts = 0;       // TS: the presentation time (90 kHz); FLV: the time stamp in ms; MP4: see kMuxTrackStart
  uint32_t duration = 0;  // MP4: the time until the track's next sample (90 kHz)
  bool key = false;
  uint8_t aac_packet_type = 0;  // FLV: 0 sequence header, 1 raw
  const uint8_t* data = nullptr;
  uint32_t len = 0;
};

// The streams a container is set up for, whatever the container: the codecs,
// the time scale of every time it is given, and (when the owner knows them)
// the picture size, the frame durations and the sound's format.
struct MuxStreamParams {
  uint8_t video = 255;        // the elementary video kind: a stream mode number (2 H.264, 10 MPEG-4, ...; 255 none)
  uint8_t audio = 0;          // AudioKind (core/stream.h) of the sound it carries: 0 none
  uint32_t time_scale = 90000;
  uint32_t width = 0;         // 0: not known (a writer that needs it makes no track yet)
  uint32_t height = 0;
  uint32_t video_frame_ticks = 0;  // one picture, one sound frame
  uint32_t audio_frame_ticks = 0;
  uint32_t audio_rate = 0;
  uint32_t audio_channels = 0;
  uint8_t profile = 0;  // H.264 profile and level
  uint8_t level = 0;
};

// A recording's files as a writer's own output: every byte goes into the
// sink (the main file and its mirror, each with its side channel), and the
// writer keeps the file within max_bytes.
struct MuxFileOutput {
  MuxSink sink{nullptr, 0, 0};
  uint64_t max_bytes = UINT64_MAX;
  // How long the file may run (what a writer keeps in reserve for its index
  // is sized for it), how often a file cut short is made whole, and the most
  // that reserve may take.
  uint32_t expected_minutes = 0;
  uint32_t checkpoint_seconds = 0;
  uint64_t reserve_cap = 0;
  // What the files' streams hold before they write by themselves, and the
  // block the medium takes whole (O_DIRECT): a writer that wants every write
  // to reach the medium whole (TS: whole packets up to a whole frame)
  // empties the streams itself, in whole blocks, before they fill. 0: not known.
  uint32_t buffer_bytes = 0;
  uint32_t medium_block = 0;
  // The recording's own data for the file's user data.
  const uint8_t* user_data = nullptr;
  uint32_t user_data_len = 0;
};

// A writer's first error (MuxContainerOps::error): 0, one of these, or
// another code of the writer's own (the writer failed).
enum MuxError : int {
  kMuxErrWrite = 8,       // the file took no more
  kMuxErrSizeLimit = 9,   // a write would have passed max_bytes (or the file system's limit)
  kMuxErrTimeStep = 11,   // more than a second between two samples of a track
};

// One container writer: a table of operations over a private context.
struct MuxContainerOps {
  void* (*open)(const MuxStreamParams& streams);  // null when it cannot be made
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
  // The writer's first error (0 none, else MuxError or its own); set_error
  // records one; error_text says it in words.
  int (*error)(void* ctx);
  void (*set_error)(void* ctx, int code);
  const char* (*error_text)(void* ctx) = nullptr;
  // Makes the files of a recording the writer's own output (the reader then
  // keeps no buffer: a sample written into a sink without output goes there).
  // 0, or -1 when the writer cannot take it.
  int (*set_output)(void* ctx, const MuxFileOutput& out) = nullptr;
  // Bytes the writer has put into its own output so far (its position).
  uint64_t (*position)(void* ctx) = nullptr;
  // What its own output can still take before max_bytes (UINT64_MAX: no limit).
  uint64_t (*room)(void* ctx) = nullptr;
  // Forgets what its own output took since the last flush (the reader's
  // call whose data was overwritten meanwhile): null when it keeps nothing back.
  void (*discard)(void* ctx) = nullptr;
  // After finish: the pictures it was given that no file of its own output
  // keeps, because a write failed (null: it does not know).
  uint64_t (*pictures_cut_off)(void* ctx) = nullptr;
};

// ---- reading a container's files (file playback) ----

// What a file reader's next call found.
enum MuxReadResult : int {
  kMuxReadPacket = 0,  // a packet (MuxPacket says which)
  kMuxReadAgain,       // nothing yet, a part of the file was read: call again (the caller may stop meanwhile)
  kMuxReadEnd,         // the end of the file
  kMuxReadError,       // the file cannot be read on (error_text says why)
};

// One packet of a file: a picture (an access unit) or a sound frame, with
// its time on the file's own 90 kHz time line. That line never wraps: a
// reader whose stamps are 32 or 33 bits wide unwraps them.
struct MuxPacket {
  bool audio = false;
  bool key = false;  // a picture a decoder can start from
  bool pcm = false;  // sound as 16-bit PCM to play as it is (else coded: AAC)
  uint64_t time = 0;
};

// Where a file reader's seek goes. It lands before a key frame (the next
// packets may still bring the sound in front of it) or at the file's start.
enum class MuxSeekTo : uint8_t {
  kStart,        // the file's start, as just opened: what was learnt of the file is forgotten
  kTime,         // the last key frame before the time (none before it: the first, or the start)
  kNextKey,      // the key frame after the picture read last, when the reader knows it
  kPreviousKey,  // the key frame before the picture read last
};

// A container's file reader, in the manner of a demultiplexer library: a
// table of operations over a private context, the file read only through
// it. The player (display/playback_player.cpp) is the same for every
// container: it asks for the next packet, takes a buffer for it, has the
// reader put the packet's bytes there and moves the reader for fast
// forward, rewind and jumps.
struct MuxReaderOps {
  // A reader of the open file (positioned at its start); null when it
  // cannot be made. The file stays the caller's.
  void* (*open)(FILE* file);
  // The next packet in file order (MuxReadResult).
  int (*next)(void* ctx, MuxPacket& packet);
  // The bytes of the packet next found last, as its decoder takes them
  // (pictures as Annex B with their parameter sets in front of a key frame;
  // sound frames without a container header), into dest: their count; 0
  // when the packet is passed over (it does not fit, or it is empty: logged);
  // -1 when the file failed (logged: the playback cannot go on).
  int64_t (*read)(void* ctx, std::span<uint8_t> dest);
  // Moves the reader (time: the target of kTime, in the packets' time line):
  // 0 with *landed the time of the key frame it now stands before; 1 when
  // there is nowhere to go (kNextKey: reading on finds it; kPreviousKey: no
  // key frame before; kTime: none known yet), the reader staying where it
  // was or, for kPreviousKey, possibly at the file's start; -1 when the file
  // failed (logged).
  int (*seek)(void* ctx, MuxSeekTo to, uint64_t time, uint64_t* landed);
  void (*close)(void* ctx);
  // Why next gave kMuxReadError, in words.
  const char* (*error_text)(void* ctx);
};

struct StreamMuxRules;

// A stream mode that puts its streams into a container. Mode numbers are
// fixed: the settings ("Video[n].StreamMode") and the remote protocol carry
// them, so a number is never reused or moved.
struct StreamModeRow {
  uint8_t mode;
  const char* name;  // "StreamMode_H264_AAC_TS", ...
  uint8_t video;     // the elementary video kind (2 H.264, 10 MPEG-4)
  uint8_t audio;     // AudioKind (core/stream.h)
  // The mode stands for its video with any sound when a mode is looked up
  // by its parts (FLV carries video only through the stream manager).
  bool any_audio = false;
};

// One container format, as its writer file describes it.
struct MuxFormat {
  uint8_t id;                     // its own number, not 0 (kContainerNone): what its stream modes and readers name
  const char* name;               // "TS", "MP4", "FLV"
  const char* const* extensions;  // ".ts", ...: null-terminated, lower case, a recording gets the first; null: no file
  const MuxContainerOps* writer;
  // Its file reader, which plays its files; null: not played from a file.
  const MuxReaderOps* reader = nullptr;
  const StreamMuxRules* rules;    // how a stream reader puts its entries into it (core/stream_mux_internal.h)
  // The "Recording.Format" values that record in it: with sound, without; -1
  // none. The values of all formats run from 0 without a gap; the menu lists
  // them in that order.
  int8_t recording[2];
  // Whether a closed file of size bytes (open as fd) holds at least one
  // whole frame; null for a format never recorded.
  bool (*file_has_frame)(int fd, uint64_t size);
  // The stream modes that write it.
  std::span<const StreamModeRow> modes;
  // What the container adds to a stream's bit rate: num bytes for every den
  // (den 0: nothing), in the settings' bit-rate figure.
  struct {
    uint32_t num, den;
  } rate_overhead = {0, 0};
};
