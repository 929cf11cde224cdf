// The gpio thread: the slow housekeeping loop that scans the keypad, polls the
// input devices, watches the video-lock alarm, blinks the red LED, feeds the
// watchdog and suspends the board on request.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/gpio.h"
#include "platform/dmai/dmai.h"

void* gpioThrFxn(void* arg);

// The time one pass of the thread waits (ms), when the red LED does not blink.
constexpr int kGpioPassMs = 100;

// Keypad debounce: a reading must stay the same for two further passes before
// it counts (or, when passes came late, be read again two passes' time after
// it was first read: a late pass stands for the passes whose time it took);
// then every key that went from pressed to released adds its "Keys.Map"
// action bit to the key code.
struct KeypadDebounce {
  uint32_t last_raw = 0;
  int countdown = 0;
  uint32_t stable = 0;
  int64_t read_ms = 0;  // when last_raw was first read (monotonic)
};
// The keypad lines as a 9-bit word (line 0 in bit 8, line 8 in bit 0);
// lines mapped as outputs read 0.
uint32_t gpio_scan_lines(const uint8_t keys_map[kKeypadLines]);
// One debounce step on a raw reading taken at now_ms (monotonic): the key
// code to post (0 for none).
uint32_t keypad_debounce_step(KeypadDebounce& d, uint32_t raw, const uint8_t keys_map[kKeypadLines], int64_t now_ms);

// Video-lock alarm: a status that changes and then stays for threshold passes
// puts one message into the FIFO (dropped when the FIFO is full).
struct VlockAlarm {
  int last_status = 0;
  int countdown = 0;
};
void vlock_alarm_step(VlockAlarm& a, int status, int threshold, Fifo_Handle fifo);

// The watchdog: opened on the first call, written ("V") at most once every
// four seconds on the monotonic clock from the second call on.
void watchdog_kick();
// Closes the watchdog and forgets its state (exit; tests).
void watchdog_reset();
// Suspends the board to RAM and brings it back (the gpio thread, on request).
void gpio_suspend();
