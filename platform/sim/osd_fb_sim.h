// The simulated OSD frame buffers of the board: "/dev/fb0", the colour plane
// (16-bit RGB565), and "/dev/fb2", the attribute plane (4-bit blend values,
// two pixels a byte, the even pixel in the high nibble).
//
// Each answers the screen-information requests (a put sets the visible and
// virtual size and the depth: 16 bits on fb0, 4 on fb2; the line length
// follows from the virtual width), pan (the y offset chooses the shown part),
// blank, FBIO_WAITFORVSYNC (the next tick of a monotonic timer at the video
// output's rate, 60 Hz while the output is closed) and
// FBIO_SET_USERPTR_CONFIG (the frame buffer moves into the program's own
// contiguous memory, which must be one arena piece). Without that request a
// plane uses arena memory of its own, so its buffers always have physical
// addresses. mmap maps the frame-buffer memory itself.
#pragma once

#include <cstdint>
#include <vector>

// Registers both devices (once); a later call resets their screen state.
void sim_osd_fb_install();

// The shown part of a plane (0 colour, 1 attribute) as it is now.
struct SimOsdPlane {
  bool visible = false;  // configured and not blanked
  int width = 0;
  int height = 0;
  int bpp = 0;
  int line_length = 0;
  std::vector<uint8_t> bytes;  // line_length x height bytes from the pan offset
};
SimOsdPlane sim_osd_plane(int plane);

// What the devices have seen (tests): pans, vertical-sync waits, user-pointer configurations.
struct SimOsdFbCounts {
  int pans = 0;
  int vsync_waits = 0;
  int userptr_configs = 0;
  int opens = 0;
};
SimOsdFbCounts sim_osd_fb_counts(int plane);
