// The settings pages of the setup tree: the page runner and pickers they share,
// the video page with its bit-rate, seek, quality, format and recording-limit
// menus, the audio page with its volume and input menus, and the recording
// storage menu.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_mode.h"
#include "capture/sound_env.h"
#include "core/containers.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/video_output.h"
#include "record/mux/container.h"
#include "ui/menu.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_keys.h"
#include "ui/ui_params.h"

namespace {

// The storage kind stored for the SD card, the only choice recording_storage_menu offers.
constexpr uint8_t kStorageSdCard = 4;
// The step length and step counts of the wait after an input switch in choose_video_input.
constexpr int kInputWaitStepMs = 250;
constexpr int kInputWaitMinSteps = 4;
constexpr int kInputWaitMaxSteps = 10;

// Returns the on or off message, with any nonzero value counting as on.
const char* on_off(int on) { return message_text(on ? kMsgOn : kMsgOff); }

// ---- recording limit ------------------------------------------------------------------

// "Recording.DurationMode": 0 the 4 GB default, 1-3 seconds, minutes, hours, 4 KB, 5 MB.
constexpr int kModeDefault = 0, kModeKb = 4, kModeMb = 5;
// 4096 * 1024, the KB mode's ceiling, which equals the MB mode's 4096.
constexpr uint32_t kLimitMaxKb = 4194304;
constexpr uint32_t kLimitMax = 4096;

// Modes 1-3 count time and so allow 1 as the lowest value; the size modes and the default stop at
// 10.
bool time_mode(int mode) { return mode >= 1 && mode <= 3; }

// The limit is a four-byte field, read and written through the offset helpers.
uint32_t duration() { return setup_load_u32(offsetof(ParamBlock, recording_duration)); }
void set_duration(uint32_t v) { setup_store_u32(offsetof(ParamBlock, recording_duration), v); }

// One step of the limit: the upper limit is reached when the step would pass
// it, the lower one taken when the step would reach or pass it.
uint32_t limit_step(uint32_t value, int mode, int step) {
  // The sum is taken in 64 bits, so a step below zero gives a negative number rather than a
  // wrapped one. In MB mode, 4090 + 10 = 4100 gives 4096, 15 - 10 = 5 gives 10, and 0 - 100 gives
  // 10. Only downward steps apply the floor.
  const int64_t high = mode == kModeKb ? kLimitMaxKb : kLimitMax;
  const int64_t low = time_mode(mode) ? 1 : 10;
  const int64_t next = int64_t(value) + step;
  if (next > high)
    return uint32_t(high);
  if (step < 0 && next <= low)
    return uint32_t(low);
  return uint32_t(next);
}

void duration_mode_menu() {
  // Rows 1-5 are modes 1-5 directly: seconds, minutes and hours from consecutive messages, then KB
  // and MB. The default mode 0, or any stored mode outside 1-5, puts the cursor on MB.
  const int mode = ui_params().recording_duration_mode;
  const int row = setup_pick(message_text(kMsgModeMenu), {message_text(kMsgSeconds), message_text(kMsgSeconds + 1),
                                                          message_text(kMsgSeconds + 2), "KB", "MB"},
                             mode >= 1 && mode <= 5 ? mode : kModeMb);
  if (row > 0)
    setup_store_u8(ui_params().recording_duration_mode, row);
}

// ---- the video page's menus ------------------------------------------------------------

void seek_menu() {
  // Row 1 is continuous (0), and rows 2-13 are 10 to 120 seconds. A stored 30 starts on row 4, and
  // row r stores 10 * (r - 1).
  std::vector<std::string> rows{message_text(kMsgContinuous)};
  for (int s = 10; s <= 120; s += 10)
    rows.push_back(std::to_string(s));
  const int row = setup_pick(message_text(kMsgSeekMenu), rows, ui_params().recording_seek_amount / 10 + 1);
  if (row > 0)
    setup_store_u8(ui_params().recording_seek_amount, 10 * (row - 1));
}

void quality_menu() {
  // Row 1 is "best", stored as 97, and rows 2-11 are 95 down to 50, with row r storing 105 - 5r.
  // The starting row inverts that: 97 gives 20 - 19 = 1, 95 gives row 2, and 72 gives row 7 (the
  // 70 row). Values above the range clamp to row 1.
  std::vector<std::string> rows{message_text(kMsgQualityBest)};
  for (int q = 95; q >= 50; q -= 5)
    rows.push_back(std::to_string(q));
  const int q = ui_params().video[1].jpeg_quality;
  const int row = setup_pick(message_text(kMsgQualityMenu), rows, std::clamp(20 - q / 5 + (q < 96 ? 1 : 0), 1, 11));
  if (row > 0)
    setup_store_u8(ui_params().video[1].jpeg_quality, row == 1 ? 97 : 105 - 5 * row);
}

// The input status bits 1-2 of an analog HD input: its standard's suffix.
const char* ahd_suffix(uint32_t status) {
  switch (status & 6) {
    case 2: return " AHD";
    case 4: return " TVI";
    case 6: return " CVI";
    default: return "";
  }
}

void row_video_input(char* out, size_t n) {
  // Shows no signal when status bit 0 is clear or no width is reported. The frame rate is kept in
  // thousandths and rounded, so 29970 shows as 30.
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  const int input = ui_params().capture_input + 1;
  if (!(in.video_status & 1) || in.width <= 0) {
    std::snprintf(out, n, "%s : %d %s", message_text(kMsgVideoInput), input, message_text(kMsgNoSignal));
    return;
  }
  std::snprintf(out, n, "%s : %d %ux%u%c%d%s", message_text(kMsgVideoInput), input, unsigned(in.width),
                unsigned(in.height), in.interlaced == 1 ? 'i' : 'p', (in.frame_rate + 500) / 1000,
                ahd_suffix(in.video_status));
}

// Switches the input, then gives the capture thread at least one second and
// at most two and a half to report a signal on it.
bool choose_video_input() {
  // Flips between inputs 0 and 1, with any nonzero input going to 0.
  setup_store_u8(ui_params().capture_input, ui_params().capture_input ? 0 : 1);
  // Quitting ends the wait early. Returning false redraws the page, so the input row shows what
  // was found.
  for (int step = 1; step <= kInputWaitMaxSteps && quit_code_get() == kQuitRunning; ++step) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kInputWaitStepMs));
    if (step >= kInputWaitMinSteps && captureGetVideoStatus() != 0)
      break;
  }
  return false;
}

void row_display_output(char* out, size_t n) {
  const ParamBlock& p = ui_params();
  // Output 0, or an output with a standard set, is shown by name; otherwise the row shows the
  // output's live resolution and rounded rate.
  if (p.display_output == 0 || p.display_standard != 0) {
    std::snprintf(out, n, "%s: %s", message_text(kMsgDisplayOutput), display_mode_name(p.display_output, p.display_standard));
    return;
  }
  const DisplayOutputState d = display_output_state();
  std::snprintf(out, n, "%s: %dx%d%c%d", message_text(kMsgDisplayOutput), int(d.width), int(d.height),
                d.interlaced ? 'i' : 'p', int((d.rate + 500) / 1000));
}

void row_bitrate(char* out, size_t n) {
  // The first channel's bit rate, stored in bits per second and shown in kbps.
  std::snprintf(out, n, "%s : %ukbps", message_text(kMsgBitRate),
                setup_load_u32(offsetof(ParamBlock, video) + offsetof(ChannelParams, bit_rate)) / 1000);
}

void row_interpolate(char* out, size_t n) {
  std::snprintf(out, n, "%s : %s", message_text(kMsgInterpolate), on_off(ui_params().capture_interpolate));
}

void row_seek(char* out, size_t n) {
  if (ui_params().recording_seek_amount == 0)
    std::snprintf(out, n, "%s : %s", message_text(kMsgSeek), message_text(kMsgContinuous));
  else
    std::snprintf(out, n, "%s : %d", message_text(kMsgSeek), int(ui_params().recording_seek_amount));
}

void row_quality(char* out, size_t n) {
  // Quality is read from the second channel, the one quality_menu writes.
  std::snprintf(out, n, "%s : %d", message_text(kMsgQuality), int(ui_params().video[1].jpeg_quality));
}

void row_snapshot_overlay(char* out, size_t n) {
  // The setting stores a disable flag, so the row shows its inverse.
  const bool on = !ui_params().dvr_snapshot_overlay_disable;
  std::snprintf(out, n, "~%s : %s", message_text(kMsgSnapshotOverlay), on_off(on));
}

void row_power_on(char* out, size_t n) {
  std::snprintf(out, n, "%s : %s", message_text(kMsgPowerOnRecording), on_off(ui_params().recording_start_mode));
}

void row_format(char* out, size_t n) {
  const RecordingChoice f = recording_format_decode(ui_params().recording_format);
  std::snprintf(out, n, "%s : %s %s", message_text(kMsgFormat), f.format->name,
                f.audio ? "" : message_text(kMsgNoAudio));
}

void row_limit(char* out, size_t n) {
  // The default mode always reads 4 GB, whatever limit is stored.
  const int mode = ui_params().recording_duration_mode;
  if (mode == kModeDefault)
    std::snprintf(out, n, "%s: %u %s", message_text(kMsgLimit), 4u, "GB");
  else
    std::snprintf(out, n, "%s: %u %s", message_text(kMsgLimit), duration(), setup_limit_unit(mode));
}

bool toggle_interpolate() {
  // Each toggle stores the logical inverse, turning any nonzero value into 0 and 0 into 1;
  // returning false redraws the page.
  setup_store_u8(ui_params().capture_interpolate, !ui_params().capture_interpolate);
  return false;
}
bool toggle_snapshot_overlay() {
  setup_store_u8(ui_params().dvr_snapshot_overlay_disable, !ui_params().dvr_snapshot_overlay_disable);
  return false;
}
bool toggle_power_on() {
  setup_store_u8(ui_params().recording_start_mode, !ui_params().recording_start_mode);
  return false;
}
bool open_display_output() { return display_output_mode_menu(), false; }
bool open_bitrate() { return bitrate_menu(), false; }
bool open_seek() { return seek_menu(), false; }
bool open_quality() { return quality_menu(), false; }
bool open_format() { return recording_format_menu(), false; }
bool open_limit() { return recording_limit_menu(), false; }

// The video page's rows in display order. None of them has a shown test, so every row is always
// offered.
const SetupRow kVideoRows[] = {
    {row_video_input, nullptr, choose_video_input},
    {row_display_output, nullptr, open_display_output},
    {row_bitrate, nullptr, open_bitrate},
    {row_interpolate, nullptr, toggle_interpolate},
    {row_seek, nullptr, open_seek},
    {row_quality, nullptr, open_quality},
    {row_snapshot_overlay, nullptr, toggle_snapshot_overlay},
    {row_power_on, nullptr, toggle_power_on},
    {row_format, nullptr, open_format},
    {row_limit, nullptr, open_limit},
};

// ---- the audio page -------------------------------------------------------------------------

// The volume picker: level 0-10, or -1 for Back.
int volume_menu(int level) {
  // Eleven rows (Min, 1-9 and Max) for levels 0-10. The cursor starts on the clamped level plus
  // one, and Back's 0 becomes -1.
  std::vector<std::string> rows{message_text(kMsgVolumeMin)};
  for (int v = 1; v <= 9; ++v)
    rows.push_back(std::to_string(v));
  rows.emplace_back(message_text(kMsgVolumeMax));
  return setup_pick(message_text(kMsgVolumeMenu), rows, std::clamp(level, 0, 10) + 1) - 1;
}

void row_volume(char* out, size_t n) {
  // The level is the left channel scaled from 0-119 to 0-10, rounded down.
  std::snprintf(out, n, "%s : %d", message_text(kMsgVolume), ui_params().audio_volume_left * 10 / 119);
}

bool choose_volume() {
  const int level = volume_menu(ui_params().audio_volume_left * 10 / 119);
  if (level >= 0) {
    // Applies the inverse of the row's scaling to both channels. Level 0 stores 0, level 5 stores
    // (714 - 110) / 10 = 60, which reads back as 60 * 10 / 119 = 5, and level 10 stores 119.
    const int k = level + 1;
    setup_store_u8(ui_params().audio_volume_left, (119 * k - 110) / 10);
    setup_store_u8(ui_params().audio_volume_right, (119 * k - 110) / 10);
  }
  return false;
}

void row_agc(char* out, size_t n) {
  std::snprintf(out, n, "%s : %s", message_text(kMsgAgc), on_off(ui_params().audio_agc_left));
}

bool toggle_agc() {
  // Both channels take the inverse of the left channel's state.
  const int on = !ui_params().audio_agc_left;
  setup_store_u8(ui_params().audio_agc_left, on);
  setup_store_u8(ui_params().audio_agc_right, on);
  return false;
}

void row_mute_at_start(char* out, size_t n) {
  const int m = ui_params().recording_mute_at_start;
  std::snprintf(out, n, "%s : %s", message_text(kMsgMuteAtStart),
                message_text(m == 1 ? kMsgMute : m == 2 ? kMsgUnmute : kMsgDisabled));
}

bool step_mute_at_start() {
  // Cycles 0, 1, 2, 0, meaning disabled, mute and unmute; any value other than 1 or 2 shows as
  // disabled.
  setup_store_u8(ui_params().recording_mute_at_start, (ui_params().recording_mute_at_start + 1) % 3);
  return false;
}

// The name of a one-channel line input: the channel it records.
int mono_message(int mode) {
  // Any mode other than left or right is named as both.
  return mode == kAudioMonoLeft ? kMsgMonoLeft : mode == kAudioMonoRight ? kMsgMonoRight : kMsgMonoBoth;
}

void row_audio_input(char* out, size_t n) {
  const ParamBlock& p = ui_params();
  int msg = kMsgMic;
  // Input 0 is the microphone whatever the channel settings. A line input shows stereo for two
  // channels and its mono mode otherwise.
  if (p.audio_input != 0)
    msg = p.audio_channels == 2 ? kMsgLineStereo : mono_message(p.audio_mono_mode);
  std::snprintf(out, n, "%s : %s", message_text(kMsgAudioInput), message_text(msg));
}

void row_out_volume(char* out, size_t n) {
  // The playback volume runs from 0 to 100 and is shown in tens.
  std::snprintf(out, n, "%s : %d", message_text(kMsgPlaybackVolume), ui_params().audio_out_volume_left / 10);
}

bool choose_out_volume() {
  const int level = volume_menu(ui_params().audio_out_volume_left / 10);
  if (level >= 0) {
    const int k = level + 1;
    // Level k - 1 stores (100k - 91) / 10: level 0 stores 0, level 3 stores 30 and level 10 stores
    // 100, and each reads back as the same level.
    setup_store_u8(ui_params().audio_out_volume_left, (100 * k - 91) / 10);
    setup_store_u8(ui_params().audio_out_volume_right, (100 * k - 91) / 10);
  }
  return false;
}

void row_passthru(char* out, size_t n) {
  std::snprintf(out, n, "%s : %s", message_text(kMsgPassthru),
                message_text(ui_params().dvr_audio_passthru ? kMsgEnabled : kMsgDisabled));
}

// The audio output plays the live sound at once, not only at the next change of the display mode.
bool toggle_passthru() {
  const int on = !ui_params().dvr_audio_passthru;
  setup_store_u8(ui_params().dvr_audio_passthru, on);
  // Without a playback environment, only the setting changes.
  if (PlaybackEnv* pb = getDisplayEnv()->playback)
    pb->passthru.store(on);
  return false;
}

bool open_audio_input() { return audio_input_menu(), false; }

const SetupRow kAudioRows[] = {
    {row_volume, nullptr, choose_volume},         {row_agc, nullptr, toggle_agc},
    {row_mute_at_start, nullptr, step_mute_at_start}, {row_audio_input, nullptr, open_audio_input},
    {row_out_volume, nullptr, choose_out_volume}, {row_passthru, nullptr, toggle_passthru},
};

}  // namespace

// ---- shared pieces --------------------------------------------------------------------------

void setup_store_u8(uint8_t& field, int value) {
  // A relaxed atomic byte store: readers on other threads see either the old or the new value,
  // with no ordering toward other stores.
  std::atomic_ref<uint8_t>(field).store(uint8_t(value), std::memory_order_relaxed);
}

void setup_store_u32(size_t offset, uint32_t value) {
  uint8_t* at = reinterpret_cast<uint8_t*>(&ui_params()) + offset;
  // An aligned field gets a relaxed atomic store; an unaligned one is written with a plain byte
  // copy.
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0)
    std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).store(value, std::memory_order_relaxed);
  else
    std::memcpy(at, &value, sizeof value);
}

// Mirrors setup_store_u32: an atomic load when the field is aligned, a byte copy otherwise.
uint32_t setup_load_u32(size_t offset) {
  uint8_t* at = reinterpret_cast<uint8_t*>(&ui_params()) + offset;
  if (reinterpret_cast<uintptr_t>(at) % alignof(uint32_t) == 0)
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(at)).load(std::memory_order_relaxed);
  uint32_t v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

void setup_box(const char* text) {
  // The pending key is dropped after the box closes.
  message_box(text);
  ui_pending_key_clear();
}

int setup_pick(const char* title, const std::vector<std::string>& rows, int initial) {
  // The title goes first, so show_menu's row r is rows[r - 1]. The starting row is clamped into
  // the rows, and a negative result (Back or quit) is reported as 0.
  std::vector<const char*> items{title};
  for (const std::string& r : rows)
    items.push_back(r.c_str());
  return std::max(show_menu(items.data(), int(items.size()), std::clamp(initial, 1, int(rows.size()))), 0);
}

namespace {

// The rows the page offers now, each one's text (formatted into texts, a
// fixed label or a message's live text) pushed onto items after the title.
std::vector<const SetupRow*> offer_rows(const SetupPage& page, std::vector<std::array<char, kSetupRowSize>>& texts,
                                        std::vector<const char*>& items) {
  std::vector<const SetupRow*> offered;
  for (size_t i = 0; i < page.rows.size(); ++i) {
    const SetupRow& r = page.rows[i];
    // A row hidden now is skipped, but its text buffer keeps its page index, so texts needs one
    // entry per page row.
    if (r.shown && !r.shown())
      continue;
    if (r.text) {
      // The text is formatted into the page's own buffer, which items then points into, so the
      // buffer must outlive the menu call.
      r.text(texts[i].data(), kSetupRowSize);
      items.push_back(texts[i].data());
    } else {
      items.push_back(r.label ? r.label : message_text(r.message));
    }
    offered.push_back(&r);
  }
  return offered;
}

}  // namespace

void setup_run(const SetupPage& page) {
  // The buffers are allocated once and never resized, so the pointers that items takes stay valid
  // through every pass.
  std::vector<std::array<char, kSetupRowSize>> texts(page.rows.size());
  int cursor = page.initial;
  bool ended_by_row = false;
  while (!ended_by_row && quit_code_get() == kQuitRunning) {
    std::vector<const char*> items{page.title ? page.title : message_text(page.title_id)};
    const std::vector<const SetupRow*> offered = offer_rows(page, texts, items);
    if (page.before_each)
      page.before_each();
    // The cursor is cut to the rows offered now, since a row can disappear after a choice.
    const int row = show_menu(items.data(), int(items.size()), std::min(cursor, int(offered.size())));
    // Back and quit both leave the loop; on quit, the while test would also end it.
    if (row < 1)
      break;
    cursor = row;
    const SetupRow* chosen = offered[size_t(row - 1)];
    // A row without a chooser only redraws the page; a chooser that returns true ends the page.
    ended_by_row = chosen->choose && chosen->choose();
  }
  // after runs on every way out, before the save. The save is skipped only when a row ended the
  // page.
  if (page.after)
    page.after();
  if (page.save && !ended_by_row)
    param_save_and_apply();
}

void setup_run_page(int title_id, const SetupRow* rows, size_t count, bool save, int initial) {
  // Every field not named keeps its default, so these pages have no hooks and no fixed title.
  setup_run({.title_id = title_id, .rows = {rows, count}, .save = save, .initial = initial});
}

void setup_run_titled_page(const char* title, const SetupRow* rows, size_t count, bool save, int initial) {
  setup_run({.title = title, .rows = {rows, count}, .save = save, .initial = initial});
}

const char* setup_limit_unit(int mode) {
  switch (mode) {
    case 1:
    case 2:
    // Modes 1-3 take the seconds, minutes and hours messages in order; modes outside 1-5 have no
    // unit.
    case 3: return message_text(kMsgSeconds + mode - 1);
    case kModeKb: return "KB";
    case kModeMb: return "MB";
    default: return "";
  }
}

void recording_limit_menu() {
  // The step applied by each row, from row 3 (+100) to row 8 (-100).
  static const int kSteps[] = {100, 10, 1, -1, -10, -100};
  int cursor = 1;
  while (quit_code_get() == kQuitRunning) {
    const int mode = ui_params().recording_duration_mode;
    char def[kSetupRowSize], value[kSetupRowSize], change[kSetupRowSize];
    std::snprintf(def, sizeof def, "%s 4 GB", message_text(kMsgDefault));
    // In the default mode, the value row and the change row read MB, the mode that choosing the
    // value row switches to.
    std::snprintf(value, sizeof value, "%u %s", duration(), mode == kModeDefault ? "MB" : setup_limit_unit(mode));
    std::snprintf(change, sizeof change, "%s: %s", message_text(kMsgChangeMode),
                  mode == kModeDefault ? "MB" : setup_limit_unit(mode));
    const char* items[] = {message_text(kMsgLimitMenu), def, value, "+100", "+10", "+1", "-1", "-10", "-100", change};
    // Ten items: the title and nine rows.
    const int row = show_menu(items, 10, cursor);
    if (row < 1)
      return;
    cursor = row;
    // Row 1 selects the default and leaves the menu.
    if (row == 1) {
      setup_store_u8(ui_params().recording_duration_mode, kModeDefault);
      return;
    }
    // Row 2 leaves the menu. In the default mode it first switches to MB, so the stored value
    // becomes the limit; in any other mode it just leaves.
    if (row == 2) {
      if (mode == kModeDefault)
        setup_store_u8(ui_params().recording_duration_mode, kModeMb);
      return;
    }
    // Row 9 opens the mode menu. Rows 3-8 step the value by kSteps[row - 3] within the current
    // mode's bounds. In both cases the menu stays open.
    if (row == 9)
      duration_mode_menu();
    else
      set_duration(limit_step(duration(), mode, kSteps[row - 3]));
  }
}

void setup_video_page() {
  // Both pages save and apply the settings when left with Back or quit.
  setup_run_page(kMsgVideoPage, kVideoRows, std::size(kVideoRows), true);
}

void setup_audio_page() {
  setup_run_page(kMsgAudioPage, kAudioRows, std::size(kAudioRows), true);
}

// ---- the menus the recording remedies open too ---------------------------------------------------

void bitrate_menu() {
  std::vector<std::string> rows;
  // Row r (1-9) is r + 1 Mbps, stored in bits per second. The stored rate is rounded down to whole
  // Mbps to place the cursor, so 4.5 Mbps starts on row 3 (4 Mbps).
  for (int m = 2; m <= 10; ++m)
    rows.push_back(std::to_string(m) + " Mbps");
  const uint32_t rate = setup_load_u32(offsetof(ParamBlock, video) + offsetof(ChannelParams, bit_rate));
  const int row = setup_pick(message_text(kMsgBitRateMenu), rows, int(rate / 1000000) - 1);
  if (row > 0)
    setup_store_u32(offsetof(ParamBlock, video) + offsetof(ChannelParams, bit_rate), uint32_t(row + 1) * 1000000);
}

// One row per "Recording.Format" value, in the order of the values: the
// format's name, with "no audio" for a value that records without sound.
void recording_format_menu() {
  char title[kSetupRowSize];
  std::snprintf(title, sizeof title, "== %s ==", message_text(kMsgFormat));
  std::vector<std::string> rows;
  // Row r is format value r - 1. The list stops at the first value without a registered format.
  for (int64_t value = 0; value <= recording_format_max(); ++value) {
    const RecordingChoice f = recording_format_decode(uint8_t(value));
    if (!f.format)
      break;  // no format registered
    char text[kSetupRowSize];
    if (f.audio)
      std::snprintf(text, sizeof text, "%s", f.format->name);
    else
      std::snprintf(text, sizeof text, "%s %s", f.format->name, message_text(kMsgNoAudio));
    rows.emplace_back(text);
  }
  // The cursor goes on the stored value's row, clamped into the rows listed.
  const int row = setup_pick(title, rows, ui_params().recording_format + 1);
  if (row > 0)
    setup_store_u8(ui_params().recording_format, row - 1);
}

void audio_input_menu() {
  // Each row's input, channel count and mono mode, all stored together when the row is chosen.
  static const struct {
    uint8_t input, channels, mono;
  } kChoices[] = {{0, 1, kAudioMonoBoth},
                  {1, 2, kAudioMonoBoth},
                  {1, 1, kAudioMonoBoth},
                  {1, 1, kAudioMonoLeft},
                  {1, 1, kAudioMonoRight}};
  const ParamBlock& p = ui_params();
  int current = 1;
  // Finds the row to start on. Input 0 matches the Mic row whatever else is stored, and two
  // channels match Line Stereo whatever the mono mode. One channel must also match its mono mode.
  // With no match, the cursor stays on Mic.
  for (size_t i = 0; i < std::size(kChoices); ++i)
    if (p.audio_input == kChoices[i].input && (p.audio_input == 0 || (p.audio_channels == kChoices[i].channels &&
                                                                      (p.audio_channels == 2 || p.audio_mono_mode == kChoices[i].mono))))
      current = int(i) + 1;
  const int row = setup_pick(message_text(kMsgInputMenu),
                             {"Mic", "Line Stereo", "Line Mono Both", "Line Mono Left", "Line Mono Right"}, current);
  if (row < 1)
    return;
  setup_store_u8(ui_params().audio_input, kChoices[row - 1].input);
  setup_store_u8(ui_params().audio_channels, kChoices[row - 1].channels);
  setup_store_u8(ui_params().audio_mono_mode, kChoices[row - 1].mono);
}

void recording_storage_menu() {
  // The only choice is the SD card. Back leaves the setting alone, while choosing the card stores
  // it and saves at once.
  if (setup_pick(message_text(kMsgStoragePage), {message_text(kMsgSdCard)}, 1) != 1)
    return;
  setup_store_u8(ui_params().recording_storage_device, kStorageSdCard);
  param_save_and_apply();
}
