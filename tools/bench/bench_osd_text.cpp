// Speed of the burn-in text drawer against the plain per-pixel reference
// drawer of the tests, in the same run: a full 1080p line of text in each
// font, opaque (style 0) and dimming (style 2), on NV12 and UYVY frames.
// Prints each drawer's speed as a ratio to the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "capture/osd_font.h"
#include "tests/support/osd_text_reference.h"
#include "tools/bench/speed_ratio.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Case {
  OsdTextChannel channel;
  OsdTextSettings settings;
  std::vector<uint8_t> frame;
};

Case make_case(int font, int style, int layout) {
  Case c{};
  int bpp = layout == OSD_LAYOUT_UYVY ? 2 : 1;
  c.channel.layout = layout;
  c.channel.pitch = uint32_t(kWidth * bpp);
  c.channel.height = kHeight;
  c.channel.text_offset = uint32_t(100 * kWidth * bpp + 2 * bpp);  // x = 2: the shifted words
  c.channel.chars_per_line = (kWidth - 2) / osdFontWidth[font];
  std::string text = "2026-12-13 02:30:00 CAM 1 ^ Record 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ\nsecond line";
  std::strncpy(c.channel.text, text.c_str(), OSD_TEXT_SIZE - 1);
  c.settings.enabled = uint8_t(font);
  c.settings.transparent = uint8_t(style);
  c.frame.assign(size_t(kWidth * bpp * kHeight), 100);
  return c;
}

template <bool Reference>
void BM_draw(benchmark::State& state) {
  Case c = make_case(int(state.range(0)), int(state.range(1)), int(state.range(2)));
  for (auto _ : state) {
    if (Reference)
      osd_reference_draw(c.channel, c.settings, c.frame.data());
    else
      osdDrawText(c.channel, c.settings, c.frame.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void cases(benchmark::internal::Benchmark* b) {
  for (int layout : {OSD_LAYOUT_NV12, OSD_LAYOUT_UYVY})
    for (int font = 1; font <= 4; ++font)
      for (int style : {0, 2})
        b->Args({font, style, layout});
}

BENCHMARK_TEMPLATE(BM_draw, true)->Name("reference")->Apply(cases);
BENCHMARK_TEMPLATE(BM_draw, false)->Name("osdDrawText")->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  return run_speed_ratio(argc, argv, "reference", "osdDrawText",
                         "Text drawer speed as a ratio to the per-pixel reference (font/style/layout)",
                         "the reference is the tests' oracle, a plain per-pixel drawer written to check the text "
                         "drawer, not a peer: the ratio is what the drawer's word-wide drawing gained over it",
                         "texts");
}
