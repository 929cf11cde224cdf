// The container formats of this program, one registration each
// (app/registrations.cpp): a format's writer file describes it (MuxFormat in
// core/container_ops.h), its file reader included. The stream readers'
// writers and rules, the file suffixes the recorder writes, lists and plays
// (through the reader), and the "Recording.Format" values all come from here.
#pragma once

#include <cstdint>
#include <span>

struct MuxFormat;

struct ContainerEntry {
  const MuxFormat* format;
};

// Installs the formats, in the order lookups try them (once, before any
// thread; the first is what an unknown "Recording.Format" records).
void container_register(std::span<const ContainerEntry> formats);
std::span<const ContainerEntry> container_registry();
// The format of a ContainerType; null for none or an unknown one.
const MuxFormat* container_format(uint8_t id);
// The registration whose file extension ends the name (any case); null when none does.
const ContainerEntry* container_for_file(const char* name);
// The extension a recording in this format gets, without its dot ("mp4").
const char* container_file_suffix(const MuxFormat* format);

// What a "Recording.Format" value records: the format, the stream mode
// (H.264 with or without AAC in it) and whether with sound. An unknown
// value records as value 0 does.
struct RecordingChoice {
  const MuxFormat* format;
  uint8_t stream_mode;
  bool audio;
};
RecordingChoice recording_format_decode(uint8_t value);
// The largest "Recording.Format" value of the registered formats (0 when
// none records): the values run from 0 to it, the setting's range.
int64_t recording_format_max();
