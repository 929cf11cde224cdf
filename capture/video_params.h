// What an encoder channel derives from its settings and the capture input at
// each start: the picture size and pitch, the field order, field pictures,
// the encoded frame rate after decimation, the slice height, the rotation,
// and the capture mode it asks for. Pure: the caller reads the settings and
// the input snapshot, and applies the capture request itself.
#pragma once

#include <cstdint>

#include "capture/capture_mode.h"
#include "capture/encoder_params.h"
#include "core/param_block.h"

// V4L2 field orders.
enum : uint32_t {
  kFieldNone = 1,
  kFieldTop = 2,
  kFieldBottom = 3,
  kFieldInterlaced = 4,
  kFieldSeqTB = 5,
  kFieldSeqBT = 6,
  kFieldAlternate = 7,
  kFieldInterlacedTB = 8,
  kFieldInterlacedBT = 9,
};

struct VideoParams {
  bool input_known = false;  // false: the size follows the input, which has none yet
  EncoderSettings enc;       // what the encoder set-up reads
  uint32_t field = kFieldNone;
  int capture_height = 0;    // half the height for field pictures
  int input_rate = 0;        // millihertz, before decimation
  int capture_output = 0;    // 0 output A, 1 output B
  CaptureMode capture;       // the mode asked of that output
};

// Derives the channel's values (channel 0 "videoA", 1 "videoB"). Logs the
// settings as the channel reads them.
VideoParams video_derive_params(const ChannelParams& ch, int channel, const char* name,
                                const CaptureInputSnapshot& input);
