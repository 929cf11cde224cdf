// The containers of this program (MPEG-TS, MP4, FLV, and the program-stream
// form of the TS multiplexer), each one table of the container interface
// (core/container_ops.h): kTsContainer (ts_container.cpp), kMp4Container
// (mp4_container.cpp) and kFlvContainer (flv.cpp). Each writer file also
// exports its format (MuxFormat: kTsFormat, kMp4Format, kFlvFormat), which
// app/registrations.cpp declares and registers; nothing else names it.
#pragma once

#include <cstdint>

#include "core/container_ops.h"

// One FLV tag: type 8 audio or 9 video, its time stamp in milliseconds, the
// video frame type (1 key, 2 inter) or the AAC packet type (0 sequence header, 1 raw).
struct FlvTag {
  uint8_t type;
  uint32_t timestamp_ms;
  uint8_t frame_type;
  uint8_t aac_packet_type;
};

extern const MuxContainerOps kTsContainer;
extern const MuxContainerOps kMp4Container;
extern const MuxContainerOps kFlvContainer;

