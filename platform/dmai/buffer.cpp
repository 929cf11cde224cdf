// Buffers, graphics buffers and buffer tables over the contiguous arena.
#include <atomic>
#include <new>
#include <vector>

#include "platform/arena.h"
#include "platform/dmai/dmai.h"

// Value-initialised defaults, used by buffer_new when attrs is null.
const Buffer_Attrs Buffer_Attrs_DEFAULT{};
const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT{};

// size is only a recorded number: Buffer_setSize changes it without reallocating, and memory is
// freed only when owns_memory is set.
struct Buffer_Object {
  Buffer_Attrs attrs;
  uint8_t* userPtr = nullptr;
  uint32_t physPtr = 0;
  int32_t size = 0;
  int32_t numBytesUsed = 0;
  int32_t id = 0;
  bool owns_memory = false;
  void* memory = nullptr;  // what arena_alloc gave, freed on delete
  BufTab_Handle table = nullptr;
  // One bit per current holder; 0 means free, which BufTab_getFreeBuf relies on.
  std::atomic<uint16_t> useMask{0};
  // Graphics buffers only.
  ColorSpace_Type colorSpace = ColorSpace_NOTSET;
  BufferGfx_Dimensions dim;
};

// Owns its buffers: BufTab_delete deletes each one.
struct BufTab_Object {
  std::vector<Buffer_Handle> bufs;
};

namespace {

// A negative size gives nullptr. A reference buffer or size 0 gets no memory, and userPtr stays
// null until Buffer_setUserPtr.
Buffer_Handle buffer_new(int32_t size, const Buffer_Attrs* attrs) {
  if (size < 0)
    return nullptr;
  const Buffer_Attrs& a = attrs ? *attrs : Buffer_Attrs_DEFAULT;
  auto* b = new (std::nothrow) Buffer_Object;
  if (!b)
    return nullptr;
  b->attrs = a;
  b->size = size;
  b->useMask.store(a.useMask);
  // With the graphics type the caller must pass a whole BufferGfx_Attrs; a null attrs skips the
  // graphics fields.
  if (a.type == Buffer_Type_GRAPHICS) {
    // A graphics buffer's attributes are the head of a BufferGfx_Attrs.
    const auto* g = reinterpret_cast<const BufferGfx_Attrs*>(attrs);
    if (g) {
      b->colorSpace = g->colorSpace;
      b->dim = g->dim;
    }
  }
  if (!a.reference && size > 0) {
    b->memory = arena_alloc(size_t(size), a.align, &b->physPtr);
    // On allocation failure the object is deleted, so nothing is left behind.
    if (!b->memory) {
      delete b;
      return nullptr;
    }
    b->owns_memory = true;
    b->userPtr = static_cast<uint8_t*>(b->memory);
  }
  return b;
}

}  // namespace

// Planar and semi-planar formats report the 8 bits of their luma plane, UYVY 16; an unknown colour
// space gives -1.
int32_t ColorSpace_getBpp(ColorSpace_Type cs) {
  switch (cs) {
    case ColorSpace_YUV420PSEMI:
    case ColorSpace_YUV422PSEMI:
    case ColorSpace_YUV420P:
    case ColorSpace_YUV422P:
    case ColorSpace_YUV444P:
    case ColorSpace_GRAY:
      return 8;
    case ColorSpace_UYVY:
    case ColorSpace_RGB565:
      return 16;
    case ColorSpace_RGB888:
      return 24;
    case ColorSpace_2BIT:
      return 2;
    default:
      return -1;
  }
}

Buffer_Handle Buffer_create(int32_t size, const Buffer_Attrs* attrs) { return buffer_new(size, attrs); }

int Buffer_delete(Buffer_Handle h) {
  if (!h)
    return Dmai_EOK;
  if (h->owns_memory)
    arena_free(h->memory);
  delete h;
  return Dmai_EOK;
}

uint8_t* Buffer_getUserPtr(Buffer_Handle h) { return h->userPtr; }

// physPtr is looked up in the arena for the new address; size and ownership stay as they were.
int Buffer_setUserPtr(Buffer_Handle h, void* ptr) {
  h->userPtr = static_cast<uint8_t*>(ptr);
  h->physPtr = arena_phys(ptr);
  return Dmai_EOK;
}

uint32_t Buffer_getPhysicalPtr(Buffer_Handle h) { return h->physPtr; }
int32_t Buffer_getSize(Buffer_Handle h) { return h->size; }

int Buffer_setSize(Buffer_Handle h, int32_t size) {
  if (size < 0)
    return Dmai_EINVAL;
  h->size = size;
  return Dmai_EOK;
}

int32_t Buffer_getNumBytesUsed(Buffer_Handle h) { return h->numBytesUsed; }
void Buffer_setNumBytesUsed(Buffer_Handle h, int32_t used) { h->numBytesUsed = used; }
int32_t Buffer_getId(Buffer_Handle h) { return h->id; }
Buffer_Type Buffer_getType(Buffer_Handle h) { return h->attrs.type; }
BufTab_Handle Buffer_getBufTab(Buffer_Handle h) { return h->table; }
uint16_t Buffer_getUseMask(Buffer_Handle h) { return h->useMask.load(); }
void Buffer_setUseMask(Buffer_Handle h, uint16_t mask) { h->useMask.store(mask); }
// Clears only the given bits: a mask of 0b11 freed by 0b01 leaves 0b10, still held.
void Buffer_freeUseMask(Buffer_Handle h, uint16_t mask) { h->useMask.fetch_and(uint16_t(~mask)); }

// Example at 720 pixels: UYVY gives 1440 bytes and 2-bit 180; -1 for an unknown colour space or a
// negative width.
int32_t BufferGfx_calcLineLength(int32_t width, ColorSpace_Type cs) {
  int32_t bpp = ColorSpace_getBpp(cs);
  if (bpp <= 0 || width < 0)
    return -1;
  return width * bpp / 8;
}

namespace {
// The program's rule for the picture size of a video standard (none: no standard has a size).
std::atomic<BufferGfx_ResolutionRule> g_resolution_rule{nullptr};
}  // namespace

void BufferGfx_setResolutionRule(BufferGfx_ResolutionRule rule) { g_resolution_rule.store(rule); }

// Width and height come from the rule set through BufferGfx_setResolutionRule; with no rule every
// call fails with Dmai_EINVAL. The origin is always 0,0.
int BufferGfx_calcDimensions(int32_t videoStd, ColorSpace_Type cs, BufferGfx_Dimensions* dim) {
  int32_t width = 0, height = 0;
  BufferGfx_ResolutionRule rule = g_resolution_rule.load();
  if (!dim || !rule || rule(videoStd, &width, &height) != 0)
    return Dmai_EINVAL;
  int32_t line = BufferGfx_calcLineLength(width, cs);
  if (line < 0)
    return Dmai_EINVAL;
  dim->x = 0;
  dim->y = 0;
  dim->width = width;
  dim->height = height;
  dim->lineLength = line;
  return Dmai_EOK;
}

void BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions* dim) { *dim = h->dim; }

int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions* dim) {
  if (!dim || dim->width < 0 || dim->height < 0 || dim->lineLength < 0)
    return Dmai_EINVAL;
  h->dim = *dim;
  return Dmai_EOK;
}

ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h) { return h->colorSpace; }
void BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs) { h->colorSpace = cs; }

void BufferGfx_getBufferAttrs(Buffer_Handle h, BufferGfx_Attrs* attrs) {
  attrs->bAttrs = h->attrs;
  attrs->colorSpace = h->colorSpace;
  attrs->dim = h->dim;
}

// Each buffer's id is its index; a failed allocation deletes the buffers made so far and returns
// nullptr.
BufTab_Handle BufTab_create(int32_t numBufs, int32_t size, const Buffer_Attrs* attrs) {
  if (numBufs <= 0 || size < 0)
    return nullptr;
  auto* t = new (std::nothrow) BufTab_Object;
  if (!t)
    return nullptr;
  for (int32_t i = 0; i < numBufs; i++) {
    Buffer_Handle b = buffer_new(size, attrs);
    if (!b) {
      BufTab_delete(t);
      return nullptr;
    }
    b->id = i;
    b->table = t;
    t->bufs.push_back(b);
  }
  return t;
}

int BufTab_delete(BufTab_Handle t) {
  if (!t)
    return Dmai_EOK;
  for (Buffer_Handle b : t->bufs)
    Buffer_delete(b);
  delete t;
  return Dmai_EOK;
}

Buffer_Handle BufTab_getBuf(BufTab_Handle t, int32_t index) {
  if (!t || index < 0 || size_t(index) >= t->bufs.size())
    return nullptr;
  return t->bufs[size_t(index)];
}

int32_t BufTab_getNumBufs(BufTab_Handle t) { return t ? int32_t(t->bufs.size()) : 0; }

// Returns the first free buffer in index order. The compare-exchange from 0 keeps two threads from
// claiming the same buffer, and a zero attribute mask claims with bit 1 so the buffer still reads
// as held.
Buffer_Handle BufTab_getFreeBuf(BufTab_Handle t) {
  if (!t)
    return nullptr;
  for (Buffer_Handle b : t->bufs) {
    uint16_t free_mask = 0;
    // Claim it only if nobody holds it now.
    if (b->useMask.compare_exchange_strong(free_mask, b->attrs.useMask ? b->attrs.useMask : uint16_t(1)))
      return b;
  }
  return nullptr;
}

// Marks every buffer free, whoever holds it.
void BufTab_freeAll(BufTab_Handle t) {
  if (!t)
    return;
  for (Buffer_Handle b : t->bufs)
    b->useMask.store(0);
}

// 0 when the pointer lies outside the arena, the size is negative or the range runs past the
// arena.
uint32_t Memory_getBufferPhysicalAddress(const void* virt, int32_t size) {
  uint32_t phys = arena_phys(virt);
  if (phys == 0 || size < 0 || !arena_range_ok(phys, size_t(size)))
    return 0;
  return phys;
}
