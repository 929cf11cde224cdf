// Stream modes: their container, video and audio kinds, names, and the
// H.264 / MPEG-4 conflict between the two encoder channels.
#include <cstring>

#include "core/log.h"
#include "core/stream.h"

namespace {

struct ModeRow {
  uint8_t mode;
  const char* name;
  ContainerType container;
  uint8_t video;
  AudioKind audio;
};

constexpr ModeRow kModes[] = {
    {0, "StreamMode_H264_AAC_TS", kContainerTs, 2, kAudioAac},
    {1, "StreamMode_H264_TS", kContainerTs, 2, kAudioNone},
    {2, "StreamMode_H264_ES", kContainerNone, 2, kAudioNone},
    {3, "StreamMode_JPEG", kContainerNone, 3, kAudioNone},
    {4, "StreamMode_G711", kContainerNone, 4, kAudioNone},
    {5, "StreamMode_UYVY", kContainerNone, 5, kAudioNone},
    {6, "StreamMode_NV12", kContainerNone, 6, kAudioNone},
    {7, "StreamMode_Y8", kContainerNone, 7, kAudioNone},
    {8, "StreamMode_MPEG4_AAC_TS", kContainerTs, 10, kAudioAac},
    {9, "StreamMode_MPEG4_TS", kContainerTs, 10, kAudioNone},
    {10, "StreamMode_MPEG4_ES", kContainerNone, 10, kAudioNone},
    {11, "StreamMode_MPEG4_AAC_MP4", kContainerMp4, 10, kAudioAac},
    {12, "StreamMode_MPEG4_MP4", kContainerMp4, 10, kAudioNone},
    {13, "StreamMode_H264_AAC_MP4", kContainerMp4, 2, kAudioAac},
    {14, "StreamMode_H264_MP4", kContainerMp4, 2, kAudioNone},
    // FLV carries video only through the stream manager.
    {15, "StreamMode_H264_AAC_FLV", kContainerFlv, 2, kAudioNone},
    {16, nullptr, kContainerNone, 16, kAudioNone},
    {17, "StreamMode_Audio_AAC", kContainerNone, 255, kAudioAac},
    {18, "StreamMode_Audio_PCM", kContainerNone, 255, kAudioPcm},
    {19, "StreamMode_MPEG4_PCM_TS", kContainerTs, 10, kAudioPcm},
    {20, "StreamMode_H264_PCM_TS", kContainerTs, 2, kAudioPcm},
    {255, "StreamMode_None", kContainerNone, 255, kAudioNone},
};

const ModeRow* mode_row(uint8_t mode) {
  if (mode <= 20)
    return &kModes[mode];
  if (mode == 255)
    return &kModes[21];
  return nullptr;
}

constexpr uint8_t kVideoH264 = StreamMode_H264_ES;
constexpr uint8_t kVideoMpeg4 = StreamMode_MPEG4_ES;

}  // namespace

ContainerType stream_mode_container(uint8_t mode) {
  const ModeRow* r = mode_row(mode);
  return r ? r->container : kContainerNone;
}

uint8_t stream_mode_video(uint8_t mode) {
  const ModeRow* r = mode_row(mode);
  return r ? r->video : mode;
}

AudioKind stream_mode_audio(uint8_t mode) {
  const ModeRow* r = mode_row(mode);
  return r ? r->audio : kAudioNone;
}

const char* stream_mode_name(uint8_t mode) {
  const ModeRow* r = mode_row(mode);
  return r && r->name ? r->name : "unknown";
}

uint8_t stream_mode_from_parts(uint8_t video, uint8_t audio, uint8_t container) {
  // FLV output is H.264 whatever the audio: mode 15 stands for both.
  if (container == kContainerFlv)
    return video == kVideoH264 ? StreamMode_H264_AAC_FLV : StreamMode_None;
  for (const ModeRow& r : kModes) {
    if (r.video == video && r.audio == audio && r.container == container)
      return r.mode;
  }
  return StreamMode_None;
}

int stream_mode_by_name(const char* name) {
  if (!name)
    return -1;
  for (const ModeRow& r : kModes) {
    if (r.name && std::strcmp(r.name, name) == 0)
      return r.mode;
  }
  return -1;
}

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
  const uint8_t replaced =
      stream_mode_from_parts(mine, stream_mode_audio(modes[other]), stream_mode_container(modes[other]));
  log_printf("%s: Video[%d].StreamMode=%s override Video[%d].StreamMode=%s\n", "check_h264_mpeg4_conflict", channel,
             stream_mode_name(modes[channel]), other, stream_mode_name(replaced));
  modes[other] = replaced;
}
