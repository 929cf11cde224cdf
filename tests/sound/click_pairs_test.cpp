// The sync tests' pairing of flashes and clicks (pair_clicks): each flash
// with its own second's click, across a pause too, and a misplaced click
// still paired with its flash, so that its offset is seen.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/sound/sound_fixture.h"

namespace sound_test {
namespace {

struct PairCase {
  const char* name;
  std::vector<double> flashes, clicks;
  std::vector<double> offsets_ms;  // expected, to 0.1 ms
  size_t unpaired;                 // expected
  std::string alone;               // expected
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class PairClicks : public ::testing::TestWithParam<PairCase> {};

TEST_P(PairClicks, EachFlashWithItsOwnClick) {
  const PairCase& c = GetParam();
  const ClickPairs p = pair_clicks(c.flashes, c.clicks);
  std::vector<double> ms;
  for (double o : p.offsets)
    ms.push_back(std::round(o * 10000) / 10);
  EXPECT_EQ(c.offsets_ms, ms);
  EXPECT_EQ(c.unpaired, p.unpaired);
  EXPECT_EQ(c.alone, p.alone);
}

// Seconds 10 to 12 with their clicks 8.8 ms early; a pause of 1.6 s (48
// frames) after 12, so that the next flash comes 400 ms after that of 12 in
// the file; the seconds after it with their clicks 11.5 ms early. The
// numbers of a recording whose first picture after a pause showed the
// second whose click came just before it.
const std::vector<double> kFlashes = {10.0, 11.0, 12.0, 12.4, 13.4, 14.4};

INSTANTIATE_TEST_SUITE_P(
    Cases, PairClicks,
    ::testing::Values(
        PairCase{"across_a_pause", kFlashes, {9.9912, 10.9912, 11.9912, 12.3885, 13.3885, 14.3885},
                 {-8.8, -8.8, -8.8, -11.5, -11.5, -11.5}, 0, ""},
        // The pause took the click of the flash at 12.4: the click of 12 is
        // its nearest, 408.8 ms before it, but that click is 12's own.
        PairCase{"a_click_the_pause_took", kFlashes, {9.9912, 10.9912, 11.9912, 13.3885, 14.3885},
                 {-8.8, -8.8, -8.8, -11.5, -11.5}, 1, "at 12.400 s (nearest click -408.8 ms); "},
        // A click misplaced within its second stays its flash's pair: its
        // offset is there for the test to judge.
        PairCase{"a_click_300_ms_late", kFlashes, {9.9912, 11.2912, 11.9912, 12.3885, 13.3885, 14.3885},
                 {-8.8, 291.2, -8.8, -11.5, -11.5, -11.5}, 0, ""},
        PairCase{"a_click_450_ms_early", {10.0, 11.0, 12.0}, {9.9912, 10.55, 11.9912}, {-8.8, -450.0, -8.8}, 0, ""},
        // A flash with no click within half a second is alone too.
        PairCase{"a_click_lost", {10.0, 11.0, 12.0}, {9.9912, 11.9912}, {-8.8, -8.8}, 1,
                 "at 11.000 s (nearest click 991.2 ms); "},
        PairCase{"no_clicks", {10.0, 11.0}, {}, {}, 2,
                 "at 10.000 s (nearest click none); at 11.000 s (nearest click none); "}),
    [](const ::testing::TestParamInfo<PairCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sound_test
