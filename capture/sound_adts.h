// The walk through a buffer of AAC frames that the audio output decodes:
// ADTS frames (each header gives the rate and the frame's length) or one raw
// frame (an MP4 sample, played at the rate the owner says). Input from files:
// every header is checked before its fields are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct AdtsHeader {
  int rate_index = 0;
  int32_t rate = 0;
  int header_bytes = 0;  // 7, or 9 with a CRC
  int frame_bytes = 0;   // header and payload
  int channels = 0;      // the channel configuration
};

// Whether the bytes start an ADTS header: 0xFF, then a byte whose upper four bits are set.
bool adts_sync(std::span<const uint8_t> at);
// Parses the header at the bytes. 0, or -1 for fewer than a header's bytes,
// a sampling index past the table (13 to 15) or a frame shorter than its header.
int adts_parse(std::span<const uint8_t> at, AdtsHeader& h);

// What the walk asks of its owner.
struct AdtsWalkOps {
  // The rate of a frame without a header.
  int32_t (*raw_rate)(void* ctx);
  // An ADTS frame's rate: true to decode it now, false when the device must
  // change first (the walk stops before the frame's header).
  bool (*frame_rate)(void* ctx, int32_t rate);
  // Decodes the window (the frame's payload, or the raw frame: at most the
  // bytes left) at the header's rate and channel configuration (0 for a raw
  // frame); payload is the length the header states. The bytes consumed; 0
  // or less ends the buffer.
  int (*decode)(void* ctx, std::span<const uint8_t> window, int32_t rate, int channels, int payload);
  // A header the walk refuses at offset: the rest of the buffer is dropped.
  void (*refused)(void* ctx, size_t offset);
};

// Walks buf from offset while more than 8 bytes remain. Returns where it
// stopped: buf.size() when the buffer is done, or the offset of a frame
// whose rate the device must change to first.
size_t adts_walk(std::span<const uint8_t> buf, size_t offset, const AdtsWalkOps& ops, void* ctx);
