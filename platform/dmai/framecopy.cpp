// The frame copier object, the DMA copy device and the framework's start-up.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/arena.h"
#include "platform/dmai/dmai.h"
#include "platform/dmai/edma.h"

const Framecopy_Attrs Framecopy_Attrs_DEFAULT{};

// A function-local static is built on first use, so any caller gets the same lock whatever the
// order of static initialisation.
std::mutex& Framecopy_dmaLock() {
  static std::mutex lock;
  return lock;
}

Framecopy_Handle Framecopy_create(const Framecopy_Attrs* attrs) {
  auto* fc = new (std::nothrow) Framecopy_Object;
  if (!fc)
    return nullptr;
  // The device is opened under the copy lock, so opening and closing never interleave with copy
  // requests made under that lock.
  std::lock_guard<std::mutex> lock(Framecopy_dmaLock());
  fc->fd = edma_open();
  if (fc->fd < 0) {
    delete fc;
    return nullptr;
  }
  return fc;
}

int Framecopy_config(Framecopy_Handle fc, Buffer_Handle src, Buffer_Handle dst) {
  if (!fc || !src || !dst)
    return Dmai_EINVAL;
  // Only the source's colour space counts; dst is just checked for null. An unknown colour space
  // gives -1 and is refused, and bitsPerPixel keeps its previous value.
  int32_t bpp = ColorSpace_getBpp(BufferGfx_getColorSpace(src));
  if (bpp <= 0)
    return Dmai_EINVAL;
  fc->bitsPerPixel = bpp;
  return Dmai_EOK;
}

int Framecopy_delete(Framecopy_Handle fc) {
  if (!fc)
    return Dmai_EOK;
  {
    std::lock_guard<std::mutex> lock(Framecopy_dmaLock());
    edma_close(fc->fd);
  }
  delete fc;
  return Dmai_EOK;
}

void CERuntime_init() {}
void CERuntime_exit() {}
void Dmai_init() { arena_init(); }

// The descriptor only marks the device as open: edma_copy never reads or writes it, it only checks
// that it is not negative.
int edma_open() { return eventfd(0, EFD_CLOEXEC); }

void edma_close(int fd) {
  if (fd >= 0)
    close(fd);
}

namespace {

uint32_t line_addr(uint32_t base, int64_t offset) { return uint32_t(int64_t(base) + offset); }

}  // namespace

int edma_copy(int fd, const EdmaCopyRequest& req) {
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // A block count of 0 is treated as one block.
  const uint32_t ccnt = req.cCount ? req.cCount : 1;
  // A request with no bytes per line or no lines succeeds without touching memory.
  if (req.aCount == 0 || req.bCount == 0)
    return 0;
  // Check every line first, so a bad request copies nothing.
  for (uint32_t c = 0; c < ccnt; c++)
    for (uint32_t b = 0; b < req.bCount; b++) {
      int64_t soff = int64_t(c) * req.srcCIndex + int64_t(b) * req.srcBIndex;
      int64_t doff = int64_t(c) * req.dstCIndex + int64_t(b) * req.dstBIndex;
      if (int64_t(req.src) + soff < 0 || int64_t(req.dst) + doff < 0 ||
          !arena_range_ok(line_addr(req.src, soff), req.aCount) ||
          !arena_range_ok(line_addr(req.dst, doff), req.aCount)) {
        errno = EINVAL;
        return -1;
      }
    }
  for (uint32_t c = 0; c < ccnt; c++)
    for (uint32_t b = 0; b < req.bCount; b++) {
      int64_t soff = int64_t(c) * req.srcCIndex + int64_t(b) * req.srcBIndex;
      int64_t doff = int64_t(c) * req.dstCIndex + int64_t(b) * req.dstBIndex;
      // memmove, line by line in order, keeps overlapping source and destination lines correct.
      std::memmove(arena_virt(line_addr(req.dst, doff)), arena_virt(line_addr(req.src, soff)), req.aCount);
    }
  return 0;
}
