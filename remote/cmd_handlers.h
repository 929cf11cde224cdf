// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// Opcodes whose handlers are not written yet: status 1.
uint8_t cmd_handler_pending(CmdCall& call);

// Closes any menu that is open (the update drive flashes a dropped firmware image).
void dvr_close_menu();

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
