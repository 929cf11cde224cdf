// Encoder set-up, the computing half: a channel's settings turned into the
// H.264 and JPEG encoders' creation and run-time records (level choice,
// rate-mode table, VUI timing, pixel aspect ratio), the parameter dump and
// the names of the encoders' error codes. No codec is touched here.
#pragma once

#include <cstdint>

#include "platform/codec/h264venc.h"
#include "platform/codec/jpegenc.h"

// Video modes of a channel (`stream_mode_video` of its StreamMode).
enum : int {
  VIDEO_MODE_H264 = 2,
  VIDEO_MODE_JPEG = 3,
  VIDEO_MODE_UYVY = 5,
  VIDEO_MODE_NV12 = 6,
  VIDEO_MODE_Y8 = 7,
  VIDEO_MODE_MPEG4 = 10,
};

// What the set-up reads of a channel: the settings its parameter copy
// derived for this start.
struct EncoderSettings {
  const char* name = "";  // "videoA" or "videoB", for messages
  int max_width = 1920, max_height = 1080;
  int width = 0, height = 0;  // the picture (full frame height for field pictures)
  int pitch = 0;              // bytes per row
  // Capture field order ALTERNATE: the fields, woven in pairs, are coded
  // as interlaced frames (frame_rate is then the field rate).
  bool field_pictures = false;
  bool uyvy = false;            // pixel format UYVY (else NV12)
  int slice_lines = 0;          // 0 whole frames
  int video_mode = VIDEO_MODE_H264;
  int h264_profile = 100, h264_level = 40;
  int jpeg_quality = 90;
  int aspect_ratio = 0;  // 0 none, 1 4:3, 2 16:9
  int gop_size = 30;
  int decimation = 1;  // 0 counts as 1
  int rate_mode = 0;   // 0..6; above 6 the set-up writes 0 back
  int rotation = 0;    // the rotation byte (JPEG: 4 means 90 degrees)
  uint32_t bit_rate = 0;
  int frame_rate = 0;  // millihertz, after decimation
};

// One row of the standard's level limits.
struct H264LevelLimit {
  int level_idc;  // 9 stands for level 1b
  int64_t max_mbps;
  int64_t max_fs;
  int64_t max_br;       // kbit/s
  int64_t max_br_high;  // kbit/s, High profile (x 1.25)
};
extern const H264LevelLimit kH264Levels[16];

struct RateModeRow {
  int rcQMax, rcQMin, rcQMaxI, rcQMinI, rcAlgo;
};
// The row of a rate mode (0..6).
RateModeRow h264_rate_mode(int mode);

// The first level whose limits hold the stream (10 when none does). Field
// pictures count as the interlaced frames they are woven into (frame_rate_mhz
// is then the field rate).
int h264_level_candidate(int width, int height, bool field_pictures, int frame_rate_mhz, uint32_t bit_rate,
                         int profile);
// The level used: the configured one unless the candidate is higher; field
// pictures stay within 21 to 41. Logs the raise.
int h264_choose_level(const EncoderSettings& s);

struct VuiTiming {
  int time_scale;
  int num_units_in_ticks;
  int target_frame_rate;  // millihertz: a multiple of 500, at most 60000
};
// The VUI timing of the encoded rate: 29.97 and 59.94 (before decimation) get
// 1001 units per tick, other rates 500 (both doubled for field pictures, whose
// rate is one of fields: a tick stays a field of the woven frames).
VuiTiming h264_vui_timing(int frame_rate_mhz, int decimation, bool field_pictures);

// The sample aspect ratio of a 4:3 (1) or 16:9 (2) display; 1:1 otherwise.
// Returns whether an aspect ratio is set.
bool h264_pixel_aspect(int aspect_ratio, int width, int height, int* x, int* y);

// The run-time record with its own VUI block: keep it where it is (the
// record points at its block), or call h264_runtime_fixup after copying.
struct H264Runtime {
  IH264VENC_DynamicParams dyn;
  IH264VENC_VUIParams vui;
};
void h264_runtime_fixup(H264Runtime* rt);

// Fills the H.264 creation and run-time records from the settings (logging
// what it chose). A rate mode above 6 is written back as 0.
void h264_build_params(EncoderSettings& s, XDM_DataSyncPutGetFxn slice_output, void* slice_handle,
                       IH264VENC_Params* create, H264Runtime* rt);
// The parameter dump after a refused XDM_SETPARAMS: every field, one a line.
void h264_dump_params(const IH264VENC_Params& create, const IH264VENC_DynamicParams& dyn);

// The JPEG encoder's records for the settings.
void jpeg_build_params(const EncoderSettings& s, IJPEGENC_Params* create, IJPEGENC_DynamicParams* dyn);
// The rotation the JPEG extension asks for from a rotation byte: 4 gives 90,
// 3 gives 180, 7 gives 270, anything else 0.
int jpeg_rotation_degrees(int rotation_byte);

// Texts for messages.
const char* h264ErrorName(int32_t code);
const char* mpeg4ErrorName(int32_t code);
const char* jpegErrorName(int32_t code);
