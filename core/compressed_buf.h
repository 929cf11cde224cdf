// One compressed unit handed through FIFOs by the playback readers: video
// access units to the display's decoders, audio to the audio output thread.
// The FIFOs carry pointers to these descriptors; a descriptor goes back to
// its owner FIFO when its unit has been used.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai.h"

// Flags: audio buffers hold PCM to play unchanged with bit 0 set, AAC frames
// to decode with it clear; bit 5 marks a video key frame.
constexpr uint8_t kCompressedPcm = 0x01;
constexpr uint8_t kCompressedKeyFrame = 0x20;

struct CompressedBufDesc {
  Buffer_Handle buf = nullptr;   // bytes used: the unit's length
  Fifo_Handle owner = nullptr;   // where the descriptor goes back (none: nowhere)
  uint32_t timestamp = 0;        // 90 kHz
  uint32_t seq = 0;
  uint8_t flags = 0;
};
