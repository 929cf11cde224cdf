// Stream modes: their container, video and audio kinds, names, and the
// H.264 / MPEG-4 conflict between the two encoder channels. The modes without
// a container are listed here; a container's modes come with its
// registration.
#include <cstring>
#include <optional>

#include "core/container_ops.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/stream.h"

namespace {

// Fields are mode, name, the video kind stream_mode_video returns, and the audio kind. The
// audio-only rows and None all carry 255 as their video kind.
constexpr StreamModeRow kElementaryModes[] = {
    {StreamMode_H264_ES, "StreamMode_H264_ES", 2, kAudioNone},
    {StreamMode_JPEG, "StreamMode_JPEG", 3, kAudioNone},
    {StreamMode_G711, "StreamMode_G711", 4, kAudioNone},
    {StreamMode_UYVY, "StreamMode_UYVY", 5, kAudioNone},
    {StreamMode_NV12, "StreamMode_NV12", 6, kAudioNone},
    {StreamMode_Y8, "StreamMode_Y8", 7, kAudioNone},
    {StreamMode_MPEG4_ES, "StreamMode_MPEG4_ES", 10, kAudioNone},
    {StreamMode_Audio_AAC, "StreamMode_Audio_AAC", 255, kAudioAac},
    {StreamMode_Audio_PCM, "StreamMode_Audio_PCM", 255, kAudioPcm},
    {StreamMode_None, "StreamMode_None", 255, kAudioNone},
};

// Pairs a matched row with its container id; rows from kElementaryModes get kContainerNone.
struct ModeOf {
  const StreamModeRow* row;
  uint8_t container;
};

// Calls fn(row, container) for every mode, the elementary ones first, until it returns true.
template <typename Fn>
std::optional<ModeOf> find_mode(Fn fn) {
  for (const StreamModeRow& r : kElementaryModes)
    if (fn(r, kContainerNone))
      return ModeOf{&r, kContainerNone};
  // Registry order sets precedence after the elementary rows: the first match wins, so a mode or
  // name listed twice resolves to its earliest row.
  for (const ContainerEntry& c : container_registry())
    for (const StreamModeRow& r : c.format->modes)
      if (fn(r, c.format->id))
        return ModeOf{&r, c.format->id};
  return std::nullopt;
}

std::optional<ModeOf> mode_row(uint8_t mode) {
  return find_mode([mode](const StreamModeRow& r, uint8_t) { return r.mode == mode; });
}

constexpr uint8_t kVideoH264 = StreamMode_H264_ES;
constexpr uint8_t kVideoMpeg4 = StreamMode_MPEG4_ES;

}  // namespace

uint8_t stream_mode_container(uint8_t mode) {
  const std::optional<ModeOf> m = mode_row(mode);
  return m ? m->container : kContainerNone;
}

uint8_t stream_mode_video(uint8_t mode) {
  const std::optional<ModeOf> m = mode_row(mode);
  // An unknown mode is returned as its own video kind.
  return m ? m->row->video : mode;
}

AudioKind stream_mode_audio(uint8_t mode) {
  const std::optional<ModeOf> m = mode_row(mode);
  return m ? AudioKind(m->row->audio) : kAudioNone;
}

const char* stream_mode_name(uint8_t mode) {
  const std::optional<ModeOf> m = mode_row(mode);
  return m ? m->row->name : "unknown";
}

// A row marked any_audio matches whatever audio kind is asked for. When no row matches, the result
// is StreamMode_None.
uint8_t stream_mode_from_parts(uint8_t video, uint8_t audio, uint8_t container) {
  const std::optional<ModeOf> m = find_mode([&](const StreamModeRow& r, uint8_t c) {
    return c == container && r.video == video && (r.audio == audio || r.any_audio);
  });
  return m ? m->row->mode : uint8_t(StreamMode_None);
}

// Matching is exact and case-sensitive. A null name or a name with no row returns -1.
int stream_mode_by_name(const char* name) {
  if (!name)
    return -1;
  const std::optional<ModeOf> m =
      find_mode([name](const StreamModeRow& r, uint8_t) { return std::strcmp(r.name, name) == 0; });
  return m ? m->row->mode : -1;
}

// A channel outside 0..1 is ignored. Only an H.264 versus MPEG-4 pairing between the two channels
// counts as a conflict.
void check_h264_mpeg4_conflict(std::span<uint8_t, 2> modes, int channel) {
  if (channel < 0 || channel > 1)
    return;
  const int other = 1 - channel;
  log_printf("%s: Video[%d].StreamMode=%s test Video[%d].StreamMode=%s\n", "check_h264_mpeg4_conflict", channel,
             stream_mode_name(modes[channel]), other, stream_mode_name(modes[other]));
  const uint8_t mine = stream_mode_video(modes[channel]);
  const uint8_t theirs = stream_mode_video(modes[other]);
  const bool conflict =
      (mine == kVideoH264 && theirs == kVideoMpeg4) || (mine == kVideoMpeg4 && theirs == kVideoH264);
  if (!conflict)
    return;
  // The other channel is rebuilt with this channel's video kind, keeping its own audio and
  // container. If no mode has that combination, it becomes StreamMode_None.
  const uint8_t replaced =
      stream_mode_from_parts(mine, stream_mode_audio(modes[other]), stream_mode_container(modes[other]));
  log_printf("%s: Video[%d].StreamMode=%s override Video[%d].StreamMode=%s\n", "check_h264_mpeg4_conflict", channel,
             stream_mode_name(modes[channel]), other, stream_mode_name(replaced));
  modes[other] = replaced;
}
