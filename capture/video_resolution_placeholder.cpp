#include "capture/video_resolution.h"

#include "capture/capture_mode.h"

// Placeholder until the encoder channels exist: a channel without a fixed
// size encodes the capture input's size.
int getVideoResolution(int channel, int* width, int* height) {
  if (channel < 0 || channel > 1)
    return -1;
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  if (in.width <= 0 || in.height <= 0)
    return -1;
  *width = in.width;
  *height = in.height;
  return 0;
}
