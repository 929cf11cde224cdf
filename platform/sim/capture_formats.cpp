// Input formats of the simulated video signal: CEA-861 and VESA timings for
// the digital inputs, the two composite standards, and the analog HD formats
// of the tp2825 with their forced-mode numbers.
#include <algorithm>
#include <cstring>

#include "platform/sim/capture_state.h"

namespace capsim {
namespace {

// One timing row: active size, whether the signal is interlaced, pixel clock in Hz, horizontal and
// vertical porch and sync widths, and the frame interval as num/den seconds.
struct Row {
  const char* name;
  uint32_t w, h, interlaced;
  uint64_t pclk;
  uint32_t hfp, hs, hbp, vfp, vs, vbp;
  uint32_t num, den;  // frame interval
};

// Interlaced rows give the first field's vertical values; the second field
// has one more back-porch line.
constexpr Row kDigital[] = {
    {"1080p60", 1920, 1080, 0, 148500000, 88, 44, 148, 4, 5, 36, 1, 60},
    {"1080p59.94", 1920, 1080, 0, 148351648, 88, 44, 148, 4, 5, 36, 1001, 60000},
    {"1080p50", 1920, 1080, 0, 148500000, 528, 44, 148, 4, 5, 36, 1, 50},
    {"1080p30", 1920, 1080, 0, 74250000, 88, 44, 148, 4, 5, 36, 1, 30},
    {"1080p29.97", 1920, 1080, 0, 74175824, 88, 44, 148, 4, 5, 36, 1001, 30000},
    {"1080p25", 1920, 1080, 0, 74250000, 528, 44, 148, 4, 5, 36, 1, 25},
    {"1080p24", 1920, 1080, 0, 74250000, 638, 44, 148, 4, 5, 36, 1, 24},
    {"1080i60", 1920, 1080, 1, 74175824, 88, 44, 148, 2, 5, 15, 1001, 30000},
    {"1080i50", 1920, 1080, 1, 74250000, 528, 44, 148, 2, 5, 15, 1, 25},
    {"720p60", 1280, 720, 0, 74250000, 110, 40, 220, 5, 5, 20, 1, 60},
    {"720p59.94", 1280, 720, 0, 74175824, 110, 40, 220, 5, 5, 20, 1001, 60000},
    {"720p50", 1280, 720, 0, 74250000, 440, 40, 220, 5, 5, 20, 1, 50},
    {"720p30", 1280, 720, 0, 74250000, 1760, 40, 220, 5, 5, 20, 1, 30},
    {"720p25", 1280, 720, 0, 74250000, 2420, 40, 220, 5, 5, 20, 1, 25},
    {"720p24", 1280, 720, 0, 59400000, 1760, 40, 220, 5, 5, 20, 1, 24},
    {"480p", 720, 480, 0, 27000000, 16, 62, 60, 9, 6, 30, 1001, 60000},
    {"576p", 720, 576, 0, 27000000, 12, 64, 68, 5, 5, 39, 1, 50},
    {"vga", 640, 480, 0, 25175000, 16, 96, 48, 10, 2, 33, 1001, 60000},
};

// Composite NTSC and PAL are used only on the digital chip path (ahd false); the two 960H rows,
// 1984 wide, are used only on the ahd path. format_lookup and format_names both choose between
// them by that width.
constexpr Row kAnalog[] = {
    {"ntsc", 720, 480, 1, 13500000, 16, 62, 60, 4, 3, 15, 1001, 30000},
    {"pal", 720, 576, 1, 13500000, 12, 64, 68, 2, 3, 19, 1, 25},
    {"960h480i", 1984, 480, 1, 36000000, 40, 124, 120, 4, 3, 15, 1001, 30000},
    {"960h576i", 1984, 576, 1, 36000000, 40, 124, 120, 2, 3, 19, 1, 25},
};

// Forced modes 1-18 of the tp2825 (the legacy DV preset numbers): size, scan
// and frame interval. Interlaced modes name frames ("1080i29.97") or fields
// ("1080i50", "1080i60") as the presets do.
struct PresetRow {
  const char* name;
  uint32_t w, h, interlaced, num, den;
};
// Indexed by the forced-mode number, so entry 0 is an empty row and the table holds 19 entries for
// modes 1 to 18.
constexpr PresetRow kPresets[19] = {
    {nullptr, 0, 0, 0, 0, 0},
    {"480p", 720, 480, 0, 1001, 60000},  {"576p", 720, 576, 0, 1, 60},
    {"720p24", 1280, 720, 0, 1, 24},     {"720p25", 1280, 720, 0, 1, 25},
    {"720p30", 1280, 720, 0, 1, 30},     {"720p50", 1280, 720, 0, 1, 50},
    {"720p59.94", 1280, 720, 0, 1001, 60000}, {"720p60", 1280, 720, 0, 1, 60},
    {"1080i29.97", 1920, 1080, 1, 1001, 30000}, {"1080i30", 1920, 1080, 1, 1, 30},
    {"1080i25", 1920, 1080, 1, 1, 25},   {"1080i50", 1920, 1080, 1, 1, 25},
    {"1080i60", 1920, 1080, 1, 1, 30},   {"1080p24", 1920, 1080, 0, 1, 24},
    {"1080p25", 1920, 1080, 0, 1, 25},   {"1080p30", 1920, 1080, 0, 1, 30},
    {"1080p50", 1920, 1080, 0, 1, 50},   {"1080p60", 1920, 1080, 0, 1, 60},
};

// Fills every row with positive sync polarities and the CEA-861 standard flag. For interlaced rows
// it copies the vertical values into the second-field fields and adds one back-porch line, so
// 1080i50 gets il_vbackporch 16.
void fill(const Row& r, InputFormat& f) {
  f.name = r.name;
  f.bt = v4l2_bt_timings{};
  f.bt.width = r.w;
  f.bt.height = r.h;
  f.bt.interlaced = r.interlaced;
  f.bt.polarities = V4L2_DV_HSYNC_POS_POL | V4L2_DV_VSYNC_POS_POL;
  f.bt.pixelclock = r.pclk;
  f.bt.hfrontporch = r.hfp;
  f.bt.hsync = r.hs;
  f.bt.hbackporch = r.hbp;
  f.bt.vfrontporch = r.vfp;
  f.bt.vsync = r.vs;
  f.bt.vbackporch = r.vbp;
  if (r.interlaced) {
    f.bt.il_vfrontporch = r.vfp;
    f.bt.il_vsync = r.vs;
    f.bt.il_vbackporch = r.vbp + 1;
  }
  f.bt.standards = V4L2_DV_BT_STD_CEA861;
  f.interval_num = r.num;
  f.interval_den = r.den;
}

}  // namespace

// A leading "ahd", "tvi" or "cvi" is honoured only when ahd is true. It sets the signal type and
// is cut off before the name is looked up: "tvi1080p30" finds the 1080p30 row with type
// kSignalTypeTvi. A name with no prefix keeps kSignalTypeAhd. out.name always keeps the caller's
// full text.
int format_lookup(const std::string& name_in, bool ahd, InputFormat& out) {
  std::string name = name_in;
  uint32_t type = kSignalTypeAhd;
  if (ahd) {
    for (auto [prefix, t] : {std::pair{"ahd", kSignalTypeAhd}, {"tvi", kSignalTypeTvi}, {"cvi", kSignalTypeCvi}}) {
      if (name.rfind(prefix, 0) == 0) {
        name = name.substr(3);
        type = t;
      }
    }
  }
  for (const Row& r : kDigital) {
    if (name == r.name) {
      fill(r, out);
      out.name = name_in;
      out.kind = ahd ? InputKind::kAhd : InputKind::kDigital;
      out.std = 0;
      out.signal_type = ahd ? type : 0;
      return 0;
    }
  }
  for (const Row& r : kAnalog) {
    if (name != r.name)
      continue;
    const bool is_960h = r.w == 1984;
    if (is_960h != ahd)
      return -1;  // composite belongs to the adv7842, 960H to the tp2825
    fill(r, out);
    out.name = name_in;
    out.kind = ahd ? InputKind::kAhd : InputKind::kAnalog;
    out.std = r.h == 576 ? V4L2_STD_PAL : V4L2_STD_NTSC;
    out.signal_type = ahd ? type : 0;
    return 0;
  }
  // Reached only for names not found in kDigital or kAnalog, because the digital rows are searched
  // first. Example: "1080i25" is preset 11 (1/25, interlaced), which format_of_preset matches to
  // the 1080i50 timing row; out.name then reverts to "1080i25".
  if (ahd) {
    for (int m = 1; m <= 18; m++) {
      if (kPresets[m].name && name == kPresets[m].name && format_of_preset(uint32_t(m), out) == true) {
        out.name = name_in;
        out.signal_type = type;
        return 0;
      }
    }
  }
  return -1;
}

// Builds the space-separated list of names format_lookup accepts for the chosen chip. Names are
// removed when repeated, since most preset names are also digital row names; "1080i29.97",
// "1080i30" and "1080i25" are added only by the presets.
std::string format_names(bool ahd) {
  std::vector<std::string> names;
  const auto add = [&names](const char* name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
  };
  for (const Row& r : kDigital)
    add(r.name);
  for (const Row& r : kAnalog)
    if ((r.w == 1984) == ahd)  // composite on the adv7842, 960H on the tp2825
      add(r.name);
  if (ahd)
    for (int m = 1; m <= 18; m++)
      add(kPresets[m].name);
  std::string out;
  for (const std::string& n : names)
    out += (out.empty() ? "" : " ") + n;
  return out;
}

// A preset takes the timings of the first kDigital row with the same size, scan and frame
// interval. In that case out.name is the digital row's name: preset 12 "1080i50" and preset 11
// "1080i25" both come back as "1080i50". Without such a row, the fallback below uses the preset's
// own name.
bool format_of_preset(uint32_t mode, InputFormat& out) {
  if (mode < 1 || mode > 18)
    return false;
  const PresetRow& p = kPresets[mode];
  for (const Row& r : kDigital) {
    if (r.w == p.w && r.h == p.h && r.interlaced == p.interlaced && r.num == p.num && r.den == p.den) {
      fill(r, out);
      out.kind = InputKind::kAhd;
      out.signal_type = kSignalTypeAhd;
      return true;
    }
  }
  // Modes without a digital twin (576p60, 1080i at 30 or 60 frames, 1080i 29.97).
  Row r{p.name, p.w, p.h, p.interlaced, 74250000, 88, 44, 148, 4, 5, 36, p.num, p.den};
  // Example: preset 10 "1080i30" (interlaced, 1/30) has no matching digital row, so it gets the
  // 1080i porches of this branch with a 1/30 interval.
  if (p.h == 720)
    r = Row{p.name, p.w, p.h, 0, 74250000, 110, 40, 220, 5, 5, 20, p.num, p.den};
  else if (p.h == 576)
    r = Row{p.name, p.w, p.h, 0, 27000000, 12, 64, 68, 5, 5, 39, p.num, p.den};
  else if (p.interlaced)
    r = Row{p.name, p.w, p.h, 1, 74250000, 88, 44, 148, 2, 5, 15, p.num, p.den};
  fill(r, out);
  out.kind = InputKind::kAhd;
  out.signal_type = kSignalTypeAhd;
  return true;
}

}  // namespace capsim
