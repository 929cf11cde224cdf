// The container writers a stream reader drives from its dequeue (MPEG-TS,
// FLV, MP4): each container is one table of operations over a private
// context (open, write a sample, flush, finish, close, its bound), every
// sample travels in one record and every byte goes into one sink. The
// reader picks the table once when it attaches and decides every time
// stamp, PID and header itself.
//
// The reader only calls a writer when the worst case for the entry
// (stream_mux_bound) fits in what is left of its output buffer.
#pragma once

#include <cstdint>

// The most bytes a writer of this container may produce for one entry of
// len bytes, headers and tables included (s302m: PCM carried as SMPTE 302M,
// which grows by a quarter).
uint32_t stream_mux_bound(uint8_t container, uint32_t len, bool s302m = false);

// The delay of every TS PES time stamp ahead of the PCR, in 90 kHz ticks:
// more than the audio lead of the first frame, so each PES arrives before
// it is due.
constexpr uint32_t kTsPtsDelay = 27000;
constexpr uint32_t kTsPcrLead = 900;
