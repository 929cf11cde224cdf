/*
 * Keeps the recording and snapshot metadata blocks in one static pair, index 0 recording and 1
 * snapshot. Each convenience call holds the shared mutex for its whole change. metadata_block
 * hands out the block itself, so a caller using it directly must hold metadata_mutex().
 */
#include "core/metadata.h"

namespace {
MetadataBlock g_blocks[2];
}

std::mutex& metadata_mutex() {
  static std::mutex m;
  return m;
}

// Any kind other than kMetadataSnapshot lands on the recording block.
MetadataBlock& metadata_block(MetadataKind kind) { return g_blocks[kind == kMetadataSnapshot ? 1 : 0]; }

void metadata_set(MetadataKind kind, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  metadata_block(kind).data.assign(bytes.begin(), bytes.end());
}

void metadata_append(MetadataKind kind, std::span<const uint8_t> bytes) {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  auto& d = metadata_block(kind).data;
  d.insert(d.end(), bytes.begin(), bytes.end());
}

void metadata_enable(MetadataKind kind, bool on) {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  metadata_block(kind).enabled = on ? 1 : 0;
}

void metadata_clear(MetadataKind kind) {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  metadata_block(kind) = MetadataBlock{};
}

std::vector<uint8_t> metadata_recording_block() {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  const MetadataBlock& b = metadata_block(kMetadataRecording);
  return b.enabled != 0 ? b.data : std::vector<uint8_t>{};
}
