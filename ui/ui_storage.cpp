// What the storage layer tells the user interface.
#include "ui/ui_storage.h"

#include <atomic>
#include <cstdio>

#include "core/log.h"
#include "record/filesys.h"
#include "remote/dvr_status.h"
#include "ui/message_text.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {
std::atomic<int> g_events{0};
std::atomic<int> g_last_event{-1};
std::atomic<int> g_last_source{-1};
std::atomic<int> g_reloads{0};

constexpr int kEventProblem = 2;
}  // namespace

void filesys_event(int source, int event) {
  g_last_source.store(source);
  g_last_event.store(event);
  g_events.fetch_add(1);
  if (source == kSourceSdCard && event == kEventProblem) {
    // The card's storage problem packs to the internal drive's USB stall code: told apart here.
    char text[80];
    std::snprintf(text, sizeof text, "%s: %s", message_text(425), message_text(326));
    custom_event(text);
  } else {
    const int code = source | event << 1;
    if (code < 0 || code > 7) {
      log_printf("%s: invalid storage_device=%d event=%d\n", "filesys_event", source, event);
      return;
    }
    ui_post_status_code(code);
  }
  set_dvr_status(filesys_count_devices() >= 1 ? kDvrStorage : 0, kDvrStorage, "filesys_event");
}

// Placeholder until the secondary overlays exist: the request is only counted.
void reload_overlay_files(int) { g_reloads.fetch_add(1); }

bool ui_started() { return ui_state().started.load(); }
void ui_set_started(bool on) { ui_state().started.store(on); }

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
