// The contiguous-memory arena of the simulated board, standing in for CMEM:
// one anonymous mapping of host memory (its size from the board setting
// "arena_mb", default 256 MiB) handed out first-fit, with fake 32-bit
// physical addresses from kArenaPhysBase.
#include "platform/arena.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/sim/board_settings.h"

namespace {

struct Arena {
  std::mutex lock;
  // Set once by arena_init; read without the lock by the address look-ups.
  std::atomic<uint8_t*> base{nullptr};
  std::atomic<size_t> size{0};
  std::map<size_t, size_t> free_blocks;  // offset -> length, coalesced
  std::map<size_t, size_t> used_blocks;  // offset -> length
  size_t used = 0;
};
Arena g_arena;

constexpr size_t kDefaultBytes = size_t(256) << 20;
constexpr size_t kMaxBytes = size_t(1536) << 20;  // keeps base + size inside 32 bits

void insert_free(size_t off, size_t len) {
  auto next = g_arena.free_blocks.lower_bound(off);
  if (next != g_arena.free_blocks.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == off) {
      off = prev->first;
      len += prev->second;
      g_arena.free_blocks.erase(prev);
    }
  }
  if (next != g_arena.free_blocks.end() && off + len == next->first) {
    len += next->second;
    g_arena.free_blocks.erase(next);
  }
  g_arena.free_blocks[off] = len;
}

// The arena's region as published by arena_init ({nullptr, 0} before it).
struct Region {
  uint8_t* base;
  size_t size;
};

Region region() {
  uint8_t* base = g_arena.base.load(std::memory_order_acquire);
  return {base, base ? g_arena.size.load(std::memory_order_relaxed) : 0};
}

}  // namespace

int arena_init(size_t bytes) {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  if (g_arena.base.load(std::memory_order_relaxed))
    return 0;
  if (bytes == 0) {
    const int64_t mb = board_setting_int("arena_mb", 256);
    bytes = mb > 0 ? size_t(mb) << 20 : kDefaultBytes;
  }
  if (bytes > kMaxBytes)
    bytes = kMaxBytes;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("arena mmap");
    return -1;
  }
  // Contiguous memory as the board's is: large pages where the host gives
  // them, so that a frame buffer's first use (the capture blanking its
  // slots when a recording starts) does not wait for thousands of page faults.
  madvise(p, bytes, MADV_HUGEPAGE);
  g_arena.free_blocks.clear();
  g_arena.free_blocks[0] = bytes;
  g_arena.size.store(bytes, std::memory_order_relaxed);
  g_arena.base.store(static_cast<uint8_t*>(p), std::memory_order_release);
  return 0;
}

void* arena_alloc(size_t size, size_t align, uint32_t* phys) {
  if (arena_init() != 0 || size == 0)
    return nullptr;
  if (align < 32)
    align = 32;
  if (align & (align - 1) || size > region().size)
    return nullptr;  // a size this large would also wrap the rounding below
  size = (size + 31) & ~size_t(31);
  std::lock_guard<std::mutex> guard(g_arena.lock);
  uint8_t* const base = g_arena.base.load(std::memory_order_relaxed);
  for (auto it = g_arena.free_blocks.begin(); it != g_arena.free_blocks.end(); ++it) {
    const size_t start = it->first;
    const size_t len = it->second;
    const size_t aligned = (start + align - 1) & ~(align - 1);
    if (aligned + size > start + len)
      continue;
    g_arena.free_blocks.erase(it);
    if (aligned > start)
      insert_free(start, aligned - start);
    if (aligned + size < start + len)
      insert_free(aligned + size, start + len - (aligned + size));
    g_arena.used_blocks[aligned] = size;
    g_arena.used += size;
    if (phys)
      *phys = kArenaPhysBase + uint32_t(aligned);
    return base + aligned;
  }
  return nullptr;
}

void arena_free(void* virt) {
  if (!virt)
    return;
  std::lock_guard<std::mutex> guard(g_arena.lock);
  const Region r = region();
  const auto* p = static_cast<uint8_t*>(virt);
  if (p < r.base || p >= r.base + r.size)
    return;
  auto it = g_arena.used_blocks.find(size_t(p - r.base));
  if (it == g_arena.used_blocks.end())
    return;
  // Give the pages back to the host so a freed frame ring costs nothing.
  const size_t off = it->first, len = it->second;
  g_arena.used -= len;
  g_arena.used_blocks.erase(it);
  insert_free(off, len);
  const size_t page = 4096;
  const size_t first = (off + page - 1) & ~(page - 1);
  const size_t last = (off + len) & ~(page - 1);
  if (last > first)
    madvise(r.base + first, last - first, MADV_DONTNEED);
}

uint32_t arena_phys(const void* virt) {
  const Region r = region();
  const auto* p = static_cast<const uint8_t*>(virt);
  if (!r.base || p < r.base || p >= r.base + r.size)
    return 0;
  return kArenaPhysBase + uint32_t(p - r.base);
}

void* arena_virt(uint32_t phys) {
  const Region r = region();
  if (!r.base || phys < kArenaPhysBase || phys - kArenaPhysBase >= r.size)
    return nullptr;
  return r.base + (phys - kArenaPhysBase);
}

bool arena_range_ok(uint32_t phys, size_t len) {
  const Region r = region();
  if (!r.base || phys < kArenaPhysBase)
    return false;
  const size_t off = phys - kArenaPhysBase;
  if (off >= r.size || len > r.size - off)
    return false;
  std::lock_guard<std::mutex> guard(g_arena.lock);
  auto it = g_arena.used_blocks.upper_bound(off);
  if (it == g_arena.used_blocks.begin())
    return false;
  --it;
  return off + len <= it->first + it->second;
}

size_t arena_used() {
  std::lock_guard<std::mutex> guard(g_arena.lock);
  return g_arena.used;
}

size_t arena_size() { return region().size; }
