// The two metadata blocks a controller loads: one written into recordings,
// one appended to JPEG snapshots. Both are guarded by one mutex, taken by the
// serial thread's metadata commands and by the snapshot encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

enum class MetadataKind { recording, snapshot };

struct MetadataBlock {
  std::vector<uint8_t> data;  // owned by the block; its size is the length
  uint8_t enabled = 0;
};

struct MetadataBlocks {
  std::mutex lock;
  MetadataBlock recording;
  MetadataBlock snapshot;
};

// The process-wide blocks.
MetadataBlocks& metadata_blocks();
// Appends n bytes (n = 0 empties the block) and disables it, so a loaded
// block is enabled only on request. 0, or -1 when memory ran out (the block
// stays as it was).
int metadata_append(MetadataKind kind, const uint8_t* data, size_t n);
// Enables (1) or disables (0) a block.
void metadata_enable(MetadataKind kind, uint8_t enabled);
