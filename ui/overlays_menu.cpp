// The "== Overlays ==" menu: the primary overlay (burn-in channel 0's text
// line) and its setup, the choice of the secondary overlay and each secondary
// overlay's setup (text, file, size, background, position).
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "capture/burnin.h"
#include "capture/capture_mode.h"
#include "core/message_text.h"
#include "core/param_store.h"
#include "platform/dmai/dmai.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
#include "ui/message_ids.h"
#include "ui/osd_draw.h"
#include "ui/osd_planes.h"
#include "ui/secondary_overlay.h"
#include "ui/setup_internal.h"
#include "ui/text_entry.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"

namespace {

constexpr int kStep = 10;
constexpr int kEdgeMargin = 10;
constexpr int kRowMaxX = 1920;      // "DVR_SecondaryOverlay[n].x", "Video[0].OSD.X"
constexpr int kRowMaxY = 1080;      // "DVR_SecondaryOverlay[n].y"
constexpr int kRowMaxOsdY = 1200;   // "Video[0].OSD.Y"
constexpr int kCustomTexts = 5;
constexpr int kCustomTextMax = 39;  // the 40-byte field and its terminator
constexpr int kMessageMax = 40;     // a chosen text row becomes the message

const char* const kFontNames[4] = {"8x13", "16x16", "19x32", "38x64"};

const char* font_name(int font) { return kFontNames[std::clamp(font, 1, 4) - 1]; }
bool has_text_input() { return input_keyboard_present() || input_pointer_present(); }

struct Limits {
  int width;
  int height;
};

Limits capture_limits() {
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  return {in.width, in.height};
}

// A secondary overlay moves within the forced display standard's frame, else the capture frame.
Limits secondary_limits() {
  Limits l = capture_limits();
  if (const int std = ui_params().display_standard) {
    BufferGfx_Dimensions dim{};
    if (BufferGfx_calcDimensions(std, ColorSpace_UYVY, &dim) == Dmai_EOK)
      l = {dim.width, dim.height};
  }
  return {std::min(l.width, kRowMaxX), std::min(l.height, kRowMaxY)};
}

// Moves a position 10 pixels by the move row (0 up, 1 down, 2 left, 3 right) within 0..limits.
void move_by_row(int row, int& x, int& y, Limits l) {
  switch (row) {
    case 0: y = std::max(y - kStep, 0); break;
    case 1: y = std::clamp(y + kStep, 0, std::max(l.height, 0)); break;
    case 2: x = std::max(x - kStep, 0); break;
    default: x = std::clamp(x + kStep, 0, std::max(l.width, 0)); break;
  }
}

// A capture position on the OSD (the display's scaling).
OsdRect scaled_rect(int x, int y, int width, int height) {
  const Limits cap = capture_limits();
  const int ow = ui_osd_width(), oh = ui_osd_height();
  OsdRect r;
  r.x = cap.width > 0 ? int(int64_t(x) * ow / cap.width) : x;
  r.y = cap.height > 0 ? int(int64_t(y) * oh / cap.height) : y;
  r.width = std::max(0, std::min(width, ow - r.x));
  r.height = std::max(0, std::min(height, oh - r.y));
  return r;
}

// ---- background menus ----------------------------------------------------------------

struct Choice {
  int message;
  int value;
};

// A menu of choices titled "== Overlay Background =="; the value chosen, or current on Back.
int background_menu(const Choice* choices, int count, int current) {
  std::vector<const char*> items{message_text(kMsgOverlayBackgroundMenu)};
  int initial = 1;
  for (int i = 0; i < count; i++) {
    items.push_back(message_text(choices[i].message));
    if (choices[i].value == current)
      initial = i + 1;
  }
  const int r = show_menu(items.data(), int(items.size()), initial);
  return r > 0 ? choices[r - 1].value : current;
}

constexpr Choice kSecondaryBackgrounds[] = {{kMsgBackgroundBlack, 0},
                                           {kMsgBackgroundTransparent, 1},
                                           {kMsgBackgroundTransparentBlack, 4},
                                           {kMsgBackgroundWhite, 5},
                                           {kMsgBackgroundBlue, 6}};
constexpr Choice kPrimaryBackgrounds[] = {{kMsgBackgroundBlack, 0},
                                         {kMsgBackgroundTransparent, 1},
                                         {kMsgBackgroundHalfBlack, 2},
                                         {kMsgBackgroundThreeQuartersBlack, 3},
                                         {kMsgBackgroundTransparentBlack, 4},
                                         {kMsgBackgroundWhite, 5},
                                         {kMsgBackgroundOutline, 6}};

// ---- secondary overlay setup -------------------------------------------------------------

enum SecondarySetupRow { kSetupEdit = 1, kSetupLoad, kSetupSave, kSetupSize, kSetupBackground, kSetupUp, kSetupDown,
                         kSetupLeft, kSetupRight, kSetupTopLeft, kSetupRows };

void edit_overlay(int n) {
  if (!has_text_input()) {
    message_notice(message_text(kMsgConnectKeyboard));
    return;
  }
  const int shown = ui_layout().current_overlay;
  select_secondary_overlay(0);
  std::vector<char> text = secondary_overlay_text(n);
  overlay_text_editor(text, message_text(n == 1 ? kMsgEnterTitle : n == 2 ? kMsgEnterCodes : kMsgEnterFree));
  secondary_overlay_set_text(n, std::move(text));
  select_secondary_overlay(shown);
}

// Shows "%s %s..." while an operation runs, then "%s %s." with its outcome.
void file_operation(int n, int doing, int failed, int done, bool ok_when_nonnegative, int (*op)(int)) {
  char text[96];
  std::snprintf(text, sizeof text, "%.40s %.40s...", message_text(doing), overlay_file_name(n));
  draw_notice(text);
  const int rc = op(n);
  erase_notice();
  const bool ok = ok_when_nonnegative ? rc >= 0 : rc == 0;
  std::snprintf(text, sizeof text, "%.40s %.40s.", message_text(ok ? done : failed), overlay_file_name(n));
  message_notice(text);
}

void save_file(int n) { file_operation(n, kMsgSaving, kMsgFailedToSave, kMsgSavedDone, true, save_overlay); }
void load_file(int n) { file_operation(n, kMsgLoading, kMsgFailedToLoad, kMsgLoadedDone, false, read_overlay_file); }

// The overlay's area while the display is scaled: 32 characters by 15 lines of the menu font.
struct Shade {
  bool on = false;
  OsdRect rect;
  void draw(const SecondaryOverlay& o) {
    clear();
    if (!ui_display_scaled())
      return;
    rect = scaled_rect(o.x, o.y, kOverlayLineChars * osd_char_w(), 15 * osd_font_h());
    fillSquare(rect, 0, 2);
    on = true;
  }
  void clear() {
    if (on)
      fillSquare(rect, 0, 0);
    on = false;
  }
};

// One row of the setup menu; true when it changed the overlay.
bool setup_row(int n, int row) {
  SecondaryOverlay& o = ui_layout().overlays[n - 1];
  switch (row) {
    case kSetupEdit:
      edit_overlay(n);
      if (n == 2)
        save_file(n);
      return true;
    case kSetupLoad: load_file(n); return true;
    case kSetupSave: save_file(n); return false;
    case kSetupSize: o.font = text_size_menu(o.font, true); return true;
    case kSetupBackground:
      o.background = background_menu(kSecondaryBackgrounds, 5, o.background);
      return true;
    case kSetupTopLeft:
      o.x = kStep;
      o.y = kStep;
      return true;
    default: {
      int x = o.x, y = o.y;
      move_by_row(row - kSetupUp, x, y, secondary_limits());
      o.x = x;
      o.y = y;
      return true;
    }
  }
}

// ---- primary overlay setup ------------------------------------------------------------

OsdTextSettings& primary() { return ui_params().video[0].osd; }

void apply_primary() {
  osdApplyParams(0, &primary());
  osdCopyChannel(0, 3);
}

// The primary text in a box at its scaled position while the display is scaled.
struct Preview {
  bool on = false;
  OsdRect rect;
  void draw() {
    clear();
    if (!ui_display_scaled())
      return;
    const OsdTextSettings& s = primary();
    static constexpr int kAlpha[] = {7, 0, 3};
    const int alpha = s.transparent < 3 ? kAlpha[s.transparent] : 5;
    const int chars = std::clamp(osd_text_length(s.message), 1, 60);
    rect = scaled_rect(s.x, s.y, chars * osd_char_w(), osd_font_h());
    fillSquare(rect, 0, alpha);
    OsdRect at = rect;
    overlay_draw_text(&at, s.message, std::min(chars, rect.width / std::max(osd_char_w(), 1)), 0xFFFFFFFFu);
    on = true;
  }
  void clear() {
    if (on)
      fillSquare(rect, 0, 0);
    on = false;
  }
};

void set_message(const char* text) {
  std::snprintf(primary().message, sizeof primary().message, "%.*s", kMessageMax, text);
}

void primary_text_menu() {
  ParamBlock& p = ui_params();
  std::vector<const char*> items{message_text(kMsgSelectOverlayTextMenu), "^d ^t", "^d", "^t"};
  for (int i = 0; i < kCustomTexts; i++)
    if (p.dvr_overlay_text[i][0])
      items.push_back(p.dvr_overlay_text[i]);
  int initial = 1;
  for (size_t i = 1; i < items.size(); i++)
    if (std::strcmp(items[i], primary().message) == 0)
      initial = int(i);
  const int r = show_menu(items.data(), int(items.size()), initial);
  if (r > 0) {
    char chosen[kMessageMax + 1];
    std::snprintf(chosen, sizeof chosen, "%s", items[size_t(r)]);
    set_message(chosen);
  }
}

void custom_text_menu() {
  ParamBlock& p = ui_params();
  for (int initial = 1;;) {
    std::vector<const char*> items{message_text(kMsgCustomTextMenu)};
    for (int i = 0; i < kCustomTexts; i++)
      items.push_back(p.dvr_overlay_text[i][0] ? p.dvr_overlay_text[i] : message_text(kMsgCustomText1 + i));
    const int r = show_menu(items.data(), int(items.size()), initial);
    if (r <= 0)
      return;
    initial = r;
    char* field = p.dvr_overlay_text[r - 1];
    if (!has_text_input()) {
      if (!field[0]) {
        message_notice(message_text(kMsgConnectKeyboard));
        continue;
      }
      set_message(field);
      return;
    }
    char text[kCustomTextMax + 1];
    std::snprintf(text, sizeof text, "%s", field);
    if (text_entry_dialog(message_text(kMsgEnterText), text, kCustomTextMax) == 0) {
      std::snprintf(field, sizeof p.dvr_overlay_text[0], "%s", text);
      if (text[0])
        set_message(text);
    }
  }
}

// A menu of format names; the index chosen, or current on Back.
uint8_t format_menu(int title, const char* const* names, int count, uint8_t current) {
  std::vector<const char*> items{message_text(title)};
  items.insert(items.end(), names, names + count);
  const int r = show_menu(items.data(), int(items.size()), current + 1);
  return r > 0 ? uint8_t(r - 1) : current;
}

const char* const kDateFormats[] = {"MM-DD-YYYY", "DD-MM-YYYY", "MM-DD-YY",     "DD-MM-YY",   "MMM-DD-YYYY",
                                    "DD-MMM-YYYY", "MMM-DD-YY", "DD-MMM-YY",    "MMM DD, YYYY", "DDMMMYYYY",
                                    "MMM DD, YY",  "DDMMMYY",   "YYYYMMDD",     "YYYYMMMDD"};
const char* const kTimeFormats[] = {"HH:MM:SS", "HH:MM:SS.S", "HH:MM:SS.SS", "HH:MM:SS.SSS",
                                    "HH:MM",    "HH:MM AM/PM", "HH:MM a/p"};

enum PrimaryRow { kPrimText = 1, kPrimCustom, kPrimDate, kPrimTime, kPrimSize, kPrimBackground, kPrimUp, kPrimDown,
                  kPrimLeft, kPrimRight, kPrimTopLeft, kPrimRows };

void primary_row(int row) {
  OsdTextSettings& s = primary();
  ParamBlock& p = ui_params();
  switch (row) {
    case kPrimText: primary_text_menu(); break;
    case kPrimCustom: custom_text_menu(); break;
    case kPrimDate: s.date_format = format_menu(kMsgSelectDateFormatMenu, kDateFormats, 14, s.date_format); break;
    case kPrimTime: s.time_format = format_menu(kMsgSelectTimeFormatMenu, kTimeFormats, 7, s.time_format); break;
    case kPrimSize:
      p.dvr_primary_overlay_font_size = uint8_t(text_size_menu(p.dvr_primary_overlay_font_size, true));
      if (s.enabled)
        s.enabled = p.dvr_primary_overlay_font_size;
      break;
    case kPrimBackground: s.transparent = uint8_t(background_menu(kPrimaryBackgrounds, 7, s.transparent)); break;
    case kPrimTopLeft:
      s.x = kStep;
      s.y = kStep;
      break;
    default: {
      const Limits cap = capture_limits();
      int x = s.x, y = s.y;
      move_by_row(row - kPrimUp, x, y, {std::min(cap.width, kRowMaxX), std::min(cap.height, kRowMaxOsdY)});
      s.x = x;
      s.y = y;
      break;
    }
  }
}

void primary_overlay_menu() {
  Preview preview;
  for (int initial = 1;;) {
    char size_row[64];
    std::snprintf(size_row, sizeof size_row, "%.30s : %s", message_text(kMsgTextSize),
                  font_name(ui_params().dvr_primary_overlay_font_size));
    const char* items[kPrimRows] = {message_text(kMsgPrimaryOverlayMenu), message_text(kMsgText),
                                    message_text(kMsgCustomText), message_text(kMsgDateFormat),
                                    message_text(kMsgTimeFormat), size_row, message_text(kMsgBackground),
                                    message_text(kMsgMoveUp), message_text(kMsgMoveDown), message_text(kMsgMoveLeft),
                                    message_text(kMsgMoveRight), message_text(kMsgRepositionTopLeft)};
    preview.draw();
    const int r = show_menu(items, kPrimRows, initial);
    if (r <= 0)
      break;
    initial = r;
    primary_row(r);
    apply_primary();
  }
  preview.clear();
  param_save_and_apply();
  overlay_notice(1);
}

// ---- the Overlays menu --------------------------------------------------------------------

void toggle_primary() {
  OsdTextSettings& s = primary();
  if (s.enabled) {
    s.enabled = 0;
  } else {
    s.enabled = ui_params().dvr_primary_overlay_font_size;
    const Limits cap = capture_limits();
    if (s.x < kEdgeMargin || s.y < kEdgeMargin || s.x > cap.width - kEdgeMargin || s.y > cap.height - kEdgeMargin) {
      s.x = 100;
      s.y = 400;
    }
  }
  apply_primary();
  overlay_notice(1);
}

void select_secondary_menu() {
  const char* items[6] = {message_text(kMsgSelectSecondaryOverlayMenu), message_text(kMsgOff), message_text(kMsgTitle),
                          message_text(kMsgCoded), message_text(kMsgExtra), message_text(kMsgAddtl)};
  const int r = show_menu(items, 6, ui_layout().current_overlay + 1);
  if (r == 1)
    select_secondary_overlay(0);
  else if (r > 1)
    toggle_secondary_overlay(r - 1);
}

}  // namespace

void overlay_setup_menu(int n) {
  static const int kTitles[kSecondaryOverlays] = {kMsgTitleOverlayMenu, kMsgCodedOverlayMenu, kMsgExtraOverlayMenu,
                                                   kMsgAddtlOverlayMenu};
  if (n < 1 || n > kSecondaryOverlays)
    return;
  SecondaryOverlay& o = ui_layout().overlays[n - 1];
  Shade shade;
  bool changed = false;
  for (int initial = 1;;) {
    char size_row[64];
    std::snprintf(size_row, sizeof size_row, "%.30s : %s", message_text(kMsgTextSize), font_name(o.font));
    const char* items[kSetupRows] = {message_text(kTitles[n - 1]),
                                     message_text(n == 2 ? kMsgEditCodes : kMsgEditText),
                                     message_text(kMsgLoadItem),
                                     message_text(kMsgSaveItem),
                                     size_row,
                                     message_text(kMsgBackground),
                                     message_text(kMsgMoveUp),
                                     message_text(kMsgMoveDown),
                                     message_text(kMsgMoveLeft),
                                     message_text(kMsgMoveRight),
                                     message_text(kMsgRepositionTopLeft)};
    shade.draw(o);
    const int r = show_menu(items, kSetupRows, initial);
    if (r <= 0)
      break;
    initial = r;
    if (setup_row(n, r)) {
      changed = true;
      if (ui_layout().current_overlay == n)
        select_secondary_overlay(n);
    }
  }
  shade.clear();
  secondary_overlay_store(n);
  if (changed)
    param_save_and_apply();
  overlay_flip();
}

namespace {

// ---- the rows of the Overlays menu ----------------------------------------------------------

void primary_switch_row(char* out, size_t size) {
  std::snprintf(out, size, "%.30s : %.20s", message_text(kMsgPrimaryOverlay),
                message_text(primary().enabled ? kMsgEnabled : kMsgDisabled));
}
bool choose_primary_switch() {
  toggle_primary();
  return false;
}
bool choose_primary_setup() {
  primary_overlay_menu();
  return false;
}
void secondary_row(char* out, size_t size) {
  static const int kCurrentNames[5] = {kMsgOff, kMsgTitle, kMsgCoded, kMsgExtra, kMsgAddtl};
  const int current = std::clamp(ui_layout().current_overlay, 0, 4);
  std::snprintf(out, size, "%.30s : %.20s", message_text(kMsgSecondaryOverlay), message_text(kCurrentNames[current]));
}
bool choose_secondary() {
  select_secondary_menu();
  return false;
}
template <int N>
bool choose_overlay_setup() {
  overlay_setup_menu(N);
  return false;
}
bool choose_erase() {
  erase_all_secondary_text();
  message_notice(message_text(kMsgEraseAllSecondaryText));
  return false;
}

constexpr SetupRow kOverlaysRows[] = {
    {.text = primary_switch_row, .choose = choose_primary_switch},
    {.choose = choose_primary_setup, .message = kMsgSetupPrimaryOverlay},
    {.text = secondary_row, .choose = choose_secondary},
    {.choose = choose_overlay_setup<1>, .message = kMsgSetupTitleOverlay},
    {.choose = choose_overlay_setup<2>, .message = kMsgSetupCodedOverlay},
    {.choose = choose_overlay_setup<3>, .message = kMsgSetupExtraOverlay},
    {.choose = choose_overlay_setup<4>, .message = kMsgSetupAddtlOverlay},
    {.choose = choose_erase, .message = kMsgEraseAllSecondaryText},
};
static_assert(kSecondaryOverlays == 4, "a secondary overlay without its setup row");

}  // namespace

void overlays_menu() {
  ParamBlock& p = ui_params();
  if (primary().enabled && primary().enabled != p.dvr_primary_overlay_font_size)
    p.dvr_primary_overlay_font_size = primary().enabled;
  setup_run_page(kMsgOverlaysMenu, kOverlaysRows, std::size(kOverlaysRows), true);
}
