// The OSD planes: a 640 x 480 RGB565 colour plane on "/dev/fb0" and a 640 x
// 480 plane of 4-bit blend values on "/dev/fb2", both double-buffered. All
// drawing goes to the back buffers; overlay_flip shows them at the next
// vertical sync and copies the shown picture into the next back buffer.
//
// One OSD lock serialises every drawing primitive, the flips and the planes'
// creation and deletion. It is a leaf: nothing else is locked while it is
// held, and it is never held across a key wait (the key slot's lock comes
// first when both are taken).
#pragma once

#include <linux/fb.h>

#include <cstdint>
#include <mutex>

#include "display/overlay_window.h"
#include "platform/dmai/dmai.h"

struct OverlayEnv;

namespace osd {

// Attributes of one plane (the framework's display attributes).
struct Display_Attrs {
  const char* displayDevice = "/dev/fb0";
  int32_t width = -1;  // -1: not given
  int32_t height = -1;
  int32_t numBufs = 1;
  int32_t videoStd = 5;
  int32_t colorSpace = 4;  // 4 RGB565, 9 the 4-bit attribute plane
  int32_t videoOutput = 1;
};

// One open plane.
struct Display_Object {
  int fd = -1;
  fb_var_screeninfo saved{};  // the screen information found at open, restored at delete
  BufTab_Handle bufTab = nullptr;
  uint8_t* map = nullptr;
  size_t mapLen = 0;
  int32_t numBufs = 0;
  int32_t shown = 0;  // the buffer on screen
  int32_t draw = 0;   // the buffer to draw on next
};
using Display_Handle = Display_Object*;

// Opens and configures a plane, placing its frame buffer in the memory
// table's first buffer when a table is given; null on failure.
Display_Handle Display_create(BufTab_Handle memory, const Display_Attrs* attrs);
// Shows the next buffer: the shown and draw indexes advance by one.
int Display_put(Display_Handle display, Buffer_Handle buf);

}  // namespace osd

// Restores the screen information, unmaps and closes a plane; 0 or the status of the last failing request.
int osd_display_delete(osd::Display_Handle display);

// (Re)creates both planes for the current OSD standard; 0 or -1.
int overlay_hd(OverlayEnv* env);
// Shows both back buffers and continues on copies of them. A no-op while the planes are closed.
void overlay_flip();
// Deletes both planes after clearing their buffer 0 (the overlay thread's end).
void overlay_planes_close();

// The OSD standard the planes were made for (4 before the first creation).
int32_t osd_standard();
void osd_set_standard(int32_t std);

// A drawing surface: the back buffer of one plane. Valid only under the OSD lock.
struct OsdSurface {
  uint8_t* pixels = nullptr;  // null while the planes are closed
  int32_t lineLength = 0;
  int32_t width = 0;   // pixels
  int32_t height = 0;
  Framecopy_Handle copier = nullptr;
};
// The OSD lock and, under it, the back buffers of the colour (0) and attribute (1) planes.
std::mutex& osd_lock();
OsdSurface osd_surface(int plane);
bool osd_planes_open();

// The menu character cell from "DVR_MenuTextSize": 2 gives 12 x 16, 3 and 4
// give 15 x 26, anything else 9 x 13.
void osd_set_cell_size(int menu_text_size);
int osd_char_w();
int osd_font_h();

// Characters of a UTF-8 text: a continuation byte (0x80-0xBF) after a lead
// byte of 0xC0 or more does not count.
int osd_text_length(const char* text);
