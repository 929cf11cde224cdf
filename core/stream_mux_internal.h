// Shared between the container output of a dequeue (stream_mux.cpp) and the
// rules of each container (in its writer file: record/mux/ts_container.cpp,
// mp4_container.cpp, flv.cpp).
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "core/stream_mux.h"
#include "core/stream_reader_internal.h"
#include "core/container_ops.h"

constexpr uint32_t kTsVideoPid = 0x1011;
constexpr uint32_t kMaxVideoStep = 90000;  // one second

// kWriteDropped: the entry is not written and its loss is counted already.
enum WriteResult { kWritten, kWriteNothing, kWriteSkip, kWriteDropped };

// How a reader puts the entries of one container: the times, tracks and
// headers it decides. The reader picks the rules once, when it attaches.
struct StreamMuxRules {
  // The most one entry of len bytes may produce, headers and tables included.
  uint32_t (*bound)(uint32_t len, bool s302m);
  // What the reader keeps of the set-up of a writer for these streams.
  void (*stream_set)(StreamState* st, const MuxStreamParams& streams);
  // Writes the video entry at time vt: kWriteNothing (with st->why) when
  // the call must return nothing, kWriteSkip when the entry did not fit
  // after all; failed when the writer failed (st->why says so).
  WriteResult (*write_video)(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool& failed);
  // Writes one sound entry due at `at`; false ends the sound of this call.
  bool (*write_audio)(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out);
  // On its own output (a recording's files: the reader has no buffer) each
  // sample is held until the next one of its track gives its duration (MP4).
  // Such rules keep the held samples in their own state and let them go here:
  bool holds_on_file;
  // The container ends: the held picture goes out, lasting until *until (the
  // reader's time of the entry that begins the next file) or, when until is
  // null, one frame; with sound, the held sound too (one frame).
  void (*end_held)(StreamState* st, const uint32_t* until, bool sound) = nullptr;
  // The file starts anew after its first picture: the held picture is
  // forgotten. Its sequence number.
  uint32_t (*drop_held)(StreamState* st) = nullptr;
  // Bytes of the held picture.
  uint32_t (*held_bytes)(const StreamState* st) = nullptr;
  // PCM is carried as SMPTE 302M (a quarter larger).
  bool pcm_as_s302m;
  // Writes what the container's part of the stream ends with, after its
  // last sound (none: nothing).
  void (*end)(StreamState* st, MuxSink& out);
};

// The rules' own state in the reader (StreamState::rules_state): a record
// of plain fields, zero when the container is attached.
template <typename T>
T& stream_rules_state(StreamState* st) {
  static_assert(sizeof(T) <= sizeof st->rules_state && alignof(T) <= 8 && std::is_trivially_copyable_v<T>);
  return *std::launder(reinterpret_cast<T*>(st->rules_state));
}
template <typename T>
const T& stream_rules_state(const StreamState* st) {
  return stream_rules_state<T>(const_cast<StreamState*>(st));
}

// Whether the reader holds samples back for their durations (an MP4 writer on its file).
bool stream_mux_holds_samples(const StreamState* st);
// One sample through the reader's writer: 0, or negative (see MuxContainerOps::write).
int stream_mux_write(StreamState* st, MuxSample& sample, MuxSink& out);
// Ends the writer's output of this call into out.
void stream_mux_flush(StreamState* st, MuxSink& out);
