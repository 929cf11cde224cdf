// What the tests read of the ui folder's modules, and nothing the program
// calls: the folder's own sources define these, and only they and the tests
// include this header (the build refuses any other include).
#pragma once

#include <cstdint>
#include <vector>

// The key posts (ui_keys.cpp): the last code posted and the number of posts;
// the codes posted so far, oldest first (the last 64), and forgetting them.
uint32_t dvr_post_key_last();
int dvr_post_key_count();
std::vector<uint32_t> dvr_post_key_history();
void dvr_post_key_history_clear();
// The status message shown now ("" none) and its expiry on the monotonic clock (0 none), in ms.
void ui_status_message(char* out, int size, int64_t* expiry_ms);

// What the storage layer told the user interface (ui_storage.cpp): the number
// of events and the last source and event (-1 when none), the overlay reloads.
int ui_storage_event_count();
int ui_storage_last_event();
int ui_storage_last_source();
int ui_overlay_reload_count();
void ui_storage_events_reset();

// The dispatcher's secondary-overlay actions (secondary_overlay.cpp): how
// often the overlays were toggled and rendered.
struct UiActionCounts {
  int toggle_overlay = 0;
  int render_overlay = 0;
};
UiActionCounts ui_action_counts();
void ui_action_counts_reset();

// The input devices (input_devices.cpp): the raw pointer position in display
// pixels (what the hardware cursor shows).
void input_pointer_raw(int* x, int* y);
