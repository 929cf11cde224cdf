/*
 * Turns the port's byte stream into checked frames and builds frames to send. orvel_collect stores
 * bytes from a start byte on until the count reaches LEN, then judge checks the end byte, start
 * byte, length and checksum in that order. A rejected frame resets the count, while an accepted
 * one stays in the collector until the next byte starts over.
 */
#include "remote/orvel_frame.h"

#include <cstring>

const char* orvel_verdict_text(OrvelVerdict v) {
  switch (v) {
    case OrvelVerdict::kStartErr: return "StartErr";
    case OrvelVerdict::kLenErr: return "LenErr";
    case OrvelVerdict::kCksumErr: return "CksumErr";
    default: return nullptr;
  }
}

// The sum wraps at 256: for AB 07 01 02 03 the bytes add to 184, so CK is 0xB8, and an empty span
// gives 0.
uint8_t orvel_checksum(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes)
    sum = static_cast<uint8_t>(sum + b);
  return sum;
}

namespace {

// The collector holds count bytes, the last of them ending the frame.
OrvelVerdict judge(const OrvelCollector* c) {
  const size_t n = c->count;
  if (c->bytes[n - 1] != kOrvelEnd)
    return OrvelVerdict::kDropped;
  if (c->bytes[0] != kOrvelStart)
    return OrvelVerdict::kStartErr;
  const size_t len = c->bytes[kOrvelLen];
  // Catches a LEN of 3 to 6 whose last byte is 0x3E: too short to hold the seven overhead bytes.
  if (len != n || len < kOrvelFrameMin)
    return OrvelVerdict::kLenErr;
  // The checksum covers every byte before CK, start byte and LEN included.
  if (orvel_checksum({c->bytes, n - 2}) != c->bytes[n - 2])
    return OrvelVerdict::kCksumErr;
  return OrvelVerdict::kFrame;
}

}  // namespace

OrvelVerdict orvel_collect(OrvelCollector* c, uint8_t byte) {
  // Either condition means the last call left a judged frame in place (count equals LEN after
  // kFrame), so this byte begins a new one.
  if (c->count == kOrvelFrameMax || (c->count > kOrvelLen && c->count >= c->bytes[kOrvelLen]))
    c->count = 0;  // the previous frame was judged
  if (c->count == 0) {
    if (byte == kOrvelStart)
      c->bytes[c->count++] = byte;
    return OrvelVerdict::kMore;
  }
  c->bytes[c->count++] = byte;
  // A LEN of 0..2 is reached as soon as it is read: never collected past it.
  if (c->count <= kOrvelLen || c->count < c->bytes[kOrvelLen])
    return OrvelVerdict::kMore;
  const OrvelVerdict v = judge(c);
  if (v != OrvelVerdict::kFrame)
    c->count = 0;
  return v;
}

std::span<const uint8_t> orvel_frame(const OrvelCollector* c) { return {c->bytes, c->count}; }

std::span<const uint8_t> orvel_frame_data(std::span<const uint8_t> frame) {
  if (frame.size() < kOrvelOverhead)
    return {};
  return frame.subspan(kOrvelData, frame.size() - kOrvelOverhead);
}

// Data of more than 248 bytes would need a LEN over 255: nothing is written and 0 is returned.
size_t orvel_build(uint8_t* out, uint8_t address, uint8_t group, uint8_t command, std::span<const uint8_t> data) {
  const size_t len = data.size() + kOrvelOverhead;
  if (len > kOrvelFrameMax)
    return 0;
  out[0] = kOrvelStart;
  out[kOrvelLen] = static_cast<uint8_t>(len);
  out[kOrvelAddress] = address;
  out[kOrvelGroup] = group;
  out[kOrvelCommand] = command;
  if (!data.empty())
    std::memcpy(out + kOrvelData, data.data(), data.size());
  // Summed only once the header and data are in place, since they are part of it.
  out[len - 2] = orvel_checksum({out, len - 2});
  out[len - 1] = kOrvelEnd;
  return len;
}
