// What the storage layer tells the user interface: storage events, the
// overlay files of a newly inserted device, and whether the user interface
// has started (the storage tick waits for it before its first run).
#pragma once

// Storage events: 0 inserted, 1 removed, 2 storage problem, 3 USB stall.
void filesys_event(int source, int event);
// Re-reads the secondary overlay files of a storage source.
void reload_overlay_files(int source);

// The user interface's started flag.
bool ui_started();
void ui_set_started(bool on);

// What the functions above have seen (tests of the callers): the number of
// events and the last source and event; -1 when none.
int ui_storage_event_count();
int ui_storage_last_event();
int ui_storage_last_source();
int ui_overlay_reload_count();
void ui_storage_events_reset();
