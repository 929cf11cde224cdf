// The user interface core on the overlay thread: start-up, one step of the
// key dispatcher, the status line and the overlay notice; and the calls other
// threads make into the interface.
#pragma once

#include <cstdint>

// Overlay thread: once after the planes exist, then one step per pass.
void dvr_ui_start();
void dvr_ui_step();

// Any thread.
// Shows a text as the notice straight away (the firmware updater's progress).
void dvr_show_text(const char* text);
void dvr_set_recording_state(int record, int pause);
void dvr_set_playback_state(int playing, int pause);
// Names the file a play or view key opens: 0, 5 (no directory or no file) or 6 (path too long).
int dvr_set_filename(int source, const char* name);
// Sets the quit code to reboot.
void request_reboot();

// Overlay thread: the status line and the notice.
void drawTimeStatus(uint32_t ticks, const char* label);
void erase_status_line();
void recording_time_refresh();
void updateRecordingStatus();
void overlay_notice(int show);
// Whether the live picture is scaled to the display (a passthrough mode, no
// forced standard, display size other than the capture size).
bool ui_display_scaled();
