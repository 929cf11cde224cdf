// Signals of the process. SIGINT, SIGTERM and SIGALRM are blocked in every
// thread and taken by one signal thread, so no lock or log call ever runs
// inside a signal handler: SIGINT and SIGTERM set the quit code 1 and wake the
// serial thread ("global set quit"); after the first SIGINT a second one ends
// the process at once; SIGALRM runs "sync". The fault signals (SIGSEGV,
// SIGFPE, SIGBUS) print a report and end the process.
#pragma once

// Code that may run when the address sanitizer starts, before its shadow
// memory exists: none of it is instrumented.
#define DVR_BEFORE_ASAN __attribute__((no_sanitize("address", "undefined")))

// Blocks SIGINT, SIGTERM and SIGALRM in the calling thread; every thread it
// creates afterwards inherits the mask, and a quit signal that comes before
// the signal thread starts waits for it. The program calls it before any of
// its other code runs (app/sim/main.cpp), in an address-sanitizer build at the
// sanitizer's start.
DVR_BEFORE_ASAN void signals_block();
// Starts the signal thread and the fault guard and installs the fault
// handlers. 0, or -1 (logged).
int signals_start();
// Stops the signal thread (the end of the process; tests). The fault handlers stay.
void signals_stop();

// The fault handlers' report and end, callable from tests in a child process.
void fault_handler(int sig, void* siginfo, void* ucontext);
// How long the fault handler may take before the fault guard ends the
// process with _exit: with quit code 2 or 3 (exit_action) and otherwise.
constexpr int kFaultExitBoundS = 10;
constexpr int kFaultWaitS = 10;  // the wait before abort when no quit code is set
