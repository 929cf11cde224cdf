// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// Opcodes whose handlers are not written yet: status 1.
uint8_t cmd_handler_pending(CmdCall& call);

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
