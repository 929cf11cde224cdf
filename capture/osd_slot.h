// The records a burn-in slot and an overlay upload are made of, shared by the
// burn-in channels, the uploads, the image decoders and the run-length blits.
#pragma once

#include <cstdint>

// What a slot shows.
enum OsdSlotState : int32_t {
  kOsdSlotEmpty = 0,
  kOsdSlotRle = 1,   // 16-level run-length image
  kOsdSlotRlea = 2,  // blended run-length image (weight in the alpha word's low byte)
  kOsdSlotRaw = 3,   // a window of the channel's DMA image, copied into every frame
  kOsdSlotText = 4,  // dynamic text: the data is an OsdTextSettings record of its own
};

// Frame layouts of a channel.
enum OsdLayoutCode : int32_t {
  kOsdLayoutNv12 = 0,
  kOsdLayoutUyvy = 2,
};

// A static text as it was asked for (the position before the layout clamped
// it) and the frame height it was laid out for: the window it was drawn into
// is drawn again when the frame's geometry changes. No text: the window holds
// an image.
struct OsdStaticText {
  int32_t x, y, font, style;
  uint32_t height;
  char text[180];  // as a channel's text: at most 179 characters
};

// One of a channel's sixteen slots. The first nine words are the slot record
// proper; the rest is this program's own bookkeeping.
struct OsdSlot {
  uint8_t* data;    // owned by the slot (malloc)
  uint32_t length;  // bytes of data
  int32_t x, y, width, height;
  int32_t unused;
  uint32_t alpha;  // RLEA weight in eighths in the low byte
  int32_t state;   // OsdSlotState
  // The kind the retained data was loaded as (a show request restores only that kind).
  int32_t kind;
  // Where a state-3 window was drawn into the DMA image: layout and pitch then.
  int32_t drawn_layout;
  int32_t drawn_pitch;
  OsdStaticText drawn_text;
};

// An upload for a slot: the data is owned by the request.
struct OverlayRequest {
  uint8_t* data;
  uint32_t length;
  int32_t x, y, width, height;
  uint32_t target;  // slot in bits 0-3, channel in bits 4-5
  uint32_t alpha;   // RLEA weight, or above 9 direct decoding with this background colour
  int32_t kind;     // OsdSlotState of the result
};

constexpr int kOsdSlots = 16;
constexpr int kOsdChannels = 4;
