// The contiguous memory the media framework hands out: pieces that each have
// a 32-bit physical address (from kArenaPhysBase, aliasing neither 0 nor the
// register window). Frame buffers, stream rings and codec buffers come from
// it; the DMA copy checks every address against it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kArenaPhysBase = 0x80000000u;

// Creates the arena once (bytes 0: the board's own size); later calls do
// nothing. 0 or -1.
int arena_init(size_t bytes = 0);
// A piece of at least size bytes aligned to align (a power of two, at least 32);
// nullptr when the arena is exhausted. phys receives the physical address.
void* arena_alloc(size_t size, size_t align, uint32_t* phys);
void arena_free(void* virt);
// Physical address of a virtual one inside the arena, 0 outside.
uint32_t arena_phys(const void* virt);
// Virtual address of a physical one inside the arena, nullptr outside.
void* arena_virt(uint32_t phys);
// Whether [phys, phys + len) lies inside one allocated piece.
bool arena_range_ok(uint32_t phys, size_t len);
// Bytes in use and the arena's size.
size_t arena_used();
size_t arena_size();
