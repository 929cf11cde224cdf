// The image encoder interface of the codec engine (IMGENC1). The JPEG
// encoder's extended records are in platform/codec/jpegenc.h; each extended
// record starts with the base record and its `size` field says which one the
// caller passes.
#pragma once

#include <cstdint>

#include "platform/codec/engine.h"
#include "platform/codec/xdm.h"

struct IIMGENC1_Params {
  int32_t size;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxScans;
  int32_t dataEndianness;
  int32_t forceChromaFormat;  // the JPEG's own subsampling: XDM_YUV_420P, XDM_YUV_422P or XDM_GRAY
};
static_assert(sizeof(IIMGENC1_Params) == 24);

struct IIMGENC1_DynamicParams {
  int32_t size;
  int32_t numAU;  // 0: the whole image in one call
  int32_t inputChromaFormat;  // XDM_YUV_420SP (NV12) or XDM_YUV_422ILE (UYVY)
  int32_t inputHeight;
  int32_t inputWidth;
  int32_t captureWidth;  // the input's pitch in pixels
  int32_t generateHeader;
  int32_t qValue;  // 1..100, the IJG quality scale
};
static_assert(sizeof(IIMGENC1_DynamicParams) == 32);

struct IIMGENC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_StatusData data;
  XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(IIMGENC1_Status) == 156);

struct IIMGENC1_InArgs {
  int32_t size;
};
static_assert(sizeof(IIMGENC1_InArgs) == 4);

struct IIMGENC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesGenerated;  // may exceed the output buffer: the image's whole size
  int32_t currentAU;
};
static_assert(sizeof(IIMGENC1_OutArgs) == 16);

struct IMGENC1_Obj;
using IMGENC1_Handle = IMGENC1_Obj*;

IMGENC1_Handle IMGENC1_create(Engine_Handle engine, const char* name, const IIMGENC1_Params* params);
// XDM_SETPARAMS, XDM_RESET, XDM_GETBUFINFO, XDM_GETSTATUS, XDM_SETDEFAULT,
// XDM_FLUSH. XDM_EOK, or XDM_EFAIL with status->extendedError set.
int32_t IMGENC1_control(IMGENC1_Handle handle, int32_t cmd, IIMGENC1_DynamicParams* params, IIMGENC1_Status* status);
// Encodes one image. XDM_EOK, or XDM_EFAIL with outArgs->extendedError set.
int32_t IMGENC1_process(IMGENC1_Handle handle, XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs, IIMGENC1_InArgs* inArgs,
                        IIMGENC1_OutArgs* outArgs);
void IMGENC1_delete(IMGENC1_Handle handle);
