// The simulated hardware watchdog "/dev/watchdog": every write keeps the
// board alive; it counts the opens and the writes ("kicks"). It never resets
// anything.
#pragma once

// Registers the device (once); a new board root starts with zero counts.
void sim_watchdog_install();
// Writes of "V" so far, and whether the device is open.
int sim_watchdog_kicks();
bool sim_watchdog_open();
void sim_watchdog_reset();
