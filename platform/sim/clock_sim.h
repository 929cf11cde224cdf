// The simulated board's clocks behind the clock seam (platform/clock.h): a
// wall clock tests can hold, and the battery-backed clock.
#pragma once

#include <cstdint>
#include <sys/time.h>

#include "platform/clock.h"

// Tests: holds the wall clock at an instant (every read gives it until the
// hold ends; a setting moves the held instant); a null instant lets it run again.
void clock_wall_hold(const struct timeval* instant);
// The battery-backed clock, kept in the board root ("sim/rtc"): "hwclock -w"
// stores the wall clock in it; it runs on while the program is not running.
int clock_rtc_store();
// Its time now (seconds since 1970), or -1 when it was never set.
int64_t clock_rtc_read();
// The wall clock from it, as the board's start-up does before the program
// runs: 0, or -1 when it holds no time (the wall clock is left as it is).
int clock_wall_from_rtc();
