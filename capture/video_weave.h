// An interlaced input captured one field at a time (field order ALTERNATE):
// the encoder channel weaves each pair of fields into one frame of the full
// height, the field captured first and the one after it, and codes that frame
// as interlaced video. Fields are paired by their own parity and time stamp,
// so a lost field costs its frame only: the field left without its pair is
// dropped and counted, and the next frame pairs as before.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/dmai/dmai.h"

// What a capture entry holds (its StreamBuffer field bits).
enum class FieldKind : uint8_t { kTop, kBottom, kWhole };
FieldKind field_kind_of(uint8_t buffer_flags);

struct FieldWeave {
  const char* name = "";          // the channel's, for messages
  Buffer_Handle frame = nullptr;  // the woven frame: NV12 luma, then chroma, pitch bytes a row
  uint32_t pitch = 0;
  uint32_t field_lines = 0;       // luma lines of one field
  bool bottom_first = false;      // the field of a frame captured first
  uint32_t max_gap = 0;           // 90 kHz ticks from a frame's first field to its second, at most
  bool pending = false;           // the first field of a frame is in
  uint32_t pending_ts = 0;
  uint32_t pending_phys = 0;      // where that field was
  // Where the field that completed the frame in the buffer was, while the
  // buffer holds that frame whole (0 otherwise): the capture's repeat of it
  // is that frame again.
  uint32_t woven_phys = 0;
  uint64_t dropped = 0;           // fields dropped without their pair (this weave)
  std::atomic<uint64_t>* dropped_total = nullptr;  // the channel's count, when set

  FieldWeave() = default;
  FieldWeave(const FieldWeave&) = delete;
  FieldWeave& operator=(const FieldWeave&) = delete;
  ~FieldWeave();
};

// Sets the weave up for fields of pitch x field_lines (NV12) at field_rate
// (millihertz): 0, or -1 when no frame buffer could be had.
int weave_open(FieldWeave* w, uint32_t pitch, uint32_t field_lines, bool bottom_first, int field_rate_mhz);
void weave_close(FieldWeave* w);
// The entry just taken (time ts) was written over while it was copied: what
// it gave is lost (the whole frame when it completed one).
void weave_torn(FieldWeave* w, uint32_t ts, bool completed_frame);
// The bytes of one field entry, and of the woven frame.
uint32_t weave_field_bytes(const FieldWeave& w);
uint32_t weave_frame_bytes(const FieldWeave& w);
uint8_t* weave_frame(const FieldWeave& w);

// One capture entry (phys: the physical address of data). A field goes into
// its lines of the frame; a whole picture (a capture's stand-in for a frame
// that did not come) into both. The capture's repeat of a field (the same
// field at the same address again, at a later time) is the frame that field
// completed once more, at the repeat's time; the repeat of a first field
// whose frame is not complete gives nothing. true when a whole frame is
// ready, its time in *frame_ts (its first field's). A copy that fails loses
// the field.
bool weave_take(FieldWeave* w, uint32_t phys, uint32_t ts, FieldKind kind, uint32_t* frame_ts);
