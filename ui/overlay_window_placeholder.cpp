// Placeholder until the OSD planes and the overlay thread exist: they replace
// overlay_set_window with the programming of the OSD window registers. Until
// then the call is only counted.
#include <atomic>

#include "ui/overlay_window.h"

namespace {
std::atomic<int> g_calls{0};
std::atomic<int32_t> g_last{-1};
}  // namespace

void overlay_set_window(int32_t videoStd) {
  g_last.store(videoStd);
  g_calls.fetch_add(1);
}

int overlay_set_window_count() { return g_calls.load(); }
int32_t overlay_set_window_last() { return g_last.load(); }
