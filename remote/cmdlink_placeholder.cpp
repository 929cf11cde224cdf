// Placeholder until the command link client is merged: every request fails
// as it would without a server.
#include "remote/cmdlink.h"

// Startup, cleanup and the int-form close do nothing; each int-returning call here reports 0,
// except that the port is kCmdLinkDefaultPort and the int-form open hands back the instance number
// it was given.
int cmdlink_startup() { return 0; }
int cmdlink_cleanup() { return 0; }
int cmdlink_server_port() { return kCmdLinkDefaultPort; }
int cmdlink_open(int instance, const char*, int, int) { return instance; }
void cmdlink_close(int) {}
// Sets *out to null and returns 130, so a caller that goes on after this open passes a null link
// to every later request.
uint8_t cmdlink_open(int, int, const char*, int, CmdLink** out) {
  *out = nullptr;
  return 130;
}
uint8_t cmdlink_close(CmdLink*) { return 0; }
// Each request returns 167 without looking at its link or its arguments, so a null link gets the
// same answer.
uint8_t cmdlink_get_status(CmdLink*, uint32_t*) { return 167; }
uint8_t cmdlink_set_time(CmdLink*, uint32_t) { return 167; }
uint8_t cmdlink_start_recording(CmdLink*, uint8_t, uint8_t, uint16_t, char*, size_t) { return 167; }
uint8_t cmdlink_stop_recording(CmdLink*) { return 167; }
uint8_t cmdlink_pause_recording(CmdLink*) { return 167; }
uint8_t cmdlink_resume_recording(CmdLink*) { return 167; }
uint8_t cmdlink_play_file(CmdLink*, uint8_t, const char*) { return 167; }
uint8_t cmdlink_stop_playback(CmdLink*) { return 167; }
uint8_t cmdlink_pause_playback(CmdLink*) { return 167; }
uint8_t cmdlink_resume_playback(CmdLink*) { return 167; }
uint8_t cmdlink_take_snapshot(CmdLink*, uint8_t, uint8_t, char*, size_t) { return 167; }
uint8_t cmdlink_get_file_count(CmdLink*, uint8_t, uint32_t*) { return 167; }
uint8_t cmdlink_get_file_name(CmdLink*, uint8_t, uint32_t, char*, size_t) { return 167; }
uint8_t cmdlink_use_offboard_encoder(CmdLink*, uint8_t, uint8_t) { return 167; }
