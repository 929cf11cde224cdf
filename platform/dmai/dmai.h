// The media framework of the board: contiguous media buffers and their
// tables, graphics buffers, pointer FIFOs, rendezvous and pause gates, the
// CPU-load object and the frame copier. Buffers come from the contiguous
// arena (platform/arena.h) and carry its 32-bit physical addresses.
//
// Statuses: Dmai_EOK 0, Dmai_EFAIL -1, Dmai_EIO -3, Dmai_EINVAL -5, Dmai_EFLUSH 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr int Dmai_EOK = 0;
constexpr int Dmai_EFAIL = -1;
constexpr int Dmai_EIO = -3;
constexpr int Dmai_EINVAL = -5;
constexpr int Dmai_EFLUSH = 1;

// Start-up of the codec runtime and the framework, once before any object;
// CERuntime_exit once at the end.
void CERuntime_init();
void CERuntime_exit();
void Dmai_init();
// The framework's trace mask: the number in the environment variable
// DMAI_DEBUG (read once), 0 without it. Bit 2 asks for device dumps.
int32_t Dmai_traceMask();

// ---- Buffer ---------------------------------------------------------------

enum Buffer_Type : int32_t { Buffer_Type_BASIC = 0, Buffer_Type_GRAPHICS = 1 };

// Colour spaces of graphics buffers.
enum ColorSpace_Type : int32_t {
  ColorSpace_NOTSET = -1,
  ColorSpace_YUV420PSEMI = 0,  // NV12: luma plane, then interleaved chroma at half height
  ColorSpace_YUV422PSEMI = 1,
  ColorSpace_UYVY = 2,         // interleaved 4:2:2, 2 bytes per pixel
  ColorSpace_RGB888 = 3,
  ColorSpace_RGB565 = 4,
  ColorSpace_2BIT = 5,
  ColorSpace_YUV420P = 6,
  ColorSpace_YUV422P = 7,
  ColorSpace_YUV444P = 8,
  ColorSpace_GRAY = 9,
};
// Bits per pixel of the first plane; -1 for an unknown colour space.
int32_t ColorSpace_getBpp(ColorSpace_Type cs);

struct BufferGfx_Dimensions {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t lineLength = 0;  // bytes per line
};

struct Buffer_Attrs {
  size_t align = 32;                    // alignment of the memory (power of two)
  Buffer_Type type = Buffer_Type_BASIC;
  uint16_t useMask = 1;                 // holder bits a fresh or re-used buffer gets
  bool reference = false;               // no memory of its own: a window set with Buffer_setUserPtr
};
extern const Buffer_Attrs Buffer_Attrs_DEFAULT;

struct BufferGfx_Attrs {
  Buffer_Attrs bAttrs{32, Buffer_Type_GRAPHICS, 1, false};
  ColorSpace_Type colorSpace = ColorSpace_YUV420PSEMI;
  BufferGfx_Dimensions dim;
};
extern const BufferGfx_Attrs BufferGfx_Attrs_DEFAULT;

struct Buffer_Object;
struct BufTab_Object;
using Buffer_Handle = Buffer_Object*;
using BufTab_Handle = BufTab_Object*;

// A buffer of size bytes from the arena (none when it is exhausted or size < 0).
// For type GRAPHICS, attrs must point to the bAttrs of a BufferGfx_Attrs.
Buffer_Handle Buffer_create(int32_t size, const Buffer_Attrs* attrs);
int Buffer_delete(Buffer_Handle h);
uint8_t* Buffer_getUserPtr(Buffer_Handle h);
// Makes the buffer a window onto other memory; its physical address follows (0 outside the arena).
int Buffer_setUserPtr(Buffer_Handle h, void* ptr);
uint32_t Buffer_getPhysicalPtr(Buffer_Handle h);
int32_t Buffer_getSize(Buffer_Handle h);
int Buffer_setSize(Buffer_Handle h, int32_t size);
int32_t Buffer_getNumBytesUsed(Buffer_Handle h);
void Buffer_setNumBytesUsed(Buffer_Handle h, int32_t used);
// Index in its table (0 for a buffer of its own).
int32_t Buffer_getId(Buffer_Handle h);
Buffer_Type Buffer_getType(Buffer_Handle h);
BufTab_Handle Buffer_getBufTab(Buffer_Handle h);
uint16_t Buffer_getUseMask(Buffer_Handle h);
void Buffer_setUseMask(Buffer_Handle h, uint16_t mask);
// Clears the given holder bits; the buffer is free when none is left.
void Buffer_freeUseMask(Buffer_Handle h, uint16_t mask);

// ---- BufferGfx --------------------------------------------------------------

// The picture size of a video standard: 0 with width and height, or -1. The
// standards belong to the program, which installs its rule at start-up.
using BufferGfx_ResolutionRule = int (*)(int32_t videoStd, int32_t* width, int32_t* height);
void BufferGfx_setResolutionRule(BufferGfx_ResolutionRule rule);
// Size of a frame of the video standard in the colour space (by the installed
// rule); Dmai_EINVAL for a standard it cannot size or when no rule is installed.
int BufferGfx_calcDimensions(int32_t videoStd, ColorSpace_Type cs, BufferGfx_Dimensions* dim);
// Bytes per line of width pixels.
int32_t BufferGfx_calcLineLength(int32_t width, ColorSpace_Type cs);
void BufferGfx_getDimensions(Buffer_Handle h, BufferGfx_Dimensions* dim);
int BufferGfx_setDimensions(Buffer_Handle h, const BufferGfx_Dimensions* dim);
ColorSpace_Type BufferGfx_getColorSpace(Buffer_Handle h);
void BufferGfx_setColorSpace(Buffer_Handle h, ColorSpace_Type cs);
// The attributes the buffer was made with (the colour space and dimensions as they are now).
void BufferGfx_getBufferAttrs(Buffer_Handle h, BufferGfx_Attrs* attrs);

// ---- BufTab -----------------------------------------------------------------

BufTab_Handle BufTab_create(int32_t numBufs, int32_t size, const Buffer_Attrs* attrs);
int BufTab_delete(BufTab_Handle t);
Buffer_Handle BufTab_getBuf(BufTab_Handle t, int32_t index);
int32_t BufTab_getNumBufs(BufTab_Handle t);
// A buffer whose use mask is 0, marked held again (its attribute mask); none when all are held.
Buffer_Handle BufTab_getFreeBuf(BufTab_Handle t);
// Marks every buffer free.
void BufTab_freeAll(BufTab_Handle t);

// ---- Fifo (pointer queue with a pollable read descriptor) --------------------

struct Fifo_Object;
using Fifo_Handle = Fifo_Object*;
struct Fifo_Attrs {
  int32_t reserved = 0;
};
extern const Fifo_Attrs Fifo_Attrs_DEFAULT;

Fifo_Handle Fifo_create(const Fifo_Attrs* attrs);
int Fifo_delete(Fifo_Handle f);
// Queues a non-null pointer: Dmai_EOK, or Dmai_EIO (also for a null pointer).
int Fifo_put(Fifo_Handle f, void* ptr);
// Blocks for the next pointer: Dmai_EOK, Dmai_EFLUSH once per Fifo_flush (after
// the pointers queued before it), Dmai_EIO.
int Fifo_get(Fifo_Handle f, void** ptr);
// Wakes the reader: its next Fifo_get past the queued pointers returns Dmai_EFLUSH.
int Fifo_flush(Fifo_Handle f);
int32_t Fifo_getNumEntries(Fifo_Handle f);
// The read descriptor: readable while a pointer or a flush is waiting.
int Fifo_getFd(Fifo_Handle f);
// Takes one pointer without waiting: Dmai_EOK with the pointer (nullptr when
// none is waiting), Dmai_EFLUSH for a pending flush, Dmai_EIO.
int Fifo_tryGet(Fifo_Handle f, void** ptr);

// ---- Rendezvous and Pause ----------------------------------------------------

struct Rendezvous_Object;
using Rendezvous_Handle = Rendezvous_Object*;
struct Rendezvous_Attrs {
  int32_t reserved = 0;
};
extern const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT;

// A meeting point of count parties (count > 0; none otherwise).
Rendezvous_Handle Rendezvous_create(int32_t count, const Rendezvous_Attrs* attrs);
int Rendezvous_delete(Rendezvous_Handle r);
// Blocks until count parties have met (then the next round begins) or the rendezvous is forced.
void Rendezvous_meet(Rendezvous_Handle r);
// Releases every waiter; later meets pass until Rendezvous_reset.
void Rendezvous_force(Rendezvous_Handle r);
void Rendezvous_reset(Rendezvous_Handle r);
// Changes the number of parties (a start-up that created fewer threads than
// planned); parties already waiting go on when the new count is reached.
void Rendezvous_setCount(Rendezvous_Handle r, int32_t count);

struct Pause_Object;
using Pause_Handle = Pause_Object*;
struct Pause_Attrs {
  int32_t reserved = 0;
};
extern const Pause_Attrs Pause_Attrs_DEFAULT;

Pause_Handle Pause_create(const Pause_Attrs* attrs);
int Pause_delete(Pause_Handle p);
// Blocks while the gate is on.
void Pause_test(Pause_Handle p);
void Pause_on(Pause_Handle p);
void Pause_off(Pause_Handle p);

// ---- Cpu --------------------------------------------------------------------

struct Cpu_Object;
using Cpu_Handle = Cpu_Object*;
struct Cpu_Attrs {
  int32_t reserved = 0;
};
extern const Cpu_Attrs Cpu_Attrs_DEFAULT;

Cpu_Handle Cpu_create(const Cpu_Attrs* attrs);
int Cpu_delete(Cpu_Handle c);
// The process's processor load in percent since the previous call (or since Cpu_create).
int Cpu_getLoad(Cpu_Handle c, int32_t* load);

// ---- Framecopy --------------------------------------------------------------

struct Framecopy_Attrs {
  int32_t accel = 1;
};
extern const Framecopy_Attrs Framecopy_Attrs_DEFAULT;

struct Framecopy_Object {
  int fd = -1;             // the DMA copy device, -1 before it is opened
  int32_t bitsPerPixel = 8;
};
using Framecopy_Handle = Framecopy_Object*;

Framecopy_Handle Framecopy_create(const Framecopy_Attrs* attrs);
// Takes the bits per pixel of the source buffer's colour space. Dmai_EOK or Dmai_EINVAL.
int Framecopy_config(Framecopy_Handle fc, Buffer_Handle src, Buffer_Handle dst);
int Framecopy_delete(Framecopy_Handle fc);
// The DMA-copy lock: every copy request of the process is made under it.
std::mutex& Framecopy_dmaLock();

// ---- Memory -----------------------------------------------------------------

// Physical address of [virt, virt + size) in the arena; 0 when it lies outside.
uint32_t Memory_getBufferPhysicalAddress(const void* virt, int32_t size);
