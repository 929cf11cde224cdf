/*
 * TestStream registers a control and a queue under its id and lays the ring over its own memory;
 * produce reserves, fills and commits one entry. fill_pattern and check_pattern write and verify
 * each entry's byte pattern, copying from one shared table up to kPatternMax bytes and computing
 * each byte beyond that.
 */
#include "tests/streams/stream_fixture.h"

#include <cstring>
#include <vector>

#include "core/container_ops.h"
#include "core/containers.h"
#include "core/log.h"

TestStream::TestStream(int id_, uint32_t size, uint32_t entries, uint32_t align) : id(id_), mem(size) {
  stream_register(&control, &queue, id);
  ringbuffer_init_mem(&queue, mem, 0x90000000u, entries, align);
}

TestStream::~TestStream() {
  stream_unregister(id);
  ringbuffer_free(&queue);
  pthread_mutex_destroy(&queue.mutex);
  pthread_mutex_destroy(&control.mutex);
  pthread_cond_destroy(&control.cond);
}

int64_t TestStream::produce(uint32_t len, uint32_t timestamp, uint32_t flags) {
  auto off = ringbuffer_preallocate(&queue, len);
  if (!off)
    return -1;
  uint32_t seq;
  {
    StreamLock lock(&queue.mutex);
    // queue.seq is read before the commit because it is the number the commit gives this entry, so
    // the pattern carries the entry's own sequence number.
    seq = queue.seq;
  }
  fill_pattern(mem.data() + *off, len, seq);
  if (ringbuffer_commit(&queue, len, timestamp, flags) != 0)
    return -1;
  return seq;
}

namespace {

// Byte i of entry seq's pattern is seq * 131 + i * 7 + 0x5A (mod 256). As 7
// is odd, that is byte i + k of the one sequence j * 7, where k is the start
// times 7's inverse (183): every pattern is a window onto one table, so
// patterns are written and checked with memcpy and memcmp.
constexpr uint32_t kPatternMax = 4u << 20;

const uint8_t* pattern_table() {
  static const std::vector<uint8_t> table = [] {
    // The extra 256 bytes let any shift from 0 to 255 still leave kPatternMax bytes to copy.
    std::vector<uint8_t> t(kPatternMax + 256);
    for (size_t j = 0; j < t.size(); ++j)
      t[j] = uint8_t(j * 7u);
    return t;
  }();
  return table.data();
}

// For seq 0 the start byte is 0x5A (90), and 90 * 183 = 16470, which is 86 mod 256; table byte 86
// is 602 mod 256, which is 90.
uint32_t pattern_shift(uint32_t seq) { return (uint8_t(seq * 131u + 0x5A) * 183u) & 0xFF; }

}  // namespace

void fill_pattern(uint8_t* p, uint32_t len, uint32_t seq) {
  if (len <= kPatternMax) {
    std::memcpy(p, pattern_table() + pattern_shift(seq), len);
  } else {
    for (uint32_t i = 0; i < len; ++i)
      p[i] = uint8_t(seq * 131u + i * 7u + 0x5A);
  }
  // Entries of 8 bytes or more get the byte 0xA5 and the sequence number in bytes 1 to 4 over the
  // pattern there; shorter entries carry the pattern alone.
  if (len >= 8) {
    p[0] = 0xA5;
    std::memcpy(p + 1, &seq, 4);
  }
}

bool check_pattern(const uint8_t* p, uint32_t len, uint32_t seq) {
  uint32_t i = 0;
  if (len >= 8) {
    if (p[0] != 0xA5 || pattern_seq(p) != seq)
      return false;
    // Bytes 0 to 4 were checked as the header, so the pattern comparison starts at byte 5.
    i = 5;
  }
  if (len <= kPatternMax)
    return std::memcmp(p + i, pattern_table() + pattern_shift(seq) + i, len - i) == 0;
  for (; i < len; ++i)
    if (p[i] != uint8_t(seq * 131u + i * 7u + 0x5A))
      return false;
  return true;
}

uint8_t container_id(const char* name) {
  for (const ContainerEntry& c : container_registry())
    if (std::strcmp(c.format->name, name) == 0)
      return c.format->id;
  return kContainerNone;
}

uint32_t pattern_seq(const uint8_t* p) {
  uint32_t seq;
  std::memcpy(&seq, p + 1, 4);
  return seq;
}

const uint8_t* sb_data(const StreamBuffer* sb) { return reinterpret_cast<const uint8_t*>(Buffer_getUserPtr(sb->buf)); }
uint32_t sb_len(const StreamBuffer* sb) { return uint32_t(Buffer_getNumBytesUsed(sb->buf)); }
