#include "capture/burnin.h"

#include <atomic>

namespace {
std::atomic<int> g_apply_count[4];
}  // namespace

// Placeholder until the burn-in channels exist: the call is only counted.
void osdApplyParams(int channel, OsdTextSettings* settings) {
  if (channel < 0 || channel > 3 || !settings)
    return;
  g_apply_count[channel].fetch_add(1);
}

int osd_apply_params_count(int channel) {
  return channel >= 0 && channel <= 3 ? g_apply_count[channel].load() : 0;
}

// Placeholder until the burn-in channels exist.
void osdInit(ParamBlock*) {}

// Placeholders until the burn-in channels exist: the capture path calls them
// and nothing is drawn yet.
void osdSetFrameFormat(int, int, int, int, int) {}
void osdSetDMA(int, void*, uint32_t) {}
void osdRender(int, void*, uint32_t) {}
void osdDrawString(int, void*, const char*) {}
