// An encoder channel's settings for one start: copied from its "Video[0]" or
// "Video[1]" block and derived from the capture input (size, field order,
// rate, decimation, slice lines), and the capture request they make.
#pragma once

#include <cstdint>

#include "capture/encoder_params.h"
#include "capture/video_resolution.h"
#include "core/param_block.h"

struct VideoEnv;

// V4L2 field orders the channels use.
enum : uint32_t {
  kFieldNone = 1,
  kFieldTop = 2,
  kFieldInterlaced = 4,
  kFieldAlternate = 7,
  kFieldInterlacedTb = 8,
  kFieldInterlacedBt = 9,
};

struct VideoParams {
  EncoderSettings enc;         // what the encoder set-up reads
  int stream_mode = 0;         // "Video[n].StreamMode"
  uint32_t pixfmt = 0;         // kFourccNv12 or kFourccUyvy
  uint32_t field = kFieldNone; // V4L2 field order asked of the capture
  int capture_height = 0;      // height of one capture entry (half for field pictures)
  int slice_mode = 0;          // "Video[n].SliceMode"
  // Field pictures: the bottom field of each frame is captured first (else
  // the top one). The channel weaves each pair into one interlaced frame.
  bool bottom_first = false;
};

// Fills vp from a channel's settings and the published capture input. Waits
// in steps of 100 ms while the size is still 0 and no quit is requested:
// 0, or -1 when quit ended the wait.
int video_compute_parameters(const ParamBlock* params, int channel, const char* name, int max_width,
                             int max_height, VideoParams* vp);
// The same into the channel's environment.
int getVideoParameters(VideoEnv* env);
// Asks capture output 0 or 1 for the frames the parameters describe.
void video_request_capture(const VideoParams& vp, int output);
// The same while the channel reads the output: a running output takes a new
// mode only when the capture builds its pipeline, so one is asked for when
// the request changed the frames' geometry.
void video_request_capture_now(const VideoParams& vp, int output);
// getVideoResolution (capture/video_resolution.h): the size channel 0 or 1
// would encode now, worked out on a copy (the channel's live settings stay
// untouched); it waits like getVideoParameters: -1 when quit ended the wait.
// Colour mode 5 (UYVY) or 6 (NV12): the capture hand-over FIFOs' buffers.
void capture_setformat(VideoEnv* env, int colour_mode);
