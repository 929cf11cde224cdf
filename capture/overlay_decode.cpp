/*
 * Decodes an uploaded BMP or PNG on the decoder thread and publishes the outcome into the burn-in
 * slot named by the request's target. When alpha is above 9 and the channel has an NV12 or UYVY
 * DMA image, rows go straight into that image through a row writer, each one under the burn-in
 * lock, and the slot records the clipped window as state 3. Otherwise the image becomes an RLEA
 * image held by the slot. PNG is tried before BMP on both paths. A failed decode leaves an empty
 * result, and a hide that arrived meanwhile leaves the slot empty.
 */
#include "capture/overlay_decode.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "capture/burnin.h"
#include "capture/burnin_internal.h"
#include "core/log.h"

namespace {

// What a decode leaves for its slot.
struct DecodeResult {
  int32_t state;
  uint8_t* data;
  uint32_t length;
  int32_t x, y, width, height;
  int32_t layout, pitch;  // of the DMA image a raw window was drawn into
};

// The columns of a row that land in the frame: the first source pixel, the
// first frame column and the count (0 when nothing is left).
struct RowSpan {
  int64_t skip, column, count;
};

// Example: x = -3, width 10 and pixel_limit 640 give skip 3, column 0 and count 7. The row is
// dropped when y is outside the frame or when its last byte would pass image_size.
bool row_span(const OsdDecodeContext* ctx, int bytes_per_column, RowSpan* span) {
  const int64_t y = ctx->y;
  if (y < 0 || y >= ctx->frame_height)
    return false;
  int64_t x = ctx->x, count = ctx->width, skip = 0;
  if (x < 0) {
    skip = -x;
    count -= skip;
    x = 0;
  }
  count = std::min<int64_t>(count, int64_t(ctx->pixel_limit) - x);
  if (count <= 0)
    return false;
  const uint64_t last = uint64_t(y) * uint64_t(ctx->pitch) + uint64_t(x + count) * uint64_t(bytes_per_column);
  if (last > ctx->image_size)
    return false;
  *span = RowSpan{skip, x, count};
  return true;
}

// The layout of a channel's DMA image as a direct-decode target; false when
// the upload is to become an RLEA image instead.
bool direct_target(const OverlayRequest& r, OsdDecodeContext* ctx) {
  // Weights 0 to 9 mean RLEA, and the signed cast sends alpha words with the top bit set there
  // too.
  if (int32_t(r.alpha) <= 9)
    return false;
  BurninState& st = burnin_state();
  const int channel = int((r.target >> 4) & 3);
  std::lock_guard<std::mutex> lock(st.lock);
  const OsdChannel& ch = st.channels[channel];
  if (!ch.dma_virt) {
    std::printf("no DMA ptr on osd %d\n", channel);
    return false;
  }
  const bool uyvy = ch.text.layout == kOsdLayoutUyvy;
  if (!uyvy && ch.text.layout != kOsdLayoutNv12)
    return false;
  *ctx = OsdDecodeContext{};
  ctx->alpha = r.alpha;
  ctx->image = ch.dma_virt;
  ctx->image_size = kOsdDmaImageSize;
  ctx->pitch = int32_t(ch.text.pitch);
  ctx->frame_height = int32_t(ch.text.height);
  // Pixels per line: a UYVY pitch of 1440 bytes gives 720.
  ctx->pixel_limit = ctx->pitch / (uyvy ? 2 : 1);
  ctx->layout_writer = uyvy ? osdRowUYVY : osdRowNV12;
  ctx->channel = channel;
  ctx->layout = ch.text.layout;
  return true;
}

// Each row is written under the burn-in lock, and only while the DMA image
// and the frame geometry are still the ones the decode started with.
void locked_row(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel) {
  BurninState& st = burnin_state();
  std::lock_guard<std::mutex> lock(st.lock);
  const OsdChannel& ch = st.channels[ctx->channel];
  // When the image or the geometry has changed, the row is skipped but y still advances, so later
  // rows stay on their own lines.
  if (ch.dma_virt == ctx->image && int32_t(ch.text.pitch) == ctx->pitch &&
      int32_t(ch.text.height) == ctx->frame_height && ch.text.layout == ctx->layout)
    ctx->layout_writer(ctx, row, bytes_per_pixel);
  else
    ctx->y++;
}

void decode_direct(uint8_t* blob, uint32_t length, const OverlayRequest& r, OsdDecodeContext* ctx,
                   DecodeResult* res) {
  ctx->x = r.x;
  ctx->y = r.y;
  if (pngDecodeRows(blob, length, ctx, locked_row) != 0) {
    // The PNG attempt may have moved x and y, so BMP starts again from the request's position.
    ctx->x = r.x;
    ctx->y = r.y;
    if (bmpDecodeRows(blob, length, ctx, locked_row) != 0)
      return;  // state 0
  }
  // The window is the image clipped the same way the rows were: x = -20 and width 100 give x 0 and
  // width 80.
  int64_t x = r.x, y = r.y, w = ctx->width, h = ctx->height;
  if (x < 0) {
    w += x;
    x = 0;
  }
  if (y < 0) {
    h += y;
    y = 0;
  }
  w = std::min<int64_t>(w, int64_t(ctx->pixel_limit) - x);
  h = std::min<int64_t>(h, int64_t(ctx->frame_height) - y);
  if (w <= 0 || h <= 0)
    return;
  *res = DecodeResult{kOsdSlotRaw, nullptr, 0, int32_t(x), int32_t(y), int32_t(w), int32_t(h), ctx->layout,
                      ctx->pitch};
}

// On failure res stays zeroed, so the slot ends up empty.
void decode_image(uint8_t* blob, uint32_t length, const OverlayRequest& r, DecodeResult* res) {
  OverlayRequest img = r;
  img.data = nullptr;
  if (pngDecodeToImage(blob, length, &img) == 0 || bmpDecodeToImage(blob, length, &img) == 0) {
    *res = DecodeResult{kOsdSlotRlea, img.data, img.length, r.x, r.y, img.width, img.height, 0, 0};
    return;
  }
  log_printf("overlay data=%p len=%d size=%dx%d\n", static_cast<void*>(nullptr), int(length), int(r.width),
             int(r.height));
}

// The result goes into the slot, unless a hide arrived while the decode ran.
void publish(const OverlayRequest& r, const DecodeResult& res) {
  BurninState& st = burnin_state();
  const int ch = int((r.target >> 4) & 3), idx = int(r.target & 15);
  std::lock_guard<std::mutex> lock(st.lock);
  OsdSlot& s = st.channels[ch].slots[idx];
  osd_free_slot_locked(s);
  s.data = res.data;
  s.length = res.length;
  s.x = res.x;
  s.y = res.y;
  s.width = res.width;
  s.height = res.height;
  s.alpha = r.alpha;
  s.kind = res.state;
  s.drawn_layout = res.layout;
  s.drawn_pitch = res.pitch;
  // kind keeps the decoded state even when the decode was cancelled, so a later show request can
  // restore the retained data.
  s.state = st.cancel[ch][idx] ? kOsdSlotEmpty : res.state;
  st.cancel[ch][idx] = false;
}

}  // namespace

void osdRowNV12(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel) {
  RowSpan span;
  if (row_span(ctx, 1, &span)) {
    const uint64_t y = uint64_t(ctx->y), pitch = uint64_t(ctx->pitch);
    uint8_t* luma = ctx->image + y * pitch;
    // The chroma plane follows frame_height luma lines, with one chroma line per two rows and Cb
    // at even, Cr at odd columns: y = 4, pitch 640 and height 480 put it at 640 * 482.
    const uint64_t chroma_at = pitch * (uint64_t(ctx->frame_height) + y / 2);
    const bool chroma = (y & 1) == 0 && chroma_at + uint64_t(span.column + span.count) <= ctx->image_size;
    for (int64_t i = 0; i < span.count; ++i) {
      const uint8_t* p = row + (span.skip + i) * bytes_per_pixel;
      const int64_t c = span.column + i;
      luma[c] = rgbToY(p[0], p[1], p[2]);
      if (chroma)
        ctx->image[chroma_at + uint64_t(c)] = (c & 1) ? rgbToCr(p[0], p[1], p[2]) : rgbToCb(p[0], p[1], p[2]);
    }
  }
  // y advances even when the row was dropped.
  ctx->y++;
}

void osdRowUYVY(OsdDecodeContext* ctx, const uint8_t* row, int bytes_per_pixel) {
  RowSpan span;
  if (row_span(ctx, 2, &span)) {
    uint8_t* line = ctx->image + uint64_t(ctx->y) * uint64_t(ctx->pitch);
    for (int64_t i = 0; i < span.count; ++i) {
      const uint8_t* p = row + (span.skip + i) * bytes_per_pixel;
      const int64_t c = span.column + i;
      // Each pixel's byte pair is chroma then luma, with Cb on even pixels and Cr on odd ones.
      line[2 * c] = (c & 1) ? rgbToCr(p[0], p[1], p[2]) : rgbToCb(p[0], p[1], p[2]);
      line[2 * c + 1] = rgbToY(p[0], p[1], p[2]);
    }
  }
  ctx->y++;
}

void* osdDecodeTask(void* arg) {
  auto* r = static_cast<OverlayRequest*>(arg);
  uint8_t* blob = r->data;
  // The blob is taken from the request and freed before publish. The decoded RLEA data moves into
  // the slot, and the request copy is freed last.
  r->data = nullptr;
  DecodeResult res{};
  OsdDecodeContext ctx{};
  if (direct_target(*r, &ctx))
    decode_direct(blob, r->length, *r, &ctx, &res);
  else
    decode_image(blob, r->length, *r, &res);
  std::free(blob);
  publish(*r, res);
  std::free(r);
  return nullptr;
}
