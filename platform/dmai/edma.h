// The DMA copy device of the board. A request moves a rectangle between two
// physical addresses of the contiguous arena: bcnt lines of acnt bytes (ccnt
// times), line by line in order with overlap-safe moves, so copies with
// negative pitches may move a picture over itself. Every line is checked
// against the arena before anything is copied.
#pragma once

#include <cstdint>

struct EdmaCopyRequest {
  uint32_t src;
  uint32_t dst;
  uint32_t srcMode;
  uint32_t srcFifoWidth;
  int32_t srcBIndex;  // bytes from one source line to the next (0: the same line again)
  int32_t srcCIndex;
  uint32_t dstMode;
  uint32_t dstFifoWidth;
  int32_t dstBIndex;
  int32_t dstCIndex;
  uint32_t aCount;    // bytes per line
  uint32_t bCount;    // lines
  uint32_t cCount;    // blocks (1)
  uint32_t bCountReload;
  uint32_t syncMode;  // 1: AB-synchronised
};
static_assert(sizeof(EdmaCopyRequest) == 15 * 4);

constexpr const char* kDmaCopyDevice = "/dev/dm365mmap";
// Request number of a copy on the DMA copy device.
constexpr unsigned long kEdmaCopyRequest = 7;

// Opens the DMA copy device: a descriptor, or -1.
int edma_open();
void edma_close(int fd);
// Carries out one request on an open device: 0, or -1 (errno EINVAL for an
// address outside the arena, EBADF for a device that is not open).
int edma_copy(int fd, const EdmaCopyRequest& req);
