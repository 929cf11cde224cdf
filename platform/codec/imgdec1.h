// The image decoder interface of the codec engine (IMGDEC1).
#pragma once

#include <cstdint>

#include "platform/codec/engine.h"
#include "platform/codec/xdm.h"

// Creation record. jpegdec takes either this size or its extended record's, with maxWidth and
// maxHeight each between 16 and 8192.
struct IIMGDEC1_Params {
  int32_t size;
  int32_t maxHeight;
  int32_t maxWidth;
  int32_t maxScans;
  int32_t dataEndianness;
  int32_t forceChromaFormat;
};
static_assert(sizeof(IIMGDEC1_Params) == 24);

// jpegdec refuses any numAU or decodeHeader other than 0, so each process call decodes a whole
// image.
struct IIMGDEC1_DynamicParams {
  int32_t size;
  int32_t numAU;
  int32_t decodeHeader;
  int32_t displayWidth;
};
static_assert(sizeof(IIMGDEC1_DynamicParams) == 16);

// jpegdec fills this on every control call with the last decoded image: outputWidth is the image
// width rounded up to 16, and outChromaFormat is the layout written.
struct IIMGDEC1_Status {
  int32_t size;
  int32_t extendedError;
  XDM_StatusData data;
  int32_t outputHeight;
  int32_t outputWidth;
  int32_t imageWidth;
  int32_t outChromaFormat;
  int32_t totalAU;
  int32_t totalScan;
  XDM_AlgBufInfo bufInfo;
};
static_assert(sizeof(IIMGDEC1_Status) == 180);

// numBytes is how many bytes of the first input buffer hold the image, from 0 up to that buffer's
// bufSize.
struct IIMGDEC1_InArgs {
  int32_t size;
  int32_t numBytes;
};

// After a whole image, bytesConsumed is the number of bytes the decoder read, and currentAU and
// currentScan are 1.
struct IIMGDEC1_OutArgs {
  int32_t size;
  int32_t extendedError;
  int32_t bytesConsumed;
  int32_t currentAU;
  int32_t currentScan;
};

struct IMGDEC1_Obj;
using IMGDEC1_Handle = IMGDEC1_Obj*;

IMGDEC1_Handle IMGDEC1_create(Engine_Handle engine, const char* name, const IIMGDEC1_Params* params);
// XDM_GETSTATUS (the last image's geometry and output format), XDM_SETPARAMS,
// XDM_RESET, XDM_SETDEFAULT, XDM_FLUSH, XDM_GETBUFINFO.
int32_t IMGDEC1_control(IMGDEC1_Handle handle, int32_t cmd, IIMGDEC1_DynamicParams* params, IIMGDEC1_Status* status);
int32_t IMGDEC1_process(IMGDEC1_Handle handle, XDM1_BufDesc* inBufs, XDM1_BufDesc* outBufs, IIMGDEC1_InArgs* inArgs,
                        IIMGDEC1_OutArgs* outArgs);
void IMGDEC1_delete(IMGDEC1_Handle handle);
