// Test streams: a registered control and queue over ordinary memory, a
// producer that fills every entry with a pattern of its sequence number, and
// a check of that pattern, so a reader can tell a good entry from one that
// was overwritten.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream.h"
#include "core/stream_reader.h"
#include "tests/support/log_text.h"

struct TestStream {
  TestStream(int id, uint32_t size, uint32_t entries, uint32_t align = 32);
  ~TestStream();
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  // Reserves len bytes, writes the pattern of the entry's sequence number
  // and commits it. The sequence number, or -1 when the reservation failed.
  int64_t produce(uint32_t len, uint32_t timestamp, uint32_t flags);

  int id;
  StreamControl control{};
  StreamQueue queue{};
  std::vector<uint8_t> mem;
};

// Writes / checks the pattern of entry seq over len bytes (len >= 8 carries
// the sequence number itself).
void fill_pattern(uint8_t* p, uint32_t len, uint32_t seq);
bool check_pattern(const uint8_t* p, uint32_t len, uint32_t seq);
// The sequence number carried by a pattern (its bytes 1 to 4).
uint32_t pattern_seq(const uint8_t* p);

// The id of the registered container format of that name ("TS", "MP4",
// "FLV"); kContainerNone when none has it.
uint8_t container_id(const char* name);

// The data and length of a StreamBuffer.
const uint8_t* sb_data(const StreamBuffer* sb);
uint32_t sb_len(const StreamBuffer* sb);
