// What the simulated monitor shows: the buffer on screen, copied while the
// output holds it, converted to RGB with the output's scaling and cut to the
// timing's active area; written as PNG with a text of the timing beside it;
// and the control words of the video output.
#include <png.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/arena.h"
#include "platform/fileio.h"
#include "platform/regs.h"
#include "platform/sim/control.h"
#include "platform/sim/display_sim.h"
#include "platform/sim/display_state.h"
#include "platform/sim/osd_fb_sim.h"
#include "platform/sim/scanned_out.h"

using namespace dispsim;

namespace {

// The shown picture as it was in the buffer, with its geometry.
struct Shown {
  bool present = false;
  v4l2_pix_format fmt{};
  int32_t chroma_offset = 0;
  std::vector<uint8_t> bytes;
  int active_w = 0, active_h = 0;
  int hscale2 = 2, vscale = 1;  // horizontal scale in halves (2 = none, 3 = 3/2, 4 = 2), vertical 1 or 2
  std::string info;
};

// Copies the buffer on screen (output lock held by the caller).
void copy_shown(const Output& o, Shown& s) {
  bool il = false;
  timing_picture(o, &s.active_w, &s.active_h, &il);
  s.info = timing_text(o);
  const bool encoder_on = (regs_read(kRegEncoderOn) & 1u) != 0;
  if (!o.streaming || o.shown < 0 || !encoder_on)
    return;
  const OutBuffer& b = o.bufs[size_t(o.shown)];
  const uint32_t phys = arena_phys(reinterpret_cast<const void*>(b.userptr));
  const uint32_t scanned = scan_bytes(o);
  if (!phys || !arena_range_ok(phys, scanned))
    return;
  s.fmt = o.fmt;
  s.chroma_offset = o.chroma_offset;
  const auto* p = reinterpret_cast<const uint8_t*>(b.userptr);
  sim_copy_scanned_out(p, scanned, s.bytes);
  const uint32_t ctl = regs_read(kRegWindowCtl), scale = regs_read(kRegOsdScale);
  if (ctl & 0x2) {
    if (scale & 0x1010)
      s.hscale2 = 4;
    else if (ctl & 0x40)
      s.hscale2 = 3;
    if (scale & 0x404)
      s.vscale = 2;
  }
  s.present = true;
}

uint8_t clamp8(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// Limited-range YUV to RGB (BT.601, as the board's picture sources are coded).
void to_rgb(int y, int u, int v, uint8_t* out) {
  const int c = 298 * (y - 16), d = u - 128, e = v - 128;
  out[0] = clamp8((c + 409 * e + 128) >> 8);
  out[1] = clamp8((c - 100 * d - 208 * e + 128) >> 8);
  out[2] = clamp8((c + 516 * d + 128) >> 8);
}

// The source pixel (x, y) of the shown buffer as RGB.
void source_pixel(const Shown& s, uint32_t x, uint32_t y, uint8_t* out) {
  const uint32_t pitch = s.fmt.bytesperline;
  const std::vector<uint8_t>& b = s.bytes;
  int Y = 16, U = 128, V = 128;
  if (s.fmt.pixelformat == V4L2_PIX_FMT_UYVY) {
    const size_t at = size_t(y) * pitch + (x & ~1u) * 2;
    if (at + 3 < b.size()) {
      U = b[at];
      V = b[at + 2];
      Y = b[at + 1 + (x & 1) * 2];
    }
  } else {
    const size_t ya = size_t(y) * pitch + x;
    const size_t ca = size_t(s.chroma_offset) + size_t(y / 2) * pitch + (x & ~1u);
    if (ya < b.size())
      Y = b[ya];
    if (ca + 1 < b.size()) {
      U = b[ca];
      V = b[ca + 1];
    }
  }
  to_rgb(Y, U, V, out);
}

// The OSD windows: window 0 shows the colour plane, window 1 the attribute
// plane; each has a mode word (bit 8 doubles the width, bit 10 the height)
// and a size in screen pixels, and sits at the top left of the picture.
constexpr uint32_t kRegWinMode[2] = {0x01C71C08, 0x01C71C0C};
constexpr uint32_t kRegWinWidth[2] = {0x01C71C70, 0x01C71C80};
constexpr uint32_t kRegWinHeight[2] = {0x01C71C74, 0x01C71C84};

struct OsdWindow {
  int width = 0, height = 0, zoom_x = 1, zoom_y = 1;
};

OsdWindow osd_window(int w) {
  OsdWindow win;
  const uint32_t mode = regs_read(kRegWinMode[w]);
  win.width = int(regs_read(kRegWinWidth[w]) & 0xFFFF);
  win.height = int(regs_read(kRegWinHeight[w]) & 0xFFFF);
  win.zoom_x = (mode & 0x100) ? 2 : 1;
  win.zoom_y = (mode & 0x400) ? 2 : 1;
  return win;
}

uint16_t rgb565_at(const SimOsdPlane& p, int x, int y) {
  const size_t at = size_t(y) * size_t(p.line_length) + size_t(x) * 2;
  return uint16_t(p.bytes[at] | p.bytes[at + 1] << 8);
}

int blend_at(const SimOsdPlane& p, int x, int y) {
  const uint8_t b = p.bytes[size_t(y) * size_t(p.line_length) + size_t(x) / 2];
  return ((x & 1) ? b : b >> 4) & 7;
}

// Blends the OSD planes over the picture: blend level 0 shows the picture,
// 7 the colour plane alone.
void blend_osd(SimScreen& out) {
  const SimOsdPlane colour = sim_osd_plane(0), attr = sim_osd_plane(1);
  if (!colour.visible || !attr.visible || colour.bpp != 16 || attr.bpp != 4)
    return;
  const OsdWindow wc = osd_window(0), wa = osd_window(1);
  const int w = std::min({out.width, wc.width, colour.width * wc.zoom_x, attr.width * wa.zoom_x});
  const int h = std::min({out.height, wc.height, colour.height * wc.zoom_y, attr.height * wa.zoom_y});
  for (int y = 0; y < h; y++) {
    uint8_t* row = &out.rgb[size_t(y) * size_t(out.width) * 3];
    for (int x = 0; x < w; x++) {
      const int a = blend_at(attr, x / wa.zoom_x, y / wa.zoom_y);
      if (a == 0)
        continue;
      const uint16_t c = rgb565_at(colour, x / wc.zoom_x, y / wc.zoom_y);
      const int osd[3] = {(c >> 11) * 255 / 31, ((c >> 5) & 63) * 255 / 63, (c & 31) * 255 / 31};
      for (int k = 0; k < 3; k++)
        row[x * 3 + k] = uint8_t((osd[k] * a + row[x * 3 + k] * (7 - a) + 3) / 7);
    }
  }
}

// The OSD module's rectangular hardware cursor: its control word (bit 0 on,
// bits 1-3 the width of its vertical lines, bits 4-6 of its horizontal ones:
// 1, 2, 4, 8, 10, 12, 14 or 16 pixels), its position and size in screen
// pixels. Its colour comes from the chip's ROM colour table, which the board
// does not model: it is drawn white.
constexpr uint32_t kRegCursorCtl = 0x01C71C10, kRegCursorX = 0x01C71C88, kRegCursorY = 0x01C71C8C,
                   kRegCursorW = 0x01C71C90, kRegCursorH = 0x01C71C94;

void draw_cursor(SimScreen& out) {
  static const int kLineWidth[8] = {1, 2, 4, 8, 10, 12, 14, 16};
  const uint32_t ctl = regs_read(kRegCursorCtl);
  if (!(ctl & 1))
    return;
  const int64_t x0 = regs_read(kRegCursorX) & 0x7FF, y0 = regs_read(kRegCursorY) & 0x7FF;
  const int64_t w = regs_read(kRegCursorW) & 0x7FF, h = regs_read(kRegCursorH) & 0x7FF;
  const int64_t vline = kLineWidth[(ctl >> 1) & 7], hline = kLineWidth[(ctl >> 4) & 7];
  for (int64_t y = y0; y < y0 + h && y < out.height; y++)
    for (int64_t x = x0; x < x0 + w && x < out.width; x++) {
      const bool edge = x < x0 + vline || x >= x0 + w - vline || y < y0 + hline || y >= y0 + h - hline;
      if (edge)
        std::memset(&out.rgb[(size_t(y) * size_t(out.width) + size_t(x)) * 3], 255, 3);
    }
}

SimScreen render(const Shown& s) {
  SimScreen out;
  out.width = s.active_w > 0 ? s.active_w : 720;
  out.height = s.active_h > 0 ? s.active_h : 480;
  out.info = s.info;
  out.rgb.assign(size_t(out.width) * out.height * 3, 0);
  if (!s.present)
    return out;
  const uint64_t scaled_w = uint64_t(s.fmt.width) * s.hscale2 / 2;
  const uint64_t scaled_h = uint64_t(s.fmt.height) * s.vscale;
  for (int y = 0; y < out.height && uint64_t(y) < scaled_h; y++) {
    uint8_t* row = &out.rgb[size_t(y) * out.width * 3];
    const uint32_t sy = uint32_t(y / s.vscale);
    for (int x = 0; x < out.width && uint64_t(x) < scaled_w; x++)
      source_pixel(s, uint32_t(uint64_t(x) * 2 / s.hscale2), sy, row + size_t(x) * 3);
  }
  return out;
}

bool plain_name(const std::string& n) {
  if (n.empty() || n.size() > 64 || n[0] == '.')
    return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Written beside the picture and renamed over it: the periodic screenshot is
// renewed while a viewer may be reading it, and a program ended in the middle
// of a picture leaves the last whole one. Each writing has a temporary of its
// own: two writers of one picture (the program and a test's process on one
// board root, or a requested screenshot beside the periodic one) never write
// into the same file.
int write_png(const std::string& path, const SimScreen& s, std::string* err) {
  static std::atomic<unsigned> writings{0};
  const std::string tmp =
      path + ".tmp" + std::to_string(long(getpid())) + "-" + std::to_string(writings.fetch_add(1));
  FILE* f = pf_fopen(tmp.c_str(), "wb");
  if (!f) {
    if (err)
      *err = path + ": " + std::strerror(errno);
    return -1;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    pf_fclose(f);
    pf_unlink(tmp.c_str());
    if (err)
      *err = "cannot write " + path;
    return -1;
  }
  png_init_io(png, f);
  png_set_compression_level(png, 1);  // the periodic screenshot runs beside the scan-out
  png_set_IHDR(png, info, png_uint_32(s.width), png_uint_32(s.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < s.height; y++)
    png_write_row(png, &s.rgb[size_t(y) * s.width * 3]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (pf_fclose(f) != 0 || pf_rename(tmp.c_str(), path.c_str()) != 0) {
    pf_unlink(tmp.c_str());
    if (err)
      *err = "cannot write " + path;
    return -1;
  }
  return 0;
}

unsigned long request_of(const std::string& name) {
  if (name == "S_OUTPUT") return VIDIOC_S_OUTPUT;
  if (name == "REQBUFS") return VIDIOC_REQBUFS;
  if (name == "STREAMON") return VIDIOC_STREAMON;
  if (name == "QBUF") return VIDIOC_QBUF;
  if (name == "DQBUF") return VIDIOC_DQBUF;
  if (name == "G_EDID") return V4L2_G_EDID;
  return 0;
}

int display_words(const std::vector<std::string>& w, std::string& reply) {
  if (w.size() == 2 && w[1] == "clear") {
    sim_display_clear_faults();
    return 0;
  }
  if (w.size() == 2 && w[1] == "status") {
    const SimDisplayStatus s = sim_display_status();
    reply = "streaming=" + std::to_string(s.streaming) + " output=" + std::to_string(s.output) +
            " frames=" + std::to_string(s.frames) + " active=" + std::to_string(s.active_width) + "x" +
            std::to_string(s.active_height) + " encoder=" + std::to_string(s.encoder_on);
    return 0;
  }
  int count = 1;
  const unsigned long req = w.size() >= 3 ? request_of(w[2]) : 0;
  if (w.size() < 3 || w.size() > 4 || w[1] != "fail" || req == 0) {
    reply = "usage: display fail S_OUTPUT|REQBUFS|STREAMON|QBUF|DQBUF|G_EDID [COUNT|always] | display clear | "
            "display status";
    return -1;
  }
  if (w.size() == 4 && sim_control_count(w[3], true, count, reply) != 0)
    return -1;
  sim_display_fail_request(req, EIO, count);
  return 0;
}

}  // namespace

SimScreen sim_display_screen() {
  Shown s;
  {
    Output& o = output();
    std::lock_guard<std::mutex> g(o.lock);
    copy_shown(o, s);
  }
  SimScreen out = render(s);
  blend_osd(out);
  draw_cursor(out);
  const OsdWindow w = osd_window(0);
  const SimOsdPlane colour = sim_osd_plane(0);
  out.info += "osd=" + std::to_string(colour.visible ? colour.width : 0) + "x" +
              std::to_string(colour.visible ? colour.height : 0) + " window=" + std::to_string(w.width) + "x" +
              std::to_string(w.height) + " zoom=" + std::to_string(w.zoom_x) + "\n";
  return out;
}

namespace {

// A screenshot's name without its ".png"; false when it is no plain file name.
bool screenshot_base(const std::string& name, std::string& base, std::string* err) {
  base = name;
  if (base.size() > 4 && base.compare(base.size() - 4, 4, ".png") == 0)
    base.resize(base.size() - 4);
  if (plain_name(base))
    return true;
  if (err)
    *err = "a screenshot name is a plain file name";
  return false;
}

// The attribute plane as shown, for readers of the menus' text: a line
// "WIDTH HEIGHT LINE_LENGTH", then the plane's bytes.
int write_osd_attr(const std::string& base, std::string* err) {
  const SimOsdPlane attr = sim_osd_plane(1);
  std::string dump = std::to_string(attr.visible ? attr.width : 0) + " " + std::to_string(attr.height) + " " +
                     std::to_string(attr.line_length) + "\n";
  // (copied as a block: the journeys ask for the plane ten times a second)
  dump.reserve(dump.size() + attr.bytes.size());
  dump.append(reinterpret_cast<const char*>(attr.bytes.data()), attr.bytes.size());
  if (pf_write_file(("/sim/" + base + ".attr").c_str(), dump) != 0) {
    if (err)
      *err = "cannot write " + base + ".attr";
    return -1;
  }
  return 0;
}

}  // namespace

int sim_display_screenshot(const std::string& name, std::string* err) {
  std::string base;
  if (!screenshot_base(name, base, err))
    return -1;
  SimScreen s = sim_display_screen();
  if (write_png("/sim/" + base + ".png", s, err) != 0)
    return -1;
  if (pf_write_file(("/sim/" + base + ".txt").c_str(), s.info) != 0) {
    if (err)
      *err = "cannot write " + base + ".txt";
    return -1;
  }
  return write_osd_attr(base, err);
}

int sim_display_osd_shot(const std::string& name, std::string* err) {
  std::string base;
  if (!screenshot_base(name, base, err))
    return -1;
  return write_osd_attr(base, err);
}

int sim_display_control(const std::vector<std::string>& words, std::string& reply) {
  if (!words.empty() && words[0] == "screenshot") {
    if (words.size() == 3 && words[2] == "osd")
      return sim_display_osd_shot(words[1], &reply);
    if (words.size() != 2) {
      reply = "usage: screenshot NAME [osd]";
      return -1;
    }
    return sim_display_screenshot(words[1], &reply);
  }
  return display_words(words, reply);
}
