// The H.264 decoder "h264dec" (on libavcodec): its extended records and its
// extended errors.
//
// Each process call takes one access unit and the output buffer of its input
// id; the picture that becomes ready is written into that buffer as NV12
// (luma plane, chroma plane, pitch = width rounded up to 32) and listed in
// outputID. The decoder keeps its reference pictures to itself, so the
// buffer of every call is listed in freeBufID at once. After XDM_FLUSH (end
// of stream) each process call hands out one picture still held back for
// reordering, whatever its input; when none is left the call fails with
// extended error 0 and the decoder takes a new stream from the next call.
#pragma once

#include <cstdint>

#include "platform/codec/viddec2.h"

struct IH264VDEC_Params {
  IVIDDEC2_Params viddecParams;
  int32_t displayDelay;     // 0: a picture is shown as soon as the order allows
  int32_t hdvicpHandle;     // unused here
  uint8_t resetHDVICPeveryFrame;
  uint8_t pad[3];
  int32_t levelLimit;       // highest level_idc accepted
  int32_t frameOrder;       // 1: display order
  int32_t inputDataMode;    // 1: whole access units
  int32_t sliceFormat;      // 1: byte stream
};
static_assert(sizeof(IH264VDEC_Params) == 56);

struct IH264VDEC_DynamicParams {
  IVIDDEC2_DynamicParams viddecDynamicParams;
  int32_t reserved[3];
};
static_assert(sizeof(IH264VDEC_DynamicParams) == 40);

extern const IH264VDEC_Params H264VDEC_DEFAULT_PARAMS;

// Extended errors: the low 7 bits are the code, bit 15 marks a fatal one.
enum : int32_t {
  IH264VDEC_EX_ERR_UNSUPP_PROFILE_IDC = 5,
  IH264VDEC_EX_ERR_UNSUPP_CHROMA_FORMAT_IDC = 6,
  IH264VDEC_EX_ERR_UNSUPP_RESOLUTION = 13,
  IH264VDEC_EX_ERR_CHANGE_IN_RESO = 21,
  IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION = 36,
  IH264VDEC_EX_ERR_INSUFF_BUFSIZE = 51,
  IH264VDEC_EX_ERR_INV_ARG_IN_PROCESS_CALL = 52,
  IH264VDEC_EX_ERR_INV_ARG_IN_CONTROL_CALL = 55,
  IH264VDEC_EX_ERR_RESOURCE_NOT_INITIALIZED = 57,
  IH264VDEC_EX_ERR_INVALID_DYNAMIC_PARAMS_SIZE = 60,
  IH264VDEC_EX_ERR_WRONG_INPUT_ID = 76,
};
// The name of an extended error by its low 7 bits ("" for 0 and 84 to 127).
const char* h264vdec_error_text(int32_t code);
