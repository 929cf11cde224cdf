// The JPEG encoder "jpegenc": baseline JPEG (JFIF) on the IJG quality scale
// from NV12 or UYVY pictures read where they lie, turned by 90, 180 or 270
// degrees when asked.
//
// The output never goes past the caller's buffer: when the image is larger,
// the process call still succeeds, bytesGenerated gives the image's whole
// size (more than the buffer) and extendedError JPEGENC_WARN_OUTPUT_OVERFLOW
// says that only the buffer's size was written, so the caller can lower the
// quality and encode again.
#pragma once

#include <cstdint>

#include "platform/codec/imgenc1.h"

struct IJPEGENC_Params {
  IIMGENC1_Params imgencParams;
};
static_assert(sizeof(IJPEGENC_Params) == 24);

struct IJPEGENC_DynamicParams {
  IIMGENC1_DynamicParams imgencDynamicParams;
  uint16_t rstInterval;  // restart marker every n MCUs, 0 none
  uint16_t disableEOI;   // 1: no end-of-image marker
  uint16_t rotation;     // 0, 90, 180 or 270 degrees clockwise
  uint16_t customQ;      // 0: the standard tables scaled by qValue
  int32_t reserved;
};
static_assert(sizeof(IJPEGENC_DynamicParams) == 44);

struct IJPEGENC_Status {
  IIMGENC1_Status imgencStatus;
  int32_t outputChromaFormat;  // the subsampling the image is coded with
};
static_assert(sizeof(IJPEGENC_Status) == 160);

extern const IJPEGENC_Params JPEGENC_DEFAULT_PARAMS;
extern const IJPEGENC_DynamicParams JPEGENC_DEFAULT_DYNAMICPARAMS;

// Extended errors: the low byte is the code.
enum : int32_t {
  JPEGENC_ERR_INVALID_MAXWIDTH = 0xC001,
  JPEGENC_ERR_INVALID_MAXHEIGHT = 0xC002,
  JPEGENC_ERR_INVALID_MAXSCANS = 0xC003,
  JPEGENC_ERR_INVALID_DATAENDIANNESS = 0xC004,
  JPEGENC_ERR_INVALID_FORCECHROMAFORMAT = 0xC005,
  JPEGENC_ERR_INVALID_NUMAU = 0xC006,
  JPEGENC_ERR_INVALID_INPUTCHROMAFORMAT = 0xC007,
  JPEGENC_ERR_INVALID_INPUTHEIGHT = 0xC008,
  JPEGENC_ERR_INVALID_INPUTWIDTH = 0xC009,
  JPEGENC_ERR_INVALID_CAPTUREWIDTH = 0xC00A,
  JPEGENC_ERR_INVALID_GENERATEHEADER = 0xC00B,
  JPEGENC_ERR_INVALID_QVALUE = 0xC00C,
  JPEGENC_ERR_INVALID_RSTINTERVAL = 0xC00D,
  JPEGENC_ERR_INVALID_ROTATION = 0xC00E,
  JPEGENC_ERR_INVALID_DISABLEEOI = 0xC00F,
  JPEGENC_ERR_INPUTBUF = 0x8010,         // input descriptor or buffers unusable
  JPEGENC_ERR_OUTPUTBUF = 0x8011,        // no output buffer
  JPEGENC_ERR_ENCODE = 0x8012,           // the encoder failed
  JPEGENC_ERR_NOTCONFIGURED = 0x8013,    // process before XDM_SETPARAMS
  JPEGENC_ERR_ARGS = 0x8014,             // a record of an unknown size
  JPEGENC_WARN_OUTPUT_OVERFLOW = 0x0415, // the image is larger than the output buffer
};
