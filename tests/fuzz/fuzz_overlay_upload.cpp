// Fuzzes overlay uploads as the remote command hands them over: the first
// bytes choose the slot, channel, position and alpha word, the rest is the
// blob. Image blobs are decoded on the decoder thread (waited for), then both
// channels render into frames of their own: nothing may touch memory outside
// the blob, the slots' data, the DMA image and the frames.
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/burnin.h"
#include "core/framecopy.h"
#include "core/worker.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/dmai/dmai.h"
#include "tests/fuzz/osd_decode_wait.h"

namespace {

struct Target {
  ParamBlock params{};
  uint8_t* dma = nullptr;
  uint32_t dma_phys = 0;
  uint8_t* frame[2] = {};
  uint32_t frame_phys[2] = {};
};

constexpr int kWidth = 96, kHeight = 40;

Target& target() {
  static Target t = [] {
    Target n;
    std::freopen("/dev/null", "w", stdout);  // "tv: ..." and the DMA line
    arena_init();
    Dmai_init();
    Framecopy2_open();
    const timeval held{1700000000, 0};
    clock_wall_hold(&held);
    osdInit(&n.params);
    n.dma = static_cast<uint8_t*>(arena_alloc(kOsdDmaImageSize, 32, &n.dma_phys));
    for (int i = 0; i < 2; ++i)
      n.frame[i] = static_cast<uint8_t*>(arena_alloc(kWidth * 2 * kHeight, 32, &n.frame_phys[i]));
    osdSetFrameFormat(0, kWidth, kHeight, 0, kWidth);
    osdSetFrameFormat(1, kWidth, kHeight, 2, kWidth * 2);
    osdSetDMA(0, n.dma, n.dma_phys);
    return n;
  }();
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  if (size < 5)
    return 0;
  OverlayRequest r{};
  r.target = data[0] & 0x3F;
  r.x = int8_t(data[1]) * 2;
  r.y = int8_t(data[2]);
  r.alpha = data[3] == 0xFF ? 0x7FFF : data[3] & 15;
  const bool texts = data[4] & 1;
  r.length = uint32_t(size - 5);
  r.data = static_cast<uint8_t*>(std::malloc(r.length ? r.length : 1));
  if (r.length)
    std::memcpy(r.data, data + 5, r.length);
  osdLoadSlot(&r);
  if (texts)
    osdSetText(int(data[0] & 15), r.x, r.y, "fz ^t ^c", int(data[1] & 7), int(data[2] & 7));
  wait_decodes();
  osdCopyChannel(0, 3);
  osdRender(0, t.frame[0], t.frame_phys[0]);
  osdRender(1, t.frame[1], t.frame_phys[1]);
  osdDrawString(1, t.frame[1], "No video lock");
  return 0;
}
