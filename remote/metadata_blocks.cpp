/*
 * Holds the process's two metadata blocks behind one mutex, created on first use and never freed.
 * Appending grows a block's bytes or empties it, and in every case clears its enabled flag, so a
 * block is enabled only by a metadata_enable call made after its last append.
 */
#include "remote/metadata_blocks.h"

#include <new>

MetadataBlocks& metadata_blocks() {
  static MetadataBlocks* blocks = new MetadataBlocks;  // never destroyed: threads may outlive main
  return *blocks;
}

namespace {

MetadataBlock& block_of(MetadataBlocks& b, MetadataKind kind) {
  return kind == MetadataKind::recording ? b.recording : b.snapshot;
}

}  // namespace

int metadata_append(MetadataKind kind, const uint8_t* data, size_t n) {
  MetadataBlocks& b = metadata_blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  MetadataBlock& blk = block_of(b, kind);
  int r = 0;
  if (n == 0) {
    blk.data.clear();
    blk.data.shrink_to_fit();
  } else {
    try {
      blk.data.insert(blk.data.end(), data, data + n);
    } catch (const std::bad_alloc&) {
      r = -1;
    }
  }
  // Set even when the append failed for lack of memory.
  blk.enabled = 0;
  return r;
}

void metadata_enable(MetadataKind kind, uint8_t enabled) {
  MetadataBlocks& b = metadata_blocks();
  std::lock_guard<std::mutex> guard(b.lock);
  block_of(b, kind).enabled = enabled;
}
