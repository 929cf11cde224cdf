// The meeting points of the threads, their names and their CPU accounting.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "core/board.h"
#include "platform/dmai/dmai.h"

// Meets the rendezvous (after a thread's set-up); nothing for an empty handle.
void myRendezvousMeet(Rendezvous_Handle r, const char* name);
// Prints "myRendezvousCleanup: <name>" and meets the rendezvous (after a thread's loop).
void myRendezvousCleanup(Rendezvous_Handle r, const char* name);

// Records the id of a thread of `board` and the name of its environment (main, when it creates the thread).
void board_thread_set(BoardThread which, pthread_t id, const char* env_name);
void board_thread_clear(BoardThread which);
// The environment name of the capture, videoA, videoB, sound, playback, record,
// snapshot, overlay, display or output thread with this id; "unknown" otherwise.
const char* threadNameById(pthread_t id);
const char* threadNameSelf();

// CPU accounting: a table of up to 10 threads.
void thread_stats_register(const char* name);
// Prints "<name>: <seconds>.<milliseconds>" of the thread's CPU time.
void print_thread_cpu_time(pthread_t thread, const char* name);
// CPU time of a thread in microseconds, -1 on failure.
int64_t thread_cpu_time_us(pthread_t thread);
// Prints every registered thread's CPU use in percent of the wall time since the previous report.
void thread_stats_report();

// Section markers for tracing; they do nothing and return the name.
const char* traceBegin(const char* name);
const char* traceEnd(const char* name);

// What every environment thread does around its work, for the threads whose
// work is not written yet: meets the start rendezvous, waits until the quit
// code is set, then meets the cleanup rendezvous. Returns nullptr.
void* env_thread_idle(const char* name, Rendezvous_Handle init, Rendezvous_Handle cleanup);
