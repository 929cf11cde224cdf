// The burn-in module's state, shared by the channel operations (burnin.cpp),
// the render (burnin_render.cpp) and the uploads (overlay_upload.cpp).
#pragma once

#include <atomic>
#include <mutex>

#include "capture/burnin.h"
#include "capture/osd_font.h"

struct Worker;

// One burn-in channel.
struct OsdChannel {
  OsdTextSettings* settings;  // in the parameter block (channels 0 and 3 share one)
  OsdTextChannel text;        // what the text drawer reads: offset, pitch, height, layout, limit, text
  uint32_t frame_counter;
  OsdSlot slots[kOsdSlots];
  uint8_t* dma_virt;  // the DMA image, or null
  uint32_t dma_phys;
};

struct BurninState {
  std::mutex lock;
  OsdChannel channels[kOsdChannels];
  bool cancel[kOsdChannels][kOsdSlots];  // a hide arrived while the slot's decode ran
  // The "avsync" readout: armed once, never cleared; its stamps are never fed.
  bool avsync_armed;
  int32_t avsync_x, avsync_y;
  uint32_t avsync_stamp_a, avsync_stamp_b;
  std::atomic<Worker*> decoder{nullptr};  // decodes uploaded images, below the frame worker's priority
};

BurninState& burnin_state();

// Settings that other threads change without the lock are read and written
// byte by byte with atomic accesses.
OsdTextSettings osd_settings_load(const OsdTextSettings* s);
void osd_settings_store(OsdTextSettings* s, const OsdTextSettings& v);
void osd_settings_store_byte(uint8_t* field, uint8_t v);

// Under the lock: osdLayout, the apply, a slot's release and a channel's DMA image check.
void osd_layout(OsdChannel& ch, OsdTextSettings* settings);
void osd_apply_locked(int channel, OsdTextSettings* settings);
void osd_free_slot_locked(OsdSlot& slot);
int osd_bytes_per_pixel(int32_t layout);
// Channel 0's shown static texts drawn again, laid out for its frames' new
// geometry (under the lock).
void osd_redraw_static_texts(OsdChannel& ch0);
