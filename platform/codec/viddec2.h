// The video decoder interface of the codec engine (VIDDEC2). The caller
// hands one compressed picture and one output buffer (luma and chroma
// planes) per process call, tagged with an input id; the decoder lists the
// ids of the pictures to show and of the buffers it no longer holds.
#pragma once

#include <cstdint>

#include "platform/codec/engine.h"
#include "platform/codec/xdm.h"

struct IVIDDEC2_Params {
  int32_t size;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxFrameRate;
  int32_t maxBitRate;
  int32_t dataEndianness;
  int32_t forceChromaFormat;
};
static_assert(sizeof(IVIDDEC2_Params) == 28);

struct IVIDDEC2_DynamicParams {
  int32_t size;
  int32_t decodeHeader;
  int32_t displayWidth;
  int32_t frameSkipMode;
  int32_t frameOrder;
  int32_t newFrameFlag;
  int32_t mbDataFlag;
};
static_assert(sizeof(IVIDDEC2_DynamicParams) == 28);

struct IVIDDEC2_Status {
  int32_t size;
  int32_t extendedError;
  XDM1_SingleBufDesc data;  // XDM_GETVERSION writes the version text here
  int32_t maxNumDisplayBufs;
  int32_t outputHeight;
  int32_t outputWidth;
  int32_t frameRate;
  int32_t bitRate;
  int32_t contentType;
  int32_t outputChromaFormat;
  XDM_AlgBufInfo bufInfo;
};

// One picture: its planes, geometry and kind.
struct IVIDEO1_BufDesc {
  int32_t numBufs;
  int32_t frameWidth;
  int32_t frameHeight;
  int32_t framePitch;
  XDM1_SingleBufDesc bufDesc[3];
  int32_t extendedError;
  int32_t frameType;
  int32_t topFieldFirstFlag;
  int32_t repeatFirstFieldFlag;
  int32_t frameStatus;
  int32_t repeatFrame;
  int32_t contentType;
  int32_t chromaFormat;
};

struct IVIDDEC2_InArgs {
  int32_t size;
  int32_t numBytes;
  int32_t inputID;  // > 0; names the output buffer of this call
};

constexpr int IVIDEO2_MAX_IO_BUFFERS = 20;

struct IVIDDEC2_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesConsumed;
  // Pictures to show, in order, ending at the first id that is not positive.
  int32_t outputID[IVIDEO2_MAX_IO_BUFFERS];
  IVIDEO1_BufDesc decodedBufs;
  IVIDEO1_BufDesc displayBufs[IVIDEO2_MAX_IO_BUFFERS];
  int32_t outputMbDataID;
  XDM1_SingleBufDesc mbDataBuf;
  // Buffers the decoder no longer holds, ending at the first id that is not positive.
  int32_t freeBufID[IVIDEO2_MAX_IO_BUFFERS];
  int32_t outBufsInUseFlag;
};

struct VIDDEC2_Obj;
using VIDDEC2_Handle = VIDDEC2_Obj*;

constexpr int32_t XDM_GETVERSION = 6;

VIDDEC2_Handle VIDDEC2_create(Engine_Handle engine, const char* name, const IVIDDEC2_Params* params);
// XDM_GETSTATUS, XDM_SETPARAMS, XDM_RESET, XDM_SETDEFAULT, XDM_FLUSH,
// XDM_GETBUFINFO, XDM_GETVERSION (a terminated text into status->data).
int32_t VIDDEC2_control(VIDDEC2_Handle handle, int32_t cmd, IVIDDEC2_DynamicParams* params, IVIDDEC2_Status* status);
int32_t VIDDEC2_process(VIDDEC2_Handle handle, XDM1_BufDesc* inBufs, XDM_BufDesc* outBufs, IVIDDEC2_InArgs* inArgs,
                        IVIDDEC2_OutArgs* outArgs);
void VIDDEC2_delete(VIDDEC2_Handle handle);
