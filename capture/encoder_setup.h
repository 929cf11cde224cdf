// Encoder set-up, the instance half: a channel's codec instance created or
// reused, configured from its settings and asked for its buffer sizes; the
// JPEG run-time operations; deleting a channel's codec.
//
// A channel's codec state lives in its environment as one EncoderCodec.
// These functions are called with the process-wide codec lock held (the
// snapshot path of the other channel uses the same instance under that lock);
// creating the JPEG encoder also takes the DMA-copy lock, after it.
#pragma once

#include <cstdint>
#include <memory>

#include "capture/encoder_params.h"
#include "platform/codec/engine.h"
#include "platform/codec/imgenc1.h"
#include "platform/codec/videnc1.h"

constexpr int32_t kEncoderMaxOutputSize = 1048576;

struct EncoderCodec {
  const char* alg_name = nullptr;  // "h264enc", "jpegenc" or none
  VIDENC1_Handle video = nullptr;
  IMGENC1_Handle image = nullptr;
  // The creation record the instance was made with.
  IH264VENC_Params h264_create{};
  IJPEGENC_Params jpeg_create{};
  // The run-time records as last applied (heap copies owned by the channel).
  std::unique_ptr<H264Runtime> h264_params;
  std::unique_ptr<IJPEGENC_DynamicParams> jpeg_params;
  // Buffer sizes the codec asked for: output (at most 1 MiB), input 0 and 1.
  int32_t out_size = -1;
  int32_t in_size[2] = {0, 0};
};

// Deletes the instance (as an image encoder for "jpegenc", else as a video
// encoder) and frees the run-time copy. The algorithm name stays.
void deleteCodec(EncoderCodec& codec);
// Stores a new algorithm name; a different one deletes the codec first.
void setCodecName(EncoderCodec& codec, const char* alg_name);

// Sets up the channel's codec for its video mode: H.264 (2) and JPEG (3) get
// an instance, the raw modes (5, 6, 7) nothing; other modes are refused.
// slice_output and slice_handle go into the H.264 run-time record. 0 when
// the codec is ready, -1 after logging the failure. A rate mode above 6 is
// written back to the settings as 0.
int setup_encoder(EncoderCodec& codec, EncoderSettings& settings, Engine_Handle engine,
                  XDM_DataSyncPutGetFxn slice_output, void* slice_handle);

// Applies the JPEG run-time copy and refreshes the buffer sizes. 0 or -1.
int jpegApplyParams(EncoderCodec& codec, const char* channel_name);
// Stores quality as the channel's JPEG quality and puts it, clamped to 2..97,
// into the run-time record. Returns the clamped value.
int jpegSetQuality(EncoderSettings& settings, int quality, IJPEGENC_DynamicParams* params);
