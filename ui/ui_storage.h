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
