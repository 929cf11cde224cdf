// The "== Advanced Options ==" menu of the K key: the Back row, the external
// ports, the parameter actions, the status line's look and place, the menu
// look and the keyboard. Rows are rebuilt from the live settings before every
// display; leaving with Back saves and applies them.
#include <algorithm>
#include <cstdio>

#include "core/message_text.h"
#include "core/param_store.h"
#include "ui/language.h"
#include "ui/menu.h"
#include "ui/message_ids.h"
#include "ui/osd_planes.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"

namespace {

constexpr int kRowChars = 59;
constexpr uint8_t kRecHidden = 0x1;  // "DVR_RecordingShow": the recording time is not shown
constexpr uint8_t kRecHide5s = 0x2;  // shown for 5 s after a start
constexpr uint8_t kRecRedDot = 0x4;  // the red dot beside the status line
constexpr const char* kStatusSample = "STATUS MSG";

const char* enabled_text(bool on) { return message_text(on ? kMsgEnabled : kMsgDisabled); }

// ---- the small pickers ---------------------------------------------------------------

void params_actions_menu() {
  int choice = 1;
  for (;;) {
    const char* items[4] = {"== Reset/Save/Load Params ==", message_text(kMsgResetParams), message_text(kMsgSaveParams),
                            message_text(kMsgLoadParams)};
    choice = show_menu(items, 4, choice);
    if (choice == 1)
      reset_params();
    else if (choice == 2)
      save_config_action();
    else if (choice == 3)
      load_config_action();
    else
      return;
  }
}

void menu_alpha_menu() {
  const char* items[9] = {"== Menu Alpha ==", "0 - Transparent", "1", "2", "3", "4", "5", "6", "7 - Opaque"};
  const int r = show_menu(items, 9, ui_params().dvr_menu_alpha + 1);
  if (r < 1)
    return;
  ui_params().dvr_menu_alpha = uint8_t(r - 1);
  ui_layout().menu_alpha = r - 1;
}

void audio_configuration_menu() {
  const char* items[6] = {"== Audio Configuration ==", "Unknown", "7275", "7283", "7295", "7247"};
  const int r = show_menu(items, 6, ui_params().dvr_audio_cfg + 1);
  if (r >= 1)
    ui_params().dvr_audio_cfg = uint8_t(r - 1);
}

void keyboard_layout_menu() {
  const char* items[3] = {"== Keyboard Layout ==", "US", "UK"};
  const int r = show_menu(items, 3, ui_params().dvr_keyboard_layout + 1);
  if (r >= 1)
    ui_params().dvr_keyboard_layout = uint8_t(r - 1);
}

void menu_text_size_menu() {
  const int size = text_size_menu(ui_params().dvr_menu_text_size, false);
  ui_params().dvr_menu_text_size = uint8_t(size);
  osd_set_cell_size(size);
}

void splash_time_menu() {
  const char* items[12] = {"== Splash Screen Time ==", "Disabled", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  const int r = show_menu(items, 12, std::min<int>(ui_params().dvr_splash_screen_time, 10) + 1);
  if (r >= 1)
    ui_params().dvr_splash_screen_time = uint8_t(r - 1);
}

// ---- the status position ---------------------------------------------------------------

struct StatusPlace {
  int x = 20;
  int y = 20;
  int step = 5;  // coarse 5 px, fine 1 px
};

void move_status(StatusPlace& s, int row) {
  const int max_y = ui_osd_height() - 19, max_x = ui_osd_width();
  switch (row) {
    case 1: s.y = std::max(s.y - s.step, 5); break;
    case 2: s.y = std::min(s.y + s.step, max_y); break;
    case 3: s.x = std::max(s.x - s.step, 5); break;
    case 4: s.x = std::min(s.x + s.step, max_x); break;
    case 5: s.step = s.step == 5 ? 1 : 5; break;
    case 6: s.x = s.y = 20; break;
    default: break;
  }
}

void status_position_menu() {
  ui_update_layout();
  StatusPlace s;
  s.x = ui_layout().status_x;
  s.y = ui_layout().status_y;
  int choice = 1;
  for (;;) {
    const char* items[7] = {"== Status Message Position ==", message_text(kMsgMoveUp), message_text(kMsgMoveDown),
                            message_text(kMsgMoveLeft), message_text(kMsgMoveRight),
                            s.step == 5 ? "Movement : Coarse (5 px)" : "Movement : Fine (1 px)", "Reset to default"};
    draw_text_box(s.x, s.y, kStatusSample);
    choice = show_menu(items, 7, choice);
    erase_text_box(s.x, s.y, kStatusSample);
    if (choice == 0)
      break;
    move_status(s, choice);
  }
  overlay_flip();
  ui_params().dvr_status_x = uint16_t(s.x);
  ui_params().dvr_status_y = uint16_t(s.y);
  param_save_and_apply();
  ui_update_layout();
}

// ---- the rows ----------------------------------------------------------------------------

const char* back_option_text(uint8_t option) {
  return message_text(option == 1 ? kMsgBackOnBottom : option == 2 ? kMsgBackOnTop : kMsgBackOff);
}

const char* rec_status_text(uint8_t show) {
  if (show & kRecHidden)
    return message_text(kMsgDisabled);
  return show & kRecHide5s ? "Hide 5sec" : message_text(kMsgEnabled);
}

// Enabled -> Disabled -> Hide 5sec -> Enabled; the other bits stay.
uint8_t next_rec_status(uint8_t show) {
  if (show & kRecHidden)
    return uint8_t((show & ~kRecHidden) | kRecHide5s);
  if (show & kRecHide5s)
    return uint8_t(show & ~kRecHide5s);
  return uint8_t(show | kRecHidden);
}

const char* menu_text_size_name(uint8_t size) {
  static const char* const kNames[4] = {"default", "8x13", "16x16", "19x32"};
  return size >= 1 && size <= 3 ? kNames[size] : kNames[0];
}

constexpr int kOptionRows = 15;
using RowText = void (*)(char* out, size_t size, const ParamBlock& p);
using RowAction = void (*)(ParamBlock& p);

void pair(char* out, size_t size, const char* name, const char* value) {
  std::snprintf(out, size, "%s : %s", name, value);
}

// Rows that show a value.
void back_option_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, message_text(kMsgBackMenuOption), back_option_text(p.keys_menu_back_option));
}
void ext_ports_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, message_text(kMsgExternalUsbPorts), enabled_text(!p.dvr_disable_ext_ports));
}
void params_menu_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, message_text(kMsgResetSaveLoadMenu), enabled_text(!p.dvr_hide_params_menu));
}
void rec_status_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, "REC Status", rec_status_text(p.dvr_recording_show));
}
void red_dot_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, "Show Status Red Dot", enabled_text(p.dvr_recording_show & kRecRedDot));
}
void status_icons_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, "Status Icons", enabled_text(p.dvr_status_icons));
}
void esc_row(char* o, size_t n, const ParamBlock& p) {
  pair(o, n, "Esc stops recording", enabled_text(!p.dvr_esc_disabled));
}
void keyboard_row(char* o, size_t n, const ParamBlock& p) {
  const uint8_t l = p.dvr_keyboard_layout;
  pair(o, n, "Keyboard layout", l == 0 ? "US" : l == 1 ? "UK" : "err");
}
void text_size_row(char* o, size_t n, const ParamBlock& p) {
  std::snprintf(o, n, "Menu Text Size: %s", menu_text_size_name(p.dvr_menu_text_size));
}

// Rows that change a setting in place.
void step_back_option(ParamBlock& p) {
  p.keys_menu_back_option = uint8_t(p.keys_menu_back_option >= 2 ? 0 : p.keys_menu_back_option + 1);
}
void toggle_ext_ports(ParamBlock& p) { p.dvr_disable_ext_ports = !p.dvr_disable_ext_ports; }
void toggle_params_menu(ParamBlock& p) { p.dvr_hide_params_menu = !p.dvr_hide_params_menu; }
void cycle_rec_status(ParamBlock& p) { p.dvr_recording_show = next_rec_status(p.dvr_recording_show); }
void toggle_red_dot(ParamBlock& p) { p.dvr_recording_show = uint8_t(p.dvr_recording_show ^ kRecRedDot); }
void toggle_status_icons(ParamBlock& p) { p.dvr_status_icons = !p.dvr_status_icons; }
void toggle_esc(ParamBlock& p) { p.dvr_esc_disabled = !p.dvr_esc_disabled; }

// Rows that open a menu or run an action.
void open_params_actions(ParamBlock&) { params_actions_menu(); }
void open_status_position(ParamBlock&) { status_position_menu(); }
void open_menu_alpha(ParamBlock&) { menu_alpha_menu(); }
void run_create_english(ParamBlock&) { create_english_txt(); }
void open_audio_configuration(ParamBlock&) { audio_configuration_menu(); }
void open_keyboard_layout(ParamBlock&) { keyboard_layout_menu(); }
void open_text_size(ParamBlock&) { menu_text_size_menu(); }
void open_splash_time(ParamBlock&) { splash_time_menu(); }

struct OptionRow {
  const char* label;  // the row's fixed text, or null when text formats it
  RowText text;
  RowAction choose;
};

const OptionRow kOptionTable[kOptionRows] = {
    {nullptr, back_option_row, step_back_option},
    {nullptr, ext_ports_row, toggle_ext_ports},
    {nullptr, params_menu_row, toggle_params_menu},
    {"Reset/Save/Load Params...", nullptr, open_params_actions},
    {nullptr, rec_status_row, cycle_rec_status},
    {nullptr, red_dot_row, toggle_red_dot},
    {"Status Message Position...", nullptr, open_status_position},
    {nullptr, status_icons_row, toggle_status_icons},
    {"Menu Alpha...", nullptr, open_menu_alpha},
    {nullptr, esc_row, toggle_esc},
    {"Create English.txt", nullptr, run_create_english},
    {"Audio Configuration...", nullptr, open_audio_configuration},
    {nullptr, keyboard_row, open_keyboard_layout},
    {nullptr, text_size_row, open_text_size},
    {"Splash Screen Time", nullptr, open_splash_time},
};

}  // namespace

void advanced_options_menu() {
  char rows[kOptionRows][kRowChars];
  int choice = 1;
  for (;;) {
    const char* items[kOptionRows + 1] = {"== Advanced Options =="};
    for (int i = 0; i < kOptionRows; i++) {
      const OptionRow& r = kOptionTable[i];
      if (r.label)
        std::snprintf(rows[i], sizeof rows[i], "%s", r.label);
      else
        r.text(rows[i], sizeof rows[i], ui_params());
      items[i + 1] = rows[i];
    }
    choice = show_menu(items, kOptionRows + 1, choice);
    if (choice < 1)
      break;
    kOptionTable[choice - 1].choose(ui_params());
  }
  param_save_and_apply();
}
