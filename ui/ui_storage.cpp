// What the storage layer tells the user interface.
#include "ui/ui_storage.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include "capture/capture_mode.h"
#include "core/dvr_status.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/storage_ui.h"
#include "ui/registration.h"
#include "ui/secondary_overlay.h"
#include "ui/test_access.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {
// Test counters: events seen, the last event and source (-1 none), and overlay reloads.
std::atomic<int> g_events{0};
std::atomic<int> g_last_event{-1};
std::atomic<int> g_last_source{-1};
std::atomic<int> g_reloads{0};

constexpr int kEventProblem = 2;

}  // namespace

// The storage layer reaches the user interface only through these hooks, installed here.
void ui_register() {
  storage_ui_install(StorageUiHooks{
      .event = filesys_event,
      .reload_overlays = reload_overlay_files,
      .started = ui_started,
      .post_key = dvr_post_key,
      .show_text = dvr_show_text,
  });
}

void filesys_event(int source, int event) {
  // The counters record every call, including ones rejected below.
  g_last_source.store(source);
  g_last_event.store(event);
  g_events.fetch_add(1);
  if (source == kSourceSdCard && event == kEventProblem) {
    // The card's storage problem packs to the internal drive's USB stall code: told apart here.
    char text[80];
    std::snprintf(text, sizeof text, "%s: %s", message_text(kMsgSdCard), message_text(kMsgUnsupportedFormat));
    custom_event(text);
  } else {
    // Source and event pack into one code, with the event in the upper bits, so event 1 from
    // source 1 gives 3. A pair outside 0-7 is logged and returns before the storage status bit is
    // updated.
    const int code = source | event << 1;
    if (code < 0 || code > 7) {
      log_printf("%s: invalid storage_device=%d event=%d\n", "filesys_event", source, event);
      return;
    }
    ui_post_status_code(code);
  }
  // The storage status bit is set while at least one device is counted and cleared otherwise.
  set_dvr_status(filesys_count_devices() >= 1 ? kDvrStorage : 0, kDvrStorage, "filesys_event");
}

// ---- secondary overlay files ------------------------------------------------------------

namespace {

// The whole file name of a source, at most kOverlayFileMax bytes; false when
// it cannot be read or is larger.
bool read_capped(int source, const char* name, std::vector<uint8_t>& out) {
  FILE* f = filesys_fopen(source, name, "rb");
  if (!f)
    return false;
  // One byte beyond the cap is requested, so a larger file shows up as got > kOverlayFileMax.
  out.resize(kOverlayFileMax + 1);
  const size_t got = std::fread(out.data(), 1, out.size(), f);
  const bool failed = std::ferror(f) != 0;
  // The file is closed before either check, so each path releases it; out keeps only the bytes
  // read.
  filesys_fclose(source, f);
  out.resize(got);
  if (failed) {
    log_printf("%s: read error\n", name);
    return false;
  }
  if (got > kOverlayFileMax) {
    log_printf("%s: larger than %zu bytes, not loaded\n", name, kOverlayFileMax);
    return false;
  }
  return true;
}

const char* source_label(int source) {
  if (source == kSourceExternal)
    return message_text(kMsgExternalCap);
  if (source == kSourceSdCard)
    return message_text(kMsgSdCard);
  return "unknown";
}

// Where Save writes a file: external storage unless the file is on internal
// storage and not on external, then internal, then the SD card; -1 nowhere.
int save_destination(const char* name) {
  const bool ext = filesys_is_mounted(kSourceExternal) != 0;
  // A file that exists only on internal storage is saved back there even when external storage is
  // mounted. Otherwise external storage wins when mounted.
  const bool only_internal = file_exists_on(kSourceInternal, name) && !file_exists_on(kSourceExternal, name);
  if (ext && !only_internal)
    return kSourceExternal;
  if (filesys_is_mounted(kSourceInternal))
    return kSourceInternal;
  if (filesys_is_mounted(kSourceSdCard))
    return kSourceSdCard;
  return -1;
}

const char* source_short_name(int source) {
  // Any source other than internal or external is named mmc.
  return source == kSourceInternal ? "int" : source == kSourceExternal ? "ext" : "mmc";
}

}  // namespace

int read_overlay_file_from(int n, int source) {
  const char* name = overlay_file_name(n);
  // n is 1-based. The result is -1 when the overlay has no file name, the file is missing or it
  // cannot be read.
  if (!*name || !file_exists_on(source, name))
    return -1;
  std::vector<uint8_t> bytes;
  if (!read_capped(source, name, bytes))
    return -1;
  SecondaryOverlay& o = ui_layout().overlays[n - 1];
  OverlayFile file;
  // The parse starts from the overlay's current values, which are replaced only when the file has
  // a header; the text and source are set either way.
  file.font = o.font;
  file.background = o.background;
  file.x = o.x;
  file.y = o.y;
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  overlay_parse_file(bytes, in.width, in.height, file);
  if (file.header) {
    log_printf("%s: font=%d bg=%d x=%d y=%d\n", name, file.font, file.background, file.x, file.y);
    o.font = file.font;
    o.background = file.background;
    o.x = file.x;
    o.y = file.y;
  }
  secondary_overlay_set_text(n, std::move(file.text));
  secondary_overlay_set_source(n, source);
  return 0;
}

int read_overlay_file(int n) {
  const char* name = overlay_file_name(n);
  // The first mounted source holding the file decides; if reading it fails, the later sources are
  // not tried.
  for (const int source : {kSourceExternal, kSourceInternal, kSourceSdCard})
    if (*name && filesys_is_mounted(source) && file_exists_on(source, name))
      return read_overlay_file_from(n, source);
  return -1;
}

// Returns the source written to, or -1 when there is no name, no mounted destination, or the write
// fails.
int save_overlay(int n) {
  const char* name = overlay_file_name(n);
  if (!*name)
    return -1;
  const SecondaryOverlay& o = ui_layout().overlays[n - 1];
  const std::string data = overlay_build_file(o.font, o.background, o.x, o.y, secondary_overlay_text(n));
  const int dest = save_destination(name);
  if (dest < 0) {
    log_printf("nowhere to save\n");
    return -1;
  }
  const int rc = filesys_writefile(dest, name, data.data(), data.size());
  if (rc != 0) {
    log_printf("failed to save %s %d on %s\n", name, rc, source_short_name(dest));
    return -1;
  }
  return dest;
}

void erase_all_secondary_text() {
  for (int n = 1; n <= kSecondaryOverlays; n++) {
    // Every overlay's text is emptied, but only the internal copies of the files are deleted; then
    // no overlay is selected.
    secondary_overlay_set_text(n, {});
    const char* name = overlay_file_name(n);
    if (file_exists_on(kSourceInternal, name))
      filesys_unlink(kSourceInternal, name);
  }
  select_secondary_overlay(0);
}

void reload_overlay_files(int source) {
  g_reloads.fetch_add(1);
  for (int n = 1; n <= kSecondaryOverlays; n++) {
    const int from = secondary_overlay_source(n);
    // Overlays whose text already came from this source are skipped, as is an internal reload over
    // text from external storage. Only overlays read successfully are stored and logged.
    if (from == source || (source == kSourceInternal && from == kSourceExternal))
      continue;
    if (read_overlay_file_from(n, source) != 0)
      continue;
    log_printf("loaded overlay %s from %s\n", overlay_file_name(n), source_label(source));
    secondary_overlay_store(n);
  }
}

// These are sequentially consistent atomic loads and stores, so any thread may call them.
bool ui_started() { return ui_state().started.load(); }
void ui_set_started(bool on) { ui_state().started.store(on); }

int ui_storage_event_count() { return g_events.load(); }
int ui_storage_last_event() { return g_last_event.load(); }
int ui_storage_last_source() { return g_last_source.load(); }
int ui_overlay_reload_count() { return g_reloads.load(); }
// Puts the test counters back to their initial values.
void ui_storage_events_reset() {
  g_events.store(0);
  g_last_event.store(-1);
  g_last_source.store(-1);
  g_reloads.store(0);
}
