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
#include "core/message_ids.h"
#include "core/param_store.h"
#include "platform/dmai/dmai.h"
#include "ui/input_devices.h"
#include "ui/menu.h"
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

// Ten pixels per move press; also the x and y of the top-left reposition.
constexpr int kStep = 10;
// How close the primary text may sit to the capture frame's edge before switching it on moves it.
constexpr int kEdgeMargin = 10;
constexpr int kRowMaxX = 1920;      // "DVR_SecondaryOverlay[n].x", "Video[0].OSD.X"
constexpr int kRowMaxY = 1080;      // "DVR_SecondaryOverlay[n].y"
constexpr int kRowMaxOsdY = 1200;   // "Video[0].OSD.Y"
// The number of custom text fields in dvr_overlay_text.
constexpr int kCustomTexts = 5;
constexpr int kCustomTextMax = 39;  // the 40-byte field and its terminator
constexpr int kMessageMax = 40;     // a chosen text row becomes the message

// Indexed by font 1-4.
const char* const kFontNames[4] = {"8x13", "16x16", "19x32", "38x64"};

// Out-of-range fonts show the nearest name: font 0 shows "8x13" and font 7 shows "38x64".
const char* font_name(int font) { return kFontNames[std::clamp(font, 1, 4) - 1]; }
// Text entry needs a keyboard or a pointer.
bool has_text_input() { return input_keyboard_present() || input_pointer_present(); }

struct Limits {
  int width;
  int height;
};

// The capture input's frame size at the time of the call.
Limits capture_limits() {
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  return {in.width, in.height};
}

// A secondary overlay moves within the forced display standard's frame, else the capture frame.
Limits secondary_limits() {
  Limits l = capture_limits();
  // A nonzero display_standard forces the frame. If its dimensions cannot be computed, the capture
  // frame stays.
  if (const int std = ui_params().display_standard) {
    BufferGfx_Dimensions dim{};
    if (BufferGfx_calcDimensions(std, ColorSpace_UYVY, &dim) == Dmai_EOK)
      l = {dim.width, dim.height};
  }
  // Capped to the row maxima: a 3840 x 2160 frame gives 1920 x 1080.
  return {std::min(l.width, kRowMaxX), std::min(l.height, kRowMaxY)};
}

enum Move { kMoveUp, kMoveDown, kMoveLeft, kMoveRight };

// Moves a position 10 pixels within 0..limits.
void move_within(Move move, int& x, int& y, Limits l) {
  // Up and left stop at 0, and down and right stop at the limit: y 475 moved down in a 480-line
  // frame becomes 480.
  switch (move) {
    case kMoveUp: y = std::max(y - kStep, 0); break;
    // std::max keeps the upper bound at least 0 when a limit is negative, because std::clamp needs
    // lo <= hi.
    case kMoveDown: y = std::clamp(y + kStep, 0, std::max(l.height, 0)); break;
    case kMoveLeft: x = std::max(x - kStep, 0); break;
    case kMoveRight: x = std::clamp(x + kStep, 0, std::max(l.width, 0)); break;
  }
}

// A capture position on the OSD (the display's scaling).
OsdRect scaled_rect(int x, int y, int width, int height) {
  const Limits cap = capture_limits();
  const int ow = ui_osd_width(), oh = ui_osd_height();
  OsdRect r;
  // Scales in 64 bits: x 960 of a 1920-wide capture on a 720-wide OSD gives 360. A capture size of
  // 0 leaves the coordinate unscaled.
  r.x = cap.width > 0 ? int(int64_t(x) * ow / cap.width) : x;
  r.y = cap.height > 0 ? int(int64_t(y) * oh / cap.height) : y;
  // Width and height are clipped at the OSD's right and bottom edges and never go negative.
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
  // Item 0 is the title, so row r maps to choices[r - 1]. A current value not in the list
  // highlights the first choice.
  std::vector<const char*> items{message_text(kMsgOverlayBackgroundMenu)};
  int initial = 1;
  for (int i = 0; i < count; i++) {
    items.push_back(message_text(choices[i].message));
    if (choices[i].value == current)
      initial = i + 1;
  }
  const int r = show_menu(items.data(), int(items.size()), initial);
  // show_menu returns 0 or less for Back, and the value then stays as it was.
  return r > 0 ? choices[r - 1].value : current;
}

// The stored values are not contiguous: 2 and 3 exist only in the primary list, and 6 is labelled
// blue here but outline there.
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

void edit_overlay(int n) {
  // Without a keyboard or pointer, only a notice is shown.
  if (!has_text_input()) {
    message_notice(message_text(kMsgConnectKeyboard));
    return;
  }
  // The shown overlay is hidden while the text is edited and selected again afterwards.
  const int shown = ui_layout().current_overlay;
  select_secondary_overlay(0);
  std::vector<char> text = secondary_overlay_text(n);
  // The prompt follows n: 1 asks for a title, 2 for codes and the others for free text.
  overlay_text_editor(text, message_text(n == 1 ? kMsgEnterTitle : n == 2 ? kMsgEnterCodes : kMsgEnterFree));
  secondary_overlay_set_text(n, std::move(text));
  select_secondary_overlay(shown);
}

// Shows "%s %s..." while an operation runs, then "%s %s." with its outcome.
void file_operation(int n, int doing, int failed, int done, bool ok_when_nonnegative, int (*op)(int)) {
  char text[96];
  // %.40s keeps both parts within text: 40 + 1 + 40 + 3 + 1 = 85 of the 96 bytes.
  std::snprintf(text, sizeof text, "%.40s %.40s...", message_text(doing), overlay_file_name(n));
  draw_notice(text);
  const int rc = op(n);
  erase_notice();
  // Saving counts any non-negative result as done; loading counts only 0.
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
  // Erases the previous area first, so a moved overlay leaves no old shade. Nothing is drawn while
  // the display is not scaled.
  void draw(const SecondaryOverlay& o) {
    clear();
    if (!ui_display_scaled())
      return;
    // The size is in OSD pixels, while the position is scaled from capture coordinates.
    rect = scaled_rect(o.x, o.y, kOverlayLineChars * osd_char_w(), 15 * osd_font_h());
    fillSquare(rect, 0, 2);
    on = true;
  }
  // Erases only what draw filled, and only once.
  void clear() {
    if (on)
      fillSquare(rect, 0, 0);
    on = false;
  }
};

// The secondary overlay setup open now (the overlay thread opens one at a time).
struct SecondarySetup {
  // Overlay number 1-4; overlays[n - 1] holds its settings.
  int n = 1;
  Shade shade{};
  bool changed = false;  // a row changed the overlay: leaving saves the settings
};

// overlay_setup_menu resets it for each setup it opens, so changed and the shade start clear.
SecondarySetup g_setup;

SecondaryOverlay& setup_overlay() { return ui_layout().overlays[g_setup.n - 1]; }

// A row that changes the overlay: the change is marked and shown at once on a shown overlay.
template <void (*Change)(SecondaryOverlay&)>
bool change_overlay() {
  Change(setup_overlay());
  g_setup.changed = true;
  // A shown overlay is selected again so the change appears at once; a hidden one changes only in
  // the settings.
  if (ui_layout().current_overlay == g_setup.n)
    select_secondary_overlay(g_setup.n);
  return false;
}

// The coded overlay (2) is written to its file right after editing.
void edit_setup_overlay(SecondaryOverlay&) {
  edit_overlay(g_setup.n);
  if (g_setup.n == 2)
    save_file(g_setup.n);
}
void load_setup_overlay(SecondaryOverlay&) { load_file(g_setup.n); }
void size_setup_overlay(SecondaryOverlay& o) { o.font = text_size_menu(o.font, true); }
void background_setup_overlay(SecondaryOverlay& o) {
  o.background = background_menu(kSecondaryBackgrounds, 5, o.background);
}
// Works on int copies bounded by secondary_limits, which is computed at each press, so a change of
// capture or forced standard applies to the next move.
template <Move M>
void move_setup_overlay(SecondaryOverlay& o) {
  int x = o.x, y = o.y;
  move_within(M, x, y, secondary_limits());
  o.x = x;
  o.y = y;
}
// Sets (10, 10), not (0, 0).
void top_left_setup_overlay(SecondaryOverlay& o) {
  o.x = kStep;
  o.y = kStep;
}

// Saving the file changes nothing of the overlay.
bool save_setup_overlay() {
  save_file(g_setup.n);
  return false;
}

// Exactly one of the two edit rows shows: codes for overlay 2, text for the others.
bool coded_setup() { return g_setup.n == 2; }
bool text_setup() { return g_setup.n != 2; }

void secondary_size_row(char* out, size_t size) {
  // The label is cut to 30 characters, then the font name follows.
  std::snprintf(out, size, "%.30s : %s", message_text(kMsgTextSize), font_name(setup_overlay().font));
}

// Redraws the shade before each showing of the rows, so moves and size changes become visible.
void draw_setup_shade() { g_setup.shade.draw(setup_overlay()); }

// Runs on leaving. The overlay is always stored, but the parameters are saved only after a change.
void leave_secondary_setup() {
  g_setup.shade.clear();
  secondary_overlay_store(g_setup.n);
  if (g_setup.changed)
    param_save_and_apply();
  overlay_flip();
}

// The coded overlay edits codes, the others text: one of the first two rows shows.
constexpr SetupRow kSecondarySetupRows[] = {
    {.shown = text_setup, .choose = change_overlay<edit_setup_overlay>, .message = kMsgEditText},
    {.shown = coded_setup, .choose = change_overlay<edit_setup_overlay>, .message = kMsgEditCodes},
    {.choose = change_overlay<load_setup_overlay>, .message = kMsgLoadItem},
    {.choose = save_setup_overlay, .message = kMsgSaveItem},
    {.text = secondary_size_row, .choose = change_overlay<size_setup_overlay>},
    {.choose = change_overlay<background_setup_overlay>, .message = kMsgBackground},
    {.choose = change_overlay<move_setup_overlay<kMoveUp>>, .message = kMsgMoveUp},
    {.choose = change_overlay<move_setup_overlay<kMoveDown>>, .message = kMsgMoveDown},
    {.choose = change_overlay<move_setup_overlay<kMoveLeft>>, .message = kMsgMoveLeft},
    {.choose = change_overlay<move_setup_overlay<kMoveRight>>, .message = kMsgMoveRight},
    {.choose = change_overlay<top_left_setup_overlay>, .message = kMsgRepositionTopLeft},
};

// ---- primary overlay setup ------------------------------------------------------------

OsdTextSettings& primary() { return ui_params().video[0].osd; }

// Applies the settings to channel 0, then copies channel 0 onto channel 3.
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
    // Background 0 gives 7, 1 gives 0, 2 gives 3, and any higher value gives 5.
    static constexpr int kAlpha[] = {7, 0, 3};
    const int alpha = s.transparent < 3 ? kAlpha[s.transparent] : 5;
    // The box width comes from the text length, clamped to 1-60 characters.
    const int chars = std::clamp(osd_text_length(s.message), 1, 60);
    rect = scaled_rect(s.x, s.y, chars * osd_char_w(), osd_font_h());
    fillSquare(rect, 0, alpha);
    OsdRect at = rect;
    // Draws at most as many characters as fit the clipped box: a box 80 pixels wide with 8-pixel
    // characters takes 10. The std::max guards a zero character width.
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
  // At most 40 characters, and never more than the message field holds.
  std::snprintf(primary().message, sizeof primary().message, "%.*s", kMessageMax, text);
}

void primary_text_menu() {
  ParamBlock& p = ui_params();
  // The title is followed by three fixed patterns, then each non-empty custom text.
  std::vector<const char*> items{message_text(kMsgSelectOverlayTextMenu), "^d ^t", "^d", "^t"};
  for (int i = 0; i < kCustomTexts; i++)
    if (p.dvr_overlay_text[i][0])
      items.push_back(p.dvr_overlay_text[i]);
  int initial = 1;
  // The last entry equal to the current message is highlighted; otherwise the first pattern is.
  for (size_t i = 1; i < items.size(); i++)
    if (std::strcmp(items[i], primary().message) == 0)
      initial = int(i);
  const int r = show_menu(items.data(), int(items.size()), initial);
  if (r > 0) {
    char chosen[kMessageMax + 1];
    // The chosen text is copied, cut to 40 characters.
    std::snprintf(chosen, sizeof chosen, "%s", items[size_t(r)]);
    set_message(chosen);
  }
}

void custom_text_menu() {
  ParamBlock& p = ui_params();
  // The menu shows again after each edit or notice, on the row last chosen. It is left only by
  // Back or by a text chosen without a keyboard.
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
      // Without a keyboard or pointer, a filled field becomes the message at once, and an empty
      // one only brings a notice.
      if (!field[0]) {
        message_notice(message_text(kMsgConnectKeyboard));
        continue;
      }
      set_message(field);
      return;
    }
    char text[kCustomTextMax + 1];
    std::snprintf(text, sizeof text, "%s", field);
    // The field is written back only when the dialog returns 0. An emptied field is stored but
    // leaves the message as it was.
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
  // The title is item 0, so format i is row i + 1.
  const int r = show_menu(items.data(), int(items.size()), current + 1);
  return r > 0 ? uint8_t(r - 1) : current;
}

const char* const kDateFormats[] = {"MM-DD-YYYY", "DD-MM-YYYY", "MM-DD-YY",     "DD-MM-YY",   "MMM-DD-YYYY",
                                    "DD-MMM-YYYY", "MMM-DD-YY", "DD-MMM-YY",    "MMM DD, YYYY", "DDMMMYYYY",
                                    "MMM DD, YY",  "DDMMMYY",   "YYYYMMDD",     "YYYYMMMDD"};
const char* const kTimeFormats[] = {"HH:MM:SS", "HH:MM:SS.S", "HH:MM:SS.SS", "HH:MM:SS.SSS",
                                    "HH:MM",    "HH:MM AM/PM", "HH:MM a/p"};

// Every row of the primary setup applies the primary overlay once it is done.
template <void (*Row)()>
bool primary_row() {
  // Each primary row applies the settings at once, whatever its submenu did.
  Row();
  apply_primary();
  return false;
}

void primary_date_menu() {
  OsdTextSettings& s = primary();
  // 14 is the number of kDateFormats; the chosen index is what is stored.
  s.date_format = format_menu(kMsgSelectDateFormatMenu, kDateFormats, 14, s.date_format);
}
void primary_time_menu() {
  OsdTextSettings& s = primary();
  // 7 is the number of kTimeFormats.
  s.time_format = format_menu(kMsgSelectTimeFormatMenu, kTimeFormats, 7, s.time_format);
}
void primary_size_menu() {
  ParamBlock& p = ui_params();
  // enabled holds the font size while the primary overlay is on, so a new size is copied into it
  // only then.
  p.dvr_primary_overlay_font_size = uint8_t(text_size_menu(p.dvr_primary_overlay_font_size, true));
  if (primary().enabled)
    primary().enabled = p.dvr_primary_overlay_font_size;
}
void primary_background_menu() {
  OsdTextSettings& s = primary();
  // Seven choices: the full kPrimaryBackgrounds list.
  s.transparent = uint8_t(background_menu(kPrimaryBackgrounds, 7, s.transparent));
}
template <Move M>
void move_primary() {
  OsdTextSettings& s = primary();
  const Limits cap = capture_limits();
  int x = s.x, y = s.y;
  // Bounded by the capture frame capped at 1920 x 1200, not by a forced display standard as the
  // secondary overlays are.
  move_within(M, x, y, {std::min(cap.width, kRowMaxX), std::min(cap.height, kRowMaxOsdY)});
  s.x = x;
  s.y = y;
}
void primary_top_left() {
  primary().x = kStep;
  primary().y = kStep;
}

void primary_size_row(char* out, size_t size) {
  std::snprintf(out, size, "%.30s : %s", message_text(kMsgTextSize),
                font_name(ui_params().dvr_primary_overlay_font_size));
}

Preview g_preview;  // the overlay thread's, while the primary setup is open

void draw_preview() { g_preview.draw(); }

void leave_primary_setup() {
  // The preview box is erased before the parameters are saved.
  g_preview.clear();
  param_save_and_apply();
  overlay_notice(1);
}

constexpr SetupRow kPrimarySetupRows[] = {
    {.choose = primary_row<primary_text_menu>, .message = kMsgText},
    {.choose = primary_row<custom_text_menu>, .message = kMsgCustomText},
    {.choose = primary_row<primary_date_menu>, .message = kMsgDateFormat},
    {.choose = primary_row<primary_time_menu>, .message = kMsgTimeFormat},
    {.text = primary_size_row, .choose = primary_row<primary_size_menu>},
    {.choose = primary_row<primary_background_menu>, .message = kMsgBackground},
    {.choose = primary_row<move_primary<kMoveUp>>, .message = kMsgMoveUp},
    {.choose = primary_row<move_primary<kMoveDown>>, .message = kMsgMoveDown},
    {.choose = primary_row<move_primary<kMoveLeft>>, .message = kMsgMoveLeft},
    {.choose = primary_row<move_primary<kMoveRight>>, .message = kMsgMoveRight},
    {.choose = primary_row<primary_top_left>, .message = kMsgRepositionTopLeft},
};

void primary_overlay_menu() {
  // A fresh Preview, so the first draw does not erase a box left from an earlier session.
  g_preview = Preview{};
  setup_run({.title_id = kMsgPrimaryOverlayMenu,
             .rows = kPrimarySetupRows,
             .before_each = draw_preview,
             .after = leave_primary_setup});
}

// ---- the Overlays menu --------------------------------------------------------------------

void toggle_primary() {
  OsdTextSettings& s = primary();
  // Switching off stores 0. Switching on stores the font size, which also marks the overlay as on.
  if (s.enabled) {
    s.enabled = 0;
  } else {
    s.enabled = ui_params().dvr_primary_overlay_font_size;
    const Limits cap = capture_limits();
    // A position within 10 pixels of the capture frame's edge is reset to (100, 400). On a 720 x
    // 480 capture, y 475 is past 470 and is reset.
    if (s.x < kEdgeMargin || s.y < kEdgeMargin || s.x > cap.width - kEdgeMargin || s.y > cap.height - kEdgeMargin) {
      s.x = 100;
      s.y = 400;
    }
  }
  apply_primary();
  overlay_notice(1);
}

void select_secondary_menu() {
  // After the title come Off and then overlays 1-4 in order.
  const char* items[6] = {message_text(kMsgSelectSecondaryOverlayMenu), message_text(kMsgOff), message_text(kMsgTitle),
                          message_text(kMsgCoded), message_text(kMsgExtra), message_text(kMsgAddtl)};
  // current_overlay + 1 highlights the shown overlay, or Off for 0.
  const int r = show_menu(items, 6, ui_layout().current_overlay + 1);
  // Off selects overlay 0, rows 2-5 toggle overlays 1-4, and Back does nothing.
  if (r == 1)
    select_secondary_overlay(0);
  else if (r > 1)
    toggle_secondary_overlay(r - 1);
}

}  // namespace

void overlay_setup_menu(int n) {
  static const int kTitles[kSecondaryOverlays] = {kMsgTitleOverlayMenu, kMsgCodedOverlayMenu, kMsgExtraOverlayMenu,
                                                   kMsgAddtlOverlayMenu};
  // Other numbers are ignored.
  if (n < 1 || n > kSecondaryOverlays)
    return;
  // The setup starts with no change marked and no shade drawn.
  g_setup = SecondarySetup{.n = n};
  setup_run({.title_id = kTitles[n - 1],
             .rows = kSecondarySetupRows,
             .before_each = draw_setup_shade,
             .after = leave_secondary_setup});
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
  // Names for current_overlay 0-4; values outside that range are clamped.
  static const int kCurrentNames[5] = {kMsgOff, kMsgTitle, kMsgCoded, kMsgExtra, kMsgAddtl};
  const int current = std::clamp(ui_layout().current_overlay, 0, 4);
  std::snprintf(out, size, "%.30s : %.20s", message_text(kMsgSecondaryOverlay), message_text(kCurrentNames[current]));
}
bool choose_secondary() {
  select_secondary_menu();
  return false;
}
// N is the overlay number 1-4 passed to overlay_setup_menu.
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
  // When the primary overlay is on, its enabled value is taken as the font size, so the size row
  // shows the size in use.
  if (primary().enabled && primary().enabled != p.dvr_primary_overlay_font_size)
    p.dvr_primary_overlay_font_size = primary().enabled;
  setup_run_page(kMsgOverlaysMenu, kOverlaysRows, std::size(kOverlaysRows), true);
}
