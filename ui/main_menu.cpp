// The "== Menu ==" main menu with its key help, the play and view menus,
// and the two players the file browser runs on a chosen file.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/dvr_status.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/playback_control.h"
#include "platform/clock.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/file_browser.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"

namespace {

constexpr int kStreamFormatVideo = 2;
constexpr int kStreamFormatStill = 3;

// ---- main menu ------------------------------------------------------------------

void key_help() {
  static const struct {
    const char* key;
    int msg;
  } kKeys[] = {{"R                ", kMsgKeyRecStop},      {"S                ", kMsgSnapshot},
               {"P                ", kMsgKeyPlayPause},    {"M                ", kMsgKeyMuteToggle},
               {"F                ", kMsgKeyFfOk},         {"D                ", kMsgKeyRewBack},
               {"O                ", kMsgKeyOverlaysMenu}, {"T                ", kMsgKeyTitleOverlay},
               {"C                ", kMsgKeyCodedOverlay}, {"E                ", kMsgKeyExtraOverlay},
               {"A                ", kMsgKeyAddtlOverlay}, {"esc/left         ", kMsgKeyStopBack},
               {"spc/enter/right  ", kMsgKeyMenuOk}};
  std::vector<std::string> texts;
  for (const auto& k : kKeys) {
    char row[59];
    std::snprintf(row, sizeof row, "%s%s", k.key, message_text(k.msg));
    texts.emplace_back(row);
  }
  std::vector<const char*> items{message_text(kMsgKeyHelpMenu), message_text(kMsgKeyFunction)};
  for (const std::string& t : texts)
    items.push_back(t.c_str());
  show_menu(items.data(), int(items.size()), 1);
}

// The menu's rows: those of the pointer and the recording rows shown while
// recording; the others only while not. A row that posts a key ends the menu.
struct MainMenuRun {
  bool recording = false;
  bool posted = false;  // a row posted its key (the menu ends without a flip)
};
MainMenuRun g_main;

bool is_recording() { return g_main.recording; }
bool is_not_recording() { return !g_main.recording; }
bool pointer_recording() { return input_pointer_present() && g_main.recording; }
bool pointer_not_recording() { return input_pointer_present() && !g_main.recording; }
bool muted() { return ui_params().audio_mute != 0; }
bool unmuted() { return ui_params().audio_mute == 0; }
bool keyboard_not_recording() { return input_keyboard_present() && !g_main.recording; }

template <uint32_t Key>
bool post() {
  dvr_post_key(Key);
  g_main.posted = true;
  return true;
}
template <void (*Open)()>
bool open_menu() {
  Open();
  return false;
}

constexpr SetupRow kMainRows[] = {
    {.shown = pointer_recording, .choose = post<KEYPAD_REC_STOP>, .message = kMsgStopRecording},
    {.shown = pointer_recording,
     .choose = post<KEYPAD_RECORD_PAUSE | KEYPAD_PLAY_PAUSE>,
     .message = kMsgPauseRecording},
    {.shown = pointer_not_recording, .choose = post<KEYPAD_REC_STOP>, .message = kMsgStartRecording},
    {.shown = muted, .choose = post<KEYPAD_MUTE_TOGGLE>, .message = kMsgUnmute},
    {.shown = unmuted, .choose = post<KEYPAD_MUTE_TOGGLE>, .message = kMsgMute},
    {.choose = post<KEYPAD_SNAPSHOT>, .message = kMsgSnapshot},
    {.shown = is_recording, .choose = open_menu<overlays_menu>, .message = kMsgOverlays},
    {.shown = is_not_recording, .label = "-----------"},
    {.shown = is_not_recording, .choose = open_menu<play_video_menu>, .message = kMsgPlayVideo},
    {.shown = is_not_recording, .choose = open_menu<view_snapshots_menu>, .message = kMsgViewSnapshots},
    {.shown = is_not_recording, .choose = open_menu<overlays_menu>, .message = kMsgOverlays},
    {.shown = is_not_recording, .choose = open_menu<file_management_menu>, .message = kMsgFileManagement},
    {.shown = is_not_recording, .choose = open_menu<setup_menu>, .message = kMsgSetup},
    {.shown = keyboard_not_recording, .choose = open_menu<key_help>, .message = kMsgHelpKeys},
};

// ---- play and view menus -------------------------------------------------------------

struct BrowseKind {
  int source_title, title, title_with, filter;
  FileAction action;
  uint32_t extra_keys;
};

int play_view_action(const char* name) { return play_video_action(name); }
int view_action(const char* name) { return view_snapshot_action(name); }

void browse(const BrowseKind& k) {
  const bool ports_on = ui_params().dvr_disable_ext_ports == 0;
  const bool in = filesys_is_mounted(kSourceInternal), ext = filesys_is_mounted(kSourceExternal);
  int index;
  int name_msg = 0;
  if (in && ext && ports_on) {
    const char* items[] = {message_text(k.source_title), message_text(kMsgExternalCap), message_text(kMsgInternalCap)};
    menu_set_extra_return_mask(k.extra_keys);
    const int row = show_menu(items, 3, 1);
    menu_set_extra_return_mask(0);
    if (row < 1)
      return;
    index = row == 1 ? 1 : 2;
    name_msg = row == 1 ? kMsgExternalCap : kMsgInternalCap;
  } else if (ext && ports_on) {
    index = 1;
  } else if (in) {
    index = 2;
  } else if (filesys_is_mounted(kSourceSdCard)) {
    index = 3;
  } else {
    message_box(message_text(kMsgNoStorage));
    return;
  }
  set_source_storage_device(index);
  char title[80];
  if (name_msg)
    std::snprintf(title, sizeof title, message_text(k.title_with), message_text(name_msg));
  else
    std::snprintf(title, sizeof title, "%s", message_text(k.title));
  file_browser(title, k.filter, k.action, k.extra_keys, nullptr);
}

// ---- the players -----------------------------------------------------------------------

// The file's path in the play/view source's recording directory, for a name
// as long as the browser lists; "" when the source is not mounted.
std::string source_path(const char* name) {
  const std::string dir = filesys_getdir(ui_layout().play_source);
  return dir.empty() ? dir : dir + "/" + name;
}

void clear_osd() {
  fillSquare(OsdRect{0, 0, ui_osd_width(), ui_osd_height()}, 0, 0);
  overlay_flip();
}

void start_output(int stream_format) {
  if (ParamBlock* p = get_params())
    std::atomic_ref<uint8_t>(p->display_stream_format).store(uint8_t(stream_format));
  if (DisplayEnv* d = getDisplayEnv())
    d->mode.store(kDisplayPassthru);
  stream_set_state_by_id(OUTPUT_STREAM, 1);
}

bool output_running() { return stream_get_state_by_id(OUTPUT_STREAM) == 1; }

// ">Back" at (100, 100) while paused, with "Keys.MenuBackOption" set.
void draw_back_mark(bool on) {
  if (!ui_params().keys_menu_back_option)
    return;
  if (on)
    draw_text_box(100, 100, message_text(kMsgBackMark));
  else
    erase_text_box(100, 100, message_text(kMsgBackMark));
}

// The player's state between keys: whether it shows the end of the file.
struct Player {
  bool end_shown = false;
};

PlaybackControl& pc() { return playback_control(); }
bool playing_now() { return pc().pause.load() == kPlaybackPlaying; }

// The label says what the reader does now: REW or FF while it winds, else
// PAUSE or PLAY. A jump's label lasts while the reader makes it; once done,
// the file plays (or stays paused) and the label says so.
const char* current_label() {
  const int32_t seek = pc().seek.load();
  if (seek == kPlaybackFastRewind)
    return message_text(kMsgRew);
  if (seek == kPlaybackFastForward)
    return message_text(kMsgFf);
  return message_text(playing_now() ? kMsgPlay : kMsgPause);
}

void draw_status(const char* label) { drawTimeStatus(uint32_t(pc().position.load()), label); }

// The pointer's menu while a video plays: the key it stands for (0 none).
// Playback pauses while it is shown, and the status line says so.
uint32_t playback_menu() {
  const bool paused = pc().pause.load() != kPlaybackPlaying;
  dvr_set_playback_state(1, kPlaybackPaused);
  draw_status(message_text(kMsgPause));
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, "DVR_KEY_MOUSE_EVENT");
  const char* items[] = {message_text(kMsgPlaybackMenu), message_text(paused ? kMsgPlay : kMsgPause),
                         message_text(kMsgStop), message_text(kMsgRew), message_text(kMsgFf)};
  const int row = show_menu(items, 5, 1);
  set_dvr_status(0, kDvrMenuOpen, "DVR_KEY_MOUSE_EVENT");
  bool pause = paused;
  uint32_t key = 0;
  switch (row) {
    case 1: pause = !paused; break;
    case 2: key = KEYPAD_STOP_BACK | KEYPAD_REC_STOP; break;
    case 3: key = KEYPAD_REW_BACK; break;
    case 4: key = KEYPAD_FF_OK; break;
    default: break;
  }
  dvr_set_playback_state(1, pause ? kPlaybackPaused : kPlaybackPlaying);
  return key;
}

// A jump of SeekAmount seconds (sign by direction), waited for in 10 ms steps.
void seek_jump(int direction) {
  const int32_t ticks = int32_t(ui_params().recording_seek_amount) * 90000 * direction;
  pc().seek.store(ticks);
  for (int i = 0; i < 1000 && pc().seek.load() == ticks && quit_code_get() == kQuitRunning && output_running();
       ++i) {
    const int pause = pc().pause.load();
    if (pause == kPlaybackStopped || pause == kPlaybackUnsupported)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void wind(int direction) {
  // A wind back from the end leaves it: the jump lands paused where it goes
  // (a continuous wind plays on), and the pause key works again from there.
  // Forward from the end there is nothing to show: the end stays.
  if (direction < 0 && pc().pause.load() == kPlaybackEndOfFile)
    dvr_set_playback_state(1, kPlaybackPaused);
  if (ui_params().recording_seek_amount == 0) {
    dvr_set_playback_state(1, kPlaybackPlaying);
    const int32_t mode = direction > 0 ? kPlaybackFastForward : kPlaybackFastRewind;
    pc().seek.store(pc().seek.load() == mode ? kPlaybackSeekNone : mode);
    return;
  }
  // The jump's label shows while the reader makes the jump.
  draw_status(message_text(direction > 0 ? kMsgFf : kMsgRew));
  overlay_flip();
  seek_jump(direction);
}

void toggle_pause() {
  const bool pause = pc().pause.load() == kPlaybackPlaying;
  pc().seek.store(kPlaybackSeekNone);
  dvr_set_playback_state(1, pause ? kPlaybackPaused : kPlaybackPlaying);
  draw_back_mark(pause);
}

// The label now: LOAD until the first picture, END at the end of the file,
// else what the reader does.
const char* label_now(const Player& pl) {
  if (pc().loading.load())
    return message_text(kMsgLoad);
  if (pl.end_shown)
    return message_text(kMsgEnd);
  return current_label();
}

// One key of the player; false when playing ends.
bool player_key(uint32_t key) {
  if (key == DVR_KEY_MOUSE_EVENT && ui_state().pointer_click.exchange(false))
    key = playback_menu();
  const bool stop = key & (KEYPAD_STOP_BACK | KEYPAD_REC_STOP);
  if (stop || ((key & KEYPAD_MENU_OK) && !playing_now() && pc().seek.load() == kPlaybackSeekNone))
    return false;
  if (pc().loading.load())
    return true;
  const int32_t seek = pc().seek.load();
  if ((key & KEYPAD_MENU_OK) && (seek == kPlaybackFastForward || seek == kPlaybackFastRewind))
    pc().seek.store(kPlaybackSeekNone);
  else if (key & (KEYPAD_REW_BACK | KEYPAD_UP | KEYPAD_UP_UNMUTE_REW))
    wind(-1);
  else if (key & (KEYPAD_FF_OK | KEYPAD_DOWN | KEYPAD_DOWN_MUTE_FF))
    wind(+1);
  else if ((key & (KEYPAD_RECORD_PAUSE | KEYPAD_PLAY_PAUSE)) && pc().pause.load() != kPlaybackEndOfFile)
    toggle_pause();
  else if (key == DVR_KEY_DIAG_MENU)
    diagnostics_menu();
  return true;
}

// Pause states 3 and 4 end the player with a message.
bool player_failed() {
  const int pause = pc().pause.load();
  if (pause != kPlaybackStopped && pause != kPlaybackUnsupported)
    return false;
  dvr_set_playback_state(1, kPlaybackPaused);
  stream_set_state_by_id(OUTPUT_STREAM, 0);
  erase_status_line();
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, message_text(kMsgNotPlayable));
  message_menu(message_text(pause == kPlaybackUnsupported ? kMsgUnsupported : kMsgNotPlayable));
  set_dvr_status(0, kDvrMenuOpen, message_text(kMsgNotPlayable));
  return true;
}

// Until the user stops, or OUTPUT_STREAM stops by itself: a file refused
// before its reader ran sets pause 3, then stops the stream, and is told as
// any failure (the stream's state is read first for that).
void player_loop() {
  Player pl;
  while (quit_code_get() == kQuitRunning) {
    const bool running = output_running();
    if (player_failed() || !running)
      return;
    const bool at_end = pc().pause.load() == kPlaybackEndOfFile;
    if (at_end != pl.end_shown)
      draw_back_mark(at_end || !playing_now());
    pl.end_shown = at_end;
    draw_status(label_now(pl));
    overlay_flip();
    const uint32_t key = dvr_wait_key(1);
    if (!key)
      continue;
    log_printf("%s: key=%d\n", "play_video_action", int(key));
    if (!player_key(key)) {
      stream_set_state_by_id(OUTPUT_STREAM, 0);
      return;
    }
  }
}

// ---- view snapshot ------------------------------------------------------------------

// The result of a key while a snapshot shows: -1 none.
int view_key_result(uint32_t key) {
  if (key == DVR_KEY_MOUSE_EVENT && ui_state().pointer_click.exchange(false))
    key = KEYPAD_STOP_BACK | KEYPAD_REC_STOP;
  if (key == DVR_KEY_DIAG_MENU) {
    diagnostics_menu();
    return -1;
  }
  if (key == MENU_KEY_BACK || (key & (KEYPAD_STOP_BACK | KEYPAD_MENU_OK | KEYPAD_REC_STOP)))
    return 0;
  if ((key & (KEYPAD_REW_BACK | KEYPAD_UP_UNMUTE_REW)) || key == KEYPAD_UP)
    return 3;
  if ((key & (KEYPAD_FF_OK | KEYPAD_DOWN_MUTE_FF)) || key == KEYPAD_DOWN)
    return 2;
  return -1;
}

// Until a key leaves, or the picture fails: told as an error, also when the
// file was refused before its reader ran (pause 3 set, then OUTPUT_STREAM
// stopped: the stream's state is read first).
int view_loop(const char** error) {
  for (;;) {
    if (quit_code_get() != kQuitRunning)
      return 0;
    const bool running = output_running();
    const int pause = pc().pause.load();
    if (pause == kPlaybackStopped || pause == kPlaybackUnsupported) {
      log_printf("view snapshot error %s\n", playback_file().c_str());
      *error = message_text(pause == kPlaybackUnsupported ? kMsgUnsupported : kMsgNotViewable);
      return 0;
    }
    if (!running)
      return 0;
    const uint32_t key = dvr_wait_key(1);
    if (!key)
      continue;
    const int r = view_key_result(key);
    if (r >= 0)
      return r;
  }
}

}  // namespace

// ---- public ------------------------------------------------------------------------

void main_menu(int recording) {
  if (recording && !input_pointer_present()) {
    message_notice(message_text(kMsgMenuWhileRecording));
    return;
  }
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, "main_menu");
  g_main = {recording != 0, false};
  setup_run_page(kMsgMenu, kMainRows, std::size(kMainRows), false);
  if (!g_main.posted)
    overlay_flip();
  set_dvr_status(0, kDvrMenuOpen, "main_menu");
}

void set_source_storage_device(int index) {
  static const int kSources[] = {kSourceExternal, kSourceInternal, kSourceSdCard};
  if (index < 1 || index > 3) {
    log_printf("%s: invalid index=%d\n", "set_source_storage_device", index);
    return;
  }
  ui_layout().play_source = kSources[index - 1];
}

void play_video_menu() {
  browse(BrowseKind{kMsgPlaySourceMenu, kMsgPlayMenu, kMsgPlayOnMenu, kFilterVideo, play_view_action,
                    KEYPAD_PLAY_PAUSE});
}

void view_snapshots_menu() {
  browse(BrowseKind{kMsgViewSourceMenu, kMsgViewMenu, kMsgViewOnMenu, kFilterSnapshot, view_action, 0});
}

int player_seek_state() {
  const int32_t seek = playback_control().seek.load();
  return seek == kPlaybackFastForward || seek == kPlaybackFastRewind ? int(seek) : 0;
}

int play_video_action(const char* name) {
  const std::string path = source_path(name);
  if (path.empty()) {
    message_menu(message_text(kMsgNotPlayable));
    return 0;
  }
  playback_set_file(path);
  dvr_set_playback_state(1, kPlaybackPlaying);
  pc().seek.store(kPlaybackSeekNone);
  pc().loading.store(1);
  pc().position.store(0);
  log_printf("%s: filename=%s\n", "play_video_action", path.c_str());
  overlay_notice(0);
  clear_osd();
  drawTimeStatus(0, message_text(kMsgLoad));
  start_output(kStreamFormatVideo);
  log_printf("%s: main loop\n", "play_video_action");
  player_loop();
  log_printf("%s: stopping\n", "play_video_action");
  dvr_set_playback_state(0, kPlaybackPlaying);
  erase_status_line();
  draw_back_mark(false);
  playback_set_file("");
  setDisplayPassthru();
  overlay_notice(1);
  overlay_flip();
  return 0;
}

int view_snapshot_action(const char* name) {
  const std::string path = source_path(name);
  if (path.empty()) {
    message_menu(message_text(kMsgNotViewable));
    return 0;
  }
  ui_layout().key_mask.store(1);
  overlay_notice(0);
  playback_set_file(path);
  log_printf("%s: %s\n", "view_snapshot_action", path.c_str());
  dvr_set_playback_state(1, kPlaybackPlaying);
  set_dvr_status(kDvrSnapshotView, kDvrSnapshotView, "view_snapshot_action");
  start_output(kStreamFormatStill);
  for (int i = 0; i < 100 && quit_code_get() == kQuitRunning && !output_running() && pc().pause.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  message_box(name);
  log_printf("%s: main loop\n", "view_snapshot_action");
  ui_layout().key_mask.store(3);
  const char* error = nullptr;
  const int result = view_loop(&error);
  log_printf("%s: stopping\n", "view_snapshot_action");
  dvr_set_playback_state(0, kPlaybackPlaying);
  set_dvr_status(0, kDvrSnapshotView, "view_snapshot_action");
  stream_set_state_by_id(OUTPUT_STREAM, 0);
  playback_set_file("");
  if (error) {
    set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, message_text(kMsgNotViewable));
    message_menu(error);
    set_dvr_status(0, kDvrMenuOpen, message_text(kMsgNotViewable));
  }
  if (result == 0) {
    setDisplayPassthru();
    overlay_notice(1);
  }
  log_printf("view snapshot ret=%d\n", result);
  return result;
}
