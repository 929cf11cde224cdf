// The user interface core: calls from other threads, the status line, the
// overlay notice, start-up and the key dispatcher.
#include "ui/ui_core.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "capture/capture_mode.h"
#include "core/dvr_status.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/playback_control.h"
#include "display/video_output.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_get_file.h"
#include "ui/language.h"
#include "ui/menu.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/ui_actions.h"
#include "ui/ui_keys.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"
#include "ui/ui_verdict.h"

namespace {

// Colours in RGB565: all-ones is white and the top five bits are red; kDotX and kDotY place the 16
// by 16 recording dot that erase_dot clears.
constexpr uint16_t kWhite565 = 0xFFFF;
constexpr uint16_t kRed565 = 0xF800;
constexpr int kDotX = 40, kDotY = 20;

// ---- status line --------------------------------------------------------------

void erase_status_text() {
  // Erases the drawn status text only when some is stored, then empties it, so a second erase does
  // nothing and a later draw starts from a clean line.
  UiLayout& u = ui_layout();
  if (u.status_text[0])
    erase_text_box(u.status_x, u.status_y, u.status_text);
  u.status_text[0] = '\0';
}

void erase_dot() { fillSquare(OsdRect{kDotX, kDotY, 16, 16}, 0, 0); }

// The icon of a status label, -1 for none.
int icon_of_label(const char* label) {
  // Matches a label by comparing its text with the current message text of each id. A label that
  // matches none of these ids, or that was built from other text, gets no icon.
  static const struct {
    int id;
    UiIcon icon;
  } kLabels[] = {{7, kIconPause}, {12, kIconPlay}, {14, kIconFf}, {13, kIconRew}, {10, kIconLoad}, {11, kIconEnd}};
  for (const auto& l : kLabels)
    if (std::strcmp(label, message_text(l.id)) == 0)
      return l.icon;
  return -1;
}

void draw_status_icons(const char* label) {
  const UiLayout& u = ui_layout();
  // Shifts the icons up by half the difference between 17 and the font height, so they sit centred
  // on the text line; with a 13-pixel font the icons start 2 pixels above status_y.
  const int y = u.status_y - (17 - osd_font_h()) / 2;
  // The REC label draws the record or pause icon in red, then the mute icon 16 pixels to its right
  // when audio is muted, and needs no table lookup.
  if (std::strcmp(label, message_text(kMsgRec)) == 0) {
    overlay_draw_icon(u.status_x, y, kUiIcons[ui_state().paused.load() ? kIconPause : kIconRec], kRed565);
    if (ui_params().audio_mute)
      overlay_draw_icon(u.status_x + 16, y, kUiIcons[kIconMute], kWhite565);
    return;
  }
  const int icon = icon_of_label(label);
  if (icon < 0) {
    log_printf("%s: no icon for %s\n", "drawTimeStatus", label);
    return;
  }
  overlay_draw_icon(u.status_x, y, kUiIcons[icon], kWhite565);
}

// ---- notice ---------------------------------------------------------------------

std::mutex g_notice_text_lock;  // UiState's notice text (the overlay thread and dvr_show_text's callers)

// True only in the two passthrough modes with no forced display standard, and only when the output
// size differs from the capture input's; a missing display environment counts as not scaled.
bool display_scaled() {
  const DisplayEnv* d = getDisplayEnv();
  if (!d)
    return false;
  const int mode = d->mode.load();
  if ((mode != kDisplayPassthru && mode != kDisplayPassthruSd) || ui_params().display_standard != 0)
    return false;
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  const DisplayOutputState out = display_output_state();
  return out.width != in.width || out.height != in.height;
}

// ---- dispatcher steps ---------------------------------------------------------------

void with_menu_bit(const char* name, void (*fn)()) {
  // Sets the menu-open status bit for the whole call and clears it afterwards; a capture-less
  // lambda converts to the function pointer parameter.
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, name);
  fn();
  set_dvr_status(0, kDvrMenuOpen, name);
}

void advanced_configuration() {
  // Shows the menu again after each submenu returns, and leaves on any result other than 1 to 3.
  // The final flip puts the last state on screen.
  for (;;) {
    const char* items[4] = {message_text(kMsgAdvancedConfigMenu), message_text(kMsgAdvancedOptions),
                            message_text(kMsgAdvancedVideoOptions), message_text(kMsgConfigureKeypadGpio)};
    const int r = show_menu(items, 4, 1);
    if (r == 1)
      advanced_options_menu();
    else if (r == 2)
      advanced_video_menu();
    else if (r == 3)
      keypad_gpio_menu();
    else
      break;
  }
  overlay_flip();
}

void diagnostics() {
  diagnostics_menu();
  overlay_flip();
}

void overlays() {
  overlays_menu();
  overlay_flip();
}

void draw_position_texts(bool on) {
  const UiLayout& u = ui_layout();
  // The help line sits one font height plus 5 pixels below the title line; erasing uses the same
  // texts and places, so it removes exactly what was drawn.
  const int y2 = u.notice_y + osd_font_h() + 5;
  if (on) {
    draw_text_box(u.notice_x, u.notice_y, message_text(kMsgOverlayPositionModeMenu));
    draw_text_box(u.notice_x, y2, message_text(kMsgPositionHelp));
  } else {
    erase_text_box(u.notice_x, u.notice_y, message_text(kMsgOverlayPositionModeMenu));
    erase_text_box(u.notice_x, y2, message_text(kMsgPositionHelp));
  }
}

// Moves the current secondary overlay with the arrow keys until F4 again, an exact Back code or quit.
// The exact Back code (Escape, Backspace, and what a remote close-menu or the update drive posts to
// close whatever is open) ends the mode: taken as "left" it would move the overlay on every try and
// the mode could never be closed from outside. The arrows' own Back bits still move it left.
void overlay_position_mode() {
  // A current overlay outside 1 to 4 means none is shown, so there is nothing to move.
  UiLayout& u = ui_layout();
  if (u.current_overlay < 1 || u.current_overlay > 4) {
    message_notice(message_text(kMsgNoOverlayActive));
    return;
  }
  SecondaryOverlay& o = u.overlays[u.current_overlay - 1];
  draw_position_texts(true);
  overlay_flip();
  bool shown = true;
  while (quit_code_get() == kQuitRunning) {
    // A zero key is a timeout: the help texts come back after movement stops. Any real key hides
    // them first, so they never cover the overlay while it moves.
    const uint32_t key = dvr_wait_key(2);
    if (key == DVR_KEY_OVERLAY_POSITION || key == MENU_KEY_BACK)
      break;
    if (!key) {
      if (!shown)
        draw_position_texts(true), overlay_flip();
      shown = true;
      continue;
    }
    if (shown)
      draw_position_texts(false), overlay_flip();
    shown = false;
    const CaptureInputSnapshot in = captureGetInputSnapshot();
    // Only one direction applies per key, tested in this order, and each step is 10 pixels clamped
    // to 0 and the input's width or height: y at 5 with Up becomes 0. A key with no direction bit
    // skips the re-render.
    if (key & MENU_KEY_UP)
      o.y = std::max(o.y - 10, 0);
    else if (key & MENU_KEY_DOWN)
      o.y = std::min(o.y + 10, in.height);
    else if (key & MENU_KEY_BACK)
      o.x = std::max(o.x - 10, 0);
    else if (key & MENU_KEY_SELECT)
      o.x = std::min(o.x + 10, in.width);
    else
      continue;
    render_secondary_overlay(u.current_overlay);
  }
  if (shown)
    draw_position_texts(false);
  overlay_flip();
}

void firmware_update_key() {
  char path[256];
  // Looks up the firmware file by its fixed name, and only a 0 result means path was filled.
  if (filesys_get_file("d7206.fw", path, sizeof path) == 0) {
    update_firmware_action(path);
    overlay_flip();  // the closed status menu leaves the screen; no menu below draws over it
  } else
    message_notice(message_text(kMsgFileOpenFailed));
}

// The file named by dvr_set_filename, in the play/view source it named.
void play_or_view(bool play) {
  // Works on a copy, so the action keeps a stable name even if dvr_set_filename rewrites play_name
  // while the player runs.
  char name[sizeof ui_layout().play_name];
  std::snprintf(name, sizeof name, "%s", ui_layout().play_name);
  if (play)
    play_video_action(name);
  else
    view_snapshot_action(name);
  overlay_flip();
}

// Step 11: the commands that are whole codes.
void dispatch_exact(uint32_t key) {
  // Matches whole values only, so a key carrying extra bits runs none of these commands.
  switch (key) {
    case DVR_KEY_ADVANCED_CFG:
      return with_menu_bit("DVR_KEY_ADVANCED_CFG", advanced_configuration);
    case DVR_KEY_TITLE_OVERLAY:
      return with_menu_bit("DVR_KEY_TITLE_OVERLAY", [] { toggle_secondary_overlay(1); });
    case DVR_KEY_CODED_OVERLAY:
      return with_menu_bit("DVR_KEY_CODED_OVERLAY", [] { toggle_secondary_overlay(2); });
    case DVR_KEY_EXTRA_OVERLAY:
      return with_menu_bit("DVR_KEY_EXTRA_OVERLAY", [] { toggle_secondary_overlay(3); });
    case DVR_KEY_ADDTL_OVERLAY:
      return with_menu_bit("DVR_KEY_ADDTL_OVERLAY", [] { toggle_secondary_overlay(4); });
    case DVR_KEY_DIAG_MENU:
      return with_menu_bit("DVR_KEY_DIAG_MENU", diagnostics);
    case DVR_KEY_OVERLAY_MENU:
      return with_menu_bit("DVR_KEY_OVERLAY_MENU", overlays);
    case DVR_KEY_OVERLAY_POSITION:
      return with_menu_bit("DVR_KEY_OVERLAY_POSITION", overlay_position_mode);
    case DVR_KEY_PLAY_FILE:
      return play_or_view(true);
    case DVR_KEY_VIEW_SNAPSHOT:
      return play_or_view(false);
    case DVR_KEY_FIRMWARE_UPDATE:
      return firmware_update_key();
    default:
      return;
  }
}

void storage_problem_menu() {
  // Whatever the choice, the problem flag is cleared afterwards; otherwise every dispatcher step
  // would open this menu again.
  set_dvr_status(kDvrMenuOpen, kDvrMenuOpen, "filesys_storage_problem");
  const char* items[2] = {message_text(kMsgUsbRestarting), message_text(kMsgClose)};
  if (show_menu(items, 2, 0) == 1)
    request_reboot();
  filesys_storage_problem_clear();
  set_dvr_status(0, kDvrMenuOpen, "filesys_storage_problem");
}

// Steps 7 and 8: record, pause and stop.
uint32_t dispatch_recording(uint32_t key, int& running) {
  // With no recording running, Play opens the play menu and the other keys start recording, but
  // only when video status bit 0 shows a signal. REC_STOP is dropped after a start, so the stop
  // step below does not end the new recording.
  if ((key & (KEYPAD_RECORD_PAUSE | KEYPAD_PLAY_PAUSE | KEYPAD_REC_STOP)) && !running) {
    if (key & KEYPAD_PLAY_PAUSE) {
      play_video_menu();
      overlay_flip();
    } else if (captureGetVideoStatus() & 1) {
      ui_layout().key_mask.store(1);
      running = start_recording();
      ui_layout().key_mask.store(3);
      key &= ~KEYPAD_REC_STOP;
    } else {
      ui_verdict_publish(false);  // before the message: a remote start waits for it
      message_notice(message_text(kMsgNoSignal));
    }
  } else if ((key & (KEYPAD_RECORD_PAUSE | KEYPAD_PLAY_PAUSE)) && running) {
    // While running, the record or play key flips the current pause state.
    dvr_set_recording_state(1, !ui_state().paused.load());
    updateRecordingStatus();
    overlay_flip();  // a paused recording's time is not drawn again, so nothing else would show PAUSE
  }
  // The recorder's own flag decides here, not the stream. A full Back code stops unless Escape is
  // disabled. A stop key, or a stream that ended by itself, also stops; passing running as false
  // leaves that stream alone.
  if (ui_state().recording.load()) {
    if ((key & MENU_KEY_BACK) == MENU_KEY_BACK) {
      if (ui_params().dvr_esc_disabled)
        message_notice(message_text(kMsgPressRToStop));
      else
        stop_recording(running);
    } else if ((key & (KEYPAD_STOP_BACK | KEYPAD_REC_STOP)) || !running) {
      stop_recording(running);
    }
  }
  return key;
}

uint32_t dispatch_mute(uint32_t key) {
  // The toggle becomes an explicit unmute or mute bit from the current setting. If both bits are
  // set, unmute wins in the stored value and in the notice.
  if (key & KEYPAD_MUTE_TOGGLE)
    key |= get_params() && get_params()->audio_mute ? KEYPAD_UP_UNMUTE_REW : KEYPAD_DOWN_MUTE_FF;
  const bool unmute = key & KEYPAD_UP_UNMUTE_REW, mute = key & KEYPAD_DOWN_MUTE_FF;
  if (!unmute && !mute)
    return key;
  if (ParamBlock* p = get_params())
    ui_param_store(*p, offsetof(ParamBlock, audio_mute), uint8_t(unmute ? 0 : 3));
  // The setting is saved and applied even without a parameter block. While recording, the mute
  // label shows in the time line instead of a notice.
  param_save_and_apply();
  if (ui_state().recording.load()) {
    recording_time_refresh();
    overlay_flip();  // while paused no redraw of the time follows
  } else
    message_notice(message_text(unmute ? kMsgUnmute : kMsgMute));
  return key;
}

// ---- start-up ---------------------------------------------------------------------

void copy_secondary_overlays() {
  // Start-up copies each of the four overlays' font, background and position from the parameters
  // into the layout that position mode edits.
  for (int i = 0; i < 4; i++) {
    const SecondaryOverlayParams& sp = ui_params().dvr_secondary_overlay[i];
    SecondaryOverlay& o = ui_layout().overlays[i];
    o.font = sp.font;
    o.background = sp.background;
    o.x = sp.x;
    o.y = sp.y;
  }
}

// Shows the splash picture for "DVR.SplashScreenTime" seconds after its first
// picture, ending at the latest that time + 5 s after the output stream starts.
void show_splash() {
  // Skipped when the time is 0 or the picture file is missing.
  static const char* kSplash = "/usr/html/images/splash.jpg";
  struct stat st;
  const int seconds = ui_params().dvr_splash_screen_time;
  if (seconds == 0 || pf_stat(kSplash, &st) != 0)
    return;
  if (DisplayEnv* d = getDisplayEnv())
    d->mode.store(kDisplayIdle);
  playback_set_file(kSplash);
  if (ParamBlock* p = get_params())
    p->display_stream_format = 3;
  playback_set_last_picture_ts(0);
  playback_set_pause_state(0);
  stream_set_state_by_id(OUTPUT_STREAM, 1);
  // Sets the deadline in milliseconds: 3 seconds gives now + 8000.
  const int64_t latest = clock_mono_ms() + (int64_t(seconds) + 5) * 1000;
  // Ends on the first of these: quit; the deadline; the picture shown for seconds × 90000 ticks of
  // the 90 kHz clock (270000 for 3 s); pause state 3 or 4; or a key. The key is kept pending so
  // the dispatcher still handles it.
  while (quit_code_get() == kQuitRunning && clock_mono_ms() < latest) {
    const uint32_t shown = playback_last_picture_ts();
    if (shown && clock_90k() - shown >= uint32_t(seconds) * 90000u)
      break;
    const int pause = playback_pause_state();
    if (pause == 3 || pause == 4)
      break;
    if (const uint32_t key = dvr_wait_key(1)) {
      ui_pending_key_or(key);
      break;
    }
  }
  // The output stream stops and the file is cleared on every exit from the wait.
  stream_set_state_by_id(OUTPUT_STREAM, 0);
  playback_set_file("");
}

}  // namespace

bool ui_display_scaled() { return display_scaled(); }

// ---- calls from any thread ----------------------------------------------------------

void dvr_show_text(const char* text) {
  // The old notice is erased before the new one is drawn.
  erase_notice();
  draw_notice(text);
}

// Records the state, pauses or resumes video, and sets both status bits under their mask. It then
// posts a zero key, which the dispatcher treats as no command.
void dvr_set_recording_state(int record, int pause) {
  ui_state().recording.store(record != 0);
  ui_state().paused.store(pause);
  setVideoPause(0, uint8_t(pause ? 1 : 0));
  set_dvr_status((record ? kDvrRecording : 0) | (pause ? kDvrRecordingPaused : 0), kDvrRecording | kDvrRecordingPaused,
                 "dvr_set_recording_state");
  dvr_post_key(0);
}

void dvr_set_playback_state(int playing, int pause) {
  playback_set_pause_state(pause);
  set_dvr_status((pause ? kDvrPlaybackPaused : 0) | (playing ? kDvrPlaying : 0), kDvrPlaybackPaused | kDvrPlaying,
                 "dvr_set_playback_state");
  dvr_post_key(0);
}

// Returns 5 when the source has no directory or the file does not exist, 6 when the name was cut
// to fit, and 0 otherwise. The name and source are stored in every case.
int dvr_set_filename(int source, const char* name) {
  log_printf("%s: devid=%d filename=%s\n", "dvr_set_filename", source, name ? name : "");
  UiLayout& u = ui_layout();
  u.play_source = source;
  std::snprintf(u.play_name, sizeof u.play_name, "%s", name ? name : "");
  const std::string dir = filesys_getdir(source);
  if (dir.empty())
    return 5;
  // Every name a file system holds fits the stored name; a longer one was cut.
  if (std::strlen(u.play_name) != std::strlen(name ? name : ""))
    return 6;
  const std::string path = dir + "/" + u.play_name;
  struct stat st;
  return pf_stat(path.c_str(), &st) == 0 ? 0 : 5;
}

void request_reboot() { quit_code_set(kQuitReboot); }

// ---- status line ---------------------------------------------------------------------

void erase_status_line() { erase_status_text(); }

void drawTimeStatus(uint32_t ticks, const char* label) {
  UiLayout& u = ui_layout();
  erase_status_text();
  const bool icons = ui_params().dvr_status_icons != 0;
  // Ticks are 90 kHz: 324000000 per hour and 5400000 per minute, so 5580000 ticks print 0:01:02.
  // With icons, the label becomes a space and the icons are drawn over it.
  std::snprintf(u.status_text, sizeof u.status_text, "%s %d:%02d:%02d", icons ? " " : label,
                int(ticks / 324000000u), int(ticks / 5400000u % 60), int(ticks / 90000u % 60));
  draw_text_box(u.status_x, u.status_y, u.status_text);
  if (icons)
    draw_status_icons(label);
}

// Draws only while recording. When not paused, a hide_counter of 0 means the time is hidden, a
// positive counter erases it once it counts down to 0 (6 erases on the sixth call), and -1 never
// hides it. A paused recording always draws.
void recording_time_refresh() {
  UiState& s = ui_state();
  if (!s.recording.load())
    return;
  UiLayout& u = ui_layout();
  const bool paused = s.paused.load() != 0;
  if (!paused) {
    if (u.hide_counter == 0)
      return;
    if (u.hide_counter > 0 && --u.hide_counter == 0) {
      erase_status_text();
      return;
    }
  }
  const uint32_t duration = stream_state_duration(nullptr);
  if (ui_params().dvr_status_icons) {
    drawTimeStatus(duration, message_text(kMsgRec));
    return;
  }
  char label[60];
  const bool mute = ui_params().audio_mute != 0;
  std::snprintf(label, sizeof label, "%s%s%s", mute ? message_text(kMsgMuteLabel) : "", mute ? " " : "",
                message_text(paused ? 7 : 8));
  drawTimeStatus(duration, label);
}

// Uses the show bits: 4 draws the dot or pause icon, 1 hides the time at once, and 2 hides it
// after six refreshes, otherwise it stays. The gpio output follows the recording state.
void updateRecordingStatus() {
  UiState& s = ui_state();
  UiLayout& u = ui_layout();
  const bool recording = s.recording.load(), paused = s.paused.load() != 0;
  const int show = ui_params().dvr_recording_show;
  log_printf("%s: record=%d pause=%d timeout=%d\n", "updateRecordingStatus", int(recording), int(paused),
             u.hide_counter);
  if (!recording) {
    erase_status_text();
    erase_dot();
    gpio_set_outputs(get_params(), 0);
  } else if (!paused) {
    if (show & 4)
      overlay_draw_icon(kDotX, kDotY, kUiIcons[kIconRec], kRed565);
    gpio_set_outputs(get_params(), 1);
    if (show & 1) {
      u.hide_counter = 0;
      erase_status_text();
      overlay_flip();
    } else {
      u.hide_counter = (show & 2) ? 6 : -1;
    }
  } else if (show & 4) {
    erase_dot();
    overlay_draw_icon(kDotX, kDotY, kUiIcons[kIconPause], kRed565);
  }
  recording_time_refresh();
}

// Works under the notice lock, because dvr_show_text's callers share the text. The notice is
// right-aligned 20 pixels from the right and bottom edges, using text length × character width.
void overlay_notice(int show) {
  std::lock_guard<std::mutex> g(g_notice_text_lock);
  UiState& s = ui_state();
  const int w = ui_osd_width(), h = ui_osd_height();
  bool changed = false;
  if (s.notice_text[0]) {
    erase_text_box(w - 20 - osd_text_length(s.notice_text) * osd_char_w(), h - 20, s.notice_text);
    s.notice_text[0] = '\0';
    changed = true;
  }
  if (show && display_scaled()) {
    // The choice is 1 for the primary overlay only, 2 for a secondary overlay only and 3 for both,
    // and it picks one of the three messages starting at kMsgPrimaryOverlayOn.
    const int choice = (ui_layout().current_overlay ? 2 : 0) + (ui_params().video[0].osd.enabled ? 1 : 0);
    if (choice > 0) {
      std::snprintf(s.notice_text, sizeof s.notice_text, "%s", message_text(kMsgPrimaryOverlayOn - 1 + choice));
      draw_text_box(w - 20 - osd_text_length(s.notice_text) * osd_char_w(), h - 20, s.notice_text);
      changed = true;
    }
  }
  // Flips only when something was erased or drawn.
  if (changed)
    overlay_flip();
}

// ---- start-up and the dispatcher ---------------------------------------------------------

void dvr_ui_start() {
  // The message table is reset before the layout and language load. The splash runs before
  // passthrough starts. A key pending from the splash skips the flip, because the next step draws.
  message_table_reset();
  ui_update_layout();
  copy_secondary_overlays();
  load_language_file(ui_params().dvr_language);
  if (ui_params().recording_start_mode) {
    ui_state().record_start_ts.store(clock_90k());
    setVideoPause(0, 0);
  }
  show_splash();
  setDisplayPassthru();
  ui_state().started.store(true);
  overlay_notice(1);
  if (!ui_pending_key())
    overlay_flip();
}

void dvr_ui_step() {
  // Running is read from the record stream, not from the recorder's flag; the two are compared
  // below.
  uint32_t key = dvr_wait_key(1);
  int running = stream_get_state_by_id(RECORD_STREAM) == 1;
  UiState& s = ui_state();
  // A change of display standard can change scaling, so the notice is worked out again.
  if (DisplayEnv* d = getDisplayEnv(); d && d->standard.load() != s.display_std_seen) {
    s.display_std_seen = d->standard.load();
    overlay_notice(1);
  }
  if (filesys_storage_problem()) {
    storage_problem_menu();
    return;
  }
  // Without a key and without a recording there is nothing to do; a running stream here only gets
  // logged.
  if (!key && !s.recording.load()) {
    if (running)
      log_printf("recording state out of sync. shouldn't get here\n");
    return;
  }
  if (gpio_get_blink_xled())
    return;
  // The exchange clears the click, so one click opens one main menu, which reads the stream state
  // afresh.
  if (key == DVR_KEY_MOUSE_EVENT && s.pointer_click.exchange(false)) {
    with_menu_bit("DVR_KEY_MOUSE_EVENT", [] { main_menu(stream_get_state_by_id(RECORD_STREAM) == 1); });
  } else if (key & KEYPAD_MENU_OK) {
    main_menu(running);
  }
  // DVR_KEY_RECORD becomes the stop key when Escape is disabled and the record/pause key
  // otherwise, then flows through the keypad steps.
  if (key == DVR_KEY_RECORD)
    key = ui_params().dvr_esc_disabled ? KEYPAD_REC_STOP : KEYPAD_RECORD_PAUSE;
  // The keypad bits below never occur in the whole codes of step 11.
  key = dispatch_recording(key, running);
  key = dispatch_mute(key);
  if (key & (KEYPAD_SNAPSHOT | KEYPAD_UP_SNAPSHOT))
    take_snapshot();
  dispatch_exact(key);
}
