// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// ---- settings, burn-in and diagnostic commands (cmd_settings.cpp) ----------

// Burn-in: the remote overlay slots 0-15 and slot 16, channel 0's main text.
uint8_t cmd_set_osd_text(CmdCall& call);  // CMD_SET_OSD_TEXT
uint8_t cmd_set_osd_position(CmdCall& call);  // CMD_SET_OSD_POSITION
uint8_t cmd_set_osd_enable(CmdCall& call);  // CMD_SET_OSD_ENABLE
uint8_t cmd_set_osd_background(CmdCall& call);  // CMD_SET_OSD_BACKGROUND
uint8_t cmd_set_osd_date_time_format(CmdCall& call);  // CMD_SET_OSD_DATE_TIME_FORMAT
uint8_t cmd_get_osd_date_time_format(CmdCall& call);  // CMD_GET_OSD_DATE_TIME_FORMAT
uint8_t cmd_get_osd_entry(CmdCall& call);  // CMD_GET_OSD_ENTRY
// Uploads into burn-in slots.
uint8_t cmd_upload_begin(CmdCall& call);  // CMD_UPLOAD_BEGIN
uint8_t cmd_upload_data(CmdCall& call);  // CMD_UPLOAD_DATA
uint8_t cmd_upload_apply(CmdCall& call);  // CMD_UPLOAD_APPLY
// Picture, capture and audio settings of the live parameter block.
uint8_t cmd_set_picture_control(CmdCall& call);  // CMD_SET_PICTURE_CONTROL
uint8_t cmd_get_picture_control(CmdCall& call);  // CMD_GET_PICTURE_CONTROL
uint8_t cmd_set_capture_input(CmdCall& call);  // CMD_SET_CAPTURE_INPUT
uint8_t cmd_get_capture_input(CmdCall& call);  // CMD_GET_CAPTURE_INPUT
uint8_t cmd_set_capture_standard(CmdCall& call);  // CMD_SET_CAPTURE_STANDARD
uint8_t cmd_get_capture_standard(CmdCall& call);  // CMD_GET_CAPTURE_STANDARD
uint8_t cmd_set_audio_input(CmdCall& call);  // CMD_SET_AUDIO_INPUT
uint8_t cmd_set_audio_volume(CmdCall& call);  // CMD_SET_AUDIO_VOLUME
uint8_t cmd_set_audio_mute(CmdCall& call);  // CMD_SET_AUDIO_MUTE
uint8_t cmd_set_audio_agc(CmdCall& call);  // CMD_SET_AUDIO_AGC
uint8_t cmd_get_audio_settings(CmdCall& call);  // CMD_GET_AUDIO_SETTINGS
// The distance encoder's commands.
uint8_t cmd_set_encoder_counts(CmdCall& call);  // CMD_SET_ENCODER_COUNTS
uint8_t cmd_get_encoder_counts(CmdCall& call);  // CMD_GET_ENCODER_COUNTS
uint8_t cmd_set_encoder_scalar(CmdCall& call);  // CMD_SET_ENCODER_SCALAR
uint8_t cmd_use_offboard_encoder(CmdCall& call);  // CMD_USE_OFFBOARD_ENCODER
uint8_t cmd_get_encoder(CmdCall& call);  // CMD_GET_ENCODER
// Diagnostics: SoC registers and the log.
uint8_t cmd_reg_write(CmdCall& call);  // CMD_REG_WRITE
uint8_t cmd_reg_read(CmdCall& call);  // CMD_REG_READ
uint8_t cmd_read_log(CmdCall& call);  // CMD_READ_LOG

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
// Frees the remote file list and closes the remote file (cmd_cleanup).
void remote_files_release();
// ---- recorder, playback and display ------------------------------------------
// Closes any open menu with Back keys (at most 20, one each 50 ms; at once
// when the program quits), then posts Menu/Ok when then_select is set.
// 0, or 4 when the menu stayed open. The update drive calls it before it
// flashes a dropped firmware image.
uint8_t dvr_close_menu(int then_select = 0);
// The storage a request's number names: 1 internal, 2 external (the SD card
// while the board has no external USB drive), 3 both (recording and
// snapshots only). -1 for any other number.
int cmd_storage_kind(unsigned number);    // a StorageKind (recording, snapshots)
int cmd_storage_source(unsigned number);  // a storage source (files, play, view)
// The remote display modes 0-4 and the display thread's modes: -1 outside the table.
int cmd_display_mode_of(unsigned remote);
unsigned cmd_remote_display_mode(int mode);

uint8_t set_display_mode(CmdCall& call);  // CMD_SET_DISPLAY_MODE
uint8_t set_low_power(CmdCall& call);  // CMD_SET_LOW_POWER
uint8_t cmd_get_display_mode(CmdCall& call);  // CMD_GET_DISPLAY_MODE
uint8_t cmd_start_recording(CmdCall& call);  // CMD_START_RECORDING
uint8_t cmd_stop_recording(CmdCall& call);  // CMD_STOP_RECORDING
uint8_t cmd_pause_recording(CmdCall& call);  // CMD_PAUSE_RECORDING
uint8_t cmd_resume_recording(CmdCall& call);  // CMD_RESUME_RECORDING
uint8_t cmd_set_play_speed(CmdCall& call);  // CMD_SET_PLAY_SPEED
uint8_t cmd_play_file(CmdCall& call);  // CMD_PLAY_FILE
uint8_t cmd_stop_playback(CmdCall& call);  // CMD_STOP_PLAYBACK
uint8_t cmd_pause_playback(CmdCall& call);  // CMD_PAUSE_PLAYBACK
uint8_t cmd_resume_playback(CmdCall& call);  // CMD_RESUME_PLAYBACK
uint8_t cmd_seek(CmdCall& call);  // CMD_SEEK
uint8_t cmd_get_seek_state(CmdCall& call);  // CMD_GET_SEEK_STATE
uint8_t cmd_view_snapshot(CmdCall& call);  // CMD_VIEW_SNAPSHOT
uint8_t cmd_take_snapshot(CmdCall& call);  // CMD_TAKE_SNAPSHOT
uint8_t snapshot_stop(CmdCall& call);  // CMD_STOP_SNAPSHOT_VIEW
uint8_t cmd_close_menu(CmdCall& call);  // CMD_CLOSE_MENU
uint8_t cmd_menu_up_down(CmdCall& call);  // CMD_MENU_UP_DOWN
uint8_t cmd_menu_select(CmdCall& call);  // CMD_MENU_SELECT
uint8_t cmd_menu_back(CmdCall& call);  // CMD_MENU_BACK

// File, storage and metadata handlers (remote/cmd_files.cpp).
uint8_t cmd_set_recording_filename(CmdCall& call);  // CMD_SET_RECORDING_FILENAME
uint8_t cmd_recording_metadata(CmdCall& call);  // CMD_RECORDING_METADATA
uint8_t cmd_recording_metadata_enable(CmdCall& call);  // CMD_RECORDING_METADATA_ENABLE
uint8_t cmd_snapshot_metadata(CmdCall& call);  // CMD_SNAPSHOT_METADATA
uint8_t cmd_snapshot_metadata_enable(CmdCall& call);  // CMD_SNAPSHOT_METADATA_ENABLE
uint8_t cmd_update_firmware(CmdCall& call);  // CMD_UPDATE_FIRMWARE
uint8_t cmd_save_log(CmdCall& call);  // CMD_SAVE_LOG
uint8_t cmd_get_file_count(CmdCall& call);  // CMD_GET_FILE_COUNT
uint8_t cmd_get_disk_space(CmdCall& call);  // CMD_GET_DISK_SPACE
uint8_t cmd_get_file_name(CmdCall& call);  // CMD_GET_FILE_NAME
uint8_t cmd_delete_file(CmdCall& call);  // CMD_DELETE_FILE
uint8_t cmd_rename_file(CmdCall& call);  // CMD_RENAME_FILE
uint8_t cmd_get_file_info(CmdCall& call);  // CMD_GET_FILE_INFO
uint8_t cmd_open_file(CmdCall& call);  // CMD_OPEN_FILE
uint8_t cmd_close_file(CmdCall& call);  // CMD_CLOSE_FILE
// The close the rest of the recorder asks for (-1: on any source), registered
// by remote_register (core/remote_files_shared.h).
void cmd_files_close_on(int source);
uint8_t cmd_read_file(CmdCall& call);  // CMD_READ_FILE
uint8_t cmd_write_file(CmdCall& call);  // CMD_WRITE_FILE
