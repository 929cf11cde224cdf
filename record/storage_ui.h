// What the storage layer tells those above it: the user interface (storage
// events, overlay files, keys, the firmware updater's progress, whether the
// interface has started) and the command processor (closing an open menu
// before a firmware update). The user interface and the command processor
// register their calls before any thread (ui_register, remote_register); a
// call nobody registered is reported by hook_unset (core/hooks.h) and does
// nothing (started: false).
#pragma once

#include <cstdint>

struct StorageUiHooks {
  void (*event)(int source, int event) = nullptr;  // 0 inserted, 1 removed, 2 storage problem, 3 USB stall
  void (*reload_overlays)(int source) = nullptr;   // re-reads a source's secondary overlay files
  bool (*started)() = nullptr;                     // the user interface has started
  void (*post_key)(uint32_t key) = nullptr;        // posts a key code
  void (*show_text)(const char* text) = nullptr;   // shows a notice straight away
  void (*close_menu)() = nullptr;                  // closes any open menu
};
// Installs the members that are set, keeping the others.
void storage_ui_install(const StorageUiHooks& hooks);

void storage_ui_event(int source, int event);
void storage_ui_reload_overlays(int source);
bool storage_ui_started();
void storage_ui_post_key(uint32_t key);
void storage_ui_show_text(const char* text);
void storage_ui_close_menu();
