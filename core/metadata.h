// The two metadata blocks a controller loads (recording and snapshot): the
// bytes as loaded, their length and an enabled byte, both guarded by one
// mutex. The record thread reads the recording block, the snapshot encoder
// copies the snapshot block under the mutex.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

struct MetadataBlock {
  std::vector<uint8_t> data;
  uint8_t enabled = 0;
};

enum MetadataKind { kMetadataRecording = 0, kMetadataSnapshot = 1 };

// The mutex of both blocks.
std::mutex& metadata_mutex();
// The block itself: read or change it with metadata_mutex() held.
MetadataBlock& metadata_block(MetadataKind kind);

// Convenience setters (each takes the mutex).
void metadata_set(MetadataKind kind, std::span<const uint8_t> bytes);
void metadata_append(MetadataKind kind, std::span<const uint8_t> bytes);
void metadata_enable(MetadataKind kind, bool on);
void metadata_clear(MetadataKind kind);

// A copy of the recording block's bytes when it is enabled, else nothing
// (taken under the mutex).
std::vector<uint8_t> metadata_recording_block();
