// The display thread's operations that other display modules use: taking a
// display buffer, waiting for the driver or the playback FIFO, and the test
// of whether the open output still matches the environment.
#pragma once

#include "display/video_output.h"

struct DisplayEnv;

// The next display buffer to fill: the first numBufs come from the table
// without the driver, later ones are dequeued from it. 0 with *buf, or -1.
int display_get_buffer(Display_Handle display, Buffer_Handle* buf);
// Polls (250 ms) the output for shown buffers (released: use bit 2) and the
// filled FIFO: 1 when the FIFO has input, 0 after the time-out, or the error
// of a failed dequeue.
int display_wait_event(DisplayEnv* env);
// Whether the open output's attributes no longer match the environment.
bool displayParamsChanged(Display_Attrs* attrs, DisplayEnv* env, bool verbose);
