// The recorder, playback and menu commands. They act as a user at the keypad
// would: they post keys to the user interface or call its state setters, and
// the interface, which owns the recorder's actions, does the work on its own
// thread. A start of a recording or a snapshot waits for the interface's
// verdict on its key, then for the new file's name.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "capture/capture_mode.h"
#include "core/container_ops.h"
#include "core/containers.h"
#include "core/dvr_status.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_wakeup.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/param_read.h"
#include "record/record_name.h"
#include "record/storage_ui.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_status.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_verdict.h"

namespace {

constexpr uint32_t kKeyRecord = 0x1;
constexpr uint32_t kKeyStop = 0x2;
constexpr uint32_t kKeySnapshot = 0x4;
constexpr uint32_t kKeySelect = 0x10;
constexpr uint32_t kKeyUp = 0x40;
constexpr uint32_t kKeyDown = 0x80;
constexpr uint32_t kKeyForward = 0x800;
constexpr uint32_t kKeyBackward = 0x1000;

constexpr int kVerdictWaitMs = 1000;  // the user interface's answer to a start key
constexpr int kNameWaitMs = 150;      // the new file's name after an accepted start
constexpr int kNameMax = 100;
constexpr int kJpegQualityMin = 2;
constexpr int kJpegQualityMax = 97;
constexpr int kSeekAmountMax = 255;  // "Recording.SeekAmount" is one byte

ParamBlock& params() {
  static ParamBlock spare{};  // before the settings exist (tests of the processor alone)
  if (ParamBlock* p = cmd_params())
    return *p;
  ParamBlock* p = get_params();
  return p ? *p : spare;
}

// Single stores into the live block, which other threads read meanwhile.
void store_u8(uint8_t& field, uint8_t v) { std::atomic_ref<uint8_t>(field).store(v, std::memory_order_relaxed); }

// A 32-bit field of the packed block, by its offset.
void store_u32_at(ParamBlock& block, size_t offset, uint32_t v) {
  uint8_t* at = reinterpret_cast<uint8_t*>(&block) + offset;
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0)
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).store(v, std::memory_order_relaxed);
  else
    std::memcpy(at, &v, sizeof v);
}

// The external USB row is fitted when the board gives it a device.
bool external_row_fitted() {
  const StorageSlot* s = filesys_slot(2);
  return s && s->device[0] != '\0';
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool quitting() { return quit_code_get() != kQuitRunning; }

// ---- starting a recording or a snapshot ------------------------------------------

// The "Recording.Format" value that records in the container of the stream
// mode a request asks for, with the sound as the current value has it.
uint8_t recording_format_in(uint8_t current, uint8_t mode) {
  const MuxFormat* format = container_format(stream_mode_container(mode));
  const int8_t value = format ? format->recording[recording_format_decode(current).audio ? 0 : 1] : -1;
  return value < 0 ? current : uint8_t(value);
}

// Posts a start key and waits for the user interface's verdict, then for the
// new file's name (into name; "unknown" when it is late). A refused start
// (or one the interface never took up) answers 4 with the storage setting as
// it was before the request.
uint8_t start_with_key(uint32_t key, uint8_t previous_kind, char (&name)[kNameMax + 1]) {
  record_name_expect();
  ui_verdict_arm();
  dvr_post_key(key);
  const int verdict = ui_verdict_wait(kVerdictWaitMs);
  if (verdict != kUiVerdictStarted) {
    if (verdict == kUiVerdictNone)
      dvr_withdraw_key(key);
    record_name_forget();
    store_u8(params().recording_storage_device, previous_kind);
    return CMD_UNAVAILABLE;
  }
  getRecordFilename(name, sizeof name, kNameWaitMs);
  return CMD_OK;
}

// Sets "Recording.StorageDevice" from a request's number; false for a number outside 1-3.
bool set_storage_kind(unsigned number, uint8_t& previous) {
  const int kind = cmd_storage_kind(number);
  if (kind < 0)
    return false;
  previous = param_read_u8(params().recording_storage_device);
  store_u8(params().recording_storage_device, uint8_t(kind));
  return true;
}

// ---- playing and viewing -------------------------------------------------------------

// Names the file to play or view; 0 or the status to answer.
uint8_t name_file(const CmdCall& call) {
  const int source = cmd_storage_source(unsigned(call.args[0].num));
  if (source < 0)
    return CMD_OUT_OF_RANGE;
  const std::string name(call.args[1].text);
  if (!filesys_name_valid(name.c_str()))
    return CMD_OUT_OF_RANGE;
  if (const int rc = dvr_set_filename(source, name.c_str()))
    return uint8_t(rc);
  // A regular file of the recording directory itself, never through a link.
  const std::string path = filesys_getdir(source) + "/" + name;
  struct stat st{};
  if (pf_lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return CMD_FILE_NOT_FOUND;
  return CMD_OK;
}

uint8_t post(uint32_t key) {
  dvr_post_key(key);
  return CMD_OK;
}

}  // namespace

// ---- storage numbers and display modes --------------------------------------------------

int cmd_storage_kind(unsigned number) {
  switch (number) {
    case 1: return kStorageInt;
    case 2: return external_row_fitted() ? kStorageExt : kStorageMmc;
    case 3: return kStorageBoth;
    default: return -1;
  }
}

int cmd_storage_source(unsigned number) {
  switch (number) {
    case 1: return kSourceInternal;
    case 2: return external_row_fitted() ? kSourceExternal : kSourceSdCard;
    default: return -1;
  }
}

namespace {
// Remote display mode n is the display thread's kDisplayModes[n].
constexpr int kDisplayModes[] = {kDisplayPassthru, kDisplayPassthruSd, kDisplayIdle, kDisplayColorbars,
                                 kDisplayPowerOff};
constexpr unsigned kRemoteModes = sizeof kDisplayModes / sizeof kDisplayModes[0];
}  // namespace

int cmd_display_mode_of(unsigned remote) { return remote < kRemoteModes ? kDisplayModes[remote] : -1; }

unsigned cmd_remote_display_mode(int mode) {
  for (unsigned r = 0; r < kRemoteModes; ++r)
    if (kDisplayModes[r] == mode)
      return r;
  return 0;  // Passthru and every mode without a remote value
}

// ---- display and power --------------------------------------------------------------------

uint8_t set_display_mode(CmdCall& call) {
  DisplayEnv* d = getDisplayEnv();
  if (d->mode.load() == kDisplayStream)
    return CMD_UNAVAILABLE;
  const unsigned remote = unsigned(call.args[0].num);
  log_printf("%s: %d\n", "set_display_mode", int(remote));
  const int mode = cmd_display_mode_of(remote);
  if (mode < 0)
    return CMD_OUT_OF_RANGE;
  d->mode.store(mode);
  displayWakeup();
  return CMD_OK;
}

uint8_t set_low_power(CmdCall& call) {
  const unsigned level = unsigned(call.args[0].num);
  log_printf("%s: %d\n", "set_low_power", int(level));
  if (level > 2)
    return CMD_OUT_OF_RANGE;
  set_display_power(level == 0 ? 1 : 0);
  if (level == 2)
    gpio_request_sleep();
  return CMD_OK;
}

uint8_t cmd_get_display_mode(CmdCall& call) {
  pkt_put_u8(call.reply, uint8_t(cmd_remote_display_mode(getDisplayEnv()->mode.load())));
  return CMD_OK;
}

// ---- recording ------------------------------------------------------------------------------

uint8_t cmd_start_recording(CmdCall& call) {
  ParamBlock& p = params();
  const unsigned storage = unsigned(call.args[0].num), format = unsigned(call.args[1].num);
  const uint32_t kbps = uint32_t(call.args[2].num);
  if (kbps != 0)
    store_u32_at(p, offsetof(ParamBlock, video) + offsetof(ChannelParams, bit_rate), kbps * 1000);
  if (format == 0 || format == 1) {
    const uint8_t mode = format == 0 ? StreamMode_H264_MP4 : StreamMode_H264_TS;
    store_u8(p.video[0].stream_mode, mode);
    store_u8(p.recording_format, recording_format_in(param_read_u8(p.recording_format), mode));
  }
  uint8_t previous = 0;
  if (!set_storage_kind(storage, previous))
    return CMD_OUT_OF_RANGE;
  char name[kNameMax + 1] = {};
  if (const uint8_t st = start_with_key(kKeyRecord, previous, name))
    return st;
  pkt_put_str(call.reply, name);
  std::snprintf(call.event_text, sizeof call.event_text, "%s", name);
  return CMD_OK;
}

uint8_t cmd_stop_recording(CmdCall&) { return post(kKeyStop); }

uint8_t cmd_pause_recording(CmdCall&) {
  dvr_set_recording_state(1, 1);
  return CMD_OK;
}

uint8_t cmd_resume_recording(CmdCall&) {
  dvr_set_recording_state(1, 0);
  return CMD_OK;
}

// ---- playback ---------------------------------------------------------------------------------

uint8_t cmd_set_play_speed(CmdCall& call) {
  const int step = int16_t(uint16_t(call.args[0].num));
  if (step == 0)
    return CMD_OK;
  const int amount = std::abs(step) > kSeekAmountMax ? kSeekAmountMax : std::abs(step);
  store_u8(params().recording_seek_amount, uint8_t(amount));
  return post(step < 0 ? kKeyBackward : kKeyForward);
}

uint8_t cmd_play_file(CmdCall& call) {
  if (const uint8_t st = name_file(call))
    return st;
  return post(DVR_KEY_PLAY_FILE);
}

uint8_t cmd_stop_playback(CmdCall&) { return post(kKeyStop); }

uint8_t cmd_pause_playback(CmdCall&) {
  dvr_set_playback_state(1, 1);
  return CMD_OK;
}

uint8_t cmd_resume_playback(CmdCall&) {
  dvr_set_playback_state(1, 0);
  return CMD_OK;
}

// The player toggles fast forward and rewind with the same keys that start them.
uint8_t cmd_seek(CmdCall& call) {
  const int state = player_seek_state();
  switch (call.args[0].num) {
    case 0:
      if (state != 0)
        dvr_post_key(state < 0 ? kKeyBackward : kKeyForward);
      return CMD_OK;
    case 1:
    case 2: {
      const bool forward = call.args[0].num == 1;
      if (state == (forward ? 1 : -1))
        return CMD_OK;
      store_u8(params().recording_seek_amount, 0);
      return post(forward ? kKeyForward : kKeyBackward);
    }
    default:
      return CMD_OUT_OF_RANGE;
  }
}

uint8_t cmd_get_seek_state(CmdCall& call) {
  const int state = player_seek_state();
  pkt_put_u8(call.reply, state == 1 ? 1 : state == -1 ? 2 : 0);
  return CMD_OK;
}

// ---- snapshots ----------------------------------------------------------------------------------

uint8_t cmd_view_snapshot(CmdCall& call) {
  if (const uint8_t st = name_file(call))
    return st;
  return post(DVR_KEY_VIEW_SNAPSHOT);
}

uint8_t cmd_take_snapshot(CmdCall& call) {
  const unsigned storage = unsigned(call.args[0].num), quality = unsigned(call.args[1].num);
  if (quality != 0) {
    if (quality < kJpegQualityMin || quality > kJpegQualityMax)
      return CMD_OUT_OF_RANGE;
    store_u8(params().video[1].jpeg_quality, uint8_t(quality));
  }
  if (captureGetVideoStatus() == 0)
    return CMD_NO_VIDEO;
  uint8_t previous = 0;
  if (!set_storage_kind(storage, previous))
    return CMD_OUT_OF_RANGE;
  char name[kNameMax + 1] = {};
  if (const uint8_t st = start_with_key(kKeySnapshot, previous, name))
    return st;
  pkt_put_str(call.reply, name);
  return CMD_OK;
}

uint8_t snapshot_stop(CmdCall&) {
  log_printf("%s: *****\n", "snapshot_stop");
  return post(kKeyStop);
}

// ---- menus ----------------------------------------------------------------------------------------

uint8_t dvr_close_menu(int then_select) {
  constexpr int kTries = 20, kStepMs = 50, kSliceMs = 10;
  for (int tries = 0; get_dvr_status() & kDvrMenuOpen; ++tries) {
    if (tries == kTries || quitting()) {
      dvr_withdraw_key(MENU_KEY_BACK);  // nothing left behind for the screen below
      return CMD_UNAVAILABLE;
    }
    dvr_post_key(MENU_KEY_BACK);
    for (int t = 0; t < kStepMs && !quitting(); t += kSliceMs)
      sleep_ms(kSliceMs);
  }
  if (then_select)
    dvr_post_key(kKeySelect);
  return CMD_OK;
}

uint8_t cmd_close_menu(CmdCall& call) { return dvr_close_menu(int(call.args[0].num)); }

uint8_t cmd_menu_up_down(CmdCall& call) { return post(call.args[0].num ? kKeyUp : kKeyDown); }

uint8_t cmd_menu_select(CmdCall& call) {
  dvr_post_key(kKeySelect);
  pkt_put_u8(call.reply, 0);
  pkt_put_u8(call.reply, 0);
  pkt_put_str(call.reply, "");
  return CMD_OK;
}

uint8_t cmd_menu_back(CmdCall&) { return post(MENU_KEY_BACK); }
