// The board identity kept in flash at 0x1FFF0: model number, a spare word and
// the serial number.
#pragma once

#include <atomic>
#include <cstdint>

struct __attribute__((packed)) BoardIdentity {
  uint32_t model;   // board model number
  uint32_t unused;
  uint32_t spare;   // spare word (all ones reads as 0)
  uint32_t serial;  // all ones when never programmed
};
static_assert(sizeof(BoardIdentity) == 16);

constexpr uint32_t kBoardIdentityOffset = 0x1FFF0;
constexpr uint32_t kSerialNumberMax = 999999;

// The working board model number (the AHD probe may override the identity's).
extern std::atomic<int> model_brd;
// The serial number as read from the identity; the settings defaults step
// turns a negative one (never programmed) into 0.
extern std::atomic<int32_t> board_serial_number;

// Reads the 16 bytes at 0x1FFF0 from the open flash; sets model_brd and the
// serial number. 0 or -1.
int identity_read(BoardIdentity* id);
// Stores a serial number once: null on success, else "Cannot change serial
// number" (one is set) or "Invalid serial number" (above 999999), or
// "Flash write failed".
const char* set_serial_number(uint32_t number);
// The spare word (0 when all ones) and its writer (0 or negative).
uint32_t identity_get_spare();
int identity_set_spare(uint32_t value);
