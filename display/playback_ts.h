// The transport stream path of the file reader, in passes: playback_ts runs
// them on output_hd; tests and the fuzz target run them one by one, draining
// the FIFOs in between.
//
// The reader keeps a window of the file (the 1 MiB of a video descriptor and
// a margin, so a PES as large as a descriptor completes with the packets
// around it), drops the window's consumed prefix before each refill, and
// indexes every key frame it reads (file offset and PTS) for fast forward,
// rewind and relative jumps.
#pragma once

#include <cstdint>
#include <cstdio>

struct OutputEnv;
struct TsReader;

constexpr uint32_t kTsWindowSize = (1u << 20) + (512u << 10);
// An audio unit that the audio output's buffer holds (bytes).
constexpr uint32_t kTsAudioUnitMax = 4096;

// The TS container's player (display/playback.h).
int playback_ts(OutputEnv* env);

// A reader of the open file f for env with a window of window_size bytes
// (the fuzz target's are smaller); null when it cannot be made.
TsReader* ts_reader_create(OutputEnv* env, FILE* f, uint32_t window_size = kTsWindowSize);
void ts_reader_delete(TsReader* r);
// Probes the frame rate from the first ten video PTS intervals into the
// control's count25 and count30, then goes back to the file's start.
void ts_reader_probe_fps(TsReader* r);
// Whether the reader has nothing to do: paused with neither a loading nor a
// seek request.
bool ts_reader_waiting(const TsReader* r);
// One pass: a pending relative jump, then the next video PES (and the audio
// before it) delivered, dropped or still waiting for a descriptor.
void ts_reader_pass(TsReader* r);
// Positions the file at the indexed key frame i: 0, or -1 (logged).
int ts_seek_to_index(TsReader* r, uint32_t i);
