// The "== Advanced Video ==" menu of the K key: forced camera modes, the
// forced display mode, display modes allowed beyond the sink's EDID, the EDID
// dump, a colour-bar test and the picture controls.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <numeric>

#include "capture/burnin.h"
#include "capture/capture_mode.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_std.h"
#include "display/display_wakeup.h"
#include "display/edid.h"
#include "display/video_output.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/menu.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_params.h"

namespace {

// Size of each row buffer, terminator included, so a row shows at most 58 characters; both
// allowed_modes_menu's buffers and row_size use it as the limit.
constexpr int kRowChars = 59;

// ---- forced camera modes --------------------------------------------------------------------
// The byte: bits 0-5 the mode, bits 7-6 the analog HD standard of an HD mode (00 TVI, 01 AHD, 10 CVI).

constexpr uint8_t kCamModeMask = 0x3F;
// The standard sits in bits 7-6, so byte >> 6 is always 0 to 3; for example 0x48 is mode 8
// (720p60) with standard 1 (AHD).
constexpr uint8_t kCamStdShift = 6;

// One force-menu row: mode is the value kept in bits 0-5, and hd says whether an analog HD
// standard is asked for and shown after the name.
struct CameraMode {
  uint8_t mode;
  const char* name;
  bool hd;
};

// In the force menu's row order.
constexpr CameraMode kCameraModes[] = {
    {0, "Auto", false},     {16, "1080p30", true}, {15, "1080p25", true}, {8, "720p60", true}, {6, "720p50", true},
    {5, "720p30", true},    {4, "720p25", true},   {1, "NTSC", false},    {2, "PAL", false},
};
constexpr int kCameraModeRows = int(std::size(kCameraModes));

// Matches only the low six bits, so any standard bits are ignored. Returns nullptr when no row has
// that mode; camera_row then shows "error".
const CameraMode* camera_mode(uint8_t byte) {
  for (const CameraMode& m : kCameraModes)
    if (m.mode == (byte & kCamModeMask))
      return &m;
  return nullptr;
}

const char* camera_std_suffix(uint8_t byte) {
  // Index 3 stands for bits 11, which no menu choice stores.
  static const char* const kSuffix[4] = {" TVI", " AHD", " CVI", " error"};
  const CameraMode* m = camera_mode(byte);
  // Non-HD and unknown modes get no suffix; for example 0x90 is mode 16 (1080p30, HD) with bits
  // 10, giving " CVI".
  return m && m->hd ? kSuffix[byte >> kCamStdShift] : "";
}

// The analog HD standard for an HD mode: 0 TVI, 1 AHD, 2 CVI, or -1 on Back.
int ask_hd_standard(uint8_t byte) {
  const int bits = byte >> kCamStdShift;
  const char* items[4] = {"== Select AHD standard ==", "TVI", "AHD", "CVI"};
  // The cursor starts on the stored standard: bits 01 start on row 2 (AHD), 10 on row 3 (CVI), and
  // 00 or 11 on row 1 (TVI).
  const int r = show_menu(items, 4, bits == 1 ? 2 : bits == 2 ? 3 : 1);
  // Row r holds standard r - 1; a result below 1 counts as Back.
  return r < 1 ? -1 : r - 1;
}

// offset: of "Capture_ForceInputMode" or "Capture_ForceInputMode2" (the capture thread reads them).
void force_camera_mode_menu(size_t offset) {
  // Reads the raw byte at that offset in the live parameter block, so offset must be that of a
  // one-byte field.
  const uint8_t byte = *(reinterpret_cast<const uint8_t*>(&ui_params()) + offset);
  const char* items[kCameraModeRows + 1] = {"== Force Camera Mode =="};
  int initial = 1;
  for (int i = 0; i < kCameraModeRows; i++) {
    items[i + 1] = kCameraModes[i].name;
    // The cursor starts on the current mode's row; a byte whose mode is in no row leaves it on
    // Auto.
    if (kCameraModes[i].mode == (byte & kCamModeMask))
      initial = i + 1;
  }
  const int r = show_menu(items, kCameraModeRows + 1, initial);
  if (r < 1)
    return;
  const CameraMode& m = kCameraModes[r - 1];
  uint8_t value = m.mode;
  if (m.hd) {
    // Back from the standard menu drops the whole change, and nothing is stored.
    const int hd_std = ask_hd_standard(byte);
    if (hd_std < 0)
      return;
    // For example 720p50 (6) with CVI (2) stores 6 | 2 << 6 = 0x86. A non-HD mode is stored with
    // bits 7-6 clear.
    value = uint8_t(value | hd_std << kCamStdShift);
  }
  ui_param_store(ui_params(), offset, value);
  // Called after the store so the capture side sees the new byte.
  captureSettingsChanged();
}

// ---- display modes allowed beyond the EDID ----------------------------------------------------

struct AllowedMode {
  const char* format;
  // The bit number in dvr_allow_modes; the format's %s takes the enabled or disabled text.
  int bit;  // the VideoStd of the mode
};
constexpr AllowedMode kAllowedModes[] = {{"1080p30 %s", 14}, {"1080p25 %s", 15}, {"720p60 %s", 9},
                                         {"720p50 %s", 10},  {"576p50 %s", 8},   {"480p60 %s", 7}};
constexpr int kAllowedRows = int(std::size(kAllowedModes));

void allowed_modes_menu() {
  int choice = 1;
  // Rebuilds every row on each pass so a toggled state shows at once; choice keeps the cursor on
  // the row just toggled.
  for (;;) {
    char rows[kAllowedRows][kRowChars];
    const char* items[kAllowedRows + 1] = {"== Allow display modes not in EDID =="};
    const uint32_t allow = ui_params().dvr_allow_modes;
    for (int i = 0; i < kAllowedRows; i++) {
      const bool on = allow & (1u << kAllowedModes[i].bit);
      std::snprintf(rows[i], sizeof rows[i], kAllowedModes[i].format, message_text(on ? kMsgEnabled : kMsgDisabled));
      items[i + 1] = rows[i];
    }
    choice = show_menu(items, kAllowedRows + 1, choice);
    if (choice < 1)
      return;
    // XOR flips only the chosen mode's bit; for example, with allow at 0x4000 the 1080p30 row (bit
    // 14) sets it to 0.
    ui_param_store(ui_params(), offsetof(ParamBlock, dvr_allow_modes), allow ^ (1u << kAllowedModes[choice - 1].bit));
  }
}

// ---- the EDID dump ----------------------------------------------------------------------------

// A base block with the fixed header and a zero byte sum.
bool edid_bytes_valid(const std::array<uint8_t, kEdidSize>& e) {
  // The fixed eight-byte header that opens an EDID base block.
  static const uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  if (std::memcmp(e.data(), kHeader, sizeof kHeader) != 0)
    return false;
  // Sums only the first 128 bytes. The block's checksum byte makes a valid sum a multiple of 256.
  // The unsigned sum cannot overflow: at most 128 × 255 = 32640.
  return std::accumulate(e.begin(), e.begin() + 128, 0u) % 256 == 0;
}

// Writes the sink's EDID as "edid.dat" on the internal storage: only an EDID
// read from the sink now counts (the ch7038b reads none).
void save_edid_to_internal() {
  std::array<uint8_t, kEdidSize> edid{};
  // Short-circuits: with a ch7038b no read is tried, and a nonzero result from displayGetEdid or a
  // bad block leaves read false.
  const bool read = !displayHasCh7038b() && displayGetEdid(edid) == 0 && edid_bytes_valid(edid);
  // Nothing is written unless the read passed; saved is false for either failure.
  const bool saved = read && filesys_writefile(kSourceInternal, "edid.dat", edid.data(), edid.size()) == 0;
  log_printf("%s: read=%d saved=%d\n", "save_edid_to_internal", read ? 1 : 0, saved ? 1 : 0);
  message_box(saved ? "EDID saved" : "Failed to save EDID");
}

// ---- the colour-bar test --------------------------------------------------------------------

struct BarStandard {
  const char* row;
  // The standard value written into the display environment for the bars.
  int standard;
};
constexpr BarStandard kBarStandards[] = {
    {"1080p30", 14},    {"1080p25", 15},     {"720p60", 9},       {"720p50", 10},      {"480p60", 7},
    {"576p50", 8},      {"800x600p60", 22},  {"1024x768p60", 24}, {"1152x864p60", 26}, {"1280x768p60", 27},
    {"1280x800p60", 28},
};
constexpr int kBarRows = int(std::size(kBarStandards));

void show_colorbars(int standard) {
  if (DisplayEnv* d = getDisplayEnv()) {
    // The standard is stored before the mode, so the display side finds the new standard when it
    // sees the colour-bar mode.
    d->standard.store(standard);
    d->mode.store(kDisplayColorbars);
  }
  // Called even when no display environment exists.
  displayWakeup();
}

void colorbars_test() {
  const char* items[kBarRows + 1] = {message_text(kMsgVideoStandard)};
  int choice = 1;
  for (int i = 0; i < kBarRows; i++) {
    items[i + 1] = kBarStandards[i].row;
    // The cursor starts on the row of the current capture standard; with no such row it stays on
    // row 1.
    if (kBarStandards[i].standard == ui_params().capture_standard)
      choice = i + 1;
  }
  OsdTextSettings& osd = ui_params().display_osd;
  // A full copy so that every field overridden below can be put back on the way out.
  const OsdTextSettings saved = osd;
  std::snprintf(osd.message, sizeof osd.message, "%s", "Colorbars Test Mode ^d ^t");
  osd.x = 280;
  osd.y = 240;
  osd.transparent = 0;
  osd.enabled = 1;
  // Shows the overlay text at 280, 240 on an opaque background for as long as the test menu runs.
  osdApplyParams(2, &osd);
  for (;;) {
    choice = show_menu(items, kBarRows + 1, choice);
    if (choice < 1)
      break;
    show_colorbars(kBarStandards[choice - 1].standard);
  }
  // Restores the earlier text settings and applies them the same way as before, then returns the
  // display to passthrough so the bars end.
  osd = saved;
  osdApplyParams(2, &osd);
  setDisplayPassthru();
}

// ---- the menu ---------------------------------------------------------------------------------

struct PictureControl {
  const char* name;
  const char* title;
  // min, max and def are passed to value_adjust_menu; only min's sign also decides how the byte is
  // read.
  int min, max, def;  // a negative min: the byte is signed
  size_t offset;      // of the byte in the ParamBlock
};
constexpr int kPictureRows = 4;
constexpr PictureControl kPictureControls[kPictureRows] = {
    {"Brightness", "== Brightness : %d ==", 0, 255, 128, offsetof(ParamBlock, capture_brightness)},
    {"Contrast", "== Contrast : %d ==", 0, 255, 128, offsetof(ParamBlock, capture_contrast)},
    // The settings table refuses -128: the adjuster stops where a value can be stored.
    {"Hue", "== Hue : %d ==", -127, 127, 0, offsetof(ParamBlock, capture_hue)},
    {"Saturation", "== Saturation : %d ==", 0, 255, 128, offsetof(ParamBlock, capture_saturation)},
};

// Points into the live parameter block, so value_adjust_menu edits the stored byte in place.
uint8_t* picture_field(const PictureControl& c) { return reinterpret_cast<uint8_t*>(&ui_params()) + c.offset; }

int picture_value(const PictureControl& c) {
  const uint8_t b = *picture_field(c);
  // Hue's byte is read as signed: 0xFF shows as -1 for Hue but as 255 for the other controls.
  return c.min < 0 ? int(int8_t(b)) : int(b);
}

// ---- the rows ----------------------------------------------------------------------------------
// This menu's rows hold kRowChars - 1 characters, one less than a setup page's.

size_t row_size(size_t size) { return std::min(size, size_t(kRowChars)); }

template <int Camera>
void camera_row(char* out, size_t size) {
  const ParamBlock& p = ui_params();
  // The template argument picks the field: 1 is the first camera's byte, any other value the
  // second's.
  const uint8_t byte = Camera == 1 ? p.capture_force_input_mode : p.capture_force_input_mode2;
  const CameraMode* m = camera_mode(byte);
  std::snprintf(out, row_size(size), "Force camera %d mode: %s%s", Camera, m ? m->name : "error",
                camera_std_suffix(byte));
}
template <int Camera>
bool choose_camera() {
  force_camera_mode_menu(Camera == 1 ? offsetof(ParamBlock, capture_force_input_mode)
                                     : offsetof(ParamBlock, capture_force_input_mode2));
  // Every choose function here returns false, unlike display_mode_menu's choose_mode, whose true
  // ends its page.
  return false;
}

void display_row(char* out, size_t size) {
  const ParamBlock& p = ui_params();
  // For example output 0 with standard 5 shows "NTSC-CVideo", and an unknown pair shows "error".
  std::snprintf(out, row_size(size), "Force display mode: %s", display_mode_name(p.display_output, p.display_standard));
}
bool choose_display() {
  display_output_mode_menu();
  return false;
}

void allowed_row(char* out, size_t size) { std::snprintf(out, row_size(size), "%s", "Allow display modes..."); }
bool choose_allowed() {
  allowed_modes_menu();
  return false;
}

void edid_row(char* out, size_t size) { std::snprintf(out, row_size(size), "%s", "Save EDID to internal"); }
bool choose_edid() {
  save_edid_to_internal();
  return false;
}

void colorbars_row(char* out, size_t size) { std::snprintf(out, row_size(size), "%s", "Colorbars Test..."); }
bool choose_colorbars() {
  colorbars_test();
  return false;
}

template <int I>
void picture_row(char* out, size_t size) {
  const PictureControl& c = kPictureControls[I];
  // %-10s pads each name to ten columns so the four values line up.
  std::snprintf(out, row_size(size), "%-10s : %d", c.name, picture_value(c));
}
template <int I>
bool adjust_picture() {
  const PictureControl& c = kPictureControls[I];
  // Adjusts the stored byte directly, bounded by the row's min and max; Hue stops at -127.
  value_adjust_menu(c.title, picture_field(c), 1, c.min, c.max, c.def);
  return false;
}

// The page lists rows in this order; each row pairs a text formatter with the action run when it
// is chosen.
constexpr SetupRow kVideoRows[] = {
    {camera_row<1>, nullptr, choose_camera<1>},
    {camera_row<2>, nullptr, choose_camera<2>},
    {display_row, nullptr, choose_display},
    {allowed_row, nullptr, choose_allowed},
    {edid_row, nullptr, choose_edid},
    {colorbars_row, nullptr, choose_colorbars},
    {picture_row<0>, nullptr, adjust_picture<0>},
    {picture_row<1>, nullptr, adjust_picture<1>},
    {picture_row<2>, nullptr, adjust_picture<2>},
    {picture_row<3>, nullptr, adjust_picture<3>},
};
// picture_row and adjust_picture use indices 0 to 3, so the table must keep exactly four controls.
static_assert(std::size(kPictureControls) == 4, "a picture control without its row");

}  // namespace

// Rows are formatted into buffers that row_size caps at kRowChars.
void advanced_video_menu() { setup_run_titled_page("== Advanced Video ==", kVideoRows, std::size(kVideoRows), true); }
