// The JPEG decoder "jpegdec" (on libjpeg-turbo): baseline and progressive
// JPEG files of any subsampling into one output buffer, as UYVY (4:2:2
// interleaved, the creation record's forced format) or, when the run-time
// record asks the output to follow the image, as NV12 for 4:2:0 images.
// The output width is the image width rounded up to 16; rows past the image
// repeat its last column.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/codec/imgdec1.h"

struct IJPEGDEC_Params {
  IIMGDEC1_Params imgdecParams;
  int32_t progressiveDecFlag;
  int32_t reserved;
};
static_assert(sizeof(IJPEGDEC_Params) == 32);

struct IJPEGDEC_DynamicParams {
  IIMGDEC1_DynamicParams imgdecDynamicParams;
  int32_t subRegionUpLeftX;
  int32_t subRegionUpLeftY;
  int32_t subRegionDownRightX;
  int32_t subRegionDownRightY;
  uint16_t rotation;
  uint16_t chromaFollowsImage;  // 1: 4:2:0 images come out as NV12
};
static_assert(sizeof(IJPEGDEC_DynamicParams) == 36);
static_assert(offsetof(IJPEGDEC_DynamicParams, chromaFollowsImage) == 34);

extern const IJPEGDEC_Params JPEGDEC_DEFAULT_PARAMS;
extern const IJPEGDEC_DynamicParams JPEGDEC_DEFAULT_DYNAMICPARAMS;

enum : int32_t {
  JPEGDEC_ERR_UNSUPPORTED_RESOLUTION = 0x8001,  // larger than the maximum
  JPEGDEC_ERR_BITSTREAM = 0x0002,               // not a JPEG the decoder reads
  JPEGDEC_ERR_OUTPUTBUF = 0x8003,               // output buffer too small
  JPEGDEC_ERR_ARGS = 0x8004,                    // a record of an unknown size
  JPEGDEC_ERR_PARAMS = 0x8005,                  // refused run-time parameters
};
