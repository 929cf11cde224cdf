#include "capture/capture_input.h"

CaptureInputSize captureInput;
std::atomic<int> captureInterlaced{-1};
std::atomic<int> captureFrameRate{59940};

namespace {
std::atomic<int> g_video_status{0};
std::atomic<int> g_settings_changed{0};
}  // namespace

// Placeholder until the capture thread exists: the status tests set.
int captureGetVideoStatus() { return g_video_status.load(); }

// Placeholder until the capture thread exists: there is no pipeline to
// rebuild yet, so the request is only counted.
void captureSettingsChanged() { g_settings_changed.fetch_add(1); }

void capture_placeholder_set_video_status(int status) { g_video_status.store(status); }
int capture_settings_changed_count() { return g_settings_changed.load(); }

void streamBAutoResolution(int* width, int* height) {
  int w = *width, h = *height;
  if (w <= 768 && h <= 576)
    return;
  if (w <= 1536) {
    w /= 2;
    h /= 2;
  } else if (h <= 2304) {
    w /= 3;
    h /= 3;
  } else {
    w = 640;
    h = 480;
  }
  *width = w;
  *height = h;
}
