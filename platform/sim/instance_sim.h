// The simulated board's instance lock behind platform/instance.h. An instance
// is the program running on the same board root: it holds the root's instance
// lock (a flock the kernel drops when its holder dies; the file records the
// holder's process id and resolved board root). Before any signal the target
// is checked again: it must hold that lock, run the same executable as this
// process and have been started on the same resolved board root (--root or
// DVR_ROOT).
#pragma once

#include <string>

#include "platform/instance.h"

// Drops the lock (tests; the kernel drops it when the process ends).
void instance_lock_release();
// The host path of the lock file.
std::string instance_lock_path();

// The resolved board root a process was started on ("" when unknown).
std::string instance_process_root(int pid);
