// The one application-state record of the program's services. It lives for
// the whole process; other modules never address it directly but go through
// the accessors of the module that owns each part (log ring: core/log.h,
// thread names: core/threads.h, ...). The thread environments, which know
// every subsystem, are the program's own record at the top (app/board.h).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/board_identity.h"
#include "core/param_block.h"
#include "platform/dmai/dmai.h"

constexpr uint32_t kLogRingSize = 524288;
constexpr int kStatusLineSize = 160;

// The log ring: lines stored back to back; a zero byte means the rest of the
// ring up to its end is empty and reading goes on at index 0. Owned by core/log.cpp.
struct LogRing {
  char text[kLogRingSize];
  uint32_t output_head;  // where the next line goes
  uint32_t output_tail;  // oldest unread character
  uint32_t saved_tail;   // the read index kept by log_mark(0)
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
};

// The threads that have an entry in `board`. The order is the order in which
// threadNameById tests them; the rest (main, gpio, serial) follow and are
// never named by it.
enum BoardThread : int {
  kThreadCapture,
  kThreadVideoA,
  kThreadVideoB,
  kThreadSound,
  kThreadPlayback,
  kThreadRecord,
  kThreadSnapshot,
  kThreadOverlay,
  kThreadDisplay,
  kThreadOutput,
  kThreadNamedCount,  // threads before this one are named by threadNameById
  kThreadMain = kThreadNamedCount,
  kThreadGpio,
  kThreadSerial,
  kThreadCount
};

// A thread id with the name of its environment. Written by main when it
// creates the thread, read by any thread (crash reports, statistics).
struct BoardThreadSlot {
  std::atomic<pthread_t> id{0};
  std::atomic<bool> valid{false};
  std::atomic<const char*> env_name{nullptr};
};

struct Board {
  const char* name = nullptr;
  BoardThreadSlot threads[kThreadCount];
  // Latest error message of log_error with the last error text; written and
  // read under the log lock (core/log.h).
  char status_line[kStatusLineSize] = {};
  std::atomic<int32_t> startup_failed{0};
  LogRing log;
  // The CPU-load object created by main (none before it and after the shutdown).
  std::atomic<Cpu_Handle> cpuLoad{nullptr};
  // The board identity read from flash at start-up.
  BoardIdentity identity = {};
  // The live settings (owned by the settings store, core/param_store.h).
  ParamBlock params = {};
};

extern Board board;

// Start-up: puts `board` and the thread environments (thread_access_reset)
// back to their initial state and names it "main". Call before any other
// thread exists.
void board_init();
