// One file being recorded: a stdio stream with a 1 MiB buffer over the
// file's descriptor, written with O_DIRECT while the recording runs.
//
// While O_DIRECT is set only whole 512-byte blocks at block-aligned offsets
// leave from aligned memory: a write that is not such a block run is split,
// its whole blocks go through an aligned bounce buffer and the rest (less
// than one block) is held back until the next write or until O_DIRECT is
// cleared, which writes it. So the tail of a file is never lost.
#pragma once

#include <cstdint>
#include <cstdio>
#include <sys/types.h>
#include <vector>

#include "record/mux/container.h"

constexpr uint32_t kRecordBufferSize = 1 << 20;
constexpr uint32_t kDirectBlock = 512;

struct RecordFile {
  FILE* file = nullptr;  // the stream the writers use (fwrite, fflush, fseeko)
  int fd = -1;
  int side_fd = -1;      // the same file without O_DIRECT: writes and reads beside the stream
  uint64_t bytes = 0;    // bytes counted for the size limit
  // Stream internals.
  bool direct = false;
  int error = 0;              // errno of the first failed write (0 none)
  uint8_t* bounce = nullptr;  // aligned, kRecordBufferSize
  uint8_t carry[kDirectBlock] = {};
  uint32_t carry_len = 0;
  char path[160] = {};
  // Ends of whole chunks (frames) written, from the one at or below the
  // last confirmed end on: where a failed file can be cut back to.
  std::vector<uint64_t> marks;
};

// Aligned memory for a stream buffer (kRecordBufferSize); freed with record_buffer_free.
uint8_t* record_buffer_alloc();
void record_buffer_free(uint8_t* p);

// Opens the file for writing ("wb": created or truncated) with buffer as its
// stdio buffer (kRecordBufferSize, aligned). 0, or -1 with errno.
int record_file_open(RecordFile* rf, const char* path, uint8_t* buffer);
// Sets or clears O_DIRECT; clearing writes what was held back. 0 or -1.
int record_file_set_direct(RecordFile* rf, bool on);
// Flushes, syncs to the medium and closes; 0 or -1 (the file is closed either way).
int record_file_close(RecordFile* rf, bool sync);
bool record_file_is_open(const RecordFile* rf);
// Whether the file of that device and inode is one the recorder has open
// now (a recording or a snapshot being written).
bool record_file_busy(dev_t dev, ino_t ino);

// The file's side channel for a writer that orders what reaches the card
// (container.h): `sync` writes the tail held back for a whole block beside
// the stream (it stays held back, and goes again with its block) and syncs
// the file; `put` writes bytes at an offset through the second descriptor,
// and into the held-back tail where they overlap it, so that its block does
// not bring back the old bytes later. The stream's own buffer must have been
// flushed first.
MuxSideChannel record_file_side_channel(RecordFile* rf);

// Notes that a whole chunk ends at this offset.
void record_file_mark(RecordFile* rf, uint64_t end);
// After a failed write: cuts the file back to the end of the last whole
// chunk that reached the medium. 0 or -1.
int record_file_cut_to_mark(RecordFile* rf);

// Whether a closed recording holds at least one whole frame, as its
// container tells (MuxFormat::file_has_frame); without one (a snapshot), at
// least 188 bytes. A file that cannot be read counts as holding one (it is
// left alone).
bool record_file_has_frame(const char* path, bool (*has_frame)(int fd, uint64_t size));

// Reads the descriptor's status flags; a positive argument is ORed in, a
// negative one is ANDed in as a mask. 0 or -1 (printed under F_GETFL/F_SETFL).
int fd_change_flags(int fd, int flags);
