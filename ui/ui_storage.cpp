#include "ui/ui_storage.h"

#include <atomic>

namespace {
std::atomic<bool> g_started{false};
std::atomic<int> g_events{0};
std::atomic<int> g_last_event{-1};
std::atomic<int> g_last_source{-1};
std::atomic<int> g_reloads{0};
}  // namespace

// Placeholder until the user interface's status code exists: the event is only remembered.
void filesys_event(int source, int event) {
  g_last_source.store(source);
  g_last_event.store(event);
  g_events.fetch_add(1);
}

// Placeholder until the secondary overlays exist: the request is only counted.
void reload_overlay_files(int) { g_reloads.fetch_add(1); }

// Placeholder until the user interface thread exists: the flag is set by the
// start-up once the threads have met.
bool ui_started() { return g_started.load(); }
void ui_set_started(bool on) { g_started.store(on); }

int ui_storage_event_count() { return g_events.load(); }
int ui_storage_last_event() { return g_last_event.load(); }
int ui_storage_last_source() { return g_last_source.load(); }
int ui_overlay_reload_count() { return g_reloads.load(); }
void ui_storage_events_reset() {
  g_events.store(0);
  g_last_event.store(-1);
  g_last_source.store(-1);
  g_reloads.store(0);
}
