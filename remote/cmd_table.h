// The command processor's table: every opcode of the wire contract with its
// name, its request's arguments, the recorder state it needs and the status
// change of a success. cmd_exec.cpp runs requests by it; the command link's
// calls (cmdlink_calls.cpp) take their opcodes and request layouts from it
// when they are compiled, so that an opcode's number is written here only.
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

#include "core/dvr_status.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_handlers.h"

// The processor's own handlers (cmd_exec.cpp).
uint8_t cmd_get_version(CmdCall& call);
uint8_t cmd_get_identity(CmdCall& call);
uint8_t cmd_get_status(CmdCall& call);
uint8_t cmd_subscribe(CmdCall& call);
// Serves opcode 7, whose row needs the idle state and tests it before its two 32-bit arguments are
// parsed.
uint8_t cmd_reserved(CmdCall& call);
uint8_t cmd_set_time(CmdCall& call);
uint8_t cmd_get_time(CmdCall& call);
// Serves opcode 44, a row that takes one string and has no state test, range or status change.
uint8_t cmd_disabled(CmdCall& call);

namespace cmd_table {

// The argument kinds a row lists. kNone is zero, so the unused tail of a row's args, and an empty
// {} list, reads as no arguments. In the table kRest only ever comes last, in opcodes 25, 45, 59
// and 71.
enum ArgKind : uint8_t { kNone, kU8, kU16, kU32, kU64, kStr, kRest };

// The recorder states a request may need.
enum Guard : uint8_t {
  // Zero, and the state test of most rows: no recorder state is needed.
  kAny,
  kIdle,
  kRecording,
  kRecordingRunning,  // recording, not paused
  kRecordingPaused,
  // Needed by opcodes 31, 33 and 36 whether or not playback is paused; opcodes 34 and 35 use the
  // running and paused forms instead.
  kPlaying,
  kPlayingRunning,
  kPlayingPaused,
  // Used only by opcode 41 (take snapshot).
  kNotPlaying,
  // Used only by opcode 43, which clears the kDvrSnapshotView bit that opcode 40 sets.
  kSnapshotView,
};

// Row flags.
constexpr uint8_t kStatusAfterFailure = 0x01;  // † : S follows a failure status too
// Set only on opcodes 7 and 20, both idle-only, so a request made in the wrong state fails on its
// state even when its arguments are malformed.
constexpr uint8_t kGuardFirst = 0x02;          // the guard is tested before the arguments are parsed
// Set only on opcode 253.
constexpr uint8_t kNoStatusWord = 0x04;        // the reply ends without S
// Set on opcodes 32 and 40, where the zero-based argument 1 is the kStr name that follows the
// storage byte.
constexpr uint8_t kTextFromArg1 = 0x08;        // the status change's text is the request's string

// A range the processor tests itself (bare status 2 when outside).
struct ArgRange {
  // Zero-based index into the row's args. -1 marks an unused range, and it also fills any range a
  // row's braces leave out: in {kSlot16}, the second and third entries stay -1.
  int8_t arg = -1;
  // The bounds the argument's value is tested against. In opcode 70, lo = 1 puts an upload size of
  // 0 outside the range.
  uint32_t lo = 0, hi = 0;
};

// One opcode's entry. Rows are in ascending opcode order with gaps (8 and 12 to 19 have no row,
// among others), and constants reach a row by its name through row().
struct CmdRow {
  uint8_t op;
  const char* name;
  // No row here fills more than three kinds, and the entries past the last kind stay kNone.
  ArgKind args[kCmdMaxArgs];
  Guard guard;
  uint8_t flags;
  // Opcode 61 uses all three: the slot against kSlot16, argument 1 against 0 and 1080, and
  // argument 2 against 0 and 1920.
  ArgRange ranges[3];
  // For example, opcode 21 clears both kDvrRecording and kDvrRecordingPaused, and opcode 32 sets
  // kDvrPlaying and clears kDvrPlaybackPaused in the same row.
  uint32_t set_bits, clear_bits;  // status change after success
  CmdHandler handler;
};

// A short alias that keeps the flags column narrow in the many rows that set kStatusAfterFailure.
constexpr uint8_t D = kStatusAfterFailure;
// Argument 0 against 0 and 16: the slot test of the OSD rows 60 to 63 and 69.
constexpr ArgRange kSlot16{0, 0, 16};
// Argument 0 against 0 and 15: the slot test of the upload rows 70 to 72.
constexpr ArgRange kSlot15{0, 0, 15};
// Argument 0 against 0 and 3: the unit test of the encoder rows 120 to 123 and 129.
constexpr ArgRange kUnit{0, 0, 3};

// The wire contract: every opcode with its arguments, guard and status change.
inline constexpr CmdRow kTable[] = {
    {1, "CMD_GET_VERSION", {}, kAny, 0, {}, 0, 0, cmd_get_version},
    {2, "CMD_GET_IDENTITY", {}, kAny, 0, {}, 0, 0, cmd_get_identity},
    {3, "CMD_GET_STATUS", {}, kAny, 0, {}, 0, 0, cmd_get_status},
    {4, "CMD_SUBSCRIBE", {kU8, kU32, kU16}, kAny, 0, {{0, 0, 3}}, 0, 0, cmd_subscribe},
    {5, "CMD_SET_DISPLAY_MODE", {kU8}, kAny, 0, {}, 0, 0, set_display_mode},
    {6, "CMD_SET_LOW_POWER", {kU8}, kAny, 0, {}, 0, 0, set_low_power},
    {7, "CMD_RESERVED_7", {kU32, kU32}, kIdle, kGuardFirst, {}, 0, 0, cmd_reserved},
    {9, "CMD_GET_DISPLAY_MODE", {}, kAny, 0, {}, 0, 0, cmd_get_display_mode},
    {10, "CMD_SET_TIME", {kU32}, kAny, 0, {}, 0, 0, cmd_set_time},
    {11, "CMD_GET_TIME", {}, kAny, 0, {}, 0, 0, cmd_get_time},
    {20, "CMD_START_RECORDING", {kU8, kU8, kU16}, kIdle, kGuardFirst, {}, kDvrRecording, 0, cmd_start_recording},
    {21, "CMD_STOP_RECORDING", {}, kRecording, 0, {}, 0, kDvrRecording | kDvrRecordingPaused, cmd_stop_recording},
    {22, "CMD_PAUSE_RECORDING", {}, kRecordingRunning, 0, {}, kDvrRecordingPaused, 0, cmd_pause_recording},
    {23, "CMD_RESUME_RECORDING", {}, kRecordingPaused, 0, {}, 0, kDvrRecordingPaused, cmd_resume_recording},
    {24, "CMD_SET_RECORDING_FILENAME", {kStr}, kAny, 0, {}, 0, 0, cmd_set_recording_filename},
    {25, "CMD_RECORDING_METADATA", {kRest}, kAny, 0, {}, 0, 0, cmd_recording_metadata},
    {26, "CMD_RECORDING_METADATA_ENABLE", {kU8}, kAny, 0, {}, 0, 0, cmd_recording_metadata_enable},
    {31, "CMD_SET_PLAY_SPEED", {kU16}, kPlaying, 0, {}, 0, 0, cmd_set_play_speed},
    {32, "CMD_PLAY_FILE", {kU8, kStr}, kIdle, kTextFromArg1, {}, kDvrPlaying, kDvrPlaybackPaused, cmd_play_file},
    {33, "CMD_STOP_PLAYBACK", {}, kPlaying, 0, {}, 0, kDvrPlaying | kDvrPlaybackPaused, cmd_stop_playback},
    {34, "CMD_PAUSE_PLAYBACK", {}, kPlayingRunning, 0, {}, kDvrPlaybackPaused, 0, cmd_pause_playback},
    {35, "CMD_RESUME_PLAYBACK", {}, kPlayingPaused, 0, {}, 0, kDvrPlaybackPaused, cmd_resume_playback},
    {36, "CMD_SEEK", {kU8}, kPlaying, 0, {}, 0, 0, cmd_seek},
    {39, "CMD_GET_SEEK_STATE", {}, kAny, 0, {}, 0, 0, cmd_get_seek_state},
    {40, "CMD_VIEW_SNAPSHOT", {kU8, kStr}, kIdle, kTextFromArg1, {}, kDvrSnapshotView, 0, cmd_view_snapshot},
    {41, "CMD_TAKE_SNAPSHOT", {kU8, kU8}, kNotPlaying, 0, {}, 0, 0, cmd_take_snapshot},
    {43, "CMD_STOP_SNAPSHOT_VIEW", {}, kSnapshotView, 0, {}, 0, kDvrSnapshotView, snapshot_stop},
    {44, "CMD_DISABLED_44", {kStr}, kAny, 0, {}, 0, 0, cmd_disabled},
    {45, "CMD_SNAPSHOT_METADATA", {kRest}, kAny, 0, {}, 0, 0, cmd_snapshot_metadata},
    {46, "CMD_SNAPSHOT_METADATA_ENABLE", {kU8}, kAny, 0, {}, 0, 0, cmd_snapshot_metadata_enable},
    {48, "CMD_UPDATE_FIRMWARE", {kU8, kStr}, kAny, D, {}, 0, 0, cmd_update_firmware},
    {49, "CMD_SAVE_LOG", {kU8, kU8}, kAny, D, {}, 0, 0, cmd_save_log},
    {50, "CMD_GET_FILE_COUNT", {kU8}, kAny, 0, {}, 0, 0, cmd_get_file_count},
    {51, "CMD_GET_DISK_SPACE", {kU8}, kAny, D, {}, 0, 0, cmd_get_disk_space},
    {52, "CMD_GET_FILE_NAME", {kU8, kU32}, kAny, 0, {}, 0, 0, cmd_get_file_name},
    {53, "CMD_DELETE_FILE", {kU8, kStr}, kAny, D, {}, 0, 0, cmd_delete_file},
    {54, "CMD_RENAME_FILE", {kU8, kStr, kStr}, kAny, D, {}, 0, 0, cmd_rename_file},
    {55, "CMD_GET_FILE_INFO", {kU8, kU32}, kAny, 0, {}, 0, 0, cmd_get_file_info},
    {56, "CMD_OPEN_FILE", {kU8, kU8, kStr}, kAny, D, {}, 0, 0, cmd_open_file},
    {57, "CMD_CLOSE_FILE", {}, kAny, D, {}, 0, 0, cmd_close_file},
    {58, "CMD_READ_FILE", {}, kAny, 0, {}, 0, 0, cmd_read_file},
    {59, "CMD_WRITE_FILE", {kRest}, kAny, 0, {}, 0, 0, cmd_write_file},
    {60, "CMD_SET_OSD_TEXT", {kU8, kStr}, kAny, D, {kSlot16}, 0, 0, cmd_set_osd_text},
    {61, "CMD_SET_OSD_POSITION", {kU8, kU16, kU16}, kAny, D, {kSlot16, {1, 0, 1080}, {2, 0, 1920}}, 0, 0, cmd_set_osd_position},
    {62, "CMD_SET_OSD_ENABLE", {kU8, kU8}, kAny, D, {kSlot16}, 0, 0, cmd_set_osd_enable},
    {63, "CMD_SET_OSD_BACKGROUND", {kU8, kU8}, kAny, D, {kSlot16}, 0, 0, cmd_set_osd_background},
    {64, "CMD_SET_OSD_DATE_TIME_FORMAT", {kU8, kU8}, kAny, D, {{0, 0, 13}, {1, 0, 6}}, 0, 0, cmd_set_osd_date_time_format},
    {65, "CMD_GET_OSD_DATE_TIME_FORMAT", {}, kAny, 0, {}, 0, 0, cmd_get_osd_date_time_format},
    {69, "CMD_GET_OSD_ENTRY", {kU8}, kAny, 0, {kSlot16}, 0, 0, cmd_get_osd_entry},
    {70, "CMD_UPLOAD_BEGIN", {kU8, kU16}, kAny, D, {kSlot15, {1, 1, 65535}}, 0, 0, cmd_upload_begin},
    {71, "CMD_UPLOAD_DATA", {kU8, kU16, kRest}, kAny, D, {kSlot15}, 0, 0, cmd_upload_data},
    {72, "CMD_UPLOAD_APPLY", {kU8, kU8}, kAny, D, {kSlot15, {1, 0, 1}}, 0, 0, cmd_upload_apply},
    {80, "CMD_SET_PICTURE_CONTROL", {kU8, kU8}, kAny, D, {}, 0, 0, cmd_set_picture_control},
    {81, "CMD_GET_PICTURE_CONTROL", {kU8}, kAny, 0, {}, 0, 0, cmd_get_picture_control},
    {82, "CMD_SET_CAPTURE_INPUT", {kU8}, kAny, D, {}, 0, 0, cmd_set_capture_input},
    {83, "CMD_GET_CAPTURE_INPUT", {}, kAny, 0, {}, 0, 0, cmd_get_capture_input},
    {100, "CMD_SET_CAPTURE_STANDARD", {kU8, kU8, kU8}, kAny, D, {}, 0, 0, cmd_set_capture_standard},
    {101, "CMD_GET_CAPTURE_STANDARD", {}, kAny, 0, {}, 0, 0, cmd_get_capture_standard},
    {110, "CMD_SET_AUDIO_INPUT", {kU8}, kAny, D, {}, 0, 0, cmd_set_audio_input},
    {111, "CMD_SET_AUDIO_VOLUME", {kU8, kU8}, kAny, D, {}, 0, 0, cmd_set_audio_volume},
    {112, "CMD_SET_AUDIO_MUTE", {kU8, kU8}, kAny, D, {}, 0, 0, cmd_set_audio_mute},
    {113, "CMD_SET_AUDIO_AGC", {kU8, kU8}, kAny, D, {}, 0, 0, cmd_set_audio_agc},
    {119, "CMD_GET_AUDIO_SETTINGS", {}, kAny, 0, {}, 0, 0, cmd_get_audio_settings},
    {120, "CMD_SET_ENCODER_COUNTS", {kU8, kU32}, kAny, 0, {kUnit}, 0, 0, cmd_set_encoder_counts},
    {121, "CMD_GET_ENCODER_COUNTS", {kU8}, kAny, 0, {kUnit}, 0, 0, cmd_get_encoder_counts},
    {122, "CMD_SET_ENCODER_SCALAR", {kU8, kU64}, kAny, 0, {kUnit}, 0, 0, cmd_set_encoder_scalar},
    {123, "CMD_USE_OFFBOARD_ENCODER", {kU8, kU8}, kAny, 0, {kUnit}, 0, 0, cmd_use_offboard_encoder},
    {129, "CMD_GET_ENCODER", {kU8}, kAny, 0, {kUnit}, 0, 0, cmd_get_encoder},
    {140, "CMD_CLOSE_MENU", {kU8}, kAny, 0, {}, 0, 0, cmd_close_menu},
    {141, "CMD_MENU_UP_DOWN", {kU8}, kAny, 0, {}, 0, 0, cmd_menu_up_down},
    {142, "CMD_MENU_SELECT", {}, kAny, 0, {}, 0, 0, cmd_menu_select},
    {143, "CMD_MENU_BACK", {}, kAny, 0, {}, 0, 0, cmd_menu_back},
    {150, "CMD_REG_WRITE", {kU32, kU32}, kAny, 0, {}, 0, 0, cmd_reg_write},
    {151, "CMD_REG_READ", {kU32}, kAny, 0, {}, 0, 0, cmd_reg_read},
    {253, "CMD_READ_LOG", {}, kAny, kNoStatusWord, {}, 0, 0, cmd_read_log},
};
// Ties the row count to 75. Adding or removing a row stops the build until this number is changed
// with it.
static_assert(std::size(kTable) == 75);

// Defined nowhere: a name the table does not have stops the build where a
// constant needs its row.
const CmdRow& no_such_row();

// A linear search by exact name in which the first match wins. As constexpr it runs at compile
// time where a constant needs it: row("CMD_SEEK").op yields 36. A name the table lacks reaches
// no_such_row, which cannot be called in a constant expression.
constexpr const CmdRow& row(std::string_view name) {
  for (const CmdRow& r : kTable)
    if (name == r.name)
      return r;
  return no_such_row();
}

}  // namespace cmd_table
