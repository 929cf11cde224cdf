// A plain per-pixel model of a burn-in channel, written from the drawing
// rules alone: layout, template expansion, the text (through the per-pixel
// text drawer), run-length slots, raw windows copied from the DMA image,
// dynamic texts, and static texts drawn into a DMA image. Whole burned-in
// frames are compared with it, and the benchmark measures against it.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/osd_font.h"
#include "capture/osd_slot.h"

// What a channel renders from.
struct RefChannel {
  int32_t layout = 0;  // 0 NV12, 2 UYVY
  uint32_t pitch = 0;
  uint32_t height = 0;
  OsdTextSettings settings{};  // the channel's own settings
  uint32_t counter = 0;        // frame counter at the render
  timeval now{};               // the wall clock (broken down in local time)
  std::vector<OsdSlot> slots;  // in index order; raw windows read dma
  const uint8_t* dma = nullptr;
};

// The text drawer's fields for settings on a frame (clamped x and y returned).
OsdTextChannel ref_layout(int32_t layout, uint32_t pitch, uint32_t height, const OsdTextSettings& s, int32_t* x,
                          int32_t* y);
// A template expanded with the formats of formats, at most 179 characters.
std::string ref_expand(const char* tmpl, const OsdTextSettings& formats, uint32_t counter, const timeval& now);
// A state-1 or state-2 slot drawn pixel by pixel.
void ref_rle(const OsdSlot& s, bool rlea, int32_t layout, uint8_t* frame, uint32_t pitch, uint32_t height);
// One whole render of the channel into a frame (pitch x height, plus the chroma plane for NV12).
void ref_render(const RefChannel& ch, uint8_t* frame);
// A static text drawn into a DMA image of the channel's geometry; the slot it becomes (state 3).
OsdSlot ref_static_text(const RefChannel& ch, uint8_t* dma, int x, int y, const char* text, int font, int style);
