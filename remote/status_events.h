// The status events: up to four subscribers receive the changes of the DVR
// status word as UDP datagrams on 127.0.0.1 (cmd_init installs the sender
// as the word's observer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dvr_status.h"

constexpr int kDvrSubscriberSlots = 4;
// The longest event text (a status event packet holds it with its terminator).
constexpr size_t kDvrEventTextMax = 241;

// Opcode 4: a slot's event mask and UDP port (0 frees the slot). 0 or 2 (slot above 3).
uint8_t dvr_status_subscribe(uint8_t slot, uint32_t mask, uint16_t port);
