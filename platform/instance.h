// Instances of the program on the simulated board. An instance is the
// program running on the same board root: it holds the root's instance lock
// (a flock the kernel drops when its holder dies; the file records the
// holder's process id and resolved board root). Before any signal the target
// is checked again: it must hold that lock, run the same executable as this
// process and have been started on the same resolved board root (--root or
// DVR_ROOT). Nothing else on the host is ever signalled.
#pragma once

#include <string>

// Takes the root's instance lock if it is free and records this process in
// it: 1 taken (or already held by this process), 0 held by another process,
// -1 on error (logged).
int instance_lock_try();
// Drops the lock (tests; the kernel drops it when the process ends).
void instance_lock_release();
// The host path of the lock file.
std::string instance_lock_path();

// The process that holds the lock, when it is a verified instance of this
// program on this board root: its id (> 0); 0 when the lock is free or held
// by this process; -1 when it is held by something that is not such an
// instance (nothing may be signalled then). why, when given, says what was
// found.
int instance_holder(std::string* why);

// Sends sig to pid only if pid is still a verified instance (checked with the
// process pinned, so a reused id is never hit). 0 sent, -1 refused or failed.
int instance_signal(int pid, int sig);
// Waits up to timeout_ms (CLOCK_MONOTONIC) for the process to end: 0 ended, -1 still there.
int instance_wait_exit(int pid, int timeout_ms);

// The resolved board root a process was started on ("" when unknown).
std::string instance_process_root(int pid);
