// Stream readers: a reader follows one stream (and optionally its audio
// stream) entry by entry by sequence number, so any number of readers share
// one ring without copying. A reader may ask for container output: each
// dequeue then hands the video entry, and every audio entry due up to it, to
// the TS, FLV or MP4 writer and returns the bytes those wrote.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct MuxContainerOps;
struct StreamMuxRules;
struct MuxStreamParams;
struct MuxFileOutput;

// StreamBuffer flag bits (the entry's flags mapped into one byte).
constexpr uint8_t kBufKeyFrame = 0x20;
constexpr uint8_t kBufJpeg = 0x80;
constexpr uint8_t kBufTopField = 0x01;
constexpr uint8_t kBufBottomField = 0x02;

// What a dequeue returns: a Buffer window onto the entry data or the
// container output (user pointer and bytes used), and the entry's time
// stamp, sequence number and flags.
struct StreamBuffer {
  Buffer_Handle buf;
  uint32_t timestamp;
  uint32_t seq;
  uint8_t flags;
};

// Maps entry flags into a StreamBuffer flags byte: bit 0 (key) -> 0x20,
// bit 1 -> 0x40, bit 2 -> 0x04, bit 3 -> 0x10, bit 4 (JPEG) -> 0x80, bit 5
// (top field) -> 0x01, bit 6 (bottom field) -> 0x02; the byte's other bit
// stays as it was.
uint8_t stream_buffer_flags(uint8_t old, uint32_t entry_flags);

// StreamState flag bits.
constexpr uint8_t kStateNoKeyStart = 0x01;     // reading did not start at a key frame
constexpr uint8_t kStateFlvHeader = 0x02;      // the FLV header is still to be written
constexpr uint8_t kStateRecentKey = 0x04;      // set by the caller: start at a recent key frame
// A key frame younger than this (90 kHz ticks) is recent.
constexpr uint32_t kStreamRecentKeyTicks = 90000;
constexpr uint8_t kStateWaitKey = 0x08;        // skipping to the next key frame (after a loss)
// Set by the caller before attaching: the container ends at a break in the
// stream (a gap of more than a second, an encoder restart) or at a cut it
// asked for, and the dequeue returns before the entry that would begin the
// next file (kWhyGap, kWhyRestart, kWhyCut), which the next container then
// starts with. The reader stays attached; muxer_detach and muxer_attach
// switch containers.
constexpr uint8_t kStateCutAtBreaks = 0x10;

// Why the last dequeue returned nothing (or kWhyDelivered when it took an
// entry: a reader whose MP4 writer writes to a file gets no buffer back).
enum StreamWhy : uint8_t {
  kWhyDelivered = 0,
  kWhyTimedOut,
  kWhyStopped,
  kWhyQuit,
  kWhyGap,       // more than a second between two video entries
  kWhyRefused,   // an entry the container cannot take (JPEG data, no output buffer)
  kWhyWriteError,
  kWhyNotAttached,
  kWhyCut,       // the container ended at the requested cut (kStateCutAtBreaks)
  kWhyRestart,   // the encoder restarted its stream: the container ended there (kStateCutAtBreaks)
};
const char* stream_why_name(StreamWhy why);

// Where a reader puts the sound beside its pictures (stream_mux.cpp). A
// pause takes its time out of the pictures (their queue's time offset
// grows); the same time goes out of the sound, which goes on from where it
// was written up to without a gap or an overlap.
struct SoundPlace {
  bool picture_seen;  // offset is that of the last picture written
  uint32_t offset;    // the primary queue's time offset at the last picture written
  // The last pause: sound taken before `resumed` (the stream time of the
  // first picture after it) keeps the offset `before` and goes up to `join`
  // (that picture's time); the first sound after it continues the sound
  // placed so far (`joined` once it has).
  bool paused;
  bool joined;
  uint32_t resumed;
  uint32_t before;
  uint32_t join;
  int32_t shift;  // ticks added to the sound's own times since the last pause
  bool placed;    // the sound placed so far ends at `end`
  uint32_t end;
  // The sound entry taken last: its stream time and number, and the step
  // from the one before it (a frame's duration when the caller set none).
  bool taken;
  uint32_t last_time;
  uint32_t last_seq;
  uint32_t step;
};

// Size of a reader's container output buffer: the largest entry (1 MiB) in
// its container form with the audio due beside it.
constexpr uint32_t kMuxBufSize = 0x140000;

struct StreamState {
  StreamQueue* streamq;
  StreamQueue* audioq;
  uint32_t seq;        // next entry to read in each queue
  uint32_t audio_seq;
  StreamBuffer* current;
  StreamBuffer* muxBuf;  // receives container output; none for a writer on its own output
  void* muxer;           // the container writer
  uint32_t startTS;      // time of the first video entry written (valid when started)
  uint32_t videoTS;      // time of the last video and audio entries written
  uint32_t audioTS;
  uint32_t video_offset;  // set by the caller before attaching
  uint32_t audio_offset;
  uint8_t container;
  uint8_t flags;
  StreamBuffer internalBuf;
  StreamBuffer audioInternalBuf;

  // Set by the caller before attaching: the streams as the owner knows them
  // (picture size, frame durations, sound), for each container it makes.
  const MuxStreamParams* stream_params;
  // The writer writes to the owner's files (muxer_set_output): no buffer.
  bool own_output;
  // The writer of each container (by its id) instead of the registered
  // ones: null for the registered ones, or a function that gives null where
  // no writer can be made.
  const MuxContainerOps* (*writers)(uint8_t container);
  // The container's writer and the reader's rules for it, picked when the
  // container is attached.
  const MuxContainerOps* writer;
  const StreamMuxRules* rules;
  bool started;         // startTS is set (a key frame may be stamped 0)
  bool first_written;   // the first video entry went to the container
  uint8_t mode;
  AudioKind audio_kind;
  uint8_t* mux_mem;     // the muxBuf's memory
  StreamWhy why;
  uint32_t losses;      // entries lost (overwritten, refused or too large)
  // What the rules of the current container keep of their own (zero at each
  // attach: stream_rules_state in core/stream_mux_internal.h).
  alignas(8) uint8_t rules_state[64];
  // The entry handed out last, for the check that it was not overwritten.
  StreamQueue* cur_queue;
  uint32_t cur_seq;
  // kStateCutAtBreaks: end the container before the first key frame at or
  // after cut_at (stream_state_cut_at).
  bool cut_armed;
  uint32_t cut_at;
  uint32_t video_taken;    // pictures taken into the container
  uint32_t skipped;        // entries passed over before the container's first key frame
  // The container ended at a break (kWhyCut, kWhyGap, kWhyRestart): it takes
  // nothing more until muxer_attach gives the reader the next one.
  StreamWhy ended;
  // The sound's place beside the pictures, kept from container to container.
  SoundPlace sound;
};

// 0, or -1 when the stream does not exist (nothing attached) or its
// container writer could not be made: that reader stays counted, its
// dequeues return nothing with "refused", and stream_state_detach releases
// it as any other.
int stream_state_attach(int id, uint8_t mode, StreamState* state);
// The next entry (uncontained) or the muxBuf (contained), or none (then
// state->why says why); ms 0 waits without limit, a negative ms not at all.
StreamBuffer* stream_state_dequeue_timeout(StreamState* state, int ms);
StreamBuffer* stream_state_dequeue(StreamState* state);
// The next entry of the primary / audio queue into the matching internal
// buffer, without waiting and without container; time stamp minus the
// queue's time offset as it was when the entry was committed.
StreamBuffer* stream_state_dequeue_raw(StreamState* state);
StreamBuffer* stream_state_dequeue_audio(StreamState* state);
// Whether the entry returned last is still in the ring (its data has not
// been overwritten since it was handed out): 0, or -1 after counting it as a
// loss. Call it after reading an uncontained entry; the next dequeue checks too.
int stream_state_check_current(StreamState* state);
void stream_state_detach(StreamState* state);
// Finishes and closes the reader's container writer: the pictures it was
// given that a write error kept off its files (0 when all reached them, or
// when the writer cannot tell).
uint64_t muxer_detach(StreamState* state);
// A new container writer for an attached reader after muxer_detach (the
// next file of a recording): it starts at the next key frame. 0 or -1.
int muxer_attach(StreamState* state);
// A reader with kStateCutAtBreaks ends its container before the first key
// frame whose time (the reader's, as startTS) is at or after time; the
// dequeue then returns with kWhyCut.
void stream_state_cut_at(StreamState* state, uint32_t time);
// Uncontained readers: the entries committed that the reader has not taken
// yet (0 when not attached).
uint32_t stream_state_waiting(const StreamState* state);
// Moves an uncontained reader `count` entries on without taking them (a
// reader too late for them passes them over); at most to the newest.
void stream_state_pass_over(StreamState* state, uint32_t count);
// Of the entries numbered from to to - 1, those whose flags match (as
// committed: a retired entry keeps them, with kEntryRetired) while the
// queue's index still has their slots (the newest entry_mask + 1 entries);
// older ones are not looked at.
uint32_t stream_queue_count_entries(StreamQueue* q, uint32_t from, uint32_t to, bool (*match)(uint32_t flags));
// Bytes of video the reader has yet to write: the entries committed and not
// yet read, and a held sample. 0 when not attached.
uint64_t stream_state_backlog(StreamState* state);
// Frees the muxBuf of a reader whose writer writes to a file.
void muxer_free_buf(StreamState* state);
// The container writer on the owner's files (a recording): it writes every
// byte there itself and the reader keeps no buffer (dequeues give none).
// 0, or -1 when the writer cannot write to files.
int muxer_set_output(StreamState* state, const MuxFileOutput& out);
// Through the writer's table: its first error (0 none; MuxError), that error
// in words, its position in its output and the room left before its size limit.
int muxer_error(const StreamState* state);
const char* muxer_error_text(const StreamState* state);
uint64_t muxer_position(const StreamState* state);
uint64_t muxer_room(const StreamState* state);
// Whether the writer holds each sample back until the next of its track
// comes (MP4 on its own output): the first picture of a file reaches it
// with the second.
bool muxer_holds_samples(const StreamState* state);
// Ticks since the reader's start (0 when not attached or not started); with
// no state, since the recording start kept by the user interface.
uint32_t stream_state_duration(StreamState* state);

// Latency records, read and reset by the "latency_*" parameters.
enum StreamLatencyIndex { kLatencyTsA = 0, kLatencyTsB = 1, kLatencyRtspA = 2, kLatencyRtspB = 3 };
struct StreamLatency {
  uint32_t minimum;
  uint32_t maximum;
  uint64_t sum;
  uint32_t count;
};
StreamLatency stream_latency_get(int index);
void stream_latency_reset(int index);
void stream_latency_add(int index, uint32_t ticks);

// Entry data is read in place while the producer may already be writing
// over it; the reader checks the entry's sequence afterwards
// (stream_state_check_current) and drops what was overwritten. The thread sanitizer is told not to count these reads.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define STREAM_TSAN 1
#endif
#endif
#ifdef STREAM_TSAN
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
struct StreamRacyReads {
  StreamRacyReads() { AnnotateIgnoreReadsBegin(__FILE__, __LINE__); }
  ~StreamRacyReads() { AnnotateIgnoreReadsEnd(__FILE__, __LINE__); }
};
#else
struct StreamRacyReads {
  StreamRacyReads() {}
};
#endif
