// The simulated SoC register file: the 4 MiB peripheral window at physical
// 0x01C00000 and the 16 KiB internal RAM at 0x00014000. Plain words keep what
// is written; a few registers are live (the 90 kHz counter at 0x01C20810
// follows the clock service, the power and reset controller's status reads
// "idle" so its waits end). Later parts of the board hook further registers
// (OSD windows, USB frame counter). Never /dev/mem.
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

// A live register: its reads and writes go to the hooks instead of the plain word.
using RegReadHook = uint32_t (*)(uint32_t phys, void* ctx);
using RegWriteHook = void (*)(uint32_t phys, uint32_t value, void* ctx);
void regs_hook(uint32_t phys, RegReadHook rd, RegWriteHook wr, void* ctx);
// Forgets every written word (tests); hooks stay.
void regs_reset();
