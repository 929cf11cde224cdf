// Start-up, thread table and shutdown of the program: main's whole life.
#pragma once

#include <atomic>
#include <ctime>

// The program: the start-up steps in order, the main storage loop, then the
// ordered shutdown and exit_action. The board root and the simulated board are
// set up by the caller, which has called signals_block() before any thread.
// board_held, when given, runs once the instance guard has made this process
// the board's only instance (not when another instance still holds it): what
// the board serves from its root for one instance at a time starts there.
// Returns the exit status: -1 when the first video sub-device is "DAVINCI
// CCDC", else 0.
int dvr_main(void (*board_held)() = nullptr);

// Runs "sync", then "halt" for quit code 3, or "touch /rebooting" and
// "reboot" for quit code 2, through the shell router.
void exit_action();

// Process-wide values start-up finds: the build time of the firmware image in
// flash, and the faults of the sound thread that were survived (the last line
// of the shutdown prints them).
extern std::atomic<time_t> firmware_time;
extern std::atomic<int> soundThreadCrashes;

// The environment threads (every thread but the worker) and main meet at both rendezvous.
constexpr int kBootEnvThreads = 12;
constexpr int kBootRendezvousParties = kBootEnvThreads + 1;
