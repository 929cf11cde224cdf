// A burn-in module on a parameter block of its own, with frames and the DMA
// image in arena memory (the DMA copies need physical addresses), the wall
// clock held at a fixed instant and local time in UTC.
#pragma once

#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture/burnin.h"
#include "core/param_block.h"

// One piece of arena memory (freed with the object).
struct ArenaBuf {
  uint8_t* virt = nullptr;
  uint32_t phys = 0;
  size_t size = 0;
  explicit ArenaBuf(size_t bytes);
  ~ArenaBuf();
  ArenaBuf(const ArenaBuf&) = delete;
  ArenaBuf& operator=(const ArenaBuf&) = delete;
};

class BurninFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Frame geometry of channel ch: width x height in layout 0 (NV12) or 2 (UYVY).
  void set_format(int ch, int width, int height, int layout);
  // Registers the fixture's DMA image for channel 0.
  void attach_dma();
  // An upload through osdLoadSlot: the blob copied into a heap buffer.
  void upload(int channel, int slot, const std::vector<uint8_t>& blob, int x = 0, int y = 0, uint32_t alpha = 8);
  // Waits until the decoder thread has published every upload queued so far.
  void wait_decodes();

  ParamBlock block_{};
  ArenaBuf dma_{kOsdDmaImageSize};
  timeval now_{};
};

// A "RLE " or "RLEA" blob of width x height with the given run-length data.
std::vector<uint8_t> rle_blob(bool rlea, int width, int height, const std::vector<uint8_t>& runs);
// Fills bytes with a fixed pattern (seeded).
void fill_pattern(uint8_t* p, size_t n, unsigned seed);
