// The simulated board's register file behind the register seam
// (platform/regs.h): devices of the board make registers live.
#pragma once

#include <cstdint>

#include "platform/regs.h"

// A live register: its reads and writes go to the hooks instead of the plain word.
using RegReadHook = uint32_t (*)(uint32_t phys, void* ctx);
using RegWriteHook = void (*)(uint32_t phys, uint32_t value, void* ctx);
void regs_hook(uint32_t phys, RegReadHook rd, RegWriteHook wr, void* ctx);
