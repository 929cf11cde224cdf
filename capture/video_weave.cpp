#include "capture/video_weave.h"

#include "core/framecopy.h"
#include "core/log.h"
#include "core/stream_reader.h"

namespace {

// Copies a field (luma, then chroma, pitch bytes a row) into every other row
// of the frame from row parity on: two DMA requests whose destination pitch
// is two rows. 0 or -1.
int weave_copy(const FieldWeave& w, uint32_t src, uint32_t parity) {
  const uint32_t dst = Buffer_getPhysicalPtr(w.frame);
  const uint32_t field_luma = w.pitch * w.field_lines;
  const int32_t two_rows = int32_t(w.pitch * 2);
  if (dma_copy_2d(dst + parity * w.pitch, src, w.pitch, two_rows, int32_t(w.pitch), w.field_lines) != 0)
    return -1;
  // A frame's chroma rows alternate between its fields as its luma rows do.
  return dma_copy_2d(dst + 2 * field_luma + parity * w.pitch, src + field_luma, w.pitch, two_rows, int32_t(w.pitch),
                     w.field_lines / 2);
}

void weave_drop(FieldWeave* w) {
  ++w->dropped;
  if (w->dropped_total != nullptr)
    w->dropped_total->fetch_add(1);
}

// A field that came without the other half of its frame.
void weave_drop_field(FieldWeave* w, const char* which, uint32_t ts) {
  if (w->dropped == 0)
    log_printf("%s: %s field at %u without its pair, dropped\n", w->name, which, ts);
  weave_drop(w);
}

}  // namespace

FieldKind field_kind_of(uint8_t flags) {
  if (flags & kBufTopField)
    return FieldKind::kTop;
  if (flags & kBufBottomField)
    return FieldKind::kBottom;
  return FieldKind::kWhole;
}

FieldWeave::~FieldWeave() { weave_close(this); }

int weave_open(FieldWeave* w, uint32_t pitch, uint32_t field_lines, bool bottom_first, int field_rate_mhz) {
  weave_close(w);
  w->pitch = pitch;
  w->field_lines = field_lines;
  w->bottom_first = bottom_first;
  // The second field follows the first by one field period; a pair more
  // than one and a half periods apart has lost fields in between.
  const uint32_t period = field_rate_mhz > 0 ? uint32_t(90000000ull / uint32_t(field_rate_mhz)) : 1800;
  w->max_gap = period * 3 / 2;
  w->pending = false;
  w->woven_phys = 0;
  w->dropped = 0;
  w->frame = Buffer_create(int32_t(weave_frame_bytes(*w)), nullptr);
  if (w->frame == nullptr) {
    log_printf("%s: no buffer to weave %u-byte rows of %u lines\n", w->name, pitch, field_lines * 2);
    return -1;
  }
  return 0;
}

void weave_close(FieldWeave* w) {
  if (w->frame != nullptr)
    Buffer_delete(w->frame);
  w->frame = nullptr;
  w->pending = false;
  w->woven_phys = 0;
}

void weave_torn(FieldWeave* w, uint32_t ts, bool completed_frame) {
  if (completed_frame) {
    w->woven_phys = 0;
    weave_drop(w);
    weave_drop(w);
  } else if (w->pending && w->pending_ts == ts) {
    w->pending = false;
    weave_drop(w);
  }
}

uint32_t weave_field_bytes(const FieldWeave& w) { return w.pitch * w.field_lines * 3 / 2; }

uint32_t weave_frame_bytes(const FieldWeave& w) { return w.pitch * w.field_lines * 3; }

uint8_t* weave_frame(const FieldWeave& w) { return w.frame ? Buffer_getUserPtr(w.frame) : nullptr; }

bool weave_take(FieldWeave* w, uint32_t phys, uint32_t ts, FieldKind kind, uint32_t* frame_ts) {
  if (kind == FieldKind::kWhole) {
    // A picture standing in for a frame: both fields of it.
    if (w->pending)
      weave_drop_field(w, w->bottom_first ? "bottom" : "top", w->pending_ts);
    w->pending = false;
    w->woven_phys = 0;
    if (weave_copy(*w, phys, 0) != 0 || weave_copy(*w, phys, 1) != 0)
      return false;
    *frame_ts = ts;
    return true;
  }
  const bool bottom = kind == FieldKind::kBottom;
  const char* name = bottom ? "bottom" : "top";
  if (bottom == w->bottom_first) {
    // The capture repeating a first field: its frame is still to come.
    if (w->pending && phys == w->pending_phys && ts != w->pending_ts)
      return false;
    // A frame's first field; one still waiting never had its second.
    if (w->pending)
      weave_drop_field(w, name, w->pending_ts);
    w->woven_phys = 0;
    w->pending = weave_copy(*w, phys, bottom ? 1 : 0) == 0;
    w->pending_ts = ts;
    w->pending_phys = phys;
    if (!w->pending)
      weave_drop(w);
    return false;
  }
  if (!w->pending && w->woven_phys != 0 && phys == w->woven_phys) {
    // The capture repeating the field that completed the last frame: that
    // frame again, at the time it goes out again.
    *frame_ts = ts;
    return true;
  }
  // A frame's second field: only right after its first.
  const bool paired = w->pending && ts != w->pending_ts && ts - w->pending_ts <= w->max_gap;
  if (!paired) {
    if (w->pending)
      weave_drop_field(w, bottom ? "top" : "bottom", w->pending_ts);
    w->pending = false;
    weave_drop_field(w, name, ts);
    return false;
  }
  w->pending = false;
  if (weave_copy(*w, phys, bottom ? 1 : 0) != 0) {
    weave_drop(w);
    weave_drop(w);
    return false;
  }
  w->woven_phys = phys;
  *frame_ts = w->pending_ts;
  return true;
}
