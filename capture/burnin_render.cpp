// The per-frame burn-in: the channel's text, then its slots in index order.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/burnin.h"
#include "capture/burnin_internal.h"
#include "capture/osd_template.h"
#include "capture/rle_image.h"
#include "core/framecopy.h"

namespace {

// A state-3 window clipped to the frame: the rectangle that is copied.
struct Window {
  // Burns one frame of a channel under the module lock. The channel's text line is drawn when
  // enabled, then each slot in index order, so later slots paint over earlier ones, and last the
  // frame counter used by template expansion advances. RLE slots go to the blitters, raw slots are
  // DMA-copied from the channel's DMA image at the same offset, and dynamic-text slots temporarily
  // re-lay the channel's text fields with their own record and then restore them.
  int64_t x, y, width, height;
};

// Clips in pixels with 64-bit sums so x+width cannot overflow. Example: x -10, width 100 in a
// 1920-pixel frame gives x 0, width 90. Returns false when nothing remains.
bool clip_window(const OsdChannel& ch, const OsdSlot& s, Window* w) {
  const int bpp = osd_bytes_per_pixel(ch.text.layout);
  const int64_t fw = int64_t(ch.text.pitch) / bpp, fh = ch.text.height;
  const int64_t x0 = std::max<int64_t>(s.x, 0), y0 = std::max<int64_t>(s.y, 0);
  const int64_t x1 = std::min<int64_t>(int64_t(s.x) + s.width, fw), y1 = std::min<int64_t>(int64_t(s.y) + s.height, fh);
  *w = Window{x0, y0, x1 - x0, y1 - y0};
  return w->width > 0 && w->height > 0;
}

// One DMA copy from the DMA image to the frame at the same offset, inside the image.
void copy_rect(const OsdChannel& ch, uint32_t frame_phys, uint64_t offset, uint64_t bytes, uint64_t lines) {
  // Rejects an empty copy or one whose last line ends past the DMA image. Example: pitch 3840 with
  // 1080 lines of 3840 bytes from offset 0 ends at 4147200, exactly the limit.
  if (lines == 0 || bytes == 0 || offset + (lines - 1) * ch.text.pitch + bytes > kOsdDmaImageSize)
    return;
  dma_copy_2d(frame_phys + uint32_t(offset), ch.dma_phys + uint32_t(offset), uint32_t(bytes),
              int32_t(ch.text.pitch), int32_t(ch.text.pitch), uint32_t(lines));
}

// A window drawn into the DMA image, copied into the frame where it stands.
void render_raw(const OsdChannel& ch, const OsdSlot& s, uint32_t frame_phys) {
  Window w;
  // Skips the slot if the image was drawn for another layout or pitch, since the same offsets
  // would address other pixels.
  if (!ch.dma_virt || s.drawn_layout != ch.text.layout || s.drawn_pitch != int32_t(ch.text.pitch) ||
      !clip_window(ch, s, &w))
    return;
  const uint64_t pitch = ch.text.pitch;
  if (ch.text.layout == kOsdLayoutUyvy) {
    copy_rect(ch, frame_phys, uint64_t(w.y) * pitch + 2 * uint64_t(w.x), 2 * uint64_t(w.width), uint64_t(w.height));
    return;
  }
  // The NV12 luma comes first, then the chroma plane, which starts height lines further on and has
  // half the lines. Example: y 100, height 50 at height 1080 copies 25 chroma lines from
  // pitch*(1080+50) + x.
  copy_rect(ch, frame_phys, uint64_t(w.y) * pitch + uint64_t(w.x), uint64_t(w.width), uint64_t(w.height));
  copy_rect(ch, frame_phys, pitch * (ch.text.height + uint64_t(w.y) / 2) + uint64_t(w.x), uint64_t(w.width),
            uint64_t(w.height) / 2);
}

// A dynamic-text slot: laid out, expanded and drawn with its own record;
// dates and times follow the channel's own formats.
void render_dynamic_text(OsdChannel& ch, const OsdTextSettings& channel_settings, OsdSlot& s, uint8_t* frame) {
  if (!s.data || s.length < sizeof(OsdTextSettings))
    return;
  auto* rec = reinterpret_cast<OsdTextSettings*>(s.data);
  // The offset and characters per line are saved because osd_layout below overwrites them with the
  // slot's position; restoring them keeps the channel's own line in place.
  const uint32_t offset = ch.text.text_offset;
  const int32_t per_line = ch.text.chars_per_line;
  // The layout may also write clamped x and y back into the slot's own record.
  osd_layout(ch, rec);
  // Forces termination before expansion in case the record holds none.
  rec->message[sizeof rec->message - 1] = 0;
  osdExpandTemplate(channel_settings, ch.frame_counter, rec->message, ch.text.text, kOsdTextLimit);
  osdDrawText(ch.text, *rec, frame);
  ch.text.text_offset = offset;
  ch.text.chars_per_line = per_line;
}

// Layouts other than NV12 and UYVY draw no slots. Each RLE kind picks its UYVY or luma-only
// blitter.
void render_slot(OsdChannel& ch, const OsdTextSettings& cs, OsdSlot& s, uint8_t* frame, uint32_t frame_phys) {
  const bool uyvy = ch.text.layout == kOsdLayoutUyvy;
  if (ch.text.layout != kOsdLayoutNv12 && !uyvy)
    return;
  const int32_t pitch = int32_t(ch.text.pitch), height = int32_t(ch.text.height);
  switch (s.state) {
    case kOsdSlotRle:
      (uyvy ? rleBlitUyvy : rleBlitLuma)(s, frame, pitch, height);
      break;
    case kOsdSlotRlea:
      (uyvy ? rleaBlitUyvy : rleaBlitLuma)(s, frame, pitch, height);
      break;
    case kOsdSlotRaw:
      render_raw(ch, s, frame_phys);
      break;
    case kOsdSlotText:
      render_dynamic_text(ch, cs, s, frame);
      break;
    default:
      break;
  }
}

// The channel's own text line: the template, or the "avsync" readout.
void render_text(OsdChannel& ch, const OsdTextSettings& cs, bool avsync_armed, uint8_t* frame) {
  BurninState& st = burnin_state();
  // The readout replaces the template only while armed and while the message is still "avsync".
  // The stamps are subtracted in wrapping 32-bit arithmetic.
  if (avsync_armed && std::strcmp(cs.message, "avsync") == 0) {
    const int32_t diff = int32_t(st.avsync_stamp_a - st.avsync_stamp_b);
    std::snprintf(ch.text.text, sizeof ch.text.text, "avsync %+d ms %u %u\n", diff / 90, st.avsync_stamp_a,
                  st.avsync_stamp_b);
  } else {
    osdExpandTemplate(cs, ch.frame_counter, cs.message, ch.text.text, kOsdTextLimit);
  }
  osdDrawText(ch.text, cs, frame);
}

}  // namespace

void osdRender(int channel, void* frame_virt, uint32_t frame_phys) {
  if (channel < 0 || channel >= kOsdChannels || !frame_virt)
    return;
  BurninState& st = burnin_state();
  std::lock_guard<std::mutex> lock(st.lock);
  OsdChannel& ch = st.channels[channel];
  auto* frame = static_cast<uint8_t*>(frame_virt);
  // The settings are loaded once per frame, so text and slots see one copy. With no settings the
  // zeroed copy keeps the text off.
  const OsdTextSettings cs = ch.settings ? osd_settings_load(ch.settings) : OsdTextSettings{};
  if (cs.enabled != 0)
    render_text(ch, cs, st.avsync_armed, frame);
  for (OsdSlot& s : ch.slots)
    render_slot(ch, cs, s, frame, frame_phys);
  // The counter is incremented after drawing, so the first frame is expanded with 0.
  ch.frame_counter++;
}

void osdDrawString(int channel, void* frame_virt, const char* text) {
  if (channel < 0 || channel >= kOsdChannels || !frame_virt || !text)
    return;
  BurninState& st = burnin_state();
  std::lock_guard<std::mutex> lock(st.lock);
  OsdChannel& ch = st.channels[channel];
  // This overwrites the channel's text buffer; the next render's expansion replaces it again.
  std::snprintf(ch.text.text, sizeof ch.text.text, "%s", text);
  if (ch.settings)
    osdDrawText(ch.text, osd_settings_load(ch.settings), static_cast<uint8_t*>(frame_virt));
}
