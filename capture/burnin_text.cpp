// Texts of channel 0's slots: static texts drawn once into the DMA image (a
// state-3 window copied into every frame), dynamic texts kept as settings of
// their own and expanded on every frame.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/burnin.h"
#include "capture/burnin_internal.h"

namespace {

constexpr uint8_t kBlackLuma = 16;
constexpr uint8_t kNeutral = 0x80;
constexpr uint8_t kBlueCb = 0xB0;
constexpr uint8_t kBlueCr = 0x50;

// The box a static text covers in the DMA image, clipped to the frame.
struct TextBox {
  int32_t x, y, width, height;  // pixels and lines
};

bool static_text(const char* text, int style) {
  return ((style == 0 || style == 5) && !std::strchr(text, '^')) || style == 6;
}

// Whether the DMA image holds a whole frame of the channel's geometry.
bool dma_holds_frame(const OsdChannel& ch) {
  const uint64_t luma = uint64_t(ch.text.pitch) * ch.text.height;
  const uint64_t bytes = ch.text.layout == kOsdLayoutUyvy ? luma : luma + luma / 2;
  return ch.dma_virt && ch.text.pitch && ch.text.height && bytes <= kOsdDmaImageSize;
}

TextBox clip_box(const OsdChannel& tmp, const OsdTextSettings& s, const OsdTextExtent& e) {
  const int bpp = osd_bytes_per_pixel(tmp.text.layout);
  const int32_t width = int32_t(tmp.text.pitch) / bpp, height = int32_t(tmp.text.height);
  TextBox b{s.x, s.y, e.width, e.height};
  b.width = std::max(0, std::min(b.width, width - b.x));
  b.height = std::max(0, std::min(b.height, height - b.y));
  return b;
}

// Layout 0: the box's luma goes to 0 before the text is drawn.
void clear_luma(uint8_t* image, const OsdChannel& ch, const TextBox& b) {
  for (int32_t k = 0; k < b.height; ++k)
    std::memset(image + uint64_t(b.y + k) * ch.text.pitch + b.x, 0, size_t(b.width));
}

// Whether the luma at (c, line) of the DMA image is black; outside the frame counts as not.
bool black_at(const uint8_t* image, const OsdChannel& ch, int64_t c, int64_t line) {
  if (c < 0 || line < 0 || c >= int64_t(ch.text.pitch) || line >= int64_t(ch.text.height))
    return false;
  return image[line * ch.text.pitch + c] == kBlackLuma;
}

// Layout 0: the chroma of every second box line; style 6 paints dark blue
// behind the black of the box, every other style neutral grey.
void fill_chroma(uint8_t* image, const OsdChannel& ch, const TextBox& b, bool blue) {
  const int64_t chroma_base = int64_t(ch.text.pitch) * ch.text.height;
  for (int32_t k = 0; k < b.height; k += 2) {
    const int64_t line = b.y / 2 + k / 2;
    if (line >= int64_t(ch.text.height) / 2)
      break;
    uint8_t* row = image + chroma_base + line * ch.text.pitch;
    for (int64_t c = b.x; c < int64_t(b.x) + b.width; ++c) {
      const int64_t y0 = b.y + k, y1 = y0 + 1;
      const bool dark = blue && black_at(image, ch, c, y0) && black_at(image, ch, c ^ 1, y0) &&
                        black_at(image, ch, c, y1) && black_at(image, ch, c ^ 1, y1);
      row[c] = dark ? ((c & 1) ? kBlueCr : kBlueCb) : kNeutral;
    }
  }
}

// UYVY, fonts 3 and 4 (which write luma only): the box's chroma goes neutral.
void neutral_uyvy_chroma(uint8_t* image, const OsdChannel& ch, const TextBox& b) {
  for (int32_t k = 0; k < b.height; ++k) {
    uint8_t* p = image + uint64_t(b.y + k) * ch.text.pitch + uint64_t(b.x) * 2;
    for (int32_t i = 0; i < b.width; ++i)
      p[2 * i] = kNeutral;
  }
}

// A temporary channel of channel 0's geometry with the static text's settings, laid out.
void temporary_channel(const OsdChannel& ch0, int x, int y, const char* text, int font, int style, OsdChannel* tmp,
                       OsdTextSettings* s) {
  const OsdTextSettings cs = osd_settings_load(ch0.settings);
  *s = OsdTextSettings{};
  s->enabled = uint8_t(font);
  s->transparent = style == 5 ? 5 : 0;  // style 6 draws as style 0
  s->date_format = cs.date_format;
  s->time_format = cs.time_format;
  s->x = x;
  s->y = y;
  *tmp = OsdChannel{};
  tmp->text.pitch = ch0.text.pitch;
  tmp->text.height = ch0.text.height;
  tmp->text.layout = ch0.text.layout;
  osd_layout(*tmp, s);
  const int n = std::max(0, std::min(tmp->text.chars_per_line, OSD_TEXT_SIZE - 1));
  std::strncpy(tmp->text.text, text, size_t(n));
  tmp->text.text[n] = 0;
}

void draw_static_text(OsdChannel& ch0, OsdSlot& slot, int x, int y, const char* text, int font, int style) {
  osd_free_slot_locked(slot);
  if (!dma_holds_frame(ch0))
    return;  // no DMA image (yet, or any more): nothing to draw into
  OsdChannel tmp;
  OsdTextSettings s;
  temporary_channel(ch0, x, y, text, font, style, &tmp, &s);
  const int f = font >= 0 && font <= 4 ? font : 0;
  const TextBox box = clip_box(tmp, s, osdMeasureText(tmp.text.text, osdFontWidth[f], osdFontHeight[f]));
  const bool nv12 = ch0.text.layout != kOsdLayoutUyvy;
  if (nv12)
    clear_luma(ch0.dma_virt, ch0, box);
  osdDrawText(tmp.text, s, ch0.dma_virt);
  if (nv12)
    fill_chroma(ch0.dma_virt, ch0, box, style == 6);
  else if (font == 3 || font == 4)
    neutral_uyvy_chroma(ch0.dma_virt, ch0, box);
  slot.x = s.x;
  slot.y = s.y;
  slot.width = box.width;
  slot.height = box.height;
  slot.state = slot.kind = kOsdSlotRaw;
  slot.drawn_layout = ch0.text.layout;
  slot.drawn_pitch = int32_t(ch0.text.pitch);
  slot.drawn_text = OsdStaticText{x, y, font, style, ch0.text.height, {}};
  std::snprintf(slot.drawn_text.text, sizeof slot.drawn_text.text, "%s", text);
}

// Whether a shown static text was laid out for other frames than ch0's now.
bool laid_out_elsewhere(const OsdChannel& ch0, const OsdSlot& s) {
  return s.state == kOsdSlotRaw && s.drawn_text.text[0] &&
         (s.drawn_layout != ch0.text.layout || s.drawn_pitch != int32_t(ch0.text.pitch) ||
          s.drawn_text.height != ch0.text.height);
}

void set_dynamic_text(OsdSlot& slot, int x, int y, const char* text, int font, int style) {
  auto* rec = static_cast<OsdTextSettings*>(std::calloc(1, sizeof(OsdTextSettings)));
  if (!rec)
    return;
  rec->enabled = uint8_t(font);
  rec->transparent = uint8_t(style);
  rec->x = x;
  rec->y = y;
  std::strncpy(rec->message, text, sizeof rec->message - 1);
  osd_free_slot_locked(slot);
  slot.data = reinterpret_cast<uint8_t*>(rec);
  slot.length = sizeof *rec;
  slot.state = slot.kind = kOsdSlotText;
}

}  // namespace

void osd_redraw_static_texts(OsdChannel& ch0) {
  if (!dma_holds_frame(ch0))
    return;  // kept for a geometry that has room again
  for (OsdSlot& s : ch0.slots) {
    if (!laid_out_elsewhere(ch0, s))
      continue;
    const OsdStaticText t = s.drawn_text;
    draw_static_text(ch0, s, t.x, t.y, t.text, t.font, t.style);
  }
}

void osdSetText(int slot, int x, int y, const char* text, int font, int style) {
  BurninState& st = burnin_state();
  std::lock_guard<std::mutex> lock(st.lock);
  OsdChannel& ch0 = st.channels[0];
  if (slot >= 0 && slot < kOsdSlots) {
    OsdSlot& s = ch0.slots[slot];
    if ((font == 3 || font == 4) && (style == 2 || style == 3))
      style = 0;
    if (!text)
      osd_free_slot_locked(s);
    else if (static_text(text, style))
      draw_static_text(ch0, s, x, y, text, font, style);
    else
      set_dynamic_text(s, x, y, text, font, style);
  }
  osd_layout(ch0, ch0.settings);
}
