// The process-wide quit state that ends every loop: 0 running, 1 leave the
// process, 2 reboot, 3 halt. Every write wakes the threads that wait for it.
#pragma once

#include <cstdint>

enum QuitCode : int32_t {
  kQuitRunning = 0,
  kQuitExit = 1,
  kQuitReboot = 2,
  kQuitHalt = 3,
};

int32_t quit_code_get();
// The code without taking the lock (fault handlers).
int32_t quit_code_peek();
// Stores the code (a later writer may replace an earlier one) and wakes every waiter.
void quit_code_set(int32_t code);
// Blocks until the quit code is non-zero; returns it.
int32_t quit_code_wait();
// The same with a time-out on the monotonic clock; the code (0 after the time-out).
int32_t quit_code_wait_ms(int64_t ms);
