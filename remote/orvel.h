// The orvel controller emulation (serial mode 6): opened before the serial
// thread's loop for the mode runs and closed after it.
#pragma once

#include <cstddef>
#include <cstdint>

// Clears the frame and reply buffers and opens the command link (instance 0).
void open_orvel();
// Unsubscribes and frees the command link.
void close_orvel();
// The connection status line := "C: " and the text.
void orvel_set_connection_line(const char* text);
// The 8-bit sum of n bytes.
uint8_t orvel_checksum(const uint8_t* bytes, size_t n);
// Zeroes the poll counters.
void orvel_reset_counters();
