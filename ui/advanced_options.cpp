// The "== Advanced Options ==" menu of the K key: the Back row, the external
// ports, the parameter actions, the status line's look and place, the menu
// look and the keyboard. Rows are rebuilt from the live settings before every
// display; leaving with Back saves and applies them.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "core/message_ids.h"
#include "core/param_store.h"
#include "ui/language.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"

namespace {

// Builds the Advanced Options menu as a constexpr table of setup rows. Each row either formats its
// current value from the live parameter block into a buffer or shows a fixed label, and its choose
// function changes that value in place or opens a submenu. Every choose function here returns
// false. The pickers use show_menu, whose item 0 is the title, so a setting n is preselected as
// item n + 1 and a pick r stores r - 1. The status position page works on g_status: it draws a
// sample box before each display and stores the place when left.
constexpr int kRowChars = 59;
constexpr uint8_t kRecHidden = 0x1;  // "DVR_RecordingShow": the recording time is not shown
constexpr uint8_t kRecHide5s = 0x2;  // shown for 5 s after a start
constexpr uint8_t kRecRedDot = 0x4;  // the red dot beside the status line
constexpr const char* kStatusSample = "STATUS MSG";

const char* enabled_text(bool on) { return message_text(on ? kMsgEnabled : kMsgDisabled); }

// ---- the small pickers ---------------------------------------------------------------

bool choose_reset_params() {
  reset_params();
  return false;
}
bool choose_save_params() {
  save_config_action();
  return false;
}
bool choose_load_params() {
  load_config_action();
  return false;
}

constexpr SetupRow kParamsActionRows[] = {
    {.choose = choose_reset_params, .message = kMsgResetParams},
    {.choose = choose_save_params, .message = kMsgSaveParams},
    {.choose = choose_load_params, .message = kMsgLoadParams},
};

void params_actions_menu() {
  setup_run_titled_page("== Reset/Save/Load Params ==", kParamsActionRows, std::size(kParamsActionRows), false);
}

void menu_alpha_menu() {
  const char* items[9] = {"== Menu Alpha ==", "0 - Transparent", "1", "2", "3", "4", "5", "6", "7 - Opaque"};
  // Picking "3" gives r = 4 and alpha 3. A result below 1 leaves the setting alone. The alpha goes
  // both to the saved parameters and to the live layout, so the change shows at once.
  const int r = show_menu(items, 9, ui_params().dvr_menu_alpha + 1);
  if (r < 1)
    return;
  ui_params().dvr_menu_alpha = uint8_t(r - 1);
  ui_layout().menu_alpha = r - 1;
}

void audio_configuration_menu() {
  const char* items[6] = {"== Audio Configuration ==", "Unknown", "7275", "7283", "7295", "7247"};
  // The audio setting is the item's index minus one, for example "7275", r = 2, stores 1; the item
  // names are shown as they stand.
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
  // The result of text_size_menu is always stored and applied to the cell size, even when it
  // equals the old size.
  const int size = text_size_menu(ui_params().dvr_menu_text_size, false);
  ui_params().dvr_menu_text_size = uint8_t(size);
  osd_set_cell_size(size);
}

void splash_time_menu() {
  const char* items[12] = {"== Splash Screen Time ==", "Disabled", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  // A stored time above 10 preselects the "10" item: 25 gives min 10, then item 11, the last of
  // the 12.
  const int r = show_menu(items, 12, std::min<int>(ui_params().dvr_splash_screen_time, 10) + 1);
  if (r >= 1)
    ui_params().dvr_splash_screen_time = uint8_t(r - 1);
}

// ---- the status position ---------------------------------------------------------------

// The place the status line is being moved to, and the sample box drawn there.
struct StatusPlace {
  int x = 20;
  int y = 20;
  int step = 5;  // coarse 5 px, fine 1 px
  bool drawn = false;
  int drawn_x = 0;
  int drawn_y = 0;
};

StatusPlace g_status;  // the overlay thread's, while the menu is open

// The box is erased where it was drawn, not at g_status.x/y, because the move rows change those
// before the next draw.
void erase_status_sample() {
  if (g_status.drawn)
    erase_text_box(g_status.drawn_x, g_status.drawn_y, kStatusSample);
  g_status.drawn = false;
}

// Erasing first means moving the place leaves no old box behind.
void draw_status_sample() {
  erase_status_sample();
  draw_text_box(g_status.x, g_status.y, kStatusSample);
  g_status.drawn = true;
  g_status.drawn_x = g_status.x;
  g_status.drawn_y = g_status.y;
}

bool status_up() {
  // The top edge stops at 5 px: y = 8 with a coarse step gives max(3, 5) = 5.
  g_status.y = std::max(g_status.y - g_status.step, 5);
  return false;
}
bool status_down() {
  // The bottom stops 19 px above the overlay's height: at a height of 720, y never passes 701.
  g_status.y = std::min(g_status.y + g_status.step, ui_osd_height() - 19);
  return false;
}
bool status_left() {
  g_status.x = std::max(g_status.x - g_status.step, 5);
  return false;
}
bool status_right() {
  g_status.x = std::min(g_status.x + g_status.step, ui_osd_width());
  return false;
}
void status_step_row(char* o, size_t n) {
  std::snprintf(o, n, "%s", g_status.step == 5 ? "Movement : Coarse (5 px)" : "Movement : Fine (1 px)");
}
bool toggle_status_step() {
  g_status.step = g_status.step == 5 ? 1 : 5;
  return false;
}
bool reset_status_place() {
  g_status.x = g_status.y = 20;
  return false;
}

// Leaving: the sample goes and the place is stored, saved and laid out.
void keep_status_place() {
  // The sample is erased and the overlay flipped before saving, so the stored layout is drawn
  // without it.
  erase_status_sample();
  overlay_flip();
  ui_params().dvr_status_x = uint16_t(g_status.x);
  ui_params().dvr_status_y = uint16_t(g_status.y);
  param_save_and_apply();
  ui_update_layout();
}

constexpr SetupRow kStatusRows[] = {
    {.choose = status_up, .message = kMsgMoveUp},
    {.choose = status_down, .message = kMsgMoveDown},
    {.choose = status_left, .message = kMsgMoveLeft},
    {.choose = status_right, .message = kMsgMoveRight},
    {.text = status_step_row, .choose = toggle_status_step},
    {.choose = reset_status_place, .label = "Reset to default"},
};

void status_position_menu() {
  ui_update_layout();
  // Every opening starts from the freshly updated layout with the coarse step and nothing drawn,
  // because the brace assignment resets the other fields to their defaults.
  g_status = {.x = ui_layout().status_x, .y = ui_layout().status_y};
  setup_run({.title = "== Status Message Position ==",
             .rows = kStatusRows,
             .before_each = draw_status_sample,
             .after = keep_status_place});
}

// ---- the rows ----------------------------------------------------------------------------

const char* back_option_text(uint8_t option) {
  // 1 is bottom and 2 is top; any other value reads as off.
  return message_text(option == 1 ? kMsgBackOnBottom : option == 2 ? kMsgBackOnTop : kMsgBackOff);
}

const char* rec_status_text(uint8_t show) {
  if (show & kRecHidden)
    return message_text(kMsgDisabled);
  return show & kRecHide5s ? "Hide 5sec" : message_text(kMsgEnabled);
}

// Enabled -> Disabled -> Hide 5sec -> Enabled; the other bits stay.
uint8_t next_rec_status(uint8_t show) {
  // With the red dot set (0x4), the cycle runs 0x4 enabled, 0x5 disabled, 0x6 hide 5 s, then 0x4
  // again. A byte with both 0x1 and 0x2 set reads as disabled and steps to 0x2.
  if (show & kRecHidden)
    return uint8_t((show & ~kRecHidden) | kRecHide5s);
  if (show & kRecHide5s)
    return uint8_t(show & ~kRecHide5s);
  return uint8_t(show | kRecHidden);
}

const char* menu_text_size_name(uint8_t size) {
  static const char* const kNames[4] = {"default", "8x13", "16x16", "19x32"};
  // 0 and anything above 3 show as "default".
  return size >= 1 && size <= 3 ? kNames[size] : kNames[0];
}

// Caps a row at kRowChars, so snprintf writes at most 58 characters and the terminating NUL, even
// when the caller's buffer is larger.
size_t row_size(size_t size) { return std::min(size, size_t(kRowChars)); }

void pair(char* out, size_t size, const char* name, const char* value) {
  std::snprintf(out, row_size(size), "%s : %s", name, value);
}

// Rows that show a value; choosing one changes it in place.
void back_option_row(char* o, size_t n) {
  pair(o, n, message_text(kMsgBackMenuOption), back_option_text(ui_params().keys_menu_back_option));
}
bool step_back_option() {
  ParamBlock& p = ui_params();
  // Steps 0, 1, 2 and back to 0; a stored value above 2 also restarts at 0.
  p.keys_menu_back_option = uint8_t(p.keys_menu_back_option >= 2 ? 0 : p.keys_menu_back_option + 1);
  return false;
}
void ext_ports_row(char* o, size_t n) {
  // The stored flag means disabled, so it is negated to show "Enabled" when the ports are on.
  pair(o, n, message_text(kMsgExternalUsbPorts), enabled_text(!ui_params().dvr_disable_ext_ports));
}
bool toggle_ext_ports() {
  ui_params().dvr_disable_ext_ports = !ui_params().dvr_disable_ext_ports;
  return false;
}
void params_menu_row(char* o, size_t n) {
  pair(o, n, message_text(kMsgResetSaveLoadMenu), enabled_text(!ui_params().dvr_hide_params_menu));
}
bool toggle_params_menu() {
  ui_params().dvr_hide_params_menu = !ui_params().dvr_hide_params_menu;
  return false;
}
void rec_status_row(char* o, size_t n) { pair(o, n, "REC Status", rec_status_text(ui_params().dvr_recording_show)); }
bool cycle_rec_status() {
  ui_params().dvr_recording_show = next_rec_status(ui_params().dvr_recording_show);
  return false;
}
void red_dot_row(char* o, size_t n) {
  // The masked value 4 converts to true for enabled_text.
  pair(o, n, "Show Status Red Dot", enabled_text(ui_params().dvr_recording_show & kRecRedDot));
}
bool toggle_red_dot() {
  // XOR flips only the red-dot bit and keeps the two display bits.
  ui_params().dvr_recording_show = uint8_t(ui_params().dvr_recording_show ^ kRecRedDot);
  return false;
}
void status_icons_row(char* o, size_t n) { pair(o, n, "Status Icons", enabled_text(ui_params().dvr_status_icons)); }
bool toggle_status_icons() {
  ui_params().dvr_status_icons = !ui_params().dvr_status_icons;
  return false;
}
void esc_row(char* o, size_t n) { pair(o, n, "Esc stops recording", enabled_text(!ui_params().dvr_esc_disabled)); }
bool toggle_esc() {
  ui_params().dvr_esc_disabled = !ui_params().dvr_esc_disabled;
  return false;
}

// Rows that open a menu or run an action: a fixed label, or a text showing the value the menu sets.
template <void (*Open)()>
bool open_menu() {
  Open();
  return false;
}
void keyboard_row(char* o, size_t n) {
  const uint8_t l = ui_params().dvr_keyboard_layout;
  // Only 0 and 1 have names; any other stored layout shows "err".
  pair(o, n, "Keyboard layout", l == 0 ? "US" : l == 1 ? "UK" : "err");
}
void text_size_row(char* o, size_t n) {
  // Formats without pair, so this row reads "Menu Text Size: ..." rather than "name : value", and
  // it is capped the same way.
  std::snprintf(o, row_size(n), "Menu Text Size: %s", menu_text_size_name(ui_params().dvr_menu_text_size));
}
void create_english() { create_english_txt(); }

constexpr SetupRow kOptionRows[] = {
    {.text = back_option_row, .choose = step_back_option},
    {.text = ext_ports_row, .choose = toggle_ext_ports},
    {.text = params_menu_row, .choose = toggle_params_menu},
    {.choose = open_menu<params_actions_menu>, .label = "Reset/Save/Load Params..."},
    {.text = rec_status_row, .choose = cycle_rec_status},
    {.text = red_dot_row, .choose = toggle_red_dot},
    {.choose = open_menu<status_position_menu>, .label = "Status Message Position..."},
    {.text = status_icons_row, .choose = toggle_status_icons},
    {.choose = open_menu<menu_alpha_menu>, .label = "Menu Alpha..."},
    {.text = esc_row, .choose = toggle_esc},
    {.choose = open_menu<create_english>, .label = "Create English.txt"},
    {.choose = open_menu<audio_configuration_menu>, .label = "Audio Configuration..."},
    {.text = keyboard_row, .choose = open_menu<keyboard_layout_menu>},
    {.text = text_size_row, .choose = open_menu<menu_text_size_menu>},
    {.choose = open_menu<splash_time_menu>, .label = "Splash Screen Time"},
};

}  // namespace

void advanced_options_menu() {
  // The rows are rebuilt from the parameters on each display, so values changed in submenus show
  // on return.
  setup_run_titled_page("== Advanced Options ==", kOptionRows, std::size(kOptionRows), true);
}
