// Fuzz targets that upload burn-in images: waits until the burn-in decoder
// has finished every image queued so far, so one run has one order of events.
#pragma once

#include <sched.h>

#include <atomic>

#include "capture/burnin.h"
#include "capture/test_access.h"
#include "core/worker.h"

namespace osd_decode_wait {

inline std::atomic<bool> g_idle;

inline void* mark_idle(void*) {
  g_idle.store(true);
  return nullptr;
}

}  // namespace osd_decode_wait

inline void wait_decodes() {
  Worker* w = osd_decoder_for_tests();
  osd_decode_wait::g_idle.store(false);
  while (Worker_add_task(w, osd_decode_wait::mark_idle, nullptr) != 0)
    sched_yield();
  while (!osd_decode_wait::g_idle.load())
    sched_yield();
}
