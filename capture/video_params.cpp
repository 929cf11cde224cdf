/*
 * Works out an encoder channel's settings from its parameter block and the capture input, and
 * turns them into a capture request. video_compute_parameters reads each channel field at an
 * offset into the block's video array, waits for an input size when none is set, then derives
 * pitch, field order, capture height, rate, decimation and slice lines in that order, since later
 * steps read earlier results. getVideoParameters fills a live channel's settings and
 * getVideoResolution works on a copy. video_request_capture_now also signals a rebuild when the
 * output's geometry changed.
 */
#include "capture/video_params.h"

#include <atomic>
#include <cstddef>
#include <thread>

#include "capture/capture_mode.h"
#include "capture/video_channel.h"
#include "capture/video_env.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/stream.h"

namespace {

// Byte offset of a field inside the channel's ChannelParams within ParamBlock's video array;
// channel 1 lands one ChannelParams further on than channel 0.
size_t channel_offset(int channel, size_t field) {
  return offsetof(ParamBlock, video) + size_t(channel) * sizeof(ChannelParams) + field;
}

uint8_t chan_u8(const ParamBlock* p, int channel, size_t field) {
  const auto* b = reinterpret_cast<const uint8_t*>(p) + channel_offset(channel, field);
  return capture_param_u8(*b);
}

// Reads the four bytes in one relaxed atomic load; the const is cast away only because atomic_ref
// needs a non-const object.
uint32_t chan_u32(const ParamBlock* p, int channel, size_t field) {
  auto* b = const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(p)) + channel_offset(channel, field);
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(b)).load(std::memory_order_relaxed);
}

// Rounds v up to a multiple of a positive m: round_up(1280, 32) is 1280 and round_up(216, 16) is
// 224.
int round_up(int v, int m) { return (v + m - 1) / m * m; }

}  // namespace

int video_compute_parameters(const ParamBlock* params, int channel, const char* name, int max_width,
                             int max_height, VideoParams* vp) {
  EncoderSettings& s = vp->enc;
  // Starts from defaults, so no field from an earlier start carries over into this one.
  s = EncoderSettings{};
  s.name = name;
  s.max_width = max_width;
  s.max_height = max_height;
  s.width = capture_param_u16(params, channel_offset(channel, offsetof(ChannelParams, width)));
  s.height = capture_param_u16(params, channel_offset(channel, offsetof(ChannelParams, height)));
  vp->stream_mode = chan_u8(params, channel, offsetof(ChannelParams, stream_mode));
  const int interlace_setting = chan_u8(params, channel, offsetof(ChannelParams, interlaced));
  s.decimation = chan_u8(params, channel, offsetof(ChannelParams, frame_rate));
  // A frame_rate byte of 0 means every frame, as decimation 1; this also keeps the division by
  // decimation further down from dividing by 0.
  if (s.decimation == 0)
    s.decimation = 1;
  s.jpeg_quality = chan_u8(params, channel, offsetof(ChannelParams, jpeg_quality));
  log_printf("%s: idx=%d %dx%d StreamMode=%d Interlaced=%d JPEGQ=%d fdec=%d\n", "getVideoParameters", channel,
             s.width, s.height, vp->stream_mode, interlace_setting, s.jpeg_quality, s.decimation);
  s.h264_profile = chan_u8(params, channel, offsetof(ChannelParams, h264_profile));
  s.h264_level = chan_u8(params, channel, offsetof(ChannelParams, h264_level));
  s.aspect_ratio = chan_u8(params, channel, offsetof(ChannelParams, aspect_ratio));
  s.bit_rate = chan_u32(params, channel, offsetof(ChannelParams, bit_rate));
  s.rate_mode = chan_u8(params, channel, offsetof(ChannelParams, rate_mode));
  s.gop_size = chan_u8(params, channel, offsetof(ChannelParams, gop_size));
  vp->slice_mode = chan_u8(params, channel, offsetof(ChannelParams, slice_mode));
  s.video_mode = stream_mode_video(uint8_t(vp->stream_mode));

  const int flip = chan_u8(params, channel, offsetof(ChannelParams, flip));
  if (s.video_mode == VIDEO_MODE_JPEG)
    s.rotation = flip & 4;
  else if (s.width <= 720 && s.height <= 576 && s.video_mode != VIDEO_MODE_UYVY)
    s.rotation = flip;
  else
    s.rotation = 0;

  // Follow the capture input while no size is set; the wait ends at quit.
  CaptureInputSnapshot in = captureGetInputSnapshot();
  // Only the dimension that is still 0 is taken from the input; a width or height set in the block
  // is kept. The snapshot in also feeds the interlace and rate choices below, even when no wait
  // happened.
  while (s.width == 0 || s.height == 0) {
    in = captureGetInputSnapshot();
    if (in.width != 0 && in.height != 0) {
      if (s.width == 0)
        s.width = in.width;
      if (s.height == 0)
        s.height = in.height;
      break;
    }
    // Any quit code other than running ends the wait with -1 and leaves vp only partly filled.
    if (quit_code_wait_ms(100) != kQuitRunning) {
      log_printf("%s: no capture input size before quit\n", name);
      return -1;
    }
  }

  s.uyvy = s.video_mode == VIDEO_MODE_UYVY;
  vp->pixfmt = s.uyvy ? kFourccUyvy : kFourccNv12;
  // Bytes per row, rounded up to 32: UYVY has two bytes per pixel and NV12's luma plane one, so a
  // width of 1366 gives 1376 for NV12 and 2752 for UYVY.
  s.pitch = round_up(s.uyvy ? s.width * 2 : s.width, 32);

  int setting = interlace_setting;
  // Settings above 9 are not a known field order and fall back to 0, which picks the order by
  // height.
  if (setting > 9) {
    log_printf("Unknown param->Interlaced=%d\n", setting);
    setting = 0;
  }
  // A progressive input gets kFieldNone whatever the setting. Settings 1 and 4 both mean
  // interlaced, 0 gives interlaced up to 576 lines and top field only above that, and any other
  // value is used as the field order itself.
  if (in.interlaced != 1) {
    vp->field = kFieldNone;
  } else if (setting == 1 || setting == 4) {
    vp->field = kFieldInterlaced;
  } else if (setting == 0) {
    vp->field = s.height <= 576 ? kFieldInterlaced : kFieldTop;
  } else {
    vp->field = uint32_t(setting);
  }

  // Slice lines are set before the field order takes them into account.
  const bool slices = vp->slice_mode != 0;
  // With slices, an interlaced order becomes alternate fields, so each capture entry holds one
  // field.
  if (slices && (vp->field == kFieldInterlaced || vp->field == kFieldInterlacedTb || vp->field == kFieldInterlacedBt))
    vp->field = kFieldAlternate;
  // Which field of a frame comes first: as the setting names it, else as the
  // capture delivers it (bottom first when the output is flipped vertically).
  vp->bottom_first = setting == kFieldInterlacedBt ||
                     (setting != kFieldInterlacedTb && (chan_u8(params, channel, offsetof(ChannelParams, flip)) & 1));
  // A still is one whole frame: the capture weaves its fields.
  if (vp->field == kFieldAlternate && s.video_mode == VIDEO_MODE_JPEG)
    vp->field = vp->bottom_first ? kFieldInterlacedBt : kFieldInterlacedTb;
  // Field pictures halve the capture height: an alternate capture of 1080 lines delivers entries
  // of 540.
  s.field_pictures = vp->field == kFieldAlternate;
  vp->capture_height = s.field_pictures ? s.height / 2 : s.height;

  // An interlaced input's rate counts fields, and woven frames come at half of it, so 60000
  // becomes 30000; field pictures keep the field rate.
  int rate = in.frame_rate;
  if (in.interlaced == 1 && !s.field_pictures)
    rate /= 2;
  // The encoder's rate limit is one of frames: the fields of a 1080i input,
  // woven in pairs, make frames at the frame rate, within it.
  if (rate > 30500 && s.width >= 1920 && vp->capture_height >= 1080 && s.decimation < 2)
    s.decimation = 2;
  // A rate of 60000 from a progressive 1920x1080 input at decimation 1 is raised to decimation 2
  // above, giving a frame_rate of 30000.
  s.frame_rate = rate / s.decimation;

  s.slice_lines = 0;
  if (slices) {
    // Slice mode 1 means a fifth of the capture height, and any other value is a line count;
    // either is rounded up to 16, so 1080/5 = 216 becomes 224.
    const int lines = vp->slice_mode == 1 ? vp->capture_height / 5 : vp->slice_mode;
    s.slice_lines = round_up(lines, 16);
  }
  return 0;
}

void video_request_capture(const VideoParams& vp, int output) {
  captureSetMode(output, uint32_t(vp.enc.width), uint32_t(vp.capture_height), uint32_t(vp.enc.pitch), vp.pixfmt,
                 uint32_t(vp.enc.slice_lines), vp.field, uint32_t(vp.enc.frame_rate));
}

void video_request_capture_now(const VideoParams& vp, int output) {
  const CaptureMode before = capture_mode_get(output);
  video_request_capture(vp, output);
  const CaptureMode after = capture_mode_get(output);
  // A new frame rate alone changes nothing the output is built with.
  if (before.width != after.width || before.height != after.height || before.pitch != after.pitch ||
      before.pixfmt != after.pixfmt || before.slice_lines != after.slice_lines || before.field != after.field)
    captureSettingsChanged();
}

int getVideoParameters(VideoEnv* env) {
  return video_compute_parameters(env->params, env->channel, env->name, env->vp.enc.max_width,
                                  env->vp.enc.max_height, &env->vp);
}

int getVideoResolution(int channel, int* width, int* height) {
  if (channel != 0 && channel != 1)
    return -1;
  const ParamBlock* params = nullptr;
  // A published channel with a non-zero coding_size answers at once: the high 16 bits are the
  // width and the low 16 the height, so 0x07800438 is 1920x1080.
  if (VideoEnv* env = video_env_published(channel)) {
    // A running channel: the size it encodes (it follows the input only
    // while the signal is locked, so the input's size may differ).
    if (const uint32_t size = env->coding_size.load()) {
      *width = int(size >> 16);
      *height = int(size & 0xFFFF);
      return 0;
    }
    // A published channel without a coding size yet is worked out from its own parameter block;
    // any other channel uses get_params().
    params = env->params;
  }
  if (params == nullptr)
    params = get_params();
  if (params == nullptr)
    return -1;
  VideoParams copy;
  // The maximum size passed in is only stored in the copy, and just its width and height are read
  // back.
  if (video_compute_parameters(params, channel, channel == 0 ? "videoA" : "videoB", 1920, 1080, &copy) != 0)
    return -1;
  *width = copy.enc.width;
  *height = copy.enc.height;
  return 0;
}

void capture_setformat(VideoEnv* env, int colour_mode) {
  // Only modes 5 and 6 are handled; any other mode logs and leaves both FIFOs untouched.
  if (colour_mode != 5 && colour_mode != 6) {
    log_printf("unhandled colorspace mode=%x\n", unsigned(colour_mode));
    return;
  }
  Fifo_Handle out = env->hSecondFifo;
  Fifo_Handle in = env->hInFifo;
  log_printf("%s: CaptureOutFifo=%d CaptureInFifo=%d\n", "capture_setformat",
             out ? int(Fifo_getNumEntries(out)) : 0, in ? int(Fifo_getNumEntries(in)) : 0);
  if (out == nullptr || in == nullptr)
    return;
  const VideoParams& vp = env->vp;
  // Drains every buffer waiting in the out FIFO, sets its colour space and its width, capture
  // height and pitch, and puts it on the in FIFO. A failed get stops the drain and leaves the
  // remaining buffers where they are; a null entry is dropped rather than forwarded.
  while (Fifo_getNumEntries(out) > 0) {
    void* msg = nullptr;
    if (Fifo_get(out, &msg) != 0) {
      log_printf("%s: Fifo_get capture out fifo failed\n", "capture_setformat");
      return;
    }
    auto buf = static_cast<Buffer_Handle>(msg);
    if (buf == nullptr)
      continue;
    log_printf("set format on buffer %d, %ldx%ld (%ld) %s\n", int(Buffer_getId(buf)), long(vp.enc.width),
               long(vp.capture_height), long(vp.enc.pitch), colour_mode == 5 ? "UYVY" : "NV12");
    BufferGfx_setColorSpace(buf, colour_mode == 5 ? ColorSpace_UYVY : ColorSpace_YUV420PSEMI);
    BufferGfx_Dimensions dim;
    dim.width = vp.enc.width;
    dim.height = vp.capture_height;
    dim.lineLength = vp.enc.pitch;
    BufferGfx_setDimensions(buf, &dim);
    Fifo_put(in, buf);
  }
}
