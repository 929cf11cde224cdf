// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// ---- settings, burn-in and diagnostic commands (cmd_settings.cpp) ----------

// Burn-in: the remote overlay slots 0-15 and slot 16, channel 0's main text.
uint8_t cmd_set_osd_text(CmdCall& call);          // 60
uint8_t cmd_set_osd_position(CmdCall& call);      // 61
uint8_t cmd_set_osd_enable(CmdCall& call);        // 62
uint8_t cmd_set_osd_background(CmdCall& call);    // 63
uint8_t cmd_set_osd_date_time_format(CmdCall& call);  // 64
uint8_t cmd_get_osd_date_time_format(CmdCall& call);  // 65
uint8_t cmd_get_osd_entry(CmdCall& call);         // 69
// Uploads into burn-in slots.
uint8_t cmd_upload_begin(CmdCall& call);  // 70
uint8_t cmd_upload_data(CmdCall& call);   // 71
uint8_t cmd_upload_apply(CmdCall& call);  // 72
// Picture, capture and audio settings of the live parameter block.
uint8_t cmd_set_picture_control(CmdCall& call);   // 80
uint8_t cmd_get_picture_control(CmdCall& call);   // 81
uint8_t cmd_set_capture_input(CmdCall& call);     // 82
uint8_t cmd_get_capture_input(CmdCall& call);     // 83
uint8_t cmd_set_capture_standard(CmdCall& call);  // 100
uint8_t cmd_get_capture_standard(CmdCall& call);  // 101
uint8_t cmd_set_audio_input(CmdCall& call);       // 110
uint8_t cmd_set_audio_volume(CmdCall& call);      // 111
uint8_t cmd_set_audio_mute(CmdCall& call);        // 112
uint8_t cmd_set_audio_agc(CmdCall& call);         // 113
uint8_t cmd_get_audio_settings(CmdCall& call);    // 119
// The distance encoder's commands.
uint8_t cmd_set_encoder_counts(CmdCall& call);    // 120
uint8_t cmd_get_encoder_counts(CmdCall& call);    // 121
uint8_t cmd_set_encoder_scalar(CmdCall& call);    // 122
uint8_t cmd_use_offboard_encoder(CmdCall& call);  // 123
uint8_t cmd_get_encoder(CmdCall& call);           // 129
// Diagnostics: SoC registers and the log.
uint8_t cmd_reg_write(CmdCall& call);  // 150
uint8_t cmd_reg_read(CmdCall& call);   // 151
uint8_t cmd_read_log(CmdCall& call);   // 253

// The distance encoder (no encoder is fitted: each call logs "not
// implemented" and changes nothing). Units 0-3; the scalar is a distance
// per count (its 64 bits travel as a u64 in the command protocol).
void set_encoder_counts(int unit, int32_t counts);
int32_t get_encoder_counts(int unit);
void set_encoder_scalar(int unit, double scalar);
void set_encoder_units(int unit, const char* units);
void use_offboard_encoder(int unit, int on);
double get_encoder_scalar(int unit);
int get_encoder_offboard(int unit);

// Frees the remote overlay slots' texts and the upload buffers (cmd_cleanup).
void cmd_settings_cleanup();
// ---- recorder, playback and display ------------------------------------------
// Closes any open menu with Back keys (at most 20, one each 50 ms; at once
// when the program quits), then posts Menu/Ok when then_select is set.
// 0, or 4 when the menu stayed open. The update drive calls it before it
// flashes a dropped firmware image.
uint8_t dvr_close_menu(int then_select = 0);
// The storage a request's number names: 1 internal, 2 external (the SD card
// while the board has no external USB drive), 3 both (recording and
// snapshots only). -1 for any other number.
int cmd_storage_kind(unsigned number);    // a StorageKind (20, 41)
int cmd_storage_source(unsigned number);  // a storage source (files, play, view)
// The remote display modes 0-4 and the display thread's modes: -1 outside the table.
int cmd_display_mode_of(unsigned remote);
unsigned cmd_remote_display_mode(int mode);

uint8_t set_display_mode(CmdCall& call);     // 5
uint8_t set_low_power(CmdCall& call);        // 6
uint8_t cmd_get_display_mode(CmdCall& call); // 9
uint8_t cmd_start_recording(CmdCall& call);  // 20
uint8_t cmd_stop_recording(CmdCall& call);   // 21
uint8_t cmd_pause_recording(CmdCall& call);  // 22
uint8_t cmd_resume_recording(CmdCall& call); // 23
uint8_t cmd_set_play_speed(CmdCall& call);   // 31
uint8_t cmd_play_file(CmdCall& call);        // 32
uint8_t cmd_stop_playback(CmdCall& call);    // 33
uint8_t cmd_pause_playback(CmdCall& call);   // 34
uint8_t cmd_resume_playback(CmdCall& call);  // 35
uint8_t cmd_seek(CmdCall& call);             // 36
uint8_t cmd_get_seek_state(CmdCall& call);   // 39
uint8_t cmd_view_snapshot(CmdCall& call);    // 40
uint8_t cmd_take_snapshot(CmdCall& call);    // 41
uint8_t snapshot_stop(CmdCall& call);        // 43
uint8_t cmd_close_menu(CmdCall& call);       // 140
uint8_t cmd_menu_up_down(CmdCall& call);     // 141
uint8_t cmd_menu_select(CmdCall& call);      // 142
uint8_t cmd_menu_back(CmdCall& call);        // 143

// File, storage and metadata handlers (remote/cmd_files.cpp).
uint8_t cmd_set_recording_filename(CmdCall& call);  // 24
uint8_t cmd_recording_metadata(CmdCall& call);  // 25
uint8_t cmd_recording_metadata_enable(CmdCall& call);  // 26
uint8_t cmd_snapshot_metadata(CmdCall& call);  // 45
uint8_t cmd_snapshot_metadata_enable(CmdCall& call);  // 46
uint8_t cmd_update_firmware(CmdCall& call);  // 48
uint8_t cmd_save_log(CmdCall& call);  // 49
uint8_t cmd_get_file_count(CmdCall& call);  // 50
uint8_t cmd_get_disk_space(CmdCall& call);  // 51
uint8_t cmd_get_file_name(CmdCall& call);  // 52
uint8_t cmd_delete_file(CmdCall& call);  // 53
uint8_t cmd_rename_file(CmdCall& call);  // 54
uint8_t cmd_get_file_info(CmdCall& call);  // 55
uint8_t cmd_open_file(CmdCall& call);  // 56
uint8_t cmd_close_file(CmdCall& call);  // 57
uint8_t cmd_read_file(CmdCall& call);  // 58
uint8_t cmd_write_file(CmdCall& call);  // 59
