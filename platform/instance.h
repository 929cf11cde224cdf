// Instances of the program on this board. The board lets one instance hold
// its instance lock (dropped when the holder dies), and signals only a process
// it has verified to be another instance of the program on the same board:
// nothing else on the host is ever signalled.
#pragma once

#include <string>

// Takes the board's instance lock if it is free and records this process in
// it: 1 taken (or already held by this process), 0 held by another process,
// -1 on error (logged).
int instance_lock_try();

// The process that holds the lock, when it is a verified instance of this
// program on this board: its id (> 0); 0 when the lock is free or held
// by this process; -1 when it is held by something that is not such an
// instance (nothing may be signalled then). why, when given, says what was
// found.
int instance_holder(std::string* why);

// Sends sig to pid only if pid is still a verified instance (checked with the
// process pinned, so a reused id is never hit). 0 sent, -1 refused or failed.
int instance_signal(int pid, int sig);
// Waits up to timeout_ms (CLOCK_MONOTONIC) for the process to end: 0 ended, -1 still there.
int instance_wait_exit(int pid, int timeout_ms);
