// The recorder actions and menus the dispatcher opens. The first menus issue
// supplies the main menu, recording, snapshots, the play menu and the play
// and view actions and the language files; the second the advanced, overlay
// and diagnostics menus, the secondary overlays and the firmware update action.
#pragma once

// The main menu; recording tells it whether the record stream runs.
void main_menu(int recording);
// Starts a recording; the result is whether the record stream now runs.
int start_recording();
void stop_recording();
void take_snapshot();
void play_video_menu();
// Plays a video or shows a snapshot named by dvr_set_filename.
void play_file_action(int source, const char* name);
void view_snapshot_action(int source, const char* name);
// Loads "/usr/html/lang/NAME.txt" into the message table; 0 or -1.
int load_language_file(const char* name);

// The three menus of the advanced configuration key.
void advanced_options_menu();
void advanced_video_menu();
void keypad_gpio_menu();
void overlays_menu();
void diagnostics_menu();
// Secondary overlays 1-4: toggled by their keys and rendered after a move.
void toggle_secondary_overlay(int n);
void render_secondary_overlay(int n);
// The firmware update from a storage file.
void update_firmware_action(const char* path);

// What the placeholders of these actions have been asked, and the result the
// start placeholder gives (tests of the dispatcher).
struct UiActionCounts {
  int main_menu = 0;
  int start_recording = 0;
  int stop_recording = 0;
  int take_snapshot = 0;
  int play_video_menu = 0;
  int toggle_overlay = 0;
  int render_overlay = 0;
};
UiActionCounts ui_action_counts();
void ui_action_counts_reset();
void ui_action_set_start_result(int running);
