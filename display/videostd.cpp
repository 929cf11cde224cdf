// Video standard vocabulary of the output and the choice of a standard for a
// picture.
#include "display/videostd.h"

#include <atomic>

#include "core/log.h"
#include "platform/dmai/dmai.h"

namespace {

// fps is an int8_t; the largest value in the table is 75.
struct StdInfo {
  const char* name;
  int16_t width, height;
  int8_t fps;
};

// Indexed by the VideoStd value. Rows with an empty name and zero size are numbers with no
// standard: for them videostd_resolution fails and display_std_fps returns 0.
constexpr StdInfo kStds[VideoStd_COUNT] = {
    {"VideoStd_AUTO", 0, 0, 0},
    {"", 0, 0, 0},
    {"", 0, 0, 0},
    {"", 0, 0, 0},
    {"", 0, 0, 0},
    {"VideoStd_D1_NTSC", 720, 480, 30},
    {"VideoStd_D1_PAL", 720, 576, 25},
    {"VideoStd_480P", 720, 480, 60},
    {"VideoStd_576P", 720, 576, 50},
    {"VideoStd_720P_60", 1280, 720, 60},
    {"VideoStd_720P_50", 1280, 720, 50},
    {"VideoStd_720P_30", 1280, 720, 30},
    {"VideoStd_1080I_30", 1920, 1080, 30},
    {"VideoStd_1080I_25", 1920, 1080, 25},
    {"VideoStd_1080P_30", 1920, 1080, 30},
    {"VideoStd_1080P_25", 1920, 1080, 25},
    {"VideoStd_1080P_24", 1920, 1080, 24},
    {"", 0, 0, 0},
    {"VideoStd_1080P_60", 1920, 1080, 60},
    {"VideoStd_1080P_50", 1920, 1080, 50},
    {"VideoStd_1080I_60", 1920, 1080, 0},
    {"", 0, 0, 0},
    {"VideoStd_800x600p_60", 800, 600, 60},
    {"VideoStd_800x600p_75", 800, 600, 75},
    {"VideoStd_1024x768p_60", 1024, 768, 60},
    {"VideoStd_1024x768p_75", 1024, 768, 75},
    {"VideoStd_1152x864p_60", 1152, 864, 60},
    {"VideoStd_1280x768p_60", 1280, 768, 60},
    {"VideoStd_1280x800p_60", 1280, 800, 60},
    {"VideoStd_3064x2040p_10", 3064, 2040, 0},
};

// Returns null outside 0 to VideoStd_COUNT - 1, so unknown numbers give "", -1 or 0 from the
// functions below.
const StdInfo* std_info(int32_t std) { return std >= 0 && std < VideoStd_COUNT ? &kStds[std] : nullptr; }

// The size last reported by "use 1080p" (reported once per new size).
std::atomic<uint32_t> g_last_large_size{0};

}  // namespace

// Ended by an all-zero row, whose htotal of 0 stops the scan in match_cea_row.
const CeaTiming kCeaTimings[19] = {
    {858, 262, 720, 240, 19, 4, 62, 6, 13500000, 0x100, "720x480i29 480i29", 0, 0},
    {864, 312, 720, 288, 12, 3, 64, 5, 13500000, 0x100, "720x576i25 576i25", 0, 0},
    {858, 525, 720, 480, 16, 9, 62, 6, 27000000, 0, "720x480p59 480p59", 1, 3},
    {864, 625, 720, 576, 12, 5, 64, 5, 27000000, 0, "720x576p50 576p50", 2, 18},
    {3300, 750, 1280, 720, 1760, 5, 40, 5, 59400000, 3, "1280x720p24 720p24", 3, 60},
    {3960, 750, 1280, 720, 2420, 5, 40, 5, 74250000, 3, "1280x720p25 720p25", 4, 61},
    {3300, 750, 1280, 720, 1760, 5, 40, 5, 74250000, 3, "1280x720p30 720p30", 5, 62},
    {1980, 750, 1280, 720, 440, 5, 40, 5, 74250000, 3, "1280x720p50 720p50", 6, 19},
    {1650, 750, 1280, 720, 110, 5, 40, 5, 74250000, 3, "1280x720p60 720p60", 8, 4},
    {2200, 562, 1920, 540, 88, 3, 44, 5, 74250000, 0x100, "1920x1080i30 1080i30", 10, 5},
    {2640, 562, 1920, 540, 528, 3, 44, 5, 74250000, 0x100, "1920x1080i25 1080i25", 11, 20},
    {2640, 562, 1920, 540, 528, 3, 44, 5, 74250000, 0x100, "1920x1080i50 1080i50", 12, 40},
    {2200, 562, 1920, 540, 88, 3, 44, 5, 74250000, 0x100, "1920x1080i60 1080i60", 13, 46},
    {2750, 1125, 1920, 1080, 638, 4, 44, 5, 74250000, 3, "1920x1080p24 1080p24", 14, 32},
    {2640, 1125, 1920, 1080, 528, 4, 44, 5, 74250000, 3, "1920x1080p25 1080p25", 15, 33},
    {2200, 1125, 1920, 1080, 88, 4, 44, 5, 74250000, 3, "1920x1080p30 1080p30", 16, 34},
    {2640, 1125, 1920, 1080, 528, 4, 44, 5, 148500000, 3, "1920x1080p50 1080p50", 17, 31},
    {2200, 1125, 1920, 1080, 88, 4, 44, 5, 148500000, 3, "1920x1080p60 1080p60", 18, 16},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr, 0, 0},
};

// vesa_mode_of_std finds a row by its first field, the standard number; get_std_from_mode finds
// one by picture size.
const VesaMode kVesaModes[kVesaModeCount] = {
    {28, 1280, 800, 60, 0, 1440, 823, 48, 3, 32, 6},     {9, 1280, 720, 60, 0, 1650, 750, 48, 3, 32, 6},
    {27, 1280, 768, 60, 0, 1500, 825, 48, 3, 32, 7},     {26, 1152, 864, 60, 0, 1600, 900, 64, 1, 128, 3},
    {24, 1024, 768, 60, 0, 1500, 825, 24, 3, 136, 6},    {22, 800, 600, 60, 0, 1875, 660, 40, 1, 128, 4},
    {29, 3064, 2040, 10, 0, 3375, 2200, 231, 153, 32, 3},
};

const char* videostd_name(int32_t std) {
  const StdInfo* s = std_info(std);
  return s ? s->name : "";
}

// Installed as BufferGfx's resolution rule by videostd_install_size_rule; it fails for any
// standard whose row has width 0.
int videostd_resolution(int32_t std, int32_t* width, int32_t* height) {
  const StdInfo* s = std_info(std);
  if (!s || s->width == 0)
    return -1;
  *width = s->width;
  *height = s->height;
  return 0;
}

void videostd_install_size_rule() { BufferGfx_setResolutionRule(videostd_resolution); }

int display_std_fps(int32_t std) {
  const StdInfo* s = std_info(std);
  return s ? s->fps : 0;
}

// Millihertz from the pixel clock and the totals: 148500000 * 1000 / (2200 * 1125) = 60000. A zero
// total gives 0 instead of a division.
uint32_t dv_timings_fps(const v4l2_dv_timings& t) {
  const v4l2_bt_timings& bt = t.bt;
  const uint64_t htotal = uint64_t(bt.width) + bt.hfrontporch + bt.hsync + bt.hbackporch;
  const uint64_t vtotal = uint64_t(bt.height) + bt.vfrontporch + bt.vsync + bt.vbackporch;
  if (htotal == 0 || vtotal == 0)
    return 0;
  return uint32_t(bt.pixelclock * 1000 / (htotal * vtotal));
}

// Only standards above the custom one are searched; any other gives null.
const VesaMode* vesa_mode_of_std(int32_t std) {
  if (std <= VideoStd_CUSTOM)
    return nullptr;
  for (const VesaMode& m : kVesaModes)
    if (m.std == std)
      return &m;
  return nullptr;
}

// 0 stands for no preset; dv_preset_picture rejects it and dv_preset_rate maps it to 0.
uint32_t videostd_dv_preset(int32_t std) {
  switch (std) {
    case 7: return 1;
    case 8: return 2;
    case 9: return 8;
    case 10: return 6;
    case 11: return 8;
    case 12: return 10;
    case 13: return 11;
    case 14: return 16;
    case 15: return 15;
    case 16: return 14;
    case 19: return 17;
    default: return 0;
  }
}

// interlaced is written even when the result is false, while width and height are then left
// untouched.
bool dv_preset_picture(uint32_t preset, int* width, int* height, bool* interlaced) {
  *interlaced = preset >= 10 && preset <= 13;
  if (preset == 1 || preset == 2) {
    *width = 720;
    *height = preset == 1 ? 480 : 576;
  } else if (preset == 5 || preset == 6 || preset == 8) {
    *width = 1280;
    *height = 720;
  } else if (preset >= 10 && preset <= 18) {
    *width = 1920;
    *height = 1080;
  } else {
    return false;
  }
  return true;
}

int dv_preset_rate(uint32_t preset) {
  switch (preset) {
    // set_preset records 59 as 59940 mHz.
    case 1: return 59;
    case 2: case 6: case 12: case 17: return 50;
    case 5: case 10: case 16: return 30;
    case 8: case 13: case 18: return 60;
    case 11: case 15: return 25;
    case 14: return 24;
    default: return 0;
  }
}

// field 1 means progressive and rate is in millihertz. Sizes are tried from small to large, so the
// first branch that fits decides.
int32_t get_std_from_mode(int w, int h, int field, int rate) {
  const bool progressive = field == 1;
  if (w == 1280 && h == 1024 && progressive && rate > 49999)
    return VideoStd_AUTO;
  // Any picture within 720x480 gets 480P, whatever its field order or rate.
  if (h <= 480 && w <= 720)
    return VideoStd_480P;
  if (w <= 720 && h <= 576)
    return VideoStd_576P;
  // Rates up to 25000 give 720P_50 and up to 30000 give 720P_60; higher rates split at 50000. So
  // 29970 gives 720P_60, 50000 gives 720P_50 and 59940 gives 720P_60.
  if (w <= 1280 && h <= 720) {
    if (rate <= 25000)
      return VideoStd_720P_50;
    if (rate <= 30000)
      return VideoStd_720P_60;
    return rate <= 50000 ? VideoStd_720P_50 : VideoStd_720P_60;
  }
  // An exact VESA size match; the 1280x720 row never matches here, because the branch above
  // already takes that size.
  for (const VesaMode& m : kVesaModes)
    if (m.width == w && m.height == h)
      return m.std;
  const bool fits = w <= 1920 && h <= 1080;
  // An interlaced picture within 1920x1080 at 59940 mHz gives 1080I_30.
  if (fits && !progressive) {
    if (rate <= 50000)
      return VideoStd_1080I_25;
    return rate <= 60000 ? VideoStd_1080I_30 : VideoStd_1080I_60;
  }
  if (!fits) {
    // A progressive picture larger on both axes is logged once per new size and falls through to
    // the 1080p choice. Any other picture that does not fit gets 4.
    if (w > 1920 && h > 1080 && progressive) {
      // The width goes in the high 16 bits and the height in the low 16.
      const uint32_t size = uint32_t(w) << 16 | uint32_t(h & 0xFFFF);
      if (g_last_large_size.exchange(size) != size)
        log_printf("%s: use 1080p instead of %dx%d\n", "get_std_from_mode", w, h);
    } else {
      return 4;
    }
  }
  // Progressive pictures within 1920x1080 get 1080P_24 up to 24000, 1080P_25 up to 25000 or at
  // exactly 50000, and 1080P_30 otherwise, so 59940 gives 1080P_30.
  if (rate <= 24000)
    return VideoStd_1080P_24;
  if (rate == 50000 || rate <= 25000)
    return VideoStd_1080P_25;
  return VideoStd_1080P_30;
}
