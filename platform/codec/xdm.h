// The records every algorithm of the codec engine shares: control commands,
// results, the extended-error bits, buffer descriptors, buffer information
// and the data-sync descriptor of the slice output.
//
// Records that cross the engine's interface without pointers have fixed
// sizes (their `size` field says which layout the caller uses); records that
// carry pointers use the host's natural layout.
#pragma once

#include <cstdint>

// Control commands.
enum XDM_CmdId : int32_t {
  XDM_GETSTATUS = 0,
  XDM_SETPARAMS = 1,
  XDM_RESET = 2,
  XDM_SETDEFAULT = 3,
  XDM_FLUSH = 4,
  XDM_GETBUFINFO = 5,
};

// Results of create/control/process.
constexpr int32_t XDM_EOK = 0;
constexpr int32_t XDM_EFAIL = -1;
constexpr int32_t XDM_EUNSUPPORTED = -3;

// Bits of an extended error; the low byte carries the algorithm's own code.
constexpr uint32_t XDM_APPLIEDCONCEALMENT = 1u << 9;
constexpr uint32_t XDM_INSUFFICIENTDATA = 1u << 10;
constexpr uint32_t XDM_CORRUPTEDDATA = 1u << 11;
constexpr uint32_t XDM_CORRUPTEDHEADER = 1u << 12;
constexpr uint32_t XDM_UNSUPPORTEDINPUT = 1u << 13;
constexpr uint32_t XDM_UNSUPPORTEDPARAM = 1u << 14;
constexpr uint32_t XDM_FATALERROR = 1u << 15;

// Chroma formats.
enum XDM_ChromaFormat : int32_t {
  XDM_CHROMA_NA = -1,
  XDM_YUV_420P = 1,
  XDM_YUV_422P = 2,
  XDM_YUV_422IBE = 3,
  XDM_YUV_422ILE = 4,  // UYVY
  XDM_YUV_444P = 5,
  XDM_YUV_411P = 6,
  XDM_GRAY = 7,
  XDM_RGB = 8,
  XDM_YUV_420SP = 9,  // NV12
};

constexpr int32_t XDM_BYTE = 1;  // byte-wise data endianness

constexpr int XDM_MAX_IO_BUFFERS = 16;

// One buffer: its address and size in bytes.
struct XDM1_SingleBufDesc {
  uint8_t* buf;
  int32_t bufSize;
  int32_t accessMask;
};

// Up to 16 buffers (image codecs' input and output).
struct XDM1_BufDesc {
  int32_t numBufs;
  XDM1_SingleBufDesc descs[XDM_MAX_IO_BUFFERS];
};

// Output buffers of the video codecs: parallel arrays of addresses and sizes.
struct XDM_BufDesc {
  uint8_t** bufs;
  int32_t numBufs;
  int32_t* bufSizes;
};

// What an algorithm needs from its caller's buffers (XDM_GETBUFINFO).
struct XDM_AlgBufInfo {
  int32_t minNumInBufs;
  int32_t minNumOutBufs;
  int32_t minInBufSize[XDM_MAX_IO_BUFFERS];
  int32_t minOutBufSize[XDM_MAX_IO_BUFFERS];
};
static_assert(sizeof(XDM_AlgBufInfo) == 136);

// The status records' data buffer: a 32-bit contiguous-memory address (0 when
// unused), so the status records keep the sizes the board's callers expect.
struct XDM_StatusData {
  uint32_t buf;
  int32_t bufSize;
  int32_t accessMask;
};
static_assert(sizeof(XDM_StatusData) == 12);

// Slice output ("data sync"). The encoder calls the caller's
// putDataGetSpaceFxn with numBlocks 1, baseAddr at the block just written
// and blockSizes[0] its length in bytes. The callback publishes the block,
// then hands back new output space in baseAddr and blockSizes[0] and returns
// 0; -1 stops the picture. A descriptor with numBlocks 0 carries no block.
struct XDM_DataSyncDesc {
  int32_t size;
  int32_t scatteredBlocksFlag;
  uint8_t* baseAddr;
  int32_t numBlocks;
  int32_t varBlockSizesFlag;
  int32_t* blockSizes;
};
using XDM_DataSyncHandle = void*;
using XDM_DataSyncPutGetFxn = int32_t (*)(XDM_DataSyncHandle handle, XDM_DataSyncDesc* desc);
