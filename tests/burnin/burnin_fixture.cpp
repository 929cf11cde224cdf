#include "tests/burnin/burnin_fixture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "capture/test_access.h"
#include "core/framecopy.h"
#include "core/log.h"
#include "core/worker.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/dmai/dmai.h"

ArenaBuf::ArenaBuf(size_t bytes) : size(bytes) {
  arena_init();
  virt = static_cast<uint8_t*>(arena_alloc(bytes, 32, &phys));
}

ArenaBuf::~ArenaBuf() {
  if (virt)
    arena_free(virt);
}

void BurninFixture::SetUp() {
  setenv("TZ", "UTC", 1);
  tzset();
  Dmai_init();
  Framecopy2_open();
  log_init();
  ASSERT_NE(nullptr, dma_.virt);
  fill_pattern(dma_.virt, dma_.size, 99);
  now_.tv_sec = 1709647509;  // 2024-03-05 14:05:09 UTC
  now_.tv_usec = 375000;
  clock_wall_hold(&now_);
  osdInit(&block_);
}

void BurninFixture::TearDown() {
  wait_decodes();
  osdInit(nullptr);  // frees the slots' data; the channels leave this block
  clock_wall_hold(nullptr);
}

void BurninFixture::set_format(int ch, int width, int height, int layout) {
  osdSetFrameFormat(ch, width, height, layout, layout == 2 ? 2 * width : width);
}

void BurninFixture::attach_dma() { osdSetDMA(0, dma_.virt, dma_.phys); }

void BurninFixture::upload(int channel, int slot, const std::vector<uint8_t>& blob, int x, int y, uint32_t alpha) {
  OverlayRequest r{};
  r.data = static_cast<uint8_t*>(std::malloc(blob.size() ? blob.size() : 1));
  if (!blob.empty())
    std::memcpy(r.data, blob.data(), blob.size());
  r.length = uint32_t(blob.size());
  r.x = x;
  r.y = y;
  r.target = uint32_t(channel << 4 | slot);
  r.alpha = alpha;
  osdLoadSlot(&r);
}

namespace {

std::atomic<bool> g_marker_ran;
void* marker_task(void*) {
  g_marker_ran.store(true);
  return nullptr;
}

}  // namespace

void BurninFixture::wait_decodes() {
  // The decoder runs its tasks in order: a marker task queued after the
  // uploads runs once they are all published. osdInit started the decoder;
  // osd_decoder_for_tests gives it to the tests.
  Worker* w = osd_decoder_for_tests();
  if (!w)
    return;
  g_marker_ran.store(false);
  while (Worker_add_task(w, marker_task, nullptr) != 0)
    sched_yield();
  while (!g_marker_ran.load())
    sched_yield();
}

std::vector<uint8_t> rle_blob(bool rlea, int width, int height, const std::vector<uint8_t>& runs) {
  std::vector<uint8_t> b = {'R', 'L', 'E', uint8_t(rlea ? 'A' : ' '), uint8_t(width), uint8_t(width >> 8),
                            uint8_t(height), uint8_t(height >> 8), 0, 0};
  for (uint8_t r : runs)  // (a vector insert at its end, which GCC 12 misreads at -O3)
    b.push_back(r);
  return b;
}

void fill_pattern(uint8_t* p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = rng();
    std::memcpy(p + i, &v, std::min<size_t>(4, n - i));
  }
}
