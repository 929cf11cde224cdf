// The recorder's actions behind the record, stop and snapshot keys: choosing
// the storage, starting and stopping the record stream with its messages and
// remedies, and taking a snapshot with a progress spinner.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_mode.h"
#include "core/containers.h"
#include "core/dvr_status.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/video_output.h"
#include "display/videostd.h"
#include "platform/clock.h"
#include "record/filesys.h"
#include "record/param_read.h"
#include "record/record_name.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"
#include "ui/ui_verdict.h"

namespace {

// The start message box stays up for this many seconds; start_recording sets it only around that
// one box and then puts the timeout back to 3.
constexpr int kStartBoxSeconds = 5;
// The snapshot loop polls at this interval. Since the spinner redraws on every fourth pass, it
// moves about every 500 ms.
constexpr int kSnapshotPassMs = 125;

// ---- choosing the storage -----------------------------------------------------------

struct Mounted {
  // Each flag is true when filesys_is_mounted returns nonzero for that source.
  bool internal, external, sd;
};

Mounted mounted_now() {
  return {filesys_is_mounted(kSourceInternal) != 0, filesys_is_mounted(kSourceExternal) != 0,
          filesys_is_mounted(kSourceSdCard) != 0};
}

// This is a 1-based menu row, not a storage kind. prompt_storage clamps it to the rows offered
// now, so a stale value from a longer menu still lands on a valid row.
int g_last_choice = 1;  // the storage prompt's last row (overlay thread)

// A refused start: the verdict goes out before the message that explains it
// (a remote command waits for the verdict, not for the user to read).
void refuse(const char* text) {
  ui_verdict_publish(false);
  message_notice(text);
}

void refuse_with(const char* format, const char* name) {
  // snprintf truncates longer texts to 99 characters plus the terminator.
  char text[100];
  std::snprintf(text, sizeof text, format, name);
  refuse(text);
}

void refuse_with(int format_id, const char* name) { refuse_with(message_text(format_id), name); }

// The storage prompt: -1 after Back or without USB storage.
int prompt_storage(const Mounted& m) {
  // An SD card alone does not open the prompt. Without either USB drive the start is refused even
  // if the card is mounted.
  if (!m.internal && !m.external) {
    refuse(message_text(kMsgNoStorageAvailable));
    return -1;
  }
  // items[0] is the menu title, so menu row r maps to kinds[r - 1].
  std::vector<const char*> items{message_text(kMsgStorageMenu)};
  std::vector<int> kinds;
  auto add = [&](bool present, int msg, int kind) {
    // At most three kinds are added. With both USB drives mounted, the SD row is not offered.
    if (present && kinds.size() < 3) {
      items.push_back(message_text(msg));
      kinds.push_back(kind);
    }
  };
  add(m.external, kMsgExternalCap, kStorageExt);
  add(m.internal, kMsgInternalCap, kStorageInt);
  add(m.external && m.internal, kMsgBoth, kStorageBoth);
  add(m.sd, kMsgSdCard, kStorageMmc);
  // Example: with both drives mounted, rows 1, 2 and 3 are external, internal and both. A stored 5
  // is clamped to row 3.
  const int row = show_menu(items.data(), int(items.size()), std::clamp(g_last_choice, 1, int(kinds.size())));
  // Back (or any row below 1) publishes a refusal and flips the overlay to clear the menu.
  if (row < 1) {
    ui_verdict_publish(false);
    overlay_flip();
    return -1;
  }
  g_last_choice = row;
  return kinds[size_t(row - 1)];
}

// The internal drive's name in a message: "USB" while the external ports are disabled.
const char* internal_name(bool ports_off, int msg) { return message_text(ports_off ? kMsgUsb : msg); }

// Step 2: the storage the kind needs is there.
bool kind_present(int kind, const Mounted& m, bool ports_off) {
  // Each failing case publishes its refusal here, so callers only return -1 without any message of
  // their own.
  switch (kind) {
    case kStorageExt:
      if (!m.external)
        refuse_with(kMsgNoDevice, message_text(kMsgExternalCap));
      return m.external;
    case kStorageInt:
      if (!m.internal)
        refuse_with(kMsgNoDevice, internal_name(ports_off, kMsgInternal));
      return m.internal;
    case kStorageBoth:
      // For "both", one mounted drive is enough; the recording goes to whichever one is there.
      if (!m.internal && !m.external)
        refuse(message_text(kMsgNoStorageAvailable));
      return m.internal || m.external;
    case kStorageMmc:
      if (!m.sd)
        refuse_with(kMsgNoDevice, message_text(kMsgSdCard));
      return m.sd;
    // Any other kind, including one that never passed through the prompt, is refused as if no
    // storage were available.
    default:
      refuse(message_text(kMsgNoStorageAvailable));
      return false;
  }
}

// Step 3: room on the storage the kind writes to. A drive that "both" does not
// find mounted is not asked: the recording goes to the other one.
bool kind_has_room(int kind, const Mounted& m, bool ports_off, int64_t free_space[3]) {
  // All three sources are queried whatever the kind, because reported_space later picks from this
  // array.
  free_space[kSourceInternal] = filesys_free_space(kSourceInternal);
  free_space[kSourceExternal] = filesys_free_space(kSourceExternal);
  free_space[kSourceSdCard] = filesys_free_space(kSourceSdCard);
  // These flags match the targets in kind_writable, so a missing drive under "both" is neither
  // checked for room nor for write protection.
  const bool ext = kind == kStorageExt || (kind == kStorageBoth && m.external);
  const bool in = kind == kStorageInt || (kind == kStorageBoth && m.internal);
  // For USB drives, a free-space value of zero or below refuses the start.
  if (ext && free_space[kSourceExternal] <= 0) {
    refuse_with(kMsgDeviceFull, message_text(kMsgExternalCap));
    return false;
  }
  if (in && free_space[kSourceInternal] <= 0) {
    refuse_with(kMsgDeviceFull, internal_name(ports_off, kMsgInternalCap));
    return false;
  }
  if (kind == kStorageMmc && free_space[kSourceSdCard] == 0) {
    refuse_with(kMsgDeviceFull, message_text(kMsgSdCard));
    return false;
  }
  return true;
}

// Step 3b: every storage the kind writes to takes writes. A write-protected
// medium is refused here, before anything shows a recording that cannot be.
constexpr const char* kWriteProtectedText = "%s is write-protected";

bool kind_writable(int kind, const Mounted& m, bool ports_off) {
  struct Target {
    bool written;
    int source;
    const char* name;
  };
  // Targets are checked in the order SD card, internal, external. The first write-protected one
  // ends the check.
  const Target targets[] = {
      {kind == kStorageMmc, kSourceSdCard, message_text(kMsgSdCard)},
      {kind == kStorageInt || (kind == kStorageBoth && m.internal), kSourceInternal,
       internal_name(ports_off, kMsgInternalCap)},
      {kind == kStorageExt || (kind == kStorageBoth && m.external), kSourceExternal, message_text(kMsgExternalCap)},
  };
  for (const Target& t : targets) {
    if (t.written && filesys_write_protected(t.source)) {
      // The log uses the public entry point's name, not this helper's.
      log_printf("%s: %s is write-protected\n", "choose_recording_device", t.name);
      refuse_with(kWriteProtectedText, t.name);
      return false;
    }
  }
  return true;
}

// Step 3c: today's numbering has a file name left for the recording's
// format. With all 1000 taken the start is refused here, before anything
// shows a recording that cannot be.
bool name_left_today() {
  // The suffix depends on the configured container format, so the free-name check is done per
  // format.
  const char* ext = container_file_suffix(recording_format_decode(ui_params().recording_format).format);
  if (recording_name_left_today(ext))
    return true;
  log_printf("%s: every name of today is taken (%s)\n", "start_recording", ext);
  refuse(message_text(kMsgTooManyRecordings));
  return false;
}

// For "both" with two drives, the smaller free space is reported. Example: 4e9 bytes internal and
// 2e9 external gives 2e9. The default case covers the SD card.
int64_t reported_space(int kind, const Mounted& m, const int64_t free_space[3]) {
  switch (kind) {
    case kStorageBoth:
      if (m.internal && m.external)
        return std::min(free_space[kSourceInternal], free_space[kSourceExternal]);
      return m.internal ? free_space[kSourceInternal] : free_space[kSourceExternal];
    case kStorageInt: return free_space[kSourceInternal];
    case kStorageExt: return free_space[kSourceExternal];
    default: return free_space[kSourceSdCard];
  }
}

// ---- starting ------------------------------------------------------------------------

// Whether the display now shows capture output A on the output the settings
// name: the encoder of channel 0 shares that capture output with it.
bool display_shares_capture_a(const ParamBlock& p) {
  // With no display environment this returns false, so follow_forced_standard leaves the size
  // alone.
  const DisplayEnv* d = getDisplayEnv();
  return d && d->mode.load() == kDisplayPassthru && d->output.load() == p.display_output &&
         display_open_get() != nullptr;
}

void follow_forced_standard(ParamBlock& p) {
  // This only acts when both a display standard and a display output are set to nonzero values.
  if (p.display_standard == 0 || p.display_output == 0)
    return;
  const DisplayOutputState out = display_output_state();
  int width = param_read_u16(p.video[0].width), height = param_read_u16(p.video[0].height);
  const DisplayEnv* d = getDisplayEnv();
  log_printf("%s: %dx%d %s %dx%d %s\n", "start_recording", width, height, videostd_name(p.display_standard),
             out.width, out.height, videostd_name(d ? d->standard.load() : 0));
  // A display that shows something else (another output, stream B, nothing)
  // says nothing about the capture output the recording reads.
  if (!display_shares_capture_a(p) || out.width <= 0 || out.height <= 0)
    return;
  // Channel 0's encoder size is replaced by what the shared display output actually shows.
  p.video[0].width = uint16_t(out.width);
  p.video[0].height = uint16_t(out.height);
}

// Step 6: what the start box says first; false when no storage fits the kind after all.
bool start_text(int kind, const Mounted& m, char* text, size_t size) {
  const bool ports_off = ui_params().dvr_disable_ext_ports != 0;
  // The order decides the text. Two drives under "both" wins first; then internal for kinds other
  // than external and SD; then external; then the SD card. Anything else returns false.
  if (kind == kStorageBoth && m.internal && m.external)
    std::snprintf(text, size, "%s", message_text(kMsgRecordingBoth));
  else if (m.internal && kind != kStorageExt && kind != kStorageMmc)
    std::snprintf(text, size, message_text(kMsgRecordingTo), internal_name(ports_off, kMsgInternal));
  else if (m.external && kind != kStorageInt && kind != kStorageMmc)
    std::snprintf(text, size, message_text(kMsgRecordingTo), message_text(kMsgExternal));
  else if (kind == kStorageMmc && m.sd)
    std::snprintf(text, size, message_text(kMsgRecordingTo), message_text(kMsgSdCard));
  else
    return false;
  return true;
}

void append_time_left(int64_t free_space, char* text, size_t size) {
  const ParamBlock& p = ui_params();
  // The rate is the video bit rate of channel 0 plus the audio bit rate, in bits per second.
  const int64_t bits_per_second = int64_t(param_read_u32(p.video[0].bit_rate)) + param_read_u32(p.audio_bit_rate);
  // Example: 1e9 bytes at 8e6 bit/s gives 1e9*8/8e6 = 1000 s, shown as "0:16:40". Unknown space
  // (below 0) or a zero rate gives -1 and the "time unknown" text instead.
  const int64_t seconds = free_space >= 0 && bits_per_second > 0 ? free_space * 8 / bits_per_second : -1;
  log_printf("free space %lld bytes  rec time %d sec\n", static_cast<long long>(free_space), int(seconds));
  // The time is appended after the existing text. The caller must leave room; start_recording
  // writes at most 100 of its 200 bytes first.
  const size_t used = std::strlen(text);
  if (seconds < 0)
    std::snprintf(text + used, size - used, "\n%s", message_text(kMsgTimeUnknown));
  else
    std::snprintf(text + used, size - used, "\n%s %d:%02d:%02d", message_text(kMsgTimeLeft), int(seconds / 3600),
                  int(seconds / 60 % 60), int(seconds % 60));
}

// ---- stopping ----------------------------------------------------------------------

bool overlay_background_current() {
  const UiLayout& u = ui_layout();
  // Only overlays 1 to 4 have records. Outside that range there is no background to reduce.
  if (u.current_overlay < 1 || u.current_overlay > 4)
    return false;
  const int bg = u.overlays[u.current_overlay - 1].background;
  // Only backgrounds 1 and 4 count here, which makes the overlay-background remedy row selectable.
  return bg == 1 || bg == 4;
}

// The remedies after the USB storage could not keep up.
void remedy_menu() {
  // The menu is rebuilt after each remedy, so rows reflect the settings just changed. It ends on
  // row 1, Back, or a quit.
  for (;;) {
    const ParamBlock& p = ui_params();
    const bool with_audio = recording_format_decode(p.recording_format).audio;
    // The prefixed strings live here until show_menu returns, so the pointers in items stay valid.
    std::string hidden[6];
    auto row = [&hidden](int i, int msg, bool shown) -> const char* {
      if (shown)
        return message_text(msg);
      // A row whose condition fails gets a "~" prefix instead of being removed, so row numbers
      // keep their meaning in the switch.
      hidden[i] = std::string("~") + message_text(msg);
      return hidden[i].c_str();
    };
    const char* items[] = {message_text(kMsgUsbCannotRecord),
                           row(0, kMsgReplaceUsb, true),
                           row(1, kMsgSingleDevice, p.recording_storage_device == kStorageBoth),
                           row(2, kMsgAudioOff, with_audio),
                           row(3, kMsgMono, with_audio && p.audio_channels == 2),
                           row(4, kMsgReduceBitRate, true),
                           row(5, kMsgOverlayBackground, overlay_background_current())};
    // Once a quit is pending, no menu is shown; choice 0 saves the parameters and leaves.
    const int choice = quit_code_get() == kQuitRunning ? show_menu(items, 7, 1) : 0;
    switch (choice) {
      // Row 1 shows a message and returns without saving, since nothing was changed.
      case 1: message_menu(message_text(kMsgWornUsb)); return;
      case 2: recording_storage_menu(); break;
      case 3: recording_format_menu(); break;
      case 4: audio_input_menu(); break;
      case 5: bitrate_menu(); break;
      case 6: overlay_setup_menu(ui_layout().current_overlay); break;
      default: param_save_and_apply(); return;
    }
    param_save_and_apply();
  }
}

void show_stopped() {
  UiLayout& u = ui_layout();
  // The notice position is borrowed: the stop text is drawn at the status position, then the
  // notice coordinates are restored.
  const int x = u.notice_x, y = u.notice_y;
  u.notice_x = u.status_x;
  u.notice_y = u.status_y;
  message_notice(message_text(kMsgStop));
  u.notice_x = x;
  u.notice_y = y;
}

// ---- snapshots ---------------------------------------------------------------------

void snapshot_notice(int pass, int number, bool first) {
  static const char kSpinner[] = "-\\|/";
  char text[80];
  // Example: pass 3 gives (4/4)%4 = 1, which is '\\'; pass 7 gives '|'. Each glyph is held for
  // four passes.
  const char spin = kSpinner[((pass + 1) / 4) % 4];
  // A negative number means none is known yet, so only the spinner shows. The first known number
  // is drawn once without a spinner.
  if (number < 0)
    std::snprintf(text, sizeof text, "%s %c", message_text(kMsgSnapshot), spin);
  else if (first)
    std::snprintf(text, sizeof text, "%s %d", message_text(kMsgSnapshot), number);
  else
    std::snprintf(text, sizeof text, "%s %d %c", message_text(kMsgSnapshot), number, spin);
  draw_notice(text);
  recording_time_refresh();
}

void snapshot_channel_size(ParamBlock& p) {
  // Snapshot channel 1 takes channel 0's configured width and height.
  const int height = param_read_u16(p.video[0].height);
  p.video[1].width = param_read_u16(p.video[0].width);
  p.video[1].height = uint16_t(height);
  // A zero configured height falls back to the capture input's height, but only for the aspect
  // choice.
  const int h = height ? height : captureGetInputSnapshot().height;
  // Example: 576 lines gives aspect 1, and 720 gives 0. This is stored atomically because other
  // threads read the parameter block.
  std::atomic_ref<uint8_t>(p.video[1].aspect_ratio).store(h < 577 ? 1 : 0);
}

}  // namespace

int choose_recording_device(int64_t* free_space) {
  const Mounted m = mounted_now();
  const bool ports_off = ui_params().dvr_disable_ext_ports != 0;
  // Disabled external ports force the internal kind, skipping both the stored choice and the
  // prompt.
  int kind = ports_off ? int(kStorageInt) : int(ui_params().recording_storage_device);
  if (kind == kStorageAsk) {
    kind = prompt_storage(m);
    if (kind < 0)
      return -1;
  }
  // kind_has_room fills this array. It is only read after all three checks have passed.
  int64_t space[3];
  // The short-circuit order matters: room is only checked on present storage, and writability only
  // on storage with room.
  if (!kind_present(kind, m, ports_off) || !kind_has_room(kind, m, ports_off, space) ||
      !kind_writable(kind, m, ports_off))
    return -1;
  if (free_space)
    *free_space = reported_space(kind, m, space);
  // The storage device is set only after every check has passed. On -1, the filesys setting is
  // left untouched.
  filesys_set_storage_device(kind);
  return kind;
}

int start_recording() {
  int64_t free_space = -1;
  const int kind = choose_recording_device(&free_space);
  // The name check follows the device choice, so a refusal here comes after
  // filesys_set_storage_device has already run.
  if (kind < 0 || !name_left_today())
    return 0;
  // The success verdict goes out before the stream starts. A waiting remote command is answered
  // even if the start box later fails.
  ui_verdict_publish(true);
  ParamBlock& p = ui_params();
  // Mute-at-start 1 stores audio_mute 3, and 2 stores 0. Any other value leaves the mute as it is.
  if (p.recording_mute_at_start == 1)
    ui_param_store(p, offsetof(ParamBlock, audio_mute), uint8_t(3));
  else if (p.recording_mute_at_start == 2)
    ui_param_store(p, offsetof(ParamBlock, audio_mute), uint8_t(0));
  follow_forced_standard(p);
  // For recording, the aspect is 1 below 577 input lines and 2 otherwise. The snapshot channel
  // uses 0 instead of 2.
  std::atomic_ref<uint8_t>(p.video[0].aspect_ratio).store(captureGetInputSnapshot().height < 577 ? 1 : 2);
  // The start time uses the 90 kHz clock.
  ui_state().record_start_ts.store(clock_90k());
  dvr_set_recording_state(1, 0);
  stream_set_state_by_id(RECORD_STREAM, 1);
  updateRecordingStatus();
  char text[200];
  // Mounts are read again here, after the stream has started. Only 100 bytes are allowed, leaving
  // room for the time line.
  if (!start_text(kind, mounted_now(), text, 100)) {
    message_box(message_text(kMsgNoStorageAvailable));
    return 0;
  }
  append_time_left(free_space, text, sizeof text);
  UiLayout& u = ui_layout();
  // The longer timeout applies only to this box and is set back right after it.
  u.message_box_timeout = kStartBoxSeconds;
  message_box(text);
  u.message_box_timeout = 3;
  return 1;
}

void stop_recording(bool stop_stream) {
  // The recording state is cleared before the stream stops, and the "wait" notice stays up through
  // the stream stop and the read-only wait.
  dvr_set_recording_state(0, 0);
  draw_notice(message_text(kMsgWaitSafe));
  // The stream is stopped only when asked to and when it is still in state 1.
  if (stop_stream && stream_get_state_by_id(RECORD_STREAM) == 1) {
    log_printf("stopping record stream\n");
    stream_set_state_by_id(RECORD_STREAM, 0);
    log_printf("stopped record stream\n");
  }
  // The recording flag and DVR status are cleared only after the storage has reached read-only.
  filesys_wait_readonly();
  ui_state().recording.store(false);
  set_dvr_status(0, kDvrRecording, "");
  erase_notice();
  updateRecordingStatus();
  // The record status picks the follow-up: the remedy menu for a USB that could not keep up, the
  // stop notice for 0 or stopped, or a message menu otherwise.
  const int status = record_status_get();
  if (status == kMsgUsbCannotRecord)
    remedy_menu();
  else if (status == 0 || status == kMsgStopped)
    show_stopped();
  else
    message_menu(status == kRecordStatusUsb ? "SD card connected to USB" : message_text(status));
  overlay_flip();
}

void take_snapshot() {
  // Bit 0 of the video status must be set; otherwise the snapshot is refused as having no signal.
  if (!(captureGetVideoStatus() & 1)) {
    refuse(message_text(kMsgNoSignal));
    return;
  }
  // The same storage checks as for recording apply, with nullptr because no free space figure is
  // needed.
  if (choose_recording_device(nullptr) < 0) {
    log_printf("%s: no recording device\n", "take_snapshot");
    return;
  }
  ui_verdict_publish(true);
  snapshot_channel_size(ui_params());
  // The number is reset to -1 so the loop shows only the spinner until the recorder reports one.
  record_snapshot_number_set(-1);
  stream_set_state_by_id(SNAPSHOT_STREAM, 1);
  int pass = 0, shown = -1;
  bool first = true;
  // Polling continues until a quit is requested or the snapshot stream leaves state 1.
  while (quit_code_get() == kQuitRunning && stream_get_state_by_id(SNAPSHOT_STREAM) == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSnapshotPassMs));
    ++pass;
    const int number = record_snapshot_number();
    // The notice is redrawn on every fourth pass or when the number changes.
    if (pass % 4 != 0 && number == shown)
      continue;
    snapshot_notice(pass, number, number >= 0 && first);
    if (number >= 0)
      first = false;
    shown = number;
  }
  erase_notice();
  // If the stream ended without reporting a number, the limit message is shown instead of a
  // snapshot number.
  const int number = record_snapshot_number();
  char text[80];
  if (number < 0)
    std::snprintf(text, sizeof text, "%s", message_text(kMsgSnapshotLimit));
  else
    std::snprintf(text, sizeof text, "%s %d", message_text(kMsgSnapshot), number);
  message_box(text);
  overlay_flip();
}
