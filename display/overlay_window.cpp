// The OSD window registers of the video encoder: windows 0 (colour) and 1
// (attribute) get their size and zoom for the output standard.
#include <atomic>
#include <mutex>

#include "display/overlay_window.h"
#include "display/test_access.h"
#include "display/video_output.h"
#include "platform/regs.h"

namespace {

constexpr uint32_t kWinMode[2] = {0x01C71C08, 0x01C71C0C};
constexpr uint32_t kWinWidth[2] = {0x01C71C70, 0x01C71C80};
constexpr uint32_t kWinHeight[2] = {0x01C71C74, 0x01C71C84};
// Bits of the mode words that the standard does not choose: kept.
constexpr uint32_t kKeptBits = 0x1 | 0xFC | 0xF000;
constexpr uint32_t kBitSdField = 0x2;
constexpr uint32_t kBitsZoom2 = 0x100 | 0x400;

std::mutex g_window_lock;  // the window registers; the video output's set-up calls in
std::atomic<int> g_zoom{1};
std::atomic<int> g_calls{0};
std::atomic<int32_t> g_last{-1};

bool is_sd(int32_t std) { return std >= 5 && std <= 8; }

// Window width of a zoomed (HD) standard: the output's width, even, up to 1280.
uint32_t hd_window_width() {
  const int32_t w = display_output_state().width;
  return (w >= 1 && w <= 1279) ? uint32_t(w) & ~1u : 1280u;
}

}  // namespace

void overlay_set_window(int32_t videoStd) {
  std::lock_guard<std::mutex> g(g_window_lock);
  uint32_t mode[2] = {regs_read(kWinMode[0]) & kKeptBits, regs_read(kWinMode[1]) & kKeptBits};
  uint32_t width = 640, height = 480;
  if (is_sd(videoStd)) {
    if (videoStd == 5 || videoStd == 6)
      mode[0] |= kBitSdField, mode[1] |= kBitSdField;
    g_zoom.store(1);
  } else {
    mode[0] |= kBitsZoom2;
    mode[1] |= kBitsZoom2;
    g_zoom.store(2);
    width = hd_window_width();
    height = 960;
  }
  for (int w = 0; w < 2; w++) {
    regs_write(kWinWidth[w], width);
    regs_write(kWinHeight[w], height);
  }
  for (int w = 0; w < 2; w++)
    regs_write(kWinMode[w], mode[w]);
  g_last.store(videoStd);
  g_calls.fetch_add(1);
}

int osd_zoom() { return g_zoom.load(); }

int overlay_set_window_count() { return g_calls.load(); }

void overlay_window_forget() { g_zoom.store(0); }
int32_t overlay_set_window_last() { return g_last.load(); }
