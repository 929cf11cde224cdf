// A container writer standing in for the TS, FLV and MP4 writers: every call
// is logged, and each write fills the destination with as many bytes as the
// reader's bound allows for, so an output buffer that is too small shows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/stream_mux.h"
#include "record/mux/container.h"
#include "record/mux/flv.h"
#include "record/mux/tsmux.h"

struct MuxCall {
  std::string op;         // "ts_write", "flv_header", "flv_tag", "flv_avc", "mp4_write", "mp4_put", "mp4_detach", ...
  uint32_t pid = 0;       // TS PID, FLV tag type or MP4 track
  uint32_t clock = 0;     // TS clock
  uint32_t pts = 0;       // TS PTS; MP4: a track's start ("mp4_track_start")
  uint8_t priority = 0;
  uint32_t len = 0;
  uint32_t seq = 0xFFFFFFFF;  // the pattern's sequence number, when the data carries one
  uint32_t ms = 0;        // FLV time stamp
  uint8_t frame_type = 0;
  uint8_t aac_type = 0;
  uint32_t duration = 0;  // MP4
};

struct MuxDouble {
  std::vector<MuxCall> calls;
  TsMuxSetup ts{};
  FlvMuxSetup flv{};
  int mp4_error = 0;
  uint8_t* window = nullptr;
  uint32_t window_size = 0;
  uint32_t window_used = 0;
  bool freed = false;
  bool finished = false;
  // Writes fill the writer's worst case for the entry (else the entry size).
  bool fill_bound = true;
  // Run once during the next video write (a producer overwriting the entry being read).
  std::function<void()> during_write;

  // The calls with this op (and PID / track / tag type when given).
  std::vector<MuxCall> of(const std::string& op, int64_t pid = -1) const;
};

// The writer of each container over the double (for StreamState::writers);
// every writer created returns *target.
using MuxWriterChoice = const MuxContainerOps* (*)(uint8_t container);
MuxWriterChoice mux_double_ops(MuxDouble* target);
