// The engine's AAC encoder "aacenc" (the framework's Aenc1 wrapper), on
// libavcodec's AAC-LC encoder. Each process call takes one frame of 1024
// interleaved 16-bit samples per channel and gives back at most one AAC
// frame: in ADTS framing (a 7-byte header, no CRC) when outFileFormat says
// so, else the raw frame. The encoder looks ahead: the frame that carries
// the sound of one call comes out Aenc1_getDelay() samples (two calls) later,
// the first calls give no output or the encoder's priming frame.
#pragma once

#include <cstdint>

#include "platform/codec/engine.h"
#include "platform/dmai/dmai.h"

enum IAUDIO_ChannelMode : int32_t { IAUDIO_1_0 = 0, IAUDIO_2_0 = 1 };
enum IAUDIO_PcmFormat : int32_t { IAUDIO_BLOCK = 0, IAUDIO_INTERLEAVED = 1 };
enum IAUDIO_EncMode : int32_t { IAUDIO_CBR = 0, IAUDIO_VBR = 1 };
enum IAAC_ObjectType : int32_t { IAAC_LC = 2, IAAC_HE = 5, IAAC_HEV2 = 29 };
enum IAAC_FileFormat : int32_t { IAAC_ADIF = 0, IAAC_ADTS = 1, IAAC_RAW = 2 };

struct AUDENC1_Params {
  int32_t size;
  int32_t sampleRate;        // 8000 to 96000
  int32_t bitRate;           // bit/s
  int32_t channelMode;       // IAUDIO_ChannelMode
  int32_t inputFormat;       // IAUDIO_INTERLEAVED only
  int32_t inputBitsPerSample;  // 16 only
  int32_t encMode;           // IAUDIO_CBR
  int32_t maxBitRate;        // bit/s
  int32_t outObjectType;     // IAAC_LC only
  int32_t outFileFormat;     // IAAC_ADTS or IAAC_RAW
};

struct AUDENC1_DynamicParams {
  int32_t size;
  int32_t bitRate;
  int32_t sampleRate;
  int32_t channelMode;
  int32_t inputBitsPerSample;
};

// The platform's AAC-LC defaults.
extern const AUDENC1_Params Aenc1_Params_DEFAULT;
extern const AUDENC1_DynamicParams Aenc1_DynamicParams_DEFAULT;

struct Aenc1_Object;
using Aenc1_Handle = Aenc1_Object*;

// An encoder, or none (logged) for parameters it cannot take.
Aenc1_Handle Aenc1_create(Engine_Handle engine, const char* codecName, const AUDENC1_Params* params,
                          const AUDENC1_DynamicParams* dynParams);
// Encodes the input buffer's bytes (exactly one frame: 1024 x channels x 2)
// into the output buffer, whose bytes used become the frame's length (0 when
// the call gives none). Dmai_EOK, Dmai_EINVAL for a wrong input or an output
// too small for the frame, Dmai_EFAIL.
int Aenc1_process(Aenc1_Handle h, Buffer_Handle inBuf, Buffer_Handle outBuf);
// XDM_SETPARAMS with a new bit rate keeps the encoder (and its look-ahead);
// another rate or channel mode is refused (the caller makes a new encoder).
// Dmai_EOK or Dmai_EFAIL.
int Aenc1_control(Aenc1_Handle h, int32_t cmd, const AUDENC1_DynamicParams* dynParams);
// Bytes of one input frame, and the most one output frame can take.
int32_t Aenc1_getInBufSize(Aenc1_Handle h);
int32_t Aenc1_getOutBufSize(Aenc1_Handle h);
// Samples between the first sample of an input frame and the first sample
// of the output frame that carries it.
int32_t Aenc1_getDelay(Aenc1_Handle h);
int Aenc1_delete(Aenc1_Handle h);
