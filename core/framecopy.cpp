/*
 * Wraps the DMA copy device. Framecopy2_open opens one shared descriptor, and request turns every
 * copy into a single transfer issued under Framecopy_dmaLock. Each handle-based function prefers
 * the handle's own descriptor and falls back to the shared one. They convert buffer dimensions, or
 * virtual addresses in the arena, into physical addresses, a byte count per line and pitches. When
 * the source lies below the destination, a copy runs from the last row backwards with negative
 * pitches.
 */
#include "core/framecopy.h"

#include <atomic>
#include <cassert>
#include <mutex>

#include "core/log.h"
#include "platform/arena.h"
#include "platform/dmai/edma.h"

namespace {

struct FramecopyState {
  std::atomic<int> fd{-1};  // the DMA copy device, opened once for the process
};
FramecopyState g_fc;

// One copy request under the DMA-copy lock.
int request(int fd, uint32_t dst, uint32_t src, uint32_t acnt, int32_t dst_pitch, int32_t src_pitch,
            uint32_t lines) {
  // Each of the lines carries aCount bytes, and successive lines step by the B-index pitches.
  // cCount 1 means a single block, and the reload count repeats the line count.
  EdmaCopyRequest req{};
  req.src = src;
  req.dst = dst;
  req.srcBIndex = src_pitch;
  req.dstBIndex = dst_pitch;
  req.aCount = acnt;
  req.bCount = lines;
  req.cCount = 1;
  req.bCountReload = lines;
  req.syncMode = 1;
  int rc;
  {
    std::lock_guard<std::mutex> lock(Framecopy_dmaLock());
    rc = edma_copy(fd, req);
  }
  // Any nonzero result from edma_copy becomes -1, after one log line.
  if (rc != 0) {
    log_printf("[Framecopy] Failed to execute memcpy\n");
    return -1;
  }
  return 0;
}

// 16 bits per pixel gives 2 bytes; anything below 8 bits gives 0.
int bytes_per_pixel(Framecopy_Handle fc) { return fc->bitsPerPixel / 8; }

// A null handle, or one without a descriptor, uses the descriptor opened by Framecopy2_open.
int fc_fd(Framecopy_Handle fc) { return fc && fc->fd >= 0 ? fc->fd : g_fc.fd.load(); }

}  // namespace

void Framecopy2_open() {
  std::lock_guard<std::mutex> lock(Framecopy_dmaLock());
  // Later calls keep the descriptor from the first call.
  if (g_fc.fd.load() < 0)
    g_fc.fd.store(edma_open());
}

int dma_copy_2d(uint32_t dst, uint32_t src, uint32_t bytes_per_line, int32_t dst_pitch, int32_t src_pitch,
                uint32_t lines) {
  return request(g_fc.fd.load(), dst, src, bytes_per_line, dst_pitch, src_pitch, lines);
}

int Framecopy_accel_execute2(Framecopy_Handle fc, Buffer_Handle src, Buffer_Handle dst) {
  BufferGfx_Dimensions sd, dd;
  BufferGfx_getDimensions(src, &sd);
  BufferGfx_getDimensions(dst, &dd);
  const int bpp = bytes_per_pixel(fc);
  const uint32_t sbase = Buffer_getPhysicalPtr(src), dbase = Buffer_getPhysicalPtr(dst);
  const uint32_t acnt = uint32_t(sd.width * bpp);
  // The start is base + y*lineLength + x*bpp: y 10, lineLength 768, x 16 and bpp 1 give base +
  // 7696.
  const uint32_t s = sbase + uint32_t(sd.y * sd.lineLength + sd.x * bpp);
  const uint32_t d = dbase + uint32_t(dd.y * dd.lineLength + dd.x * bpp);
  // The source's width and height govern the copy; the destination contributes only its position
  // and pitch.
  if (request(fc_fd(fc), d, s, acnt, dd.lineLength, sd.lineLength, uint32_t(sd.height)) != 0)
    return -1;
  const bool nv12 = BufferGfx_getColorSpace(src) == ColorSpace_YUV420PSEMI;
  if (nv12) {
    // Chroma rows are half the luma rows: the rectangle must start on an even row.
    assert((sd.y & 0x1) == 0 && "(srcDim.y & 0x1) == 0");
    assert((dd.y & 0x1) == 0 && "(dstDim.y & 0x1) == 0");
    // The chroma plane is taken to start height*lineLength bytes after the base, with one
    // interleaved CbCr row per two luma rows. With height 480, lineLength 768, y 10 and x 16, the
    // offset is 368640 + 3840 + 16 = 372496.
    const uint32_t sc = sbase + uint32_t(sd.height * sd.lineLength + sd.y * sd.lineLength / 2 + sd.x * bpp);
    const uint32_t dc = dbase + uint32_t(dd.height * dd.lineLength + dd.y * dd.lineLength / 2 + dd.x * bpp);
    if (request(fc_fd(fc), dc, sc, acnt, dd.lineLength, sd.lineLength, uint32_t(sd.height / 2)) != 0)
      return -1;
  }
  // NV12 counts luma plus half as much chroma: 720x480 gives 518400 bytes.
  if (nv12)
    Buffer_setNumBytesUsed(dst, dd.width * dd.height * 3 / 2);
  else
    Buffer_setNumBytesUsed(dst, dd.width * dd.height * bpp);
  return 0;
}

int Framecopy_replicate_line(Framecopy_Handle fc, const BufferGfx_Dimensions* dim, const void* src, void* dst) {
  const uint32_t s = arena_phys(src), d = arena_phys(dst);
  const uint32_t acnt = uint32_t(dim->width * bytes_per_pixel(fc));
  // A source pitch of 0 repeats the one line. As in Framecopy_move_rect, rows are written last to
  // first when the source lies below the destination.
  if (s < d && dim->height > 0)
    return request(fc_fd(fc), d + uint32_t((dim->height - 1) * dim->lineLength), s, acnt, -dim->lineLength, 0,
                   uint32_t(dim->height));
  return request(fc_fd(fc), d, s, acnt, dim->lineLength, 0, uint32_t(dim->height));
}

int Framecopy_move_rect(Framecopy_Handle fc, const BufferGfx_Dimensions* dim, const void* src, void* dst) {
  const uint32_t s = arena_phys(src), d = arena_phys(dst);
  const uint32_t acnt = uint32_t(dim->width * bytes_per_pixel(fc));
  // Going forward here would overwrite source rows that have not been read yet, so the copy starts
  // at the last row and walks back. With height 4 and lineLength 1024, last is 3072.
  if (s < d && dim->height > 0) {
    const uint32_t last = uint32_t((dim->height - 1) * dim->lineLength);
    return request(fc_fd(fc), d + last, s + last, acnt, -dim->lineLength, -dim->lineLength,
                   uint32_t(dim->height));
  }
  // A height of 0 takes this forward path and requests 0 lines.
  return request(fc_fd(fc), d, s, acnt, dim->lineLength, dim->lineLength, uint32_t(dim->height));
}
