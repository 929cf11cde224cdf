// What the BMP and PNG decoders share: the background colour of partly
// transparent pixels and the per-row pause.
#include "capture/image_decode.h"

#include <sched.h>

#include <atomic>

namespace {

std::atomic<void (*)(int)> g_row_hook{nullptr};

}  // namespace

void osd_background_rgb(uint32_t alpha, uint8_t rgb[3]) {
  rgb[0] = uint8_t((alpha & 0xF800) >> 8);
  rgb[1] = uint8_t((alpha & 0x03E0) >> 2);
  rgb[2] = uint8_t((alpha << 3) & 0xFF);
}

void osd_set_decode_row_hook(void (*hook)(int row)) { g_row_hook.store(hook); }

void osd_decode_row_started(int row) {
  if (row % 32 == 0)
    sched_yield();
  if (auto hook = g_row_hook.load())
    hook(row);
}
