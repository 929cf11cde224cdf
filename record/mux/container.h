// The containers of this program (MPEG-TS, MP4, FLV, and the program-stream
// form of the TS multiplexer), each one table of the container interface
// (core/container_ops.h): kTsContainer (ts_container.cpp), kMp4Container
// (mp4_container.cpp) and kFlvContainer (flv.cpp). Each writer file also
// exports its format (MuxFormat: kTsFormat, kMp4Format, kFlvFormat), which
// app/registrations.cpp declares and registers; nothing else names it. The
// played ones have a file reader, their format's `reader`: kTsFileReader
// (ts_file_reader.cpp) and kMp4FileReader (mp4_file_reader.cpp).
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

extern const MuxReaderOps kTsFileReader;
extern const MuxReaderOps kMp4FileReader;

// The TS file reader keeps a window of the file: the 1 MiB of a video
// descriptor and a margin, so that a PES as large as a descriptor completes
// with the packets around it. Its open is ts_file_reader_open with this
// window; a smaller one (the fuzz target's) reaches the window's limits
// with small files. Null when it cannot be made.
constexpr uint32_t kTsWindowSize = (1u << 20) + (512u << 10);
void* ts_file_reader_open(FILE* file, uint32_t window_size);
