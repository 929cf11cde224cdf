// The OSD planes: the two frame-buffer devices, their double buffering and
// the flip.
#include "ui/osd_planes.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/framecopy.h"
#include "display/display_env.h"
#include "display/videostd.h"
#include "platform/dev.h"
#include "platform/fb_board.h"
#include "ui/overlay_env.h"

namespace {

// Byte sizes of the single buffer in each plane's memory table. allocate_memory_tables zeroes each
// table once and keeps it across later overlay_hd calls.
constexpr int32_t kColourMemory = 9216000;
constexpr int32_t kAttrMemory = 2304000;
// Every plane is set to this geometry whatever standard or resolution is reported.
constexpr int kWidth = 640, kHeight = 480;

// Process-wide plane state. Index 0 of each array is the colour plane and index 1 the attribute
// plane. The cell size and standard are atomics, read without the OSD lock.
struct OsdPlanes {
  std::mutex lock;  // the OSD lock
  BufTab_Handle memory[2] = {};
  osd::Display_Handle display[2] = {};
  osd::Display_Attrs attrs[2];
  Buffer_Handle back[2] = {};
  Framecopy_Handle copier[2] = {};
  // Handed to the attribute plane as its videoStd by overlay_hd; a change takes effect at the next
  // overlay_hd.
  std::atomic<int32_t> standard{4};
  std::atomic<int> char_w{9};
  std::atomic<int> font_h{13};

  // Only the attribute plane's device is changed here; the colour plane keeps the Display_Attrs
  // default.
  OsdPlanes() {
    attrs[1].displayDevice = "/dev/fb2";
  }
};

OsdPlanes& planes() {
  static OsdPlanes* p = new OsdPlanes;  // never destroyed: threads may draw at exit
  return *p;
}

// Forwards a format with two string arguments, the device and an error text.
void overlay_log(const char* fmt, const char* dev, const char* what) {
  log_printf(fmt, dev, what);
}

// Shows buffer n of a plane.
int pan_to(int fd, int n) {
  fb_var_screeninfo var{};
  if (dev_ioctl(fd, FBIOGET_VSCREENINFO, &var) < 0) {
    log_printf("[Overlay] Failed FBIOGET_VSCREENINFO (%s)\n", std::strerror(errno));
    return -1;
  }
  var.yoffset = uint32_t(n) * var.yres;
  if (dev_ioctl(fd, FBIOPAN_DISPLAY, &var) < 0) {
    log_printf("[Overlay] Failed FBIOPAN_DISPLAY (%s)\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Passes the physical address and size of the table's first buffer to the driver before the screen
// information is read. A failure is only logged, and the plane is still opened.
void use_memory_table(int fd, BufTab_Handle memory) {
  if (!memory)
    return;
  Buffer_Handle b = BufTab_getBuf(memory, 0);
  fb_userptr_config cfg{Buffer_getPhysicalPtr(b), uint32_t(Buffer_getSize(b))};
  if (dev_ioctl(fd, FBIO_SET_USERPTR_CONFIG, &cfg) < 0)
    log_printf("FBIO_SET_USERPTR_CONFIG: %s\n", std::strerror(errno));
}

// The variable information is kept in d.saved so that osd_display_delete can restore it.
int read_screen_info(osd::Display_Object& d, const char* dev, fb_fix_screeninfo& fix) {
  if (dev_ioctl(d.fd, FBIOGET_FSCREENINFO, &fix) < 0) {
    overlay_log("[Overlay] Failed FBIOGET_FSCREENINFO on %s (%s)\n", dev, std::strerror(errno));
    return -1;
  }
  if (dev_ioctl(d.fd, FBIOGET_VSCREENINFO, &d.saved) < 0) {
    overlay_log("[Overlay] Failed FBIOGET_VSCREENINFO on %s (%s)\n", dev, std::strerror(errno));
    return -1;
  }
  log_printf("[Overlay] Found width=%d height=%d, yres_virtual=%d,xres_virtual=%d, line_length=%d\n",
             int(d.saved.xres), int(d.saved.yres), int(d.saved.yres_virtual), int(d.saved.xres_virtual),
             int(fix.line_length));
  return 0;
}

// Starts from the saved information, so fields not set here keep the device's values. Two buffers
// give yres_virtual 960. Any colour space other than 4 or 9 keeps the saved depth. The fixed
// information is read again afterwards because the line length depends on the new depth.
int set_screen_info(osd::Display_Object& d, const osd::Display_Attrs& a, fb_fix_screeninfo& fix) {
  fb_var_screeninfo var = d.saved;
  var.xres = kWidth;
  var.yres = kHeight;
  var.xres_virtual = kWidth;
  var.yres_virtual = uint32_t(a.numBufs * kHeight);
  var.xoffset = var.yoffset = 0;
  var.activate = FB_ACTIVATE_FORCE;
  if (a.colorSpace == 4) {
    var.bits_per_pixel = 16;
    var.nonstd = 0;
  } else if (a.colorSpace == 9) {
    var.bits_per_pixel = 4;
    var.nonstd = 1;
  } else {
    log_printf("Unknown colorspace value: %d\n", a.colorSpace);
  }
  log_printf("[Overlay] Setting width=%d height=%d, yres_virtual=%d, xres_virtual=%d\n", int(var.xres),
             int(var.yres), int(var.yres_virtual), int(var.xres_virtual));
  log_printf("var activate=%x %dx%d virt %dx%d bpp=%d nonstd=%d cs=%d line_length=%d\n", var.activate,
             int(var.xres), int(var.yres), int(var.xres_virtual), int(var.yres_virtual), int(var.bits_per_pixel),
             int(var.nonstd), a.colorSpace, int(fix.line_length));
  if (dev_ioctl(d.fd, FBIOPUT_VSCREENINFO, &var) < 0) {
    std::perror("FBIOPUT_VSCREENINFO");
    overlay_log("[Overlay] Failed FBIOPUT_VSCREENINFO on %s (%s)\n", a.displayDevice, std::strerror(errno));
    return -1;
  }
  if (dev_ioctl(d.fd, FBIOGET_FSCREENINFO, &fix) < 0) {
    overlay_log("[Overlay] Failed FBIOGET_FSCREENINFO on %s (%s)\n", a.displayDevice, std::strerror(errno));
    return -1;
  }
  log_printf("[Overlay] New width=%d, height=%d, yres_virtual=%d,xres_virtual=%d, line_length=%d\n",
             int(var.xres), int(var.yres), int(var.yres_virtual), int(var.xres_virtual), int(fix.line_length));
  return 0;
}

// The table of graphics buffers over the mapped frame buffer.
int map_buffers(osd::Display_Object& d, const osd::Display_Attrs& a, int32_t lineLength) {
  // The attribute plane is described as 320 wide because it packs two pixels per byte. Buffer i
  // starts i * lineLength * 480 bytes into the mapping. Only the first width * height * bits / 8
  // bytes (614400 or 153600) are counted as used and cleared.
  const int bits = a.colorSpace == 4 ? 16 : 4;
  BufferGfx_Attrs g = BufferGfx_Attrs_DEFAULT;
  g.bAttrs.reference = true;
  g.colorSpace = a.colorSpace == 4 ? ColorSpace_RGB565 : ColorSpace_GRAY;
  g.dim.width = a.colorSpace == 4 ? kWidth : kWidth / 2;
  g.dim.height = kHeight;
  g.dim.lineLength = lineLength;
  d.bufTab = BufTab_create(a.numBufs, lineLength * kHeight, &g.bAttrs);
  if (!d.bufTab) {
    log_printf("[Overlay] Failed to allocate BufTab for display buffers\n");
    return -1;
  }
  d.mapLen = size_t(a.numBufs) * size_t(lineLength) * kHeight;
  void* m = dev_mmap(nullptr, d.mapLen, PROT_READ | PROT_WRITE, MAP_SHARED, d.fd, 0);
  if (m == MAP_FAILED || !m) {
    overlay_log("[Overlay] Failed mmap on %s (%s)\n", a.displayDevice, std::strerror(errno));
    d.mapLen = 0;
    return -1;
  }
  d.map = static_cast<uint8_t*>(m);
  for (int i = 0; i < a.numBufs; i++) {
    Buffer_Handle b = BufTab_getBuf(d.bufTab, i);
    uint8_t* at = d.map + size_t(i) * size_t(lineLength) * kHeight;
    Buffer_setUserPtr(b, at);
    Buffer_setNumBytesUsed(b, kWidth * kHeight * bits / 8);
    std::memset(at, 0, size_t(kWidth) * kHeight * size_t(bits) / 8);
    log_printf("[Overlay] Display buffer %d mapped to %#lx, physical address %#lx\n", i,
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(at)),
               static_cast<unsigned long>(Buffer_getPhysicalPtr(b)));
  }
  return 0;
}

// The steps run in order: open, memory table, saved information, new geometry, mapping, pan to
// buffer 0, then unblank. On failure the object stays partly filled for osd_display_delete. The
// resolution of the standard is only logged.
int open_plane(osd::Display_Object& d, const osd::Display_Attrs& a, BufTab_Handle memory) {
  d.fd = dev_open(a.displayDevice, O_RDWR | O_CLOEXEC);
  if (d.fd < 0) {
    overlay_log("[Overlay] Failed to open fb device %s (%s)\n", a.displayDevice, std::strerror(errno));
    return -1;
  }
  use_memory_table(d.fd, memory);
  fb_fix_screeninfo fix{};
  if (read_screen_info(d, a.displayDevice, fix) != 0)
    return -1;
  int32_t w = 0, h = 0;
  if (a.videoStd != 0 && videostd_resolution(a.videoStd, &w, &h) == 0)
    log_printf("VideoStd_getResolution %ldx%ld\n", long(w), long(h));
  if (set_screen_info(d, a, fix) != 0 || map_buffers(d, a, int32_t(fix.line_length)) != 0)
    return -1;
  d.numBufs = a.numBufs;
  d.shown = 0;
  // Two or more buffers start showing 0 and drawing 1; a single buffer uses 0 for both.
  d.draw = a.numBufs > 1 ? 1 : 0;
  if (pan_to(d.fd, 0) != 0) {
    log_printf("[Overlay] Error setting display buffer %s\n", a.displayDevice);
    return -1;
  }
  if (dev_ioctl(d.fd, FBIOBLANK, reinterpret_cast<void*>(uintptr_t(FB_BLANK_UNBLANK))) < 0) {
    log_printf("[Overlay] Error enabling %s\n", a.displayDevice);
    return -1;
  }
  return 0;
}

}  // namespace

namespace osd {

// A failed open is undone through osd_display_delete, which restores the saved information only
// when it was read.
Display_Handle Display_create(BufTab_Handle memory, const Display_Attrs* attrs) {
  log_printf("%s: attrs=%p displayDevice=%s colorSpace=%d numBufs=%d videoOutput=%d videoStd=%d\n",
             "Display_create", static_cast<const void*>(attrs), attrs ? attrs->displayDevice : "",
             attrs ? attrs->colorSpace : 0, attrs ? attrs->numBufs : 0, attrs ? attrs->videoOutput : 0,
             attrs ? attrs->videoStd : 0);
  if (!attrs) {
    log_printf("[Overlay] Must supply valid attrs\n");
    return nullptr;
  }
  auto* d = new (std::nothrow) Display_Object;
  if (!d) {
    log_printf("[Overlay] Failed to allocate space for Display Object\n");
    return nullptr;
  }
  if (open_plane(*d, *attrs, memory) != 0) {
    osd_display_delete(d);
    return nullptr;
  }
  return d;
}

// buf is only checked. With two buffers, shown goes 0→1 and draw goes 1→0, and each put swaps them
// back.
int Display_put(Display_Handle display, Buffer_Handle buf) {
  assert(buf && "hBuf");
  if (!display || !buf)
    return -1;
  display->shown = (display->shown + 1) % display->numBufs;
  display->draw = (display->draw + 1) % display->numBufs;
  return pan_to(display->fd, display->shown);
}

}  // namespace osd

// The two reads only feed the status. The saved information is put back only when xres shows it
// was read. Unmapping and the table come before the final pan to buffer 0 and the close.
int osd_display_delete(osd::Display_Handle d) {
  if (!d)
    return 0;
  int status = 0;
  if (d->fd >= 0) {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (dev_ioctl(d->fd, FBIOGET_FSCREENINFO, &fix) < 0)
      status = -1, log_printf("[Overlay] Failed FBIOGET_FSCREENINFO (%s)\n", std::strerror(errno));
    if (dev_ioctl(d->fd, FBIOGET_VSCREENINFO, &var) < 0)
      status = -1, log_printf("[Overlay] Failed FBIOGET_VSCREENINFO (%s)\n", std::strerror(errno));
    if (d->saved.xres != 0 && dev_ioctl(d->fd, FBIOPUT_VSCREENINFO, &d->saved) < 0)
      status = -1;
  }
  if (d->map)
    dev_munmap(d->map, d->mapLen);
  if (d->bufTab)
    BufTab_delete(d->bufTab);
  if (d->fd >= 0) {
    if (pan_to(d->fd, 0) != 0)
      status = -1;
    dev_close(d->fd);
  }
  delete d;
  return status;
}

namespace {

// Each table is made once and kept. When the second allocation fails, the first is kept and a
// later call retries only the missing one.
int allocate_memory_tables() {
  OsdPlanes& p = planes();
  const int32_t sizes[2] = {kColourMemory, kAttrMemory};
  const char* failures[2] = {"%s %d: Failed to allocate OSD buffer\n", "%s %d: Failed to allocate OSD attr buffer\n"};
  for (int i = 0; i < 2; i++) {
    if (p.memory[i])
      continue;
    p.memory[i] = BufTab_create(1, sizes[i], &Buffer_Attrs_DEFAULT);
    if (!p.memory[i]) {
      log_printf(failures[i], "overlay_hd", __LINE__);
      return -1;
    }
    std::memset(Buffer_getUserPtr(BufTab_getBuf(p.memory[i], 0)), 0, size_t(sizes[i]));
  }
  return 0;
}

// Clearing back makes osd_surface return an empty surface, so drawing does nothing until
// overlay_hd succeeds. A null display is accepted.
void delete_planes() {
  OsdPlanes& p = planes();
  for (int i = 0; i < 2; i++) {
    osd_display_delete(p.display[i]);
    p.display[i] = nullptr;
    p.back[i] = nullptr;
  }
}

// Each copier is configured on its plane's current back buffer when it is made. An existing copier
// is kept as it is, and overlay_planes_close deletes them.
int create_frame_copiers() {
  OsdPlanes& p = planes();
  const char* failures[2] = {"%s %d: Failed to create overlay framecopy\n",
                             "%s %d: Failed to create overlay attribute framecopy\n"};
  for (int i = 0; i < 2; i++) {
    if (p.copier[i])
      continue;
    p.copier[i] = Framecopy_create(&Framecopy_Attrs_DEFAULT);
    if (!p.copier[i]) {
      log_printf(failures[i], "overlay_hd", __LINE__);
      return -1;
    }
    if (Framecopy_config(p.copier[i], p.back[i], p.back[i]) != Dmai_EOK) {
      log_printf("%s %d: Failed to config overlay framecopy\n", "overlay_hd", __LINE__);
      return -1;
    }
  }
  return 0;
}

Buffer_Handle buffer_at(osd::Display_Handle d, int index) { return BufTab_getBuf(d->bufTab, index); }

}  // namespace

// Runs under the OSD lock, so no primitive draws while the planes are swapped. Old planes are
// deleted before new ones are made. Drawing starts on the shown buffer, 0, and a failure of either
// plane or of a copier leaves both planes deleted.
int overlay_hd(OverlayEnv* env) {
  OsdPlanes& p = planes();
  std::lock_guard<std::mutex> g(p.lock);
  if (allocate_memory_tables() != 0)
    return -1;
  delete_planes();
  const int32_t out = env && env->display ? env->display->output.load() : 0;
  for (int i = 0; i < 2; i++) {
    p.attrs[i].numBufs = 2;
    // Output 2 is passed on; any other output, or no display, gives 1.
    p.attrs[i].videoOutput = out == 2 ? 2 : 1;
    p.attrs[i].colorSpace = i == 0 ? 4 : 9;
  }
  p.attrs[1].videoStd = p.standard.load();
  p.display[0] = osd::Display_create(p.memory[0], &p.attrs[0]);
  if (!p.display[0]) {
    log_printf("%s %d: Failed to create OSD device\n", __func__, __LINE__);
    return -1;
  }
  p.display[1] = osd::Display_create(p.memory[1], &p.attrs[1]);
  if (!p.display[1]) {
    log_printf("%s %d: Failed to create OSD attr device\n", __func__, __LINE__);
    delete_planes();
    return -1;
  }
  log_printf("hOSD has %d bufs, hAttr has %d bufs, std=%s\n", int(p.display[0]->numBufs),
             int(p.display[1]->numBufs), videostd_name(p.standard.load()));
  for (int i = 0; i < 2; i++)
    p.back[i] = buffer_at(p.display[i], p.display[i]->shown);
  if (create_frame_copiers() != 0) {
    delete_planes();
    return -1;
  }
  return 0;
}

// For example, drawing on buffer 0 with 1 shown: the put shows 0 and makes 1 the draw buffer, then
// after the vertical sync buffer 0 is copied into 1 and drawing continues on 1. No copy is made
// when the draw buffer is already the back buffer. Put results are ignored.
void overlay_flip() {
  OsdPlanes& p = planes();
  std::lock_guard<std::mutex> g(p.lock);
  if (!p.display[0] || !p.display[1])
    return;
  for (int i = 0; i < 2; i++)
    osd::Display_put(p.display[i], p.back[i]);
  uint32_t arg = 0;
  // Only the attribute plane's device is waited on for the vertical sync.
  dev_ioctl(p.display[1]->fd, FBIO_WAITFORVSYNC, &arg);
  for (int i = 0; i < 2; i++) {
    Buffer_Handle next = buffer_at(p.display[i], p.display[i]->draw);
    if (next != p.back[i])
      Framecopy_accel_execute2(p.copier[i], p.back[i], next);
    p.back[i] = next;
  }
}

// Buffer 0 of each open plane is cleared over its used bytes before deletion. The copiers are
// deleted too, so the next overlay_hd creates and configures new ones.
void overlay_planes_close() {
  OsdPlanes& p = planes();
  std::lock_guard<std::mutex> g(p.lock);
  for (int i = 0; i < 2; i++) {
    if (!p.display[i])
      continue;
    Buffer_Handle b0 = buffer_at(p.display[i], 0);
    std::memset(Buffer_getUserPtr(b0), 0, size_t(Buffer_getNumBytesUsed(b0)));
  }
  delete_planes();
  for (auto& c : p.copier) {
    Framecopy_delete(c);
    c = nullptr;
  }
}

// The standard is stored without the OSD lock; the planes only use it at the next overlay_hd.
int32_t osd_standard() { return planes().standard.load(); }
void osd_set_standard(int32_t std) { planes().standard.store(std); }

// The same mutex overlay_hd, overlay_flip and overlay_planes_close lock, and the one every
// osd_draw primitive takes.
std::mutex& osd_lock() { return planes().lock; }

bool osd_planes_open() {
  OsdPlanes& p = planes();
  return p.display[0] && p.display[1];
}

// A plane index outside 0-1, or a plane without a back buffer, gives the empty surface with null
// pixels. Both planes report 640 x 480 pixels, with the line length taken from the buffer.
OsdSurface osd_surface(int plane) {
  OsdPlanes& p = planes();
  OsdSurface s;
  if (plane < 0 || plane > 1 || !p.back[plane])
    return s;
  BufferGfx_Dimensions dim;
  BufferGfx_getDimensions(p.back[plane], &dim);
  s.pixels = Buffer_getUserPtr(p.back[plane]);
  s.lineLength = dim.lineLength;
  s.width = kWidth;
  s.height = kHeight;
  s.copier = p.copier[plane];
  return s;
}

// Stored for later draws only; text already on the planes is not redrawn.
void osd_set_cell_size(int menu_text_size) {
  int w = 9, h = 13;
  if (menu_text_size == 2) {
    w = 12;
    h = 16;
  } else if (menu_text_size == 3 || menu_text_size == 4) {
    w = 15;
    h = 26;
  }
  planes().char_w.store(w);
  planes().font_h.store(h);
}

int osd_char_w() { return planes().char_w.load(); }
int osd_font_h() { return planes().font_h.load(); }

// A continuation byte is skipped without ending the sequence, so any number of them after one lead
// byte count once. For example, 41 C3 A9 gives 2 and E2 82 AC gives 1. A null text gives 0.
int osd_text_length(const char* text) {
  int n = 0;
  bool after_lead = false;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
    if (after_lead && *p >= 0x80 && *p <= 0xBF)
      continue;
    after_lead = *p >= 0xC0;
    n++;
  }
  return n;
}
