// What the capture thread publishes about the current input (size, interlace,
// rate, timings and status word), read through captureGetInputSnapshot.
#pragma once

#include "capture/capture_mode.h"

// Changes part of the published values, keeping the rest (tests and tools).
inline void capture_publish_rate(int interlaced, int frame_rate) {
  const CaptureInputSnapshot s = captureGetInputSnapshot();
  capture_publish_input(s.width, s.height, interlaced, frame_rate, s.timings);
}
inline void capture_publish_size(int width, int height) {
  const CaptureInputSnapshot s = captureGetInputSnapshot();
  capture_publish_input(width, height, s.interlaced, s.frame_rate, s.timings);
}
