// The EDID parser against the monitors of the corpus: each file's mode list
// under the parser's rules (derived by hand from the Part-level rules:
// nominal established rates, 640x480@72.809 and 1024x768@70.069 as 72, the
// 87 Hz interlaced bit adding nothing; interlaced detailed timings at field
// height; the first n native detailed timings of the extension; video codes
// up to 64; block 1 read as CTA-861 whatever its tag), the dump against
// edid-decode's decodings, and the malformed files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "display/edid.h"
#include "platform/sim/display_sim.h"
#include "tests/support/host_file.h"

namespace {

using Mode = std::tuple<int, int, int, int>;  // width, height, refresh, interlaced

// One row per corpus file. Only the first mode's position is checked; the rest are compared as a
// set, so their order in the row does not matter.
struct Expected {
  const char* file;
  std::vector<Mode> modes;  // the first one is entry 0
};

// The bad_* rows share most of one mode list and differ only where their defect changes the parse.
// In bad_dtd_zero_totals, 1920x1080@60 is not first; in bad_truncated, every video code is
// missing.
const Expected kExpected[] = {
    {"apple_cinemahd", {{1920, 1200, 60, 0}}},
    {"asus_va24d", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 864, 75, 0}, {1280, 1024, 60, 0}, {1280, 960, 60, 0}, {1280, 720, 60, 0}, {1440, 900, 60, 0}, {1680, 1050, 60, 0}, {1920, 1080, 75, 0}, {1920, 1080, 50, 0}, {720, 480, 60, 0}, {720, 576, 50, 0}, {1280, 720, 50, 0}}},
    {"bad_checksum", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"bad_datablock_len", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"bad_dtd_offset", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"bad_dtd_zero_totals", {{720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"bad_header", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"bad_truncated", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}}},
    {"dell_1907fp", {{1280, 1024, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 75, 0}, {800, 600, 60, 0}, {800, 600, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 864, 75, 0}}},
    {"dell_g3223q", {{3840, 2160, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 75, 0}, {800, 600, 60, 0}, {800, 600, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 864, 75, 0}, {1280, 800, 60, 0}, {1280, 1024, 60, 0}, {1600, 1200, 60, 0}, {1680, 1050, 60, 0}, {1920, 1080, 60, 0}, {1920, 1200, 60, 0}, {1600, 900, 60, 0}}},
    {"dell_u2412m", {{1920, 1200, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {800, 600, 60, 0}, {1024, 768, 60, 0}, {1280, 960, 60, 0}, {1280, 1024, 60, 0}, {1600, 1200, 60, 0}, {1680, 1050, 60, 0}, {1920, 1080, 60, 0}}},
    {"gamemax_hdmi-da", {{720, 480, 60, 0}, {1920, 540, 60, 1}, {1280, 720, 60, 0}, {1280, 720, 50, 0}, {720, 576, 50, 0}}},
    {"innolux_n160jme-ge1", {{1920, 1200, 60, 0}}},
    {"lg_gsm59c2", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 75, 0}, {800, 600, 60, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 864, 75, 0}, {1280, 720, 60, 0}, {1280, 800, 60, 0}, {1280, 1024, 60, 0}, {1440, 900, 60, 0}, {1400, 1050, 60, 0}, {1600, 900, 60, 0}, {1680, 1050, 60, 0}, {1920, 1080, 50, 0}, {1280, 720, 50, 0}, {1920, 1080, 60, 1}, {1920, 1080, 50, 1}, {720, 480, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 30, 0}, {720, 576, 50, 0}, {1440, 576, 50, 1}, {1440, 480, 60, 1}}},
    {"lgdisplay_lp156wh4-tpp2", {{1366, 768, 60, 0}}},
    {"lgphilips_lp154wx4-tla9", {{1280, 800, 60, 0}}},
    {"nec_pa272w", {{2560, 1440, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 720, 60, 0}, {1280, 1024, 60, 0}, {1400, 1050, 60, 0}, {1360, 765, 60, 0}, {1440, 900, 60, 0}, {1600, 900, 60, 0}, {1600, 1200, 60, 0}, {1920, 1080, 60, 0}}},
    {"philips_150s", {{1024, 768, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}}},
    {"samsung_sam0df6", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1152, 864, 75, 0}, {1280, 720, 60, 0}, {1280, 800, 60, 0}, {1280, 1024, 60, 0}, {1440, 900, 60, 0}, {1600, 900, 60, 0}, {1680, 1050, 60, 0}, {1366, 768, 60, 0}, {1920, 1080, 50, 0}, {1280, 720, 50, 0}, {1920, 1080, 60, 1}, {1920, 1080, 50, 1}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1440, 480, 60, 1}, {1440, 576, 50, 1}, {720, 480, 60, 0}, {720, 576, 50, 0}}},
    {"smallhd_701lite", {{1920, 1080, 60, 0}, {720, 400, 70, 0}, {720, 400, 88, 0}, {640, 480, 60, 0}, {640, 480, 67, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {832, 624, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1152, 870, 75, 0}, {1280, 800, 60, 0}, {1440, 900, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 25, 0}, {1920, 1080, 30, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1920, 1080, 100, 1}, {1920, 1080, 120, 1}, {1280, 720, 60, 0}, {1280, 720, 24, 0}, {1280, 720, 25, 0}, {1280, 720, 30, 0}, {1280, 720, 50, 0}, {1280, 720, 100, 0}, {1280, 720, 120, 0}, {2880, 576, 50, 0}, {1440, 576, 50, 0}, {720, 576, 50, 0}, {720, 576, 200, 0}, {720, 576, 100, 0}, {2880, 576, 50, 1}, {1440, 576, 50, 1}, {1440, 576, 100, 1}, {1440, 576, 200, 1}, {2880, 480, 60, 0}, {720, 480, 120, 0}, {720, 480, 240, 0}, {1440, 480, 120, 1}, {1440, 480, 240, 1}, {2880, 480, 60, 1}, {1440, 480, 60, 0}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1440, 288, 50, 0}, {2880, 288, 50, 0}, {1440, 240, 60, 0}, {2880, 240, 60, 0}}},
    {"sony_sny0902", {{1920, 1080, 60, 0}, {640, 480, 60, 0}, {800, 600, 60, 0}, {1024, 768, 60, 0}, {1280, 1024, 60, 0}, {1280, 720, 60, 0}, {1920, 1080, 50, 0}, {1920, 1080, 50, 1}, {1920, 1080, 60, 1}, {1280, 720, 50, 0}, {720, 576, 50, 0}, {1440, 576, 50, 1}, {720, 480, 60, 0}, {1440, 480, 60, 1}, {1920, 1080, 24, 0}, {1440, 480, 60, 0}, {1440, 576, 50, 0}, {2880, 480, 60, 1}, {2880, 576, 50, 1}, {2880, 480, 60, 0}, {2880, 576, 50, 0}}},
    {"toshiba_tsb0208", {{1920, 540, 60, 1}, {640, 480, 60, 0}, {640, 480, 72, 0}, {640, 480, 75, 0}, {800, 600, 56, 0}, {800, 600, 60, 0}, {800, 600, 72, 0}, {800, 600, 75, 0}, {1024, 768, 60, 0}, {1024, 768, 72, 0}, {1024, 768, 75, 0}, {1280, 1024, 75, 0}, {1280, 1024, 60, 0}, {720, 480, 60, 0}, {1920, 1080, 60, 1}, {1280, 720, 60, 0}, {1440, 480, 60, 1}, {1920, 1080, 60, 0}, {1920, 1080, 24, 0}, {1920, 1080, 30, 0}}},
};

// Looks the name up in the simulated EDID table by linear search. An unknown name records a
// non-fatal failure and returns an empty vector, so the calling test keeps running.
std::vector<uint8_t> corpus_bytes(const std::string& name) {
  for (size_t i = 0; i < kSimEdidFileCount; i++)
    if (name == kSimEdidFiles[i].name)
      return std::vector<uint8_t>(kSimEdidFiles[i].data, kSimEdidFiles[i].data + kSimEdidFiles[i].size);
  ADD_FAILURE() << "no corpus file " << name;
  return {};
}

std::string decoding(const std::string& name) {
  // Reference decodings sit under the source tree as <name>.txt beside the corpus.
  // DumpAgreesWithEdidDecode asserts that each one it reads is not empty.
  return host_file_text(std::string(DVR_SOURCE_DIR_DEFAULT) + "/platform/sim/edid/" + name + ".txt");
}

// Parses an exact heap copy of the file (at most the 256 bytes the parser takes).
std::set<Mode> parse_file(const std::string& name, Mode* first, int* used) {
  std::vector<uint8_t> all = corpus_bytes(name);
  // The copy's size is min(file size, kEdidSize). The 100-byte bad_truncated stays 100 bytes, so
  // the parser sees exactly the file's bytes and nothing after them.
  std::vector<uint8_t> copy(all.begin(), all.begin() + std::min<size_t>(all.size(), kEdidSize));
  // The parsed mode list is shared state. The lock is held from the parse until entry 0 has been
  // read, so another parse cannot overwrite the list in between.
  std::lock_guard<std::mutex> lock(edid_lock());
  edid_parse(copy);
  std::set<Mode> out;
  *used = 0;
  // Walks every slot of the fixed-size list. Slots with width 0 are empty: they are neither
  // counted nor collected.
  for (const EdidMode& m : edid_mode_list().modes) {
    if (m.width == 0)
      continue;
    ++*used;
    // Bit 0 of flags is the interlaced flag, matching the fourth field of Mode. The set drops
    // duplicates, so a mode listed twice would go unnoticed here; the used count still counts it.
    out.insert(Mode{m.width, m.height, m.refresh, m.flags & 1});
  }
  // Entry 0 is read even if it is empty, so a file that yields no modes shows up as a first-mode
  // mismatch rather than a crash.
  const EdidMode& m0 = edid_mode_list().modes[0];
  *first = Mode{m0.width, m0.height, m0.refresh, m0.flags & 1};
  return out;
}

// What edid_parse writes to a dump stream.
std::string dump_of(const std::vector<uint8_t>& bytes) {
  // open_memstream gives a FILE that writes into a growing heap buffer. text and len become valid
  // only after the stream is flushed or closed.
  char* text = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  // The dump stream is set through edid_set_dump, so the lock is held from setting it until it is
  // cleared. A parse elsewhere would otherwise write into this stream.
  std::lock_guard<std::mutex> lock(edid_lock());
  edid_set_dump(f);
  edid_parse(bytes);
  // The stream is detached before fclose, so no later parse writes to a closed FILE.
  edid_set_dump(nullptr);
  std::fclose(f);
  std::string out(text, len);
  // open_memstream's buffer is allocated with malloc, so it is released with free once it has been
  // copied into out.
  std::free(text);
  return out;
}

// Returns capture group 1 of the first match, or an empty string when the pattern does not match.
std::string first_match(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

}  // namespace

TEST(Edid, EveryCorpusFileGivesItsModeTable) {
  // The row count must equal the corpus count, so a corpus file added without an expected row
  // fails here.
  ASSERT_EQ(std::size(kExpected), kSimEdidFileCount);
  for (const Expected& e : kExpected) {
    Mode first;
    int used = 0;
    const std::set<Mode> got = parse_file(e.file, &first, &used);
    const std::set<Mode> want(e.modes.begin(), e.modes.end());
    EXPECT_EQ(want, got) << e.file;
    EXPECT_EQ(e.modes.front(), first) << e.file;
    // used counts non-empty slots. It can never exceed kEdidModeCount, because the list has only
    // that many entries.
    EXPECT_LE(used, kEdidModeCount) << e.file;
  }
}

TEST(Edid, DumpAgreesWithEdidDecode) {
  // For each named file, the dump is checked against edid-decode's text on manufacturer, model,
  // serial and the first detailed timing's pixel clock.
  for (const char* name : {"samsung_sam0df6", "asus_va24d", "sony_sny0902", "dell_1907fp", "philips_150s",
                           "lgphilips_lp154wx4-tla9", "toshiba_tsb0208"}) {
    const std::vector<uint8_t> bytes = corpus_bytes(name);
    const std::string dump = dump_of(bytes);
    const std::string ref = decoding(name);
    ASSERT_FALSE(ref.empty()) << name;
    EXPECT_EQ(first_match(ref, R"(Manufacturer: (\w+))"), first_match(dump, R"(eisa id: (\w+))")) << name;
    // edid-decode prints the model in decimal, while the dump prints the product code in hex. Both
    // are parsed to integers before comparing.
    EXPECT_EQ(std::stoul(first_match(ref, R"(Model: (\d+))")),
              std::stoul(first_match(dump, R"(product code: ([0-9a-f]+))"), nullptr, 16))
        << name;
    // The serial comparison runs only when edid-decode prints a serial. The dump's serial may
    // carry a sign, so both sides are read as long long.
    const std::string serial = first_match(ref, R"(Serial Number: (\d+))");
    if (!serial.empty()) {
      EXPECT_EQ(std::stoll(serial), std::stoll(first_match(dump, R"(serial number: (-?\d+))"))) << name;
    }
    // The first detailed timing's pixel clock ("148.500000 MHz" = 148500 kHz).
    const std::string mhz = first_match(ref, R"(DTD 1:[^\n]* ([\d.]+) MHz)");
    ASSERT_FALSE(mhz.empty()) << name;
    // lround absorbs floating-point error in the MHz-to-kHz scaling before it is compared with the
    // dump's integer kHz.
    EXPECT_EQ(std::lround(std::stod(mhz) * 1000), std::stol(first_match(dump, R"(Pixel clock: (\d+) kHz)"))) << name;
    EXPECT_NE(std::string::npos, dump.find("Checksum 0x")) << name;
    // A corpus file with a correct checksum must not produce the word "incorrect" anywhere in its
    // dump.
    EXPECT_EQ(std::string::npos, dump.find("incorrect")) << name;
  }
}

TEST(Edid, BadChecksumIsReportedWithTheValueItShouldHave) {
  const std::string dump = dump_of(corpus_bytes("bad_checksum"));
  // The dump names both the checksum byte found and the one the block's sum requires.
  // edid-decode's text must give the same required value.
  EXPECT_NE(std::string::npos, dump.find("Checksum 0xe3, incorrect, should be 0xe2\n")) << dump;
  EXPECT_NE(std::string::npos, decoding("bad_checksum").find("should be 0xe2"));
  // Block 1 is intact.
  EXPECT_NE(std::string::npos, dump.find("Checksum: 0x67, correct\n"));
}

TEST(Edid, MalformedFiles) {
  // One lock covers the whole test, because each parse below replaces the same shared list that
  // the following expectations read.
  std::lock_guard<std::mutex> lock(edid_lock());
  // A broken header clears the valid flag; the list is still filled.
  std::vector<uint8_t> b = corpus_bytes("bad_header");
  edid_parse(b);
  // The header check affects only valid; entry 0 still holds the first detailed timing's width.
  EXPECT_EQ(0, edid_mode_list().valid);
  EXPECT_EQ(1920, edid_mode_list().modes[0].width);
  // A truncated file reads as zeros past its end, from an exact heap copy.
  b = corpus_bytes("bad_truncated");
  ASSERT_EQ(100u, b.size());
  edid_parse(b);
  // Although only 100 bytes exist, valid stays 1 and the modes in those bytes, including
  // 1920x1080@60, are still found.
  EXPECT_EQ(1, edid_mode_list().valid);
  EXPECT_GE(edid_find_mode(1920, 1080, 60, 0), 0);
  // Zero totals: the descriptor is no mode (no division by zero) and entry 0 is another mode.
  b = corpus_bytes("bad_dtd_zero_totals");
  edid_parse(b);
  // Width 0 would mean the zero-totals descriptor took entry 0 as an empty mode. The row for this
  // file puts 720x400@70 first instead.
  EXPECT_NE(0, edid_mode_list().modes[0].width);
  // A timing offset beyond the block reads no detailed timings; a data block
  // running past the timings stops there (the checksum byte is no video code).
  for (const char* name : {"bad_dtd_offset", "bad_datablock_len"}) {
    b = corpus_bytes(name);
    edid_parse(b);
    // edid_find_mode reports an absent mode as -1. Both files must yield the same base modes while
    // reading nothing past the bounds they break.
    EXPECT_EQ(-1, edid_find_mode(2560, 1080, 100, 0)) << name;
    EXPECT_GE(edid_find_mode(1920, 1080, 60, 0), 0) << name;
  }
}

namespace {

// A base block with only descriptor 1 and an extension with the given video codes.
std::vector<uint8_t> block_with(const std::vector<uint8_t>& svds, bool dtd1080p60 = true) {
  // 256 bytes cover the base block and one extension. Bytes not set below stay zero.
  std::vector<uint8_t> b(256, 0);
  const uint8_t header[8] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
  std::memcpy(b.data(), header, 8);
  // Each of the eight standard timing slots gets the bytes 1,1, which EDID treats as unused, so
  // they add no modes.
  for (int i = 0; i < 8; i++)
    b[38 + 2 * i] = b[39 + 2 * i] = 1;
  if (dtd1080p60) {
    const uint8_t dtd[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58, 0x2C,
                             0x45, 0x00, 0, 0, 0, 0, 0, 0x1E};
    std::memcpy(&b[54], dtd, 18);
  }
  b[35] = 0x20;  // 640x480@60 first
  // Byte 126 is the base block's extension count. Setting it to 1 makes the parser read block 1.
  b[126] = 1;
  // Bytes 128 to 130 are the CTA-861 extension's tag, revision and detailed-timing offset. Byte
  // 131, the flags, stays zero.
  b[128] = 2;
  b[129] = 3;
  // A data block header: tag 2 (video) in the top three bits and the code count in the low five.
  // For two codes this gives 0x42, and the codes occupy bytes 133 and 134.
  b[132] = uint8_t(0x40 | svds.size());
  std::copy(svds.begin(), svds.end(), b.begin() + 133);
  // The offset is 4 fixed bytes, plus the 1-byte block header, plus n codes. With two codes it is
  // 7, so the detailed timings would start at byte 135, right after the codes.
  b[130] = uint8_t(5 + svds.size());
  return b;
}

}  // namespace

TEST(Edid, PartEdgeCases) {
  std::lock_guard<std::mutex> lock(edid_lock());
  // Descriptor 1 goes to the front although an established timing came first.
  std::vector<uint8_t> b = block_with({0x90, 0x41});
  edid_parse(b);
  const EdidMode* m = edid_mode_list().modes;
  // The established 640x480@60 is read first, yet descriptor 1 still ends at entry 0 and the
  // established mode moves to entry 1.
  EXPECT_EQ(1920, m[0].width);
  EXPECT_EQ(1080, m[0].height);
  EXPECT_EQ(60, m[0].refresh);
  EXPECT_EQ(0, edid_find_mode(1920, 1080, 60, 0));
  EXPECT_EQ(640, m[1].width);
  // 0x90 (native, code 16) is 1080p60, already listed; 0x41 (code 65) adds nothing.
  int used = 0;
  // Counts non-empty slots directly instead of using edid_find_mode, so a duplicate entry would
  // also be counted.
  for (int i = 0; i < kEdidModeCount; i++)
    used += m[i].width != 0;
  EXPECT_EQ(2, used);  // code 16 found its mode at entry 0 and rewrote it in place
  EXPECT_EQ(0, edid_find_mode(0, 0, 0, -1));
  // Without descriptor 1, code 16 alone adds 1080p60.
  b = block_with({0x90}, false);
  edid_parse(b);
  // Without descriptor 1 nothing precedes the video code, so code 16 itself must insert 1080p60
  // somewhere in the list.
  EXPECT_GE(edid_find_mode(1920, 1080, 60, 0), 0);
}

TEST(Edid, InterlacedTimingIsListedAtFieldHeight) {
  std::lock_guard<std::mutex> lock(edid_lock());
  std::vector<uint8_t> b = corpus_bytes("toshiba_tsb0208");
  // Descriptor 1 of this file is an interlaced 1920x1080 timing. It is listed at its 540-line
  // field height with bit 0 of flags set.
  edid_parse(b);
  const EdidMode m = edid_mode_list().modes[0];
  EXPECT_EQ(1920, m.width);
  EXPECT_EQ(540, m.height);
  EXPECT_EQ(60, m.refresh);
  EXPECT_EQ(1, m.flags & 1);
}

TEST(Edid, TheSixtyFifthModeIsDropped) {
  std::lock_guard<std::mutex> lock(edid_lock());
  // The block with no descriptor and no video codes leaves only the established 640x480 at entry
  // 0.
  edid_parse(block_with({}, false));
  // Adds widths 100 to 179. Entry 0 is taken, so the list fills before the adds run out.
  for (int i = 0; i < 80; i++)
    edid_add_mode(100 + i, 100, 60, 0, false);
  // The last slot is filled, and the mode with width 170 has no slot left. The assertion relies on
  // the list being full before that add.
  EXPECT_NE(0, edid_mode_list().modes[kEdidModeCount - 1].width);
  EXPECT_EQ(-1, edid_find_mode(100 + 70, 100, 60, 0));
  // An equal mode is rewritten in place, never listed twice.
  edid_parse(block_with({}, false));
  // After re-parsing, entry 0 holds 640x480. The first add takes entry 1, and the second matches
  // it and rewrites entry 1, so entry 2 stays empty.
  edid_add_mode(800, 600, 60, 0, false);
  edid_add_mode(800, 600, 60, 0, false);
  EXPECT_EQ(0, edid_mode_list().modes[2].width);
}

TEST(Edid, NoDumpStreamPrintsNothingButReservedBits) {
  std::vector<uint8_t> b = corpus_bytes("samsung_sam0df6");
  // Flushing first keeps earlier buffered stdout out of the capture.
  fflush(stdout);
  testing::internal::CaptureStdout();
  {
    std::lock_guard<std::mutex> lock(edid_lock());
    // No dump stream is set, so the clean parse must print nothing at all. The parse after setting
    // the bit prints exactly one line.
    edid_parse(b);
    b[8] |= 0x80;  // the reserved bit of the vendor id
    edid_parse(b);
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected line shows the field's value, the value required, and the byte and bit position
  // of the mismatch.
  EXPECT_EQ("reserved bits mismatch: 0x1 != 0x0  @8.0\n", out);
}
