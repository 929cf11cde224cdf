#include <mutex>

#include "capture/capture_thread.h"
#include "platform/dmai/dmai.h"

namespace {
// The FIFO is posted to from other threads while the capture thread may be
// deleting it at its exit: both happen under this lock.
std::mutex g_event_lock;
Fifo_Handle g_event_fifo = nullptr;
}  // namespace

void capture_set_event_fifo(Fifo_Handle fifo) {
  std::lock_guard<std::mutex> g(g_event_lock);
  g_event_fifo = fifo;
}

void capture_delete_event_fifo() {
  std::lock_guard<std::mutex> g(g_event_lock);
  if (g_event_fifo)
    Fifo_delete(g_event_fifo);
  g_event_fifo = nullptr;
}

void capture_post_event(void* msg) {
  std::lock_guard<std::mutex> g(g_event_lock);
  if (g_event_fifo)
    Fifo_put(g_event_fifo, msg);
}
