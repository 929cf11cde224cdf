// The user interface's state records: UiLayout (positions, sizes and the
// records the menus fill) and UiState (what the interface shows and does now).
// Both belong to the overlay thread except where a field says otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// A secondary overlay (ui/secondary_overlay.h): font, background and
// position are atomic (the storage tick reloads files while the overlay
// thread moves them); the text and its source are guarded by the secondary
// overlays' lock.
struct SecondaryOverlay {
  std::atomic<int> font{2};        // burn-in font 1-4
  std::atomic<int> background{0};  // burn-in style: 0 black, 1 transparent, 4 transparent black, 5 white, 6 blue
  std::atomic<int32_t> x{150};
  std::atomic<int32_t> y{100};
  bool shown = false;
  std::vector<char> text;  // packed lines: NUL-terminated lines one after the other
  int source = -1;         // the storage source the text was read from, -1 none
};

struct UiLayout {
  std::atomic<int> key_mask{3};  // 1 presses only, 3 presses and auto-repeats (the input devices read it)
  int osd_height = 480;
  int osd_width = 640;
  int menu_alpha = 6;
  int status_x = 20;
  int status_y = 20;
  int status_msg_x = 250;
  int current_overlay = 0;  // secondary overlay 1-4, 0 none
  SecondaryOverlay overlays[4];
  char status_text[60] = {};  // the status line shown now
  int notice_x = 100;
  int notice_y = 100;
  int hide_counter = -1;      // recording time: -1 always shown, 0 never, n > 0 counting down
  int message_box_timeout = 3;  // seconds
  int play_source = 1;          // 1 external
  char play_name[256] = {};     // the file named by dvr_set_filename
};

struct UiState {
  std::atomic<bool> recording{false};
  std::atomic<int> paused{0};
  std::atomic<bool> started{false};
  std::atomic<uint32_t> record_start_ts{0};  // 90 kHz ticks
  std::atomic<bool> pointer_click{false};    // written by the input devices
  std::atomic<int> pointer_x{0};
  std::atomic<int> pointer_y{0};
  uint32_t extra_return_mask = 0;  // the menu engine's
  int display_std_seen = -1;
  char notice_text[80] = {};       // the overlay notice shown now
  int deferred_storage_message = -1;
};

UiLayout& ui_layout();
UiState& ui_state();

// Recomputes the layout from the settings: menu alpha, status position
// (a status-message x of -1 becomes width - 50; a negative status y counts
// from the bottom; y is kept within 5 .. height - 19), OSD size.
void ui_update_layout();
// The OSD width and height: the display size divided by the zoom, 640 x 480
// when larger or unknown.
int ui_osd_width();
int ui_osd_height();

// The icons of the status line (16 rows, bit 15 leftmost).
enum UiIcon { kIconPause, kIconPlay, kIconFf, kIconRew, kIconLoad, kIconEnd, kIconRec, kIconMute, kIconCount };
extern const uint16_t kUiIcons[kIconCount][16];
