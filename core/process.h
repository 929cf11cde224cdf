// Process control: finding and stopping other instances of the program,
// starting detached programs, setting the system clock and the "/rebooting"
// marker.
#pragma once

#include <ctime>

// The first process whose command matches the pattern ("^text": begins with
// text; otherwise contains it): the program's own instances on this board
// root for patterns naming the program ("d7206"), else the programs the board
// started. With sig 0 returns its id (this process included); otherwise sends
// sig to the first other match. -1 when none matches.
int find_process(const char* pattern, int sig);
// The single-instance guard: creates "/rebooting", then asks the instance
// running on this board root (if any) to end with one SIGTERM, waits a bounded
// time, escalates to SIGKILL only then, and takes the instance lock.
// 0 when this process holds the lock, -1 otherwise.
int stop_other_instances();
// How long the guard waits after SIGTERM and after SIGKILL (tests shorten them).
void process_set_guard_timeouts(int term_ms, int kill_ms);
// Starts a detached program with the arguments up to a null entry (fewer
// than 20 entries); the child's id or a negative value.
int spawn_daemon(const char* program, ...);
// Stops a program started with spawn_daemon by its id. 0 or -1.
int stop_daemon(int id);
// Sets the system time and stores it in the hardware clock. 0 or -1.
int set_system_time(time_t seconds);
int set_system_time_tm(struct tm* local);
// Creates the empty marker "/rebooting" (mode 0644). 0 or -1.
int rebooting_marker_create();
