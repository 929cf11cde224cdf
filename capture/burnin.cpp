// Burn-in channels and slots: start-up, layout, the settings operations and
// the slots' release. The render is in burnin_render.cpp, static and dynamic
// texts in burnin_text.cpp, uploads in overlay_upload.cpp.
#include "capture/burnin.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/burnin_internal.h"
#include "capture/test_access.h"
#include "core/worker.h"
#include "platform/thread_priority.h"

namespace {

// Holds the one module state and the channel operations that change it. Start-up releases owned
// slot data, zeroes every channel, points channels 0 to 3 at their settings records and starts the
// decoder worker once. Settings changes and frame-geometry changes go through osd_layout, which
// recomputes where the text line starts and how many characters fit, and writes clamped x and y
// back into the settings. Each operation that reads or changes a channel takes g_burnin.lock, and
// the *_locked helpers expect it held. Channel 3 may hold pointers to another channel's slot data,
// so releasing a slot also clears channel 3's slots that point at the same buffer.
BurninState g_burnin;

// Uploads waiting for the decoder at most.
constexpr int32_t kDecodeTasks = 16;
// The decoder's real-time priority: the FIFO maximum minus this (the frame worker runs at minus 10).
constexpr int kDecoderPriorityBelowMax = 16;

// Writes v lowest byte first, each byte through the atomic store; e.g. 320 (0x140) becomes the
// bytes 40 01 00 00.
void store_le32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i)
    osd_settings_store_byte(p + i, uint8_t(uint32_t(v) >> (8 * i)));
}

// Only under real-time scheduling does it ask for SCHED_FIFO at the FIFO maximum minus 16; with
// the usual Linux maximum of 99 the decoder runs at 83, below the frame worker at 89. Otherwise
// the default attributes are passed.
Worker* start_decoder() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (platform_thread_scheduling() == ThreadScheduling::kRealTime) {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - kDecoderPriorityBelowMax;
    // Without PTHREAD_EXPLICIT_SCHED the new thread would inherit the caller's policy and ignore
    // the policy and priority set on the attributes.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &sp);
  }
  Worker* w = Worker_create(kDecodeTasks, &attr);
  pthread_attr_destroy(&attr);
  return w;
}

// The slots' data of every channel that owns it (channel 3 only shares channel 0's).
void free_owned_slots() {
  // Channel 3 is skipped because its slot data, when present, was shared from another channel by
  // osdCopyChannel and is freed through that owner.
  for (int c = 0; c < 3; ++c)
    for (OsdSlot& s : g_burnin.channels[c].slots)
      osd_free_slot_locked(s);
}

// Channel 3 is never rendered and never releases slot data: it shares the
// source's. Any other target renders and releases its slots, so it gets data of its own.
constexpr int kShadowChannel = 3;

// A channel that renders gets its own copy of every slot's data, made before
// its old data goes: the source may be channel 3, whose slots point at it.
void copy_slots(const OsdChannel& src, OsdChannel& dst, bool share) {
  // With share false, each slot with data gets a fresh malloc copy before the target's old slot is
  // released. With share true (target channel 3), the target's slots are overwritten without
  // release and point at the source's buffers.
  for (int i = 0; i < kOsdSlots; ++i) {
    OsdSlot next = src.slots[i];
    if (!share && next.data) {
      // A length of 0 still allocates one byte, so a source with data gives a non-null copy.
      auto* own = static_cast<uint8_t*>(std::malloc(next.length ? next.length : 1));
      if (own)
        std::memcpy(own, next.data, next.length);
      next.data = own;
      // A failed allocation leaves the slot empty rather than keeping a state with no data.
      if (!own)
        next = OsdSlot{};
    }
    // The release must come after next is built. When the source is channel 3, its data can be
    // this very buffer, and the release also clears the channel-3 slots that share it.
    if (!share)
      osd_free_slot_locked(dst.slots[i]);
    dst.slots[i] = next;
  }
}

// Returns null for any channel outside 0 to kOsdChannels-1, and the public calls treat that as
// nothing to do.
OsdChannel* channel_at(int channel) {
  return channel >= 0 && channel < kOsdChannels ? &g_burnin.channels[channel] : nullptr;
}

}  // namespace

BurninState& burnin_state() { return g_burnin; }

// Loads each byte before message with relaxed atomic loads. It then copies message up to its first
// NUL, at most sizeof message - 1 characters, so the zeroed v is always terminated. A concurrent
// writer can leave a mix of old and new fields. The const_cast is there because
// atomic_ref<uint8_t> needs a non-const reference; the byte is only loaded.
OsdTextSettings osd_settings_load(const OsdTextSettings* s) {
  OsdTextSettings v{};
  const auto* src = reinterpret_cast<const uint8_t*>(s);
  auto* dst = reinterpret_cast<uint8_t*>(&v);
  auto load = [&](size_t i) {
    return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(src[i])).load(std::memory_order_relaxed);
  };
  for (size_t i = 0; i < offsetof(OsdTextSettings, message); ++i)
    dst[i] = load(i);
  for (size_t i = 0; i + 1 < sizeof v.message; ++i) {
    v.message[i] = char(load(offsetof(OsdTextSettings, message) + i));
    if (!v.message[i])
      break;
  }
  return v;
}

void osd_settings_store_byte(uint8_t* field, uint8_t v) {
  std::atomic_ref<uint8_t>(*field).store(v, std::memory_order_relaxed);
}

// Stores the whole record one byte at a time, so a reader may see it partly updated.
void osd_settings_store(OsdTextSettings* s, const OsdTextSettings& v) {
  auto* dst = reinterpret_cast<uint8_t*>(s);
  const auto* src = reinterpret_cast<const uint8_t*>(&v);
  for (size_t i = 0; i < sizeof v; ++i)
    osd_settings_store_byte(dst + i, src[i]);
}

// UYVY packs two bytes per pixel; every other layout is counted as one luma byte per pixel.
int osd_bytes_per_pixel(int32_t layout) { return layout == kOsdLayoutUyvy ? 2 : 1; }

// Does nothing until the frame's height and pitch are known or without settings. A font number
// above 4 falls back to font 0's metrics. Example: UYVY pitch 3840 gives width 1920, and x 100, y
// 50 give text_offset 2*100 + 3840*50 = 192200.
void osd_layout(OsdChannel& ch, OsdTextSettings* settings) {
  OsdTextChannel& t = ch.text;
  if (t.height == 0 || t.pitch == 0 || !settings)
    return;
  const OsdTextSettings s = osd_settings_load(settings);
  const int bpp = osd_bytes_per_pixel(t.layout);
  const int font = s.enabled <= 4 ? s.enabled : 0;
  const int32_t width = int32_t(t.pitch) / bpp;
  const int32_t x = s.x < 0 ? 0 : std::min(s.x, width);
  int32_t y = s.y < 0 ? 0 : std::min(s.y, int32_t(t.height) - osdFontHeight[font]);
  y = std::max(y, 0);  // a frame lower than the font
  t.chars_per_line = (width - x) / osdFontWidth[font];
  t.text_offset = uint32_t(bpp * x) + t.pitch * uint32_t(y);
  // Writes back only a value that was clamped, so the stored position matches what is drawn.
  if (x != s.x)
    store_le32(reinterpret_cast<uint8_t*>(settings) + offsetof(OsdTextSettings, x), x);
  if (y != s.y)
    store_le32(reinterpret_cast<uint8_t*>(settings) + offsetof(OsdTextSettings, y), y);
}

// The caller holds the lock. With fonts 3 and 4, transparency styles 2 and 3 are reset to 0 in the
// stored settings. A message of exactly "avsync" arms the readout at its position. The layout uses
// the channel's own settings pointer, not the one passed in.
void osd_apply_locked(int channel, OsdTextSettings* settings) {
  OsdChannel& ch = g_burnin.channels[channel];
  if (settings != ch.settings)
    std::printf("wrong osd parameter for ch=%d\n", channel);
  const OsdTextSettings s = osd_settings_load(settings);
  if ((s.enabled == 3 || s.enabled == 4) && (s.transparent == 2 || s.transparent == 3))
    osd_settings_store_byte(&settings->transparent, 0);
  if (std::strcmp(s.message, "avsync") == 0) {
    g_burnin.avsync_armed = true;
    g_burnin.avsync_x = s.x;
    g_burnin.avsync_y = s.y;
  }
  osd_layout(ch, ch.settings);
}

// The slot itself is excluded from the alias scan, so the lines below reset it whether it is an
// owner or a channel-3 slot.
void osd_free_slot_locked(OsdSlot& slot) {
  slot.state = kOsdSlotEmpty;
  // Channel 3's slots that share the data forget it with its owner.
  if (slot.data)
    for (OsdSlot& shadow : g_burnin.channels[kShadowChannel].slots)
      if (&shadow != &slot && shadow.data == slot.data)
        shadow = OsdSlot{};
  std::free(slot.data);
  slot.data = nullptr;
  slot.length = 0;
  slot.kind = kOsdSlotEmpty;
  slot.drawn_text = OsdStaticText{};
}

// Owned data is freed before zeroing, since zeroing drops the pointers. Channels 0 and 3 point at
// the same record. Without params the settings stay null and the text line is skipped. The decoder
// is created only if none exists, so a repeated init keeps the running worker.
void osdInit(ParamBlock* params) {
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  free_owned_slots();
  for (OsdChannel& ch : g_burnin.channels)
    ch = OsdChannel{};
  std::memset(g_burnin.cancel, 0, sizeof g_burnin.cancel);
  g_burnin.avsync_armed = false;
  g_burnin.avsync_x = g_burnin.avsync_y = 0;
  g_burnin.avsync_stamp_a = g_burnin.avsync_stamp_b = 0;
  if (params) {
    g_burnin.channels[0].settings = &params->video[0].osd;
    g_burnin.channels[3].settings = &params->video[0].osd;
    g_burnin.channels[1].settings = &params->video[1].osd;
    g_burnin.channels[2].settings = &params->display_osd;
  }
  if (!g_burnin.decoder.load())
    g_burnin.decoder.store(start_decoder());
}

void osdApplyParams(int channel, OsdTextSettings* settings) {
  if (!channel_at(channel) || !settings)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  osd_apply_locked(channel, settings);
}

// Copying a channel onto itself does nothing. Slots are copied first, then the settings, unless
// both channels use one record as 0 and 3 do, and then the target is laid out with its own
// settings.
void osdCopyChannel(int source, int target) {
  OsdChannel* src = channel_at(source);
  OsdChannel* dst = channel_at(target);
  if (!src || !dst || src == dst)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  copy_slots(*src, *dst, target == kShadowChannel);
  if (src->settings && dst->settings && src->settings != dst->settings)
    osd_settings_store(dst->settings, osd_settings_load(src->settings));
  osd_layout(*dst, dst->settings);
}

// Works on channel 0 only. An index of 16 or more zeroes its enabled byte instead of touching a
// slot; a negative index does nothing.
void osdFreeSlot(int slot) {
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  OsdChannel& ch = g_burnin.channels[0];
  if (slot >= 0 && slot < kOsdSlots)
    osd_free_slot_locked(ch.slots[slot]);
  else if (slot >= kOsdSlots && ch.settings)
    osd_settings_store_byte(&ch.settings->enabled, 0);
}

// A negative height or pitch becomes 0, which makes osd_layout skip until a valid geometry
// arrives. width is not stored: the usable width comes from pitch. Only channel 0 redraws static
// texts.
void osdSetFrameFormat(int channel, int width, int height, int layout, int pitch) {
  OsdChannel* ch = channel_at(channel);
  if (!ch)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  ch->text.height = uint32_t(std::max(height, 0));
  ch->text.layout = layout;
  ch->text.pitch = uint32_t(std::max(pitch, 0));
  osd_layout(*ch, ch->settings);
  if (ch == &g_burnin.channels[0])
    osd_redraw_static_texts(*ch);
}

void osdSetDMA(int channel, void* virt, uint32_t phys) {
  OsdChannel* ch = channel_at(channel);
  if (!ch)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  ch->dma_virt = static_cast<uint8_t*>(virt);
  // A null image also zeroes the physical address, so no address is kept without an image.
  ch->dma_phys = virt ? phys : 0;
  std::printf("%s: %d dma=%p\n", "osdSetDMA", channel, virt);
}

uint32_t osd_frame_count(int channel) {
  OsdChannel* ch = channel_at(channel);
  if (!ch)
    return 0;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  return ch->frame_counter;
}

// snprintf truncates to size-1 characters and always terminates out.
void osd_channel_text(int channel, char* out, int size) {
  OsdChannel* ch = channel_at(channel);
  if (!ch || size <= 0)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  std::snprintf(out, size_t(size), "%s", ch->text.text);
}

// The copy's data still points at the slot's buffer, which the lock no longer guards once
// returned.
OsdSlot osd_slot_copy(int channel, int slot) {
  OsdChannel* ch = channel_at(channel);
  if (!ch || slot < 0 || slot >= kOsdSlots)
    return OsdSlot{};
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  return ch->slots[slot];
}

Worker* osd_decoder_for_tests() { return g_burnin.decoder.load(); }

void osd_channel_layout(int channel, OsdTextChannel* out) {
  OsdChannel* ch = channel_at(channel);
  if (!ch || !out)
    return;
  std::lock_guard<std::mutex> lock(g_burnin.lock);
  *out = ch->text;
}
