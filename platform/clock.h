// The clock service: the board's wall clock (for names, log prefixes and what
// the user sees), CLOCK_MONOTONIC for every time-out and period, and the
// free-running 32-bit 90 kHz media counter.
#pragma once

#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

// Wall clock as the program sees it.
int64_t clock_wall_ns();
time_t clock_wall_time();
void clock_wall_timeval(struct timeval* tv);
void clock_wall_timespec(struct timespec* ts);
// Sets the board's wall clock (seconds since 1970); 0.
int clock_wall_set(time_t seconds);
// Sets it to seconds and microseconds, as settimeofday on the board does: 0,
// or -1 with errno EINVAL for a time its 32-bit clock cannot hold (negative
// seconds or seconds of 2^31 and more) or microseconds outside 0-999999.
int clock_wall_set_us(int64_t seconds, int64_t microseconds);
// CLOCK_MONOTONIC in nanoseconds and milliseconds.
int64_t clock_mono_ns();
int64_t clock_mono_ms();
// An absolute CLOCK_MONOTONIC time ms milliseconds from now.
struct timespec clock_mono_deadline_ms(int64_t ms);
void clock_sleep_until_ns(int64_t mono_ns);

// The free-running 32-bit 90 kHz counter; setting it moves no other clock.
uint32_t clock_90k();
// The counter's value at a moment of CLOCK_MONOTONIC (clock_mono_ns), past or future.
uint32_t clock_90k_at(int64_t mono_ns);
void clock_90k_set(uint32_t value);

// Condition variables that wait on CLOCK_MONOTONIC.
int cond_init_monotonic(pthread_cond_t* cond);
// Waits until the absolute monotonic deadline; 0 when signalled, ETIMEDOUT.
int cond_wait_until(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec& mono_deadline);
int cond_wait_ms(pthread_cond_t* cond, pthread_mutex_t* mutex, int64_t ms);
