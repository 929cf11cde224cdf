// The handlers of the command table, beside the processor's own (version,
// identity, status, subscription, clock). Each returns the reply status.
#pragma once

#include "remote/cmd_exec.h"

// Opcodes whose handlers are not written yet: status 1.
uint8_t cmd_handler_pending(CmdCall& call);

// Closes any menu that is open (the update drive flashes a dropped firmware image).
void dvr_close_menu();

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
