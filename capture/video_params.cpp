#include "capture/video_params.h"

#include "core/log.h"
#include "core/stream.h"

namespace {

uint32_t field_order(const ChannelParams& ch, int input_interlaced, int height, bool slices) {
  if (input_interlaced != 1)
    return kFieldNone;
  int mode = ch.interlaced;
  if (mode > 9) {
    log_printf("Unknown param->Interlaced=%d\n", mode);
    mode = 0;
  }
  uint32_t field;
  if (mode == 1 || mode == 4)
    field = kFieldInterlaced;
  else if (mode == 0)
    field = height <= 576 ? kFieldInterlaced : kFieldTop;
  else
    field = static_cast<uint32_t>(mode);
  if (slices && (field == kFieldInterlaced || field == kFieldInterlacedTB || field == kFieldInterlacedBT))
    field = kFieldAlternate;
  return field;
}

}  // namespace

VideoParams video_derive_params(const ChannelParams& ch, int channel, const char* name,
                                const CaptureInputSnapshot& input) {
  VideoParams v;
  EncoderSettings& s = v.enc;
  const int decimation_setting = ch.frame_rate == 0 ? 1 : ch.frame_rate;
  log_printf("%s: idx=%d %dx%d StreamMode=%d Interlaced=%d JPEGQ=%d fdec=%d\n", "getVideoParameters", channel,
             ch.width, ch.height, ch.stream_mode, ch.interlaced, ch.jpeg_quality, decimation_setting);
  s.name = name;
  s.width = ch.width;
  s.height = ch.height;
  s.h264_profile = ch.h264_profile;
  s.h264_level = ch.h264_level;
  s.aspect_ratio = ch.aspect_ratio;
  s.bit_rate = ch.bit_rate;
  s.rate_mode = ch.rate_mode;
  s.jpeg_quality = ch.jpeg_quality;
  s.gop_size = ch.gop_size;
  s.decimation = decimation_setting;
  s.video_mode = stream_mode_video(ch.stream_mode);

  if (s.video_mode == VIDEO_MODE_JPEG)
    s.rotation = ch.flip & 4;
  else
    s.rotation = s.width <= 720 && s.height <= 576 && s.video_mode != VIDEO_MODE_UYVY ? ch.flip : 0;

  if (s.width == 0 || s.height == 0) {
    if (input.width <= 0 || input.height <= 0)
      return v;  // the caller waits for the input and asks again
    s.width = input.width;
    s.height = input.height;
  }
  v.input_known = true;

  s.uyvy = s.video_mode == VIDEO_MODE_UYVY;
  s.pitch = ((s.uyvy ? s.width * 2 : s.width) + 31) & ~31;

  v.field = field_order(ch, input.interlaced, s.height, ch.slice_mode != 0);
  s.field_pictures = v.field == kFieldAlternate;
  v.capture_height = s.field_pictures ? s.height / 2 : s.height;

  int rate = input.frame_rate;
  if (input.interlaced == 1 && !s.field_pictures)
    rate /= 2;
  if (rate > 30500 && s.width * s.height >= 1920 * 1080 && s.decimation < 2)
    s.decimation = 2;
  v.input_rate = rate;
  s.frame_rate = rate / s.decimation;

  int lines = ch.slice_mode == 1 ? v.capture_height / 5 : ch.slice_mode;
  s.slice_lines = (lines + 15) / 16 * 16;

  v.capture_output = channel == 1 && s.video_mode == VIDEO_MODE_H264 ? 1 : 0;
  v.capture.width = static_cast<uint32_t>(s.width);
  v.capture.height = static_cast<uint32_t>(v.capture_height);
  v.capture.pitch = static_cast<uint32_t>(s.pitch);
  v.capture.pixfmt = s.uyvy ? kFourccUyvy : kFourccNv12;
  v.capture.slice_lines = static_cast<uint32_t>(s.slice_lines);
  v.capture.field = v.field;
  v.capture.rate = static_cast<uint32_t>(s.frame_rate);
  return v;
}
