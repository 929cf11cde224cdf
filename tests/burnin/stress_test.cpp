// Everything that changes slots and settings at once against renders and
// captions, for the thread sanitizer: uploads (run-length, images both ways,
// hides, shows, moves, texts, the clock), slot texts, applies, the DMA
// image's registration and the frame format, while two channels render.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/burnin.h"
#include "capture/test_access.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "tests/burnin/burnin_fixture.h"
#include "tests/burnin/image_fixtures.h"

namespace {

using BurninStress = BurninFixture;

std::vector<uint8_t> time_blob(uint32_t seconds) {
  std::vector<uint8_t> b = {'T', 'I', 'M', 'E'};
  for (uint32_t w : {seconds, 0u, 0u})
    for (int i = 0; i < 4; ++i)
      b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

TEST_F(BurninStress, ChangesAgainstRenders) {
  clock_wall_hold(nullptr);
  set_format(0, 320, 96, 0);
  set_format(1, 320, 96, 2);
  attach_dma();
  block_.video[0].osd.enabled = 2;
  block_.video[1].osd.enabled = 1;
  std::strcpy(block_.video[0].osd.message, "A ^d ^t ^c");
  std::strcpy(block_.video[1].osd.message, "B ^t");
  const std::vector<uint8_t> png = image_fixture("rgba_7x5.png");
  const std::vector<uint8_t> bmp = image_fixture("rgb24_3x3.bmp");
  constexpr int kRounds = 150;
  std::atomic<int> done{0};

  std::thread uploads([&] {
    for (int i = 0; i < kRounds; ++i) {
      const int slot = i % 6;
      upload(i % 2, slot, rle_blob(i % 3 == 0, 20, 3, {0xF5, 0x00, 0x10, 0x85}), i % 300, i % 90, 6);
      upload(0, 6 + slot, i % 2 ? png : bmp, i % 320 - 3, i % 96 - 2, i % 4 ? 8 : 0x7FFF);
      upload(i % 2, slot, std::vector<uint8_t>(size_t(i % 5), 0));
      if (i % 25 == 0)
        upload(1, 0, {'T', 'E', 'X', 'T', uint8_t(1 | (i % 4) << 2), 0, 'x', '^', 'c'}, 5, 5);
    }
    done++;
  });
  std::thread texts([&] {
    for (int i = 0; i < kRounds; ++i) {
      osdSetText(12 + i % 4, i % 300, i % 90, i % 2 ? "static" : "dyn ^c", 1 + i % 4, i % 7);
      if (i % 10 == 0)
        osdFreeSlot(12 + i % 4);
    }
    done++;
  });
  std::thread settings([&] {
    for (int i = 0; i < kRounds; ++i) {
      // Settings commands and menus write the fields without the burn-in lock.
      auto* x = reinterpret_cast<uint8_t*>(&block_.video[0].osd) + offsetof(OsdTextSettings, x);
      for (int b = 0; b < 4; ++b)
        std::atomic_ref<uint8_t>(x[b]).store(uint8_t(uint32_t(i * 7 % 400) >> (8 * b)));
      std::atomic_ref<uint8_t>(block_.video[0].osd.transparent).store(uint8_t(i % 8));
      osdApplyParams(0, &block_.video[0].osd);
      osdCopyChannel(0, 3);
      if (i % 5 == 0) {
        osdSetDMA(0, nullptr, 0);
        attach_dma();
      }
    }
    done++;
  });
  std::thread clock([&] {
    for (int i = 0; i < kRounds / 5; ++i)
      upload(0, 0, time_blob(1700000000u + uint32_t(i) * 86400));
    done++;
  });
  ArenaBuf f0(320 * 96 * 3 / 2), f1(320 * 2 * 96);
  int renders = 0;
  while (done.load() < 4 || renders < kRounds) {
    osdRender(0, f0.virt, f0.phys);
    osdRender(1, f1.virt, f1.phys);
    osdDrawString(0, f0.virt, "No video lock");
    renders++;
  }
  for (auto* t : {&uploads, &texts, &settings, &clock})
    t->join();
  wait_decodes();

  // A TIME upload moves the burned-in clock (no dynamic slot text overwrites the channel's).
  for (int i = 0; i < 16; ++i)
    osdFreeSlot(i);
  upload(0, 0, time_blob(1893456000u));  // 2030-01-01 00:00:00 UTC
  block_.video[0].osd.date_format = 16;
  std::strcpy(block_.video[0].osd.message, "^d");
  osdRender(0, f0.virt, f0.phys);
  char text[200];
  osd_channel_text(0, text, sizeof text);
  EXPECT_STREQ("2030-01-01", text);
}

}  // namespace
