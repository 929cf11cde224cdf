// Shared between the container output of a dequeue (stream_mux.cpp) and the
// rules of each container (stream_mux_ts.cpp, stream_mux_mp4.cpp,
// stream_mux_flv.cpp).
#pragma once

#include <cstdint>

#include "core/stream_mux.h"
#include "core/stream_reader_internal.h"
#include "record/mux/container.h"

constexpr uint32_t kTsVideoPid = 0x1011;
constexpr uint32_t kMaxVideoStep = 90000;  // one second

// kWriteDropped: the entry is not written and its loss is counted already.
enum WriteResult { kWritten, kWriteNothing, kWriteSkip, kWriteDropped };

// How a reader puts the entries of one container: the times, tracks and
// headers it decides. The reader picks the rules once, when it attaches.
struct StreamMuxRules {
  // The most one entry of len bytes may produce, headers and tables included.
  uint32_t (*bound)(uint32_t len, bool s302m);
  // The container's part of what the reader asks of a new writer.
  void (*stream_set)(StreamState* st, MuxStreamSet& set);
  // Writes the video entry at time vt: kWriteNothing (with st->why) when
  // the call must return nothing, kWriteSkip when the entry did not fit
  // after all; failed when the writer failed (st->why says so).
  WriteResult (*write_video)(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool& failed);
  // Writes one sound entry due at `at`; false ends the sound of this call.
  bool (*write_audio)(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out);
  // Without a buffer the writer writes to its own file, each sample held
  // until the next one of its track gives its duration (MP4).
  bool writes_own_file;
  // PCM is carried as SMPTE 302M (a quarter larger).
  bool pcm_as_s302m;
};

extern const StreamMuxRules kTsMuxRules;
extern const StreamMuxRules kFlvMuxRules;
extern const StreamMuxRules kMp4MuxRules;

// Whether the reader holds samples back for their durations (an MP4 writer on its file).
bool stream_mux_holds_samples(const StreamState* st);
// Writes a held sample with its duration, unless the ring has taken its
// data back meanwhile (a loss). false when the writer failed.
bool stream_mux_write_held(StreamState* st, HeldMp4Sample& h, StreamQueue* q, uint32_t track, uint32_t duration);
// Holds the entry, taken at the reader's time `time`.
void stream_mux_hold(HeldMp4Sample& h, const StreamEntry& en, uint32_t time);
// One sample through the reader's writer: 0, or negative (see MuxContainerOps::write).
int stream_mux_write(StreamState* st, MuxSample& sample, MuxSink& out);
// Ends the writer's output of this call into out.
void stream_mux_flush(StreamState* st, MuxSink& out);
