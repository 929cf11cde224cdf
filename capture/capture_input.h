// What the capture thread publishes about the current input, read directly
// by the display, the recorder, the settings getters and the menus.
#pragma once

#include <atomic>

struct CaptureInputSize {
  std::atomic<int> width{0};
  std::atomic<int> height{0};
};

// The front end's frame size (0 until known).
extern CaptureInputSize captureInput;
// 1 interlaced, 0 progressive, -1 not yet known.
extern std::atomic<int> captureInterlaced;
// Input rate in millihertz (the field rate for interlaced inputs).
extern std::atomic<int> captureFrameRate;

// The input status word (bit 0: locked signal).
int captureGetVideoStatus();
// Asks the capture thread to rebuild its pipeline with the current settings.
void captureSettingsChanged();
// Automatic size of stream B from the capture size: kept up to 768 x 576,
// halved up to 1536 wide, divided by 3 up to 2304 lines, else 640 x 480.
void streamBAutoResolution(int* width, int* height);

// Test controls of the placeholders below (until the capture thread exists).
void capture_placeholder_set_video_status(int status);
int capture_settings_changed_count();
