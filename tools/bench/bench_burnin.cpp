// One frame's burn-in at 1080p against the per-pixel model of the tests, in
// the same run: the longest text (179 characters) in fonts 2 and 4, a
// full-frame RLEA image and a static text slot (a DMA copy), on NV12 and
// UYVY frames. Prints the burn-in's speed as a ratio to the model.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "capture/burnin.h"
#include "capture/rle_image.h"
#include "capture/test_access.h"
#include "core/framecopy.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/dmai/dmai.h"
#include "tests/support/burnin_reference.h"
#include "tools/bench/speed_ratio.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A full-frame RLEA image: grey bands with transparent holes.
std::vector<uint8_t> full_frame_runs() {
  RleImage img;
  rleBegin(&img, kWidth, kHeight, kRleKindRlea);
  std::vector<uint8_t> row(size_t(kWidth) * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      uint8_t* p = &row[size_t(x) * 4];
      p[0] = p[1] = p[2] = uint8_t((x / 40 + y / 30) * 23);
      p[3] = ((x / 64 + y / 64) % 3 == 0) ? 0 : 255;
    }
    rleEncodeRowRGBA(&img, row.data());
  }
  rleFinish(&img);
  std::vector<uint8_t> out(img.data, img.data + img.length);
  rleDiscard(&img);
  return out;
}

struct Setup {
  ParamBlock params{};
  uint8_t* frame = nullptr;
  uint32_t frame_phys = 0;
  uint8_t* dma = nullptr;
  uint32_t dma_phys = 0;
  RefChannel ref;
  std::vector<uint8_t> runs;
};

// Channel 0 at 1080p with the text, the image and a static slot; the model
// alike. The module is set up anew for every benchmark (one case at a time).
Setup& setup(int layout, int font) {
  static std::map<int, Setup*> made;
  Setup*& s = made[layout * 10 + font];
  if (!s) {
    s = new Setup;
    arena_init(size_t(64) << 20);
    Dmai_init();
    Framecopy2_open();
    const size_t frame_bytes = size_t(kWidth) * 2 * kHeight;  // enough for either layout
    s->frame = static_cast<uint8_t*>(arena_alloc(frame_bytes, 32, &s->frame_phys));
    s->dma = static_cast<uint8_t*>(arena_alloc(kOsdDmaImageSize, 32, &s->dma_phys));
    std::memset(s->frame, 100, frame_bytes);
    s->runs = full_frame_runs();
  }
  const timeval now{1709647509, 375000};
  clock_wall_hold(&now);
  const uint32_t pitch = layout == 2 ? 2 * kWidth : kWidth;
  s->params = ParamBlock{};
  OsdTextSettings& t = s->params.video[0].osd;
  t.enabled = uint8_t(font);
  t.transparent = 0;
  t.date_format = 16;
  t.x = 2;
  t.y = 40;
  std::string msg = "CAM 1 ^d ^t frame ^c";
  while (msg.size() < 159)
    msg += (msg.size() % 45 == 44) ? '\n' : char('A' + msg.size() % 26);
  std::strcpy(t.message, msg.c_str());
  osdInit(&s->params);
  osdSetFrameFormat(0, kWidth, kHeight, layout, int(pitch));
  osdSetDMA(0, s->dma, s->dma_phys);
  osdApplyParams(0, &t);
  osdSetText(0, 1500, 1000, "STATIC SLOT", 3, 0);
  std::vector<uint8_t> blob = {'R', 'L', 'E', 'A', uint8_t(kWidth), uint8_t(kWidth >> 8), uint8_t(kHeight),
                               uint8_t(kHeight >> 8), 0, 0};
  blob.insert(blob.end(), s->runs.begin(), s->runs.end());
  OverlayRequest r{};
  r.data = static_cast<uint8_t*>(std::malloc(blob.size()));
  std::memcpy(r.data, blob.data(), blob.size());
  r.length = uint32_t(blob.size());
  r.target = 1;
  r.alpha = 5;
  osdLoadSlot(&r);
  s->ref.layout = layout;
  s->ref.pitch = pitch;
  s->ref.height = kHeight;
  s->ref.settings = t;
  s->ref.now = now;
  s->ref.dma = s->dma;
  s->ref.slots.clear();
  for (int i = 0; i < kOsdSlots; ++i)
    s->ref.slots.push_back(osd_slot_copy(0, i));
  return *s;
}

template <bool Reference>
void BM_burnin(benchmark::State& state) {
  Setup& s = setup(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    if (Reference)
      ref_render(s.ref, s.frame);
    else
      osdRender(0, s.frame, s.frame_phys);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void cases(benchmark::internal::Benchmark* b) {
  for (int layout : {0, 2})
    for (int font : {2, 4})
      b->Args({layout, font});
}

BENCHMARK_TEMPLATE(BM_burnin, true)->Name("model")->Apply(cases)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_burnin, false)->Name("osdRender")->Apply(cases)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  return run_speed_ratio(argc, argv, "model", "osdRender",
                         "1080p burn-in speed as a ratio to the per-pixel model (layout/font)",
                         "the model is the tests' oracle, a plain per-pixel drawer written to check the burn-in, "
                         "not a peer: the ratio is what the burn-in's own drawing gained over it",
                         "frames");
}
