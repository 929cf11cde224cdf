// The H.264 encoder "h264enc": its extended creation, run-time, VUI and
// argument records, their default values and its extended-error codes.
//
// What the encoder makes: an Annex B byte stream with 4-byte start codes on
// every NAL unit, a sequence and a picture parameter set before every IDR
// picture, no access unit delimiters and no SEI but the picture timing SEI of
// interlaced frames (below). No B pictures: one picture
// out for every picture in. In whole-frame mode (outputDataMode
// IVIDEO_ENTIREFRAME) a picture is one slice written into the caller's output
// buffer; a picture larger than that buffer fails its process call and the
// next picture is an IDR. In slice mode (sliceMode 3, sliceSize macroblock
// rows per slice) every NAL unit is handed to putDataGetSpaceFxn as soon as it
// is written; a callback result of -1 drops the rest of the picture and the
// next picture is an IDR.
//
// Rate control (rateControlPreset IVIDEO_USER_DEFINED, by rcAlgo):
//   0, 5     constant bit rate: targetBitRate, buffer of maxDelay ms;
//   1, 3, 6  variable bit rate: targetBitRate on average, peaks limited to
//            maxBitrateCVBR over maxDelay ms;
//   2        average bit rate without a buffer limit;
//   4        fixed quantisers intraFrameQP and interPFrameQP.
// IVIDEO_LOW_DELAY is rcAlgo 0, IVIDEO_STORAGE and IVIDEO_TWOPASS rcAlgo 1,
// IVIDEO_NONE fixed quantisers. Quantisers stay within the lowest of rcQMin
// and rcQMinI and the highest of rcQMax and rcQMaxI.
//
// Interlaced input (inputContentType IVIDEO_INTERLACED): each process call
// takes one frame of the full input height with its two fields woven line by
// line, and codes it as an interlaced frame (its fields kept apart where they
// differ); topFieldFirstFlag of the call says which field was captured first.
// A change of that order takes a new IDR. With enablePicTimSEI and the VUI
// block's picStructPresentFlag every frame carries a picture timing SEI that
// states the order. There is no field-picture coding: a frame is always coded
// whole. The picture rate is timeScale / (2 x numUnitsInTicks) whatever the
// content: a tick is a field.
#pragma once

#include <cstdint>

#include "platform/codec/videnc1.h"
#include "platform/codec/xdm.h"

enum : int32_t { IH264_BASELINE_PROFILE = 66, IH264_MAIN_PROFILE = 77, IH264_HIGH_PROFILE = 100 };
enum : int32_t { IH264_SLICEMODE_NONE = 0, IH264_SLICEMODE_ROWS = 3 };
enum : int32_t { IH264_NALSTREAM = 0, IH264_BYTESTREAM = 1 };

struct IH264VENC_Params {
  IVIDENC1_Params videncParams;
  int32_t profileIdc;
  int32_t levelIdc;  // 9 stands for level 1b
  int32_t Log2MaxFrameNumMinus4;
  int32_t ConstraintSetFlag;
  int32_t entropyMode;  // 0 CAVLC, 1 CABAC
  int32_t transform8x8FlagIntraFrame;
  int32_t transform8x8FlagInterFrame;
  int32_t enableVUIparams;
  int32_t meAlgo;
  int32_t seqScalingFlag;  // 1: the standard's default scaling matrices
  int32_t encQuality;
  int32_t enableARM926Tcm;
  int32_t enableDDRbuff;
  int32_t sliceMode;
  int32_t numTemporalLayers;
  int32_t svcSyntaxEnable;
  int32_t EnableLongTermFrame;
  int32_t outputDataMode;
  int32_t sliceFormat;
};
static_assert(sizeof(IH264VENC_Params) == 124);

// The VUI block, one 32-bit word per syntax element in the order of the
// standard's VUI syntax.
struct IH264VENC_VUIParams {
  int32_t aspectRatioInfoPresentFlag;
  int32_t overscanInfoPresentFlag;
  int32_t overscanAppropriateFlag;
  int32_t videoSignalTypePresentFlag;
  int32_t videoFormat;
  int32_t videoFullRangeFlag;
  int32_t colourDescriptionPresentFlag;
  int32_t colourPrimaries;
  int32_t transferCharacteristics;
  int32_t matrixCoefficients;
  int32_t timingInfoPresentFlag;
  int32_t numUnitsInTicks;
  int32_t timeScale;
  int32_t fixedFrameRateFlag;
  int32_t nalHrdParameterspresentFlag;
  int32_t picStructPresentFlag;
  int32_t bitstreamRestrictionFlag;
};
static_assert(sizeof(IH264VENC_VUIParams) == 68);

struct IH264VENC_DynamicParams {
  IVIDENC1_DynamicParams videncDynamicParams;
  int32_t sliceSize;  // macroblock rows per slice in slice mode
  int32_t airRate;
  int32_t intraFrameQP;
  int32_t interPFrameQP;
  int32_t initQ;
  int32_t rcQMax;
  int32_t rcQMin;
  int32_t rcQMaxI;
  int32_t rcQMinI;
  int32_t rcAlgo;
  int32_t maxDelay;  // milliseconds
  int32_t aspectRatioX;
  int32_t aspectRatioY;
  int32_t lfDisableIdc;
  int32_t enableBufSEI;
  int32_t enablePicTimSEI;
  int32_t perceptualRC;
  int32_t idrFrameInterval;
  int32_t mvSADoutFlag;
  int32_t resetHDVICPeveryFrame;
  int32_t enableROI;
  int32_t metaDataGenerateConsume;
  int32_t maxBitrateCVBR;  // bit/s
  int32_t interlaceRefMode;
  int32_t enableGDR;
  int32_t GDRduration;
  int32_t GDRinterval;
  int32_t LongTermRefreshInterval;
  int32_t UseLongTermFrame;
  int32_t SetLongTermFrame;
  IH264VENC_VUIParams* VUI_Buffer;  // nullptr: the default VUI block
  void* CustomScaleMatrix_Buffer;
  int32_t CVBRsensitivity;
  int32_t CVBRminbitrate;
  int32_t LBRmaxpicsize;
  int32_t LBRminpicsize;
  int32_t LBRskipcontrol;
  int32_t reserved0;
  int32_t reserved1;
  XDM_DataSyncPutGetFxn putDataGetSpaceFxn;
  XDM_DataSyncHandle dataSyncHandle;
};
// 212 bytes with the board's 32-bit pointers; the host's pointers are wider.
static_assert(sizeof(IH264VENC_DynamicParams) == (sizeof(void*) == 4 ? 212 : 232));

struct IH264VENC_InArgs {
  IVIDENC1_InArgs videncInArgs;
  int32_t timeStamp;
  int32_t insertUserData;
  int32_t lengthUserData;
  int32_t numOutputDataUnits;
  int32_t reserved[31];
};
static_assert(sizeof(IH264VENC_InArgs) == 152);

struct IH264VENC_OutArgs {
  IVIDENC1_OutArgs videncOutArgs;
  int32_t numNalUnits;  // NAL units written (sequence and picture parameter sets included)
  int32_t numSlices;
  int32_t frameQP;  // the quantiser the rate control chose for the picture
  int32_t reserved[20];
};
static_assert(sizeof(IH264VENC_OutArgs) == 128);

struct IH264VENC_Status {
  IVIDENC1_Status videncStatus;
};
static_assert(sizeof(IH264VENC_Status) == 156);

// The library's default records: what every caller's record starts from.
extern const IH264VENC_Params H264VENC_DEFAULT_PARAMS;
extern const IH264VENC_DynamicParams H264VENC_DEFAULT_DYNAMICPARAMS;
extern const IH264VENC_VUIParams H264VENC_DEFAULT_VUIPARAMS;

// Extended errors and warnings (XDM bits in the high byte).
enum : int32_t {
  IH264VENC_WARN_LEVELIDC = 0x2000,            // 8192: the level is too low for the stream
  IH264VENC_WARN_RATECONTROLPRESET = 0x4000,   // 16384: unknown preset, rcAlgo 1 used
  IH264VENC_ERR_INPUTBUF = 0x8006,             // input descriptor or buffers unusable
  IH264VENC_ERR_OUTPUTBUF = 0x8007,            // the picture does not fit the output space
  IH264VENC_ERR_DATASYNC = 0x8008,             // the slice output refused: picture cut short
  IH264VENC_ERR_ENCODE = 0x8009,               // the encoder failed
  IH264VENC_ERR_NOTCONFIGURED = 0x800A,        // process before XDM_SETPARAMS
  IH264VENC_ERR_ARGS = 0x800B,                 // argument record of an unknown size
  IH264VENC_ERR_PARAMSIZE = 0xA001,            // parameter record of an unknown size
  IH264VENC_ERR_PROFILEIDC = 0xA002,
  IH264VENC_ERR_CHROMAFORMAT = 0xA003,
  IH264VENC_ERR_MAXSIZE = 0xA004,
  IH264VENC_ERR_INPUTWIDTH = 0xA005,
  IH264VENC_ERR_INPUTHEIGHT = 0xA006,
  IH264VENC_ERR_CAPTUREWIDTH = 0xA007,
  IH264VENC_ERR_FRAMERATE = 0xA008,
  IH264VENC_ERR_BITRATE = 0xA009,
  IH264VENC_ERR_QPRANGE = 0xA00A,
  IH264VENC_ERR_SLICEMODE = 0xA00B,
  IH264VENC_ERR_INTERFRAMEINTERVAL = 0xA00C,
  IH264VENC_ERR_PIXELRANGE = 0xA01A,           // 40986
  IH264VENC_ERR_TIMESCALE = 0xA01B,            // 40987
  IH264VENC_ERR_NUMUNITSINTICKS = 0xA01C,      // 40988
  IH264VENC_ERR_LEVEL_NOT_FOUND = 0xA028,      // 41000
};
// The name of an extended error or warning; nullptr for a code the encoder
// never reports.
const char* h264venc_error_text(int32_t code);
