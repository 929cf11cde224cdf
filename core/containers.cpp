// The registry of the container formats and what is looked up in it.
#include "core/containers.h"

#include "core/container_ops.h"
#include "core/stream.h"
#include "core/util.h"

namespace {

// constinit keeps this empty until container_register runs, so lookups made earlier find nothing.
constinit std::span<const ContainerEntry> kContainers;

}  // namespace

// Only the span is kept, so the caller's array must outlive every lookup.
void container_register(std::span<const ContainerEntry> formats) { kContainers = formats; }

std::span<const ContainerEntry> container_registry() { return kContainers; }

const MuxFormat* container_format(uint8_t id) {
  if (id == kContainerNone)
    return nullptr;
  // Formats are tried in registration order and the first match wins.
  for (const ContainerEntry& c : kContainers)
    if (c.format->id == id)
      return c.format;
  return nullptr;
}

const ContainerEntry* container_for_file(const char* name) {
  if (!name)
    return nullptr;
  for (const ContainerEntry& c : kContainers)
    for (const char* const* ext = c.format->extensions; ext && *ext; ++ext)
      if (string_ends_with(name, *ext))
        return &c;
  return nullptr;
}

const char* container_file_suffix(const MuxFormat* format) {
  // Skips the leading dot: ".mp4" gives "mp4". No format or no extension gives "".
  return format && format->extensions && format->extensions[0] ? format->extensions[0] + 1 : "";
}

int64_t recording_format_max() {
  int64_t top = 0;
  for (const ContainerEntry& c : kContainers)
    for (int8_t value : c.format->recording)
      top = value > top ? value : top;
  return top;
}

RecordingChoice recording_format_decode(uint8_t value) {
  // The second pass retries with value 0 when no format claims the value given.
  for (int pass = 0; pass < 2; ++pass) {
    for (const ContainerEntry& c : kContainers) {
      for (int without = 0; without < 2; ++without) {
        if (c.format->recording[without] != int(value))
          continue;
        // recording[0] is the value with sound and recording[1] the one without.
        const AudioKind audio = without ? kAudioNone : kAudioAac;
        return {c.format, stream_mode_from_parts(StreamMode_H264_ES, audio, c.format->id), !without};
      }
    }
    value = 0;  // not a value of any format: record as 0 does
  }
  // When no format claims 0 either, the first registered format records with AAC sound.
  if (kContainers.empty())
    return {nullptr, 0, false};
  const MuxFormat* first = kContainers[0].format;
  return {first, stream_mode_from_parts(StreamMode_H264_ES, kAudioAac, first->id), true};
}
