// Wakes the display thread so that it re-reads its environment. A wake-up
// sent while the thread is busy is kept (a pending flag under the display
// mutex) and ends its next wait at once.
#pragma once

#include <cstdint>

// Logs "displayWakeup: mode=N" with the byte of "Display.DisplayMode" and wakes the thread.
void displayWakeup();
// Changes with every wake-up (a long operation of the display thread ends when it moves).
uint32_t display_wake_generation();
// Forgets a pending wake-up (the display thread, at the top of a pass that
// reads the whole environment anyway).
void display_wake_clear();
// The display thread's wait: until a wake-up (pending or new) or quit; false
// when the time-out (ms, CLOCK_MONOTONIC) passed first. Clears the pending flag.
bool display_wait_wakeup(int64_t timeout_ms);
