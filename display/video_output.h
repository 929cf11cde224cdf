// The video output "/dev/video6": the display object that opens it, selects
// the connector, times it from a VideoStd (analog standard, DV preset, the
// VESA extension timings or the capture input's timings), sets the pixel
// format, asks for user-pointer buffers and queues frames.
#pragma once

#include <cstdint>

#include "platform/dmai/dmai.h"

// Input of Display_create.
struct Display_Attrs {
  const char* displayDevice = "/dev/video6";
  int32_t colorSpace = 2;  // 0 NV12, 2 UYVY
  int32_t videoStd = 0;
  int32_t videoOutput = 2;
  int32_t numBufs = 3;
  int32_t width = 0;       // written back when the size comes from the capture timings
  int32_t height = 0;
  int32_t lineLength = 0;  // bytes per line; 0 = computed
};

struct DisplayObject {
  int fd = -1;
  BufTab_Handle bufTab = nullptr;
  int32_t queued = 0;  // buffers queued so far (counted up to numBufs)
  int32_t numBufs = 0;
  int32_t imageSize = 0;
  int32_t videoStd = 0;
  int32_t colorSpace = 0;
};
using Display_Handle = DisplayObject*;

// The output's current picture (written by Display_create; the OSD reads the width).
struct DisplayOutputState {
  int32_t width;
  int32_t height;
  int32_t interlaced;
  int32_t rate;  // millihertz
};
DisplayOutputState display_output_state();

// Opens and sets up the output; null on failure (no descriptor left open).
// S_OUTPUT and REQBUFS failures other than EINVAL, ENOTTY and ENODEV are
// retried every 100 ms until quit or a display wake-up.
Display_Handle Display_create(BufTab_Handle bufTab, Display_Attrs* attrs);
// Closes the descriptor (no stream-off) and frees the object; -1 for null.
int Display_delete(Display_Handle display);
// Queues a buffer at userPtr with the buffer's byte count; the put that
// completes numBufs starts streaming. 0 or -1.
int display_hd_put(Display_Handle display, Buffer_Handle buf, void* userPtr);
int Display_put(Display_Handle display, Buffer_Handle buf);

// The display the display thread holds open (one at a time; null when closed).
Display_Handle display_open_get();
void display_open_set(Display_Handle display);
// The nominal rate of the open display's standard, 0 when none is open.
int display_current_fps();

// Chip flag and descriptor of the display encoder sub-device (display thread start).
void display_encoder_set(bool ch7038b, int subdev_fd);
bool displayHasCh7038b();
int display_encoder_fd();

// Logs "what: error text" for the last failed request.
void display_perror(const char* what);
