// The engine's AAC decoder "aacdec" (the framework's Adec1 wrapper), on
// libavcodec's AAC decoder. A process call decodes the one AAC-LC frame that
// its input window holds: an ADTS frame (header included), or a raw frame
// (an MP4 sample, an ADTS payload) at the rate the decoder was made for.
// The output is always interleaved 16-bit stereo, at most 4096 bytes (a
// mono stream on both sides, more channels than two cut to the first two);
// HE-AAC (more than 1024 samples a frame) is refused.
#pragma once

#include <cstdint>

#include "platform/codec/aenc1.h"
#include "platform/codec/engine.h"
#include "platform/dmai/dmai.h"

struct AUDDEC1_Params {
  int32_t size;
  int32_t outputPCMWidth;  // 16 only
  int32_t pcmFormat;       // IAUDIO_INTERLEAVED only
  int32_t sampleRate;      // of raw frames
  int32_t channels;        // of raw frames, as stated to the decoder (1 or 2)
  // 0: the channels as decoded; 1: the left channel on both sides (any other value counts as 0).
  int32_t outputSelect;
};

struct AUDDEC1_DynamicParams {
  int32_t size;
  int32_t downSampleSbrFlag;  // unused: SBR is refused
};

extern const AUDDEC1_Params Adec1_Params_DEFAULT;
extern const AUDDEC1_DynamicParams Adec1_DynamicParams_DEFAULT;

// Bytes of the largest output: 1024 stereo 16-bit frames.
constexpr int32_t Adec1_MaxOutBytes = 4096;

struct Adec1_Object;
using Adec1_Handle = Adec1_Object*;

Adec1_Handle Adec1_create(Engine_Handle engine, const char* codecName, const AUDDEC1_Params* params,
                          const AUDDEC1_DynamicParams* dynParams);
// Decodes the frame in the input window (its bytes used); afterwards the
// input's bytes used are the bytes consumed and the output's the bytes of
// samples. Dmai_EOK, Dmai_EFAIL for a frame it cannot decode (nothing
// consumed; the decoder stays usable), Dmai_EINVAL for an output buffer
// below Adec1_MaxOutBytes.
int Adec1_process(Adec1_Handle h, Buffer_Handle inBuf, Buffer_Handle outBuf);
// The rate of the last decoded frame (the made-for rate before one).
int32_t Adec1_getSampleRate(Adec1_Handle h);
int Adec1_delete(Adec1_Handle h);
