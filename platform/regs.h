// The SoC's registers by physical address: the 4 MiB peripheral window at
// 0x01C00000 and the 16 KiB internal RAM at 0x00014000. The program reads and
// writes them one 32-bit word at a time through these calls, never by mapping
// memory itself.
#pragma once

#include <cstdint>

constexpr uint32_t kRegWindowBase = 0x01C00000;
constexpr uint32_t kRegWindowSize = 4u << 20;
constexpr uint32_t kIramBase = 0x00014000;
constexpr uint32_t kIramSize = 16u << 10;

// Whether [phys, phys + size) lies inside a known window (what mapping it would grant).
bool regs_window_ok(uint32_t phys, uint32_t size);
// Reads or writes one 32-bit word of a window; reads outside give 0xDEADBEEF, writes outside are ignored.
uint32_t regs_read(uint32_t phys);
void regs_write(uint32_t phys, uint32_t value);
