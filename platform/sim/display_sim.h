// The simulated video output of the board: the output device "/dev/video6"
// (major 81, minor 6) and the display encoder sub-device "/dev/v4l-subdev6"
// (minor 38) with the monitor's EDID.
//
// The output has three outputs (0 composite, 1 and 2 digital), analog
// standards, the legacy DV presets and DV timings (a timing with a zero pixel
// clock or zero totals is refused), UYVY and NV12 formats of any size, the
// private chroma-offset request, and user-pointer buffers that must lie in
// the contiguous arena (EFAULT otherwise). A scan-out thread shows the next
// queued buffer once per frame of the output's rate; a shown buffer goes
// back to the program (POLLOUT, DQBUF) only when the next one replaces it.
// Tests may step the frames by hand instead. Closing the last descriptor
// stops the stream. Every set-up (VIDIOC_S_OUTPUT) switches the video
// encoder on again (bit 0 of register 0x01C71E00).
//
// Board settings: "encoder" ("ch7038b", the default, named "ch7038b 1-0078",
// or "hdmitx", named "hdmitx 1-0039"), "monitor" (the name of an EDID of the
// compiled-in corpus; "1080p", the default, is samsung_sam0df6; "none" makes
// the EDID request fail with ENXIO), "screenshot_period" (seconds between
// screenshots "sim/screen.png", default 2, 0 off).
#pragma once

#include <linux/videodev2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The EDIDs of the monitors a board can have (platform/sim/edid, compiled in).
struct SimEdidFile {
  const char* name;
  size_t size;
  const unsigned char* data;
};
extern const SimEdidFile kSimEdidFiles[];
extern const size_t kSimEdidFileCount;

// The 256 EDID bytes of a monitor (shorter files padded with zeros, longer
// ones cut): 0; 1 for "none"; -1 for an unknown name.
int sim_display_monitor_edid(const std::string& monitor, std::array<uint8_t, 256>& out);

// Registers the two devices for the board settings; replaces an earlier installation. 0 or -1.
int sim_display_install();
void sim_display_uninstall();

// Makes the next count calls of a request (VIDIOC_S_OUTPUT, VIDIOC_REQBUFS,
// VIDIOC_STREAMON, VIDIOC_QBUF, VIDIOC_DQBUF, V4L2_G_EDID, or any other code)
// fail with err; count -1 fails every call until cleared.
void sim_display_fail_request(unsigned long request, int err, int count);
void sim_display_clear_faults();

// Frame pacing: true (the default) shows one frame per period of the
// output's rate; false leaves it to sim_display_step.
void sim_display_set_paced(bool paced);
// Shows the next queued buffer n times (stepped tests).
void sim_display_step(int n);

// A buffer the program queues on the output, as the output will read it:
// the picture from data, its format, and for NV12 the chroma plane at
// chroma_offset from data.
struct SimQueuedPicture {
  const uint8_t* data = nullptr;
  uint32_t bytes = 0;  // what the output reads from data
  uint32_t index = 0;
  v4l2_pix_format fmt{};
  int32_t chroma_offset = 0;
};
// Calls tap for every buffer queued (on the program's thread, inside the
// request: the tap must not call the simulated output). An empty tap ends it.
void sim_display_set_queue_tap(std::function<void(const SimQueuedPicture&)> tap);

// What the output does now.
struct SimDisplayStatus {
  bool installed = false;
  bool streaming = false;
  int output = -1;
  int opens = 0;
  uint64_t frames = 0;        // buffers put on screen so far
  uint32_t preset = 0;
  int preset_sets = 0;        // successful VIDIOC_S_DV_PRESET calls
  int edid_reads = 0;         // V4L2_G_EDID requests answered or refused
  uint32_t rate = 0;          // millihertz of the current timing
  int active_width = 0;       // the timing's active picture
  int active_height = 0;
  v4l2_pix_format fmt{};
  int32_t chroma_offset = 0;
  bool encoder_on = false;
};
SimDisplayStatus sim_display_status();

// The picture on screen as the monitor sees it: 8-bit RGB rows of the
// timing's active area (black where no picture is), the shown buffer
// converted from limited-range YUV with the output's scaling registers applied.
struct SimScreen {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width x height x 3
  std::string info;          // mode, standard, output and timings, one text line each
};
SimScreen sim_display_screen();
// Writes the screen as NAME.png (libpng), NAME.txt and the shown OSD attribute
// plane as NAME.attr under "sim/" in the board root. NAME is a plain file
// name. 0, or -1 with the reason in err.
int sim_display_screenshot(const std::string& name, std::string* err);
// Writes NAME.attr alone: what a reader of the menus' text needs, without
// drawing and compressing the whole picture.
int sim_display_osd_shot(const std::string& name, std::string* err);

// Control channel words:
//   display fail S_OUTPUT|REQBUFS|STREAMON|QBUF|DQBUF|G_EDID [COUNT|always]
//                (EIO; COUNT 0 to 100000, 1 by default, 0 clears that request's fault)
//   display clear | display status
//   screenshot NAME [osd]   (osd: NAME.attr alone)
int sim_display_control(const std::vector<std::string>& words, std::string& reply);
