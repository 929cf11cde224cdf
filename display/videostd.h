// The video standards of the output: names, picture sizes and nominal rates,
// the CEA-861 timing table, the VESA extension table, the standard to DV
// preset mapping, and the choice of a standard for a picture size and rate.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>

enum VideoStd : int32_t {
  VideoStd_AUTO = 0,
  VideoStd_D1_NTSC = 5,
  VideoStd_D1_PAL = 6,
  VideoStd_480P = 7,
  VideoStd_576P = 8,
  VideoStd_720P_60 = 9,
  VideoStd_720P_50 = 10,
  VideoStd_720P_30 = 11,
  VideoStd_1080I_30 = 12,
  VideoStd_1080I_25 = 13,
  VideoStd_1080P_30 = 14,
  VideoStd_1080P_25 = 15,
  VideoStd_1080P_24 = 16,
  VideoStd_1080P_60 = 18,
  VideoStd_1080P_50 = 19,
  VideoStd_1080I_60 = 20,
  VideoStd_CUSTOM = 21,  // custom timing of an EDID match (no name)
  VideoStd_800x600p_60 = 22,
  VideoStd_800x600p_75 = 23,
  VideoStd_1024x768p_60 = 24,
  VideoStd_1024x768p_75 = 25,
  VideoStd_1152x864p_60 = 26,
  VideoStd_1280x768p_60 = 27,
  VideoStd_1280x800p_60 = 28,
  VideoStd_3064x2040p_10 = 29,
  VideoStd_COUNT = 30,
};

// "VideoStd_1080P_30"; "" for the unnamed values and anything out of range.
const char* videostd_name(int32_t std);
// The picture of a standard of fixed size: 0 with width and height, -1 for
// 0, the unnamed values and anything out of range.
int videostd_resolution(int32_t std, int32_t* width, int32_t* height);
// Installs videostd_resolution as the media framework's size rule
// (BufferGfx_calcDimensions). Start-up, before any display buffer is sized.
void videostd_install_size_rule();

// The nominal rate of a standard in Hz (0 for those without one).
int display_std_fps(int32_t std);
// DV timings' rate in millihertz: pixel clock x 1000 / (htotal x vtotal); 0 when a total is 0.
uint32_t dv_timings_fps(const v4l2_dv_timings& t);

// One record of the CEA-861 timing table.
struct CeaTiming {
  uint16_t htotal, vtotal, width, height;  // width and height per field for interlaced rows
  uint16_t hfp, vfp, hsync, vsync;
  uint32_t pixelclock;  // Hz
  uint32_t flags;       // 0x100 interlaced, 3 positive sync polarities
  const char* name;
  uint32_t preset;
  uint32_t vic;
};
// The table, ended by an all-zero record.
extern const CeaTiming kCeaTimings[19];

// One row of the VESA extension table.
struct VesaMode {
  int32_t std, width, height, refresh, interlaced, htotal, vtotal, hfp, vfp, hsync, vsync;
};
constexpr int kVesaModeCount = 7;
extern const VesaMode kVesaModes[kVesaModeCount];
// The row of a standard above 21, nullptr for others.
const VesaMode* vesa_mode_of_std(int32_t std);

// The DV preset of a standard on the preset path (0 for those without one).
uint32_t videostd_dv_preset(int32_t std);
// Picture and rate of a DV preset: false for presets without one.
bool dv_preset_picture(uint32_t preset, int* width, int* height, bool* interlaced);
int dv_preset_rate(uint32_t preset);  // Hz (59 for 59.94)

// The standard for a picture (field 1 progressive, others interlaced; rate in millihertz).
int32_t get_std_from_mode(int width, int height, int field, int rate);
