// The orvel controller's frames: AB LEN A B CMD data.. CK 3E, where LEN counts
// the whole frame (7..255) and CK is the 8-bit sum of the bytes before it.
// The collector takes the port's bytes one at a time and knows nothing of the
// port or of what a frame asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

constexpr uint8_t kOrvelStart = 0xAB;
constexpr uint8_t kOrvelEnd = 0x3E;
constexpr size_t kOrvelFrameMax = 255;
constexpr size_t kOrvelFrameMin = 7;
// Bytes around the data: start, LEN, A, B, CMD, CK, end.
constexpr size_t kOrvelOverhead = 7;

// Field positions.
constexpr size_t kOrvelLen = 1;
constexpr size_t kOrvelAddress = 2;
constexpr size_t kOrvelGroup = 3;
constexpr size_t kOrvelCommand = 4;
constexpr size_t kOrvelData = 5;

struct OrvelCollector {
  uint8_t bytes[kOrvelFrameMax] = {};
  size_t count = 0;  // bytes of the current frame collected (0: waiting for a start byte)
};

enum class OrvelVerdict : uint8_t {
  kMore,       // the frame is not complete yet (or the byte was not a start byte)
  kFrame,      // a well-formed frame is in the collector
  kDropped,    // the frame did not end on 0x3E: dropped without a word
  kStartErr,
  kLenErr,
  kCksumErr,
};

// The connection line's text of a rejected frame ("LenErr"...), or nullptr.
const char* orvel_verdict_text(OrvelVerdict v);

uint8_t orvel_checksum(std::span<const uint8_t> bytes);

// Takes one byte. On any verdict other than kMore the collector starts over
// with the next byte; after kFrame the frame stays readable until then.
OrvelVerdict orvel_collect(OrvelCollector* c, uint8_t byte);

// The complete frame after kFrame.
std::span<const uint8_t> orvel_frame(const OrvelCollector* c);
// The data bytes of a complete frame (LEN - 7 of them).
std::span<const uint8_t> orvel_frame_data(std::span<const uint8_t> frame);

// Builds a frame with its LEN, checksum and end byte into out (at least
// kOrvelFrameMax bytes); returns its length, or 0 when the data do not fit.
size_t orvel_build(uint8_t* out, uint8_t address, uint8_t group, uint8_t command, std::span<const uint8_t> data);
