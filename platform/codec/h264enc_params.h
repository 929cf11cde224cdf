// Inside the H.264 encoder: checking the caller's records and turning them
// into libx264 parameters.
#pragma once

#include <cstdint>

#include <x264.h>

#include "platform/codec/h264venc.h"

// The records as the encoder keeps them: always the extended forms (a base
// record from the caller is completed from the defaults).
struct H264EncConfig {
  IH264VENC_Params create;
  IH264VENC_DynamicParams dyn;
  IH264VENC_VUIParams vui;
  bool vui_given;
};

// Creation record check; 0 or the extended error.
int32_t h264enc_check_create(const IVIDENC1_Params* params, IH264VENC_Params* out);
// Run-time record check against the creation record; 0 or the extended error.
// Completes a base record from the defaults and copies the VUI block.
int32_t h264enc_check_dynamic(const IH264VENC_Params& create, const IVIDENC1_DynamicParams* params,
                              IH264VENC_DynamicParams* out, IH264VENC_VUIParams* vui, bool* vui_given);

// Whether the input is interlaced: frames of two woven fields.
bool h264enc_interlaced(const H264EncConfig& cfg);
// Whether interlaced frames carry a picture timing SEI (pic_struct).
bool h264enc_pic_struct(const H264EncConfig& cfg);
// Frame rate as a fraction (reduced): the VUI timing words when given, else
// the target frame rate.
void h264enc_picture_rate(const H264EncConfig& cfg, uint32_t* num, uint32_t* den);
// Whether the NAL units go to the slice callback.
bool h264enc_slice_output(const H264EncConfig& cfg);

// Luma samples coded per second.
double h264enc_pixel_rate(const H264EncConfig& cfg);
// The highest pixel rate coded with the slower of the two speeds (half of 1080p30's).
constexpr double kH264VeryfastMaxPixelRate = 1920.0 * 1080 * 30 / 2;
// The libx264 preset for the configuration: the encoding preset asked for,
// or the speed the picture size and rate need.
const char* h264enc_preset(const H264EncConfig& cfg);
// Fills a libx264 parameter record (interlaced input with the field captured
// first: top when tff); 0, or -1 when libx264 refuses a preset.
int h264enc_x264_params(const H264EncConfig& cfg, bool tff, x264_param_t* p);
