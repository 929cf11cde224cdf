// The video encoder interface of the codec engine (VIDENC1): creation,
// run-time control, one picture in and one picture out per process call.
// The H.264 encoder's extended records are in platform/codec/h264venc.h;
// each extended record starts with the base record, and its `size` field
// tells the encoder which of the two the caller passes.
#pragma once

#include <cstdint>

#include "platform/codec/engine.h"
#include "platform/codec/xdm.h"

// Encoding presets.
enum : int32_t { XDM_DEFAULT = 0, XDM_HIGH_QUALITY = 1, XDM_HIGH_SPEED = 2, XDM_USER_DEFINED = 3 };
// Rate-control presets.
enum : int32_t {
  IVIDEO_LOW_DELAY = 1,     // constant bit rate
  IVIDEO_STORAGE = 2,       // variable bit rate
  IVIDEO_TWOPASS = 3,       // treated as IVIDEO_STORAGE
  IVIDEO_NONE = 4,          // no rate control: fixed quantisers
  IVIDEO_USER_DEFINED = 5,  // the extended record's rcAlgo decides
};
// Input content.
enum : int32_t { IVIDEO_PROGRESSIVE = 0, IVIDEO_INTERLACED = 1 };
// Frame types reported by a process call and requested through forceFrame.
enum : int32_t {
  IVIDEO_NA_FRAME = -1,
  IVIDEO_I_FRAME = 0,
  IVIDEO_P_FRAME = 1,
  IVIDEO_B_FRAME = 2,
  IVIDEO_IDR_FRAME = 3,
};
// Output data modes.
enum : int32_t { IVIDEO_SLICEMODE = 0, IVIDEO_ENTIREFRAME = 1 };

struct IVIDENC1_Params {
  int32_t size;
  int32_t encodingPreset;
  int32_t rateControlPreset;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxFrameRate;  // millihertz
  int32_t maxBitRate;    // bit/s
  int32_t dataEndianness;
  int32_t maxInterFrameInterval;
  int32_t inputChromaFormat;
  int32_t inputContentType;
  int32_t reconChromaFormat;
};
static_assert(sizeof(IVIDENC1_Params) == 48);

struct IVIDENC1_DynamicParams {
  int32_t size;
  int32_t inputHeight;
  int32_t inputWidth;
  int32_t refFrameRate;     // millihertz
  int32_t targetFrameRate;  // millihertz
  int32_t targetBitRate;    // bit/s
  int32_t intraFrameInterval;
  int32_t generateHeader;
  int32_t captureWidth;  // the input's pitch in pixels
  int32_t forceFrame;    // IVIDEO_IDR_FRAME forces the next picture to IDR; -1 none
  int32_t interFrameInterval;
  int32_t mbDataFlag;
};
static_assert(sizeof(IVIDENC1_DynamicParams) == 48);

struct IVIDENC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_StatusData data;
  XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(IVIDENC1_Status) == 156);

// One picture in: luma and chroma (NV12) with the frame's size and pitch.
struct IVIDEO1_BufDescIn {
  int32_t numBufs;
  int32_t frameWidth;
  int32_t frameHeight;
  int32_t framePitch;
  XDM1_SingleBufDesc bufDesc[3];
};

struct IVIDENC1_InArgs {
  int32_t size;
  int32_t inputID;
  int32_t topFieldFirstFlag;
};

struct IVIDENC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesGenerated;
  int32_t encodedFrameType;
  int32_t inputFrameSkip;
  int32_t outputID;
  XDM_StatusData encodedBuf;
};
static_assert(sizeof(IVIDENC1_OutArgs) == 36);

struct VIDENC1_Obj;
using VIDENC1_Handle = VIDENC1_Obj*;

// Creates an instance of the named algorithm; nullptr on failure (the
// engine's last error says why).
VIDENC1_Handle VIDENC1_create(Engine_Handle engine, const char* name, const IVIDENC1_Params* params);
// XDM_SETPARAMS, XDM_RESET, XDM_GETBUFINFO, XDM_GETSTATUS, XDM_SETDEFAULT,
// XDM_FLUSH. XDM_EOK, or XDM_EFAIL with status->extendedError set.
int32_t VIDENC1_control(VIDENC1_Handle handle, int32_t cmd, IVIDENC1_DynamicParams* dynParams,
                        IVIDENC1_Status* status);
// Encodes one picture. XDM_EOK, or XDM_EFAIL with outArgs->extendedError set.
int32_t VIDENC1_process(VIDENC1_Handle handle, IVIDEO1_BufDescIn* inBufs, XDM_BufDesc* outBufs,
                        IVIDENC1_InArgs* inArgs, IVIDENC1_OutArgs* outArgs);
void VIDENC1_delete(VIDENC1_Handle handle);
