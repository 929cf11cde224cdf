// Shared between the reader (stream_reader.cpp) and its container output
// (stream_mux.cpp).
#pragma once

#include <cstdint>

#include "core/stream.h"
#include "core/stream_reader.h"

// An entry taken from a queue, with the queue's time offset at its commit.
struct StreamEntry {
  RingbufferEntry e;
  uint32_t seq;
  uint32_t time_offset;
  const uint8_t* data;
};

// Finds the entry numbered *seq in q (under q's mutex). A lost entry is
// logged and reading resumes at the oldest key frame still safe in the ring,
// or, with none left, at the next key frame to come. With wait, waits for
// the entry until deadline_ns (monotonic, 0 = no limit), the stream's stop
// or the quit code. While *wait_key is set, entries other than key frames
// are passed over. true with *out filled (*seq not advanced), else false
// with *why. With check, the entry the reader was handed last from this
// queue is first checked for a late overwrite under the same lock.
bool stream_core_take(StreamQueue* q, uint32_t* seq, bool* wait_key, bool wait, int64_t deadline_ns,
                      StreamEntry* out, StreamWhy* why, uint32_t* losses, StreamState* check = nullptr);
// Whether the entry numbered seq is still in q with its data intact.
bool stream_entry_intact(StreamQueue* q, uint32_t seq);
void stream_log_overwritten(StreamQueue* q, uint32_t seq);
// Latency record of a dequeue of this queue (-1 when none is kept).
int stream_latency_index(const StreamQueue* q, bool contained);

// The container output for one video entry: kMuxDone with the buffer to
// return (possibly none, then state->why says why), kMuxNext to go on with
// the next entry, or kMuxEndBefore: the container ended before this entry,
// which is to be read again (by the next container).
enum MuxStep { kMuxDone, kMuxNext, kMuxEndBefore };
MuxStep stream_mux_entry(StreamState* state, const StreamEntry& entry, StreamBuffer** result);
int stream_muxer_attach(StreamState* state);
// Writes the samples a container's rules still hold back (an MP4 writer on
// its file), each lasting one frame of its track.
void stream_mux_flush_held(StreamState* state);
// Bytes of the picture the rules hold back (0 when they hold none).
uint32_t stream_mux_held_bytes(const StreamState* state);
// A writer on its own output (a recording's file), after its last picture:
// the sound up to that picture's end (waiting for it while it comes), the
// held picture, and the writer's output of them.
void stream_mux_end_on_file(StreamState* state);
