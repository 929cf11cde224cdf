// The recorder actions and menus the dispatcher opens. The first menus issue
// supplies the main menu, recording, snapshots, the play and view menus and
// the players; the second the setup, advanced, overlay and diagnostics menus,
// the secondary overlays and the firmware update action.
#pragma once

#include <cstdint>

// ---- recorder actions (overlay thread) ----------------------------------------
// The storage kind to record on (Recording.StorageDevice, or the user's
// choice when it asks) with its free bytes in *free_space (may be null; -1
// unknown), or -1 after showing why none fits.
int choose_recording_device(int64_t* free_space);
// Starts a recording; the result is whether the record stream now runs.
int start_recording();
// Ends the recording on screen; stop_stream: the record stream ran when the
// caller looked, and is stopped if it still runs. A recording that had ended
// by itself leaves the stream alone: whatever runs there by now was started
// since, and is not this recording.
void stop_recording(bool stop_stream);
void take_snapshot();
// The main menu; recording tells it whether the record stream runs.
void main_menu(int recording);
// The play and view menus: pick a source and browse its videos or snapshots.
void play_video_menu();
void view_snapshots_menu();
// The play/view source by its menu index: 1 external, 2 internal, 3 SD card.
void set_source_storage_device(int index);
// The players of a file in the play/view source's recording directory (the
// file browser's actions): 0 back to the list; the viewer also 2 (next
// file) or 3 (previous file).
int play_video_action(const char* name);
int view_snapshot_action(const char* name);
// The player's seek state: 1 fast forward, -1 rewind, 0 neither (a jump by
// "Recording.SeekAmount" is not a seek state).
int player_seek_state();

// ---- the second menus issue's ---------------------------------------------------
void setup_menu();
void advanced_options_menu();
void advanced_video_menu();
void keypad_gpio_menu();
void overlays_menu();
void diagnostics_menu();
// The menus the recording remedies open (each saves and applies itself).
void recording_storage_menu();
void recording_format_menu();
void audio_input_menu();
void bitrate_menu();
// The setup menu of secondary overlay n (1-4).
void overlay_setup_menu(int n);
// Secondary overlays 1-4: toggled by their keys and rendered after a move.
void toggle_secondary_overlay(int n);
void render_secondary_overlay(int n);
// The firmware update from a storage file.
void update_firmware_action(const char* path);
// The settings actions of the System Information page (also offered by the
// advanced options): back to the defaults (or the branding's config.txt)
// keeping the serial settings, and config.txt saved to or loaded from a
// storage the user chooses.
void reset_params();
void save_config_action();
void load_config_action();
// The storage to save to or load from: the internal or external drive (a menu
// when both are mounted), else the SD card; -1 when none or after Back.
int choose_storage_device();
// The display output mode menu of the video setup page, and the name of the
// forced display mode it shows ("Display.Output", "Display.Standard").
void display_output_mode_menu();
const char* display_mode_name(int output, int standard);
