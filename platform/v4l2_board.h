// Requests, events and records of this board's video drivers that the host's
// Linux UAPI headers lack: the previewer's and resizer's private
// configuration requests, the input decoders' private events and status bits,
// the resizer's line-count (slice) events and the legacy DV presets. The
// program and the board's drivers (here the simulated board's) both use these definitions.
//
// The board's drivers are 32-bit: a record that carries a user pointer is 8
// bytes there (a chain flag or mode word, a 16-bit length and a pointer). On
// this host the same record has its natural 64-bit layout, and the request
// codes keep the numbers the drivers answer to, so those codes are spelled out
// with the drivers' record size instead of sizeof.
#pragma once

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cstdint>

// ---------------------------------------------------------------------------
// Legacy DV presets (removed from the host's headers). The AHD decoder takes
// its forced input mode as a preset number; the video output takes the
// standard presets below.

struct v4l2_dv_preset {
  uint32_t preset;
  uint32_t reserved[4];
};
static_assert(sizeof(v4l2_dv_preset) == 20);

struct v4l2_dv_enum_preset {
  uint32_t index;
  uint32_t preset;
  uint8_t name[32];
  uint32_t width;
  uint32_t height;
  uint32_t reserved[4];
};
static_assert(sizeof(v4l2_dv_enum_preset) == 64);

#ifndef VIDIOC_ENUM_DV_PRESETS
#define VIDIOC_ENUM_DV_PRESETS _IOWR('V', 83, struct v4l2_dv_enum_preset)
#define VIDIOC_S_DV_PRESET _IOWR('V', 84, struct v4l2_dv_preset)
#define VIDIOC_G_DV_PRESET _IOWR('V', 85, struct v4l2_dv_preset)
#define VIDIOC_QUERY_DV_PRESET _IOR('V', 86, struct v4l2_dv_preset)
#endif

#define V4L2_DV_INVALID 0
#define V4L2_DV_480P59_94 1
#define V4L2_DV_576P50 2
#define V4L2_DV_720P24 3
#define V4L2_DV_720P25 4
#define V4L2_DV_720P30 5
#define V4L2_DV_720P50 6
#define V4L2_DV_720P59_94 7
#define V4L2_DV_720P60 8
#define V4L2_DV_1080I29_97 9
#define V4L2_DV_1080I30 10
#define V4L2_DV_1080I25 11
#define V4L2_DV_1080I50 12
#define V4L2_DV_1080I60 13
#define V4L2_DV_1080P24 14
#define V4L2_DV_1080P25 15
#define V4L2_DV_1080P30 16
#define V4L2_DV_1080P50 17
#define V4L2_DV_1080P60 18

// ---------------------------------------------------------------------------
// Input decoders ("adv7842 1-0020", "tp2825 1-0044").

constexpr uint8_t kAdv7842I2cAddr = 0x20;
constexpr uint8_t kTp2825I2cAddr = 0x44;

// Private events of the decoder sub-device.
constexpr uint32_t kDecoderEventHotplug = V4L2_EVENT_PRIVATE_START + 1;       // cable state
constexpr uint32_t kDecoderEventSourceChange = V4L2_EVENT_PRIVATE_START + 2;  // signal came, went or changed
constexpr uint32_t kDecoderEventAudioChange = V4L2_EVENT_PRIVATE_START + 3;   // audio stream changed
constexpr uint32_t kDecoderEventAudioRate = V4L2_EVENT_PRIVATE_START + 5;     // digital audio rate known
static_assert(kDecoderEventSourceChange == 0x08000002 && kDecoderEventAudioRate == 0x08000005);

// Bits 12-13 of an input's V4L2 status word: the analog HD signal type.
constexpr uint32_t kInputStatusTypeShift = 12;
constexpr uint32_t kInputStatusTypeMask = 0x3000;
constexpr uint32_t kSignalTypeAhd = 1;
constexpr uint32_t kSignalTypeTvi = 2;
constexpr uint32_t kSignalTypeCvi = 3;

// The decoder register that tells whether the incoming video is interlaced (bit 3).
constexpr uint32_t kAdv7842RegInterlace = 0x12;
constexpr uint32_t kAdv7842InterlaceBit = 0x08;

// ---------------------------------------------------------------------------
// Resizer line-count events: subscribed with the slice height as the event
// id; data words (uint32_t) are buffer index, line count reached, end-of-frame
// flag and the 90 kHz time.

constexpr uint32_t kRszEventOutputA = V4L2_EVENT_PRIVATE_START + 1;  // RSZ_INT_CYC_RZA_EVENT
constexpr uint32_t kRszEventOutputB = V4L2_EVENT_PRIVATE_START + 2;  // RSZ_INT_CYC_RZB_EVENT
static_assert(kRszEventOutputA == 0x08000001 && kRszEventOutputB == 0x08000002);

struct RszSliceEventData {
  uint32_t buffer_index;
  uint32_t line_count;
  uint32_t end_of_frame;
  uint32_t time_90k;
};
static_assert(sizeof(RszSliceEventData) <= sizeof(v4l2_event::u.data));

// ---------------------------------------------------------------------------
// Previewer (sub-device "DAVINCI PREVIEWER").

// Passed to the set and get configuration requests: chain flag (1 = continuous
// mode behind the front end), length of the record (0 asks for the defaults)
// and the record.
struct prv_channel_config {
  uint32_t oper_mode;
  uint16_t len;
  void* config;
};

// The previewer's configuration in continuous mode (52 bytes).
struct prv_continuous_config {
  uint8_t input_source;     // 0 front end
  uint8_t bypass;           // 1 = YUV in, no Bayer processing
  uint8_t input_format;     // 0 YUV 4:2:2
  uint8_t output_format;    // 0 YUV 4:2:2
  uint16_t input_width;
  uint16_t input_height;
  uint16_t line_length;
  uint16_t reserved0;
  uint32_t gain_r, gain_gr, gain_gb, gain_b;
  uint32_t offset_luma;
  uint32_t offset_chroma;
  uint8_t averager;
  uint8_t reserved1[3];
  uint32_t reserved2[3];
};
static_assert(sizeof(prv_continuous_config) == 52);

// One module of the previewer, listed by the enumerate-capabilities request
// (index in, the rest out; fails past the last module).
struct prv_cap {
  uint16_t index;
  uint16_t module_id;
  uint8_t control;          // 1 = has parameters
  uint8_t path;             // 0 continuous, 1 single shot, 2 both
  uint16_t reserved;
  char version[32];
  char module_name[32];
  uint32_t reserved2[5];
};
static_assert(sizeof(prv_cap) == 92);

// Parameters of one module; no parameter record (len 0, param null) sets its defaults.
struct prv_module_param {
  char version[32];
  uint16_t len;
  uint16_t module_id;
  uint32_t reserved;
  void* param;
};
static_assert(sizeof(prv_module_param) == 48);

constexpr unsigned long PREV_SET_PARAM = _IOWR('P', 3, struct prv_module_param);
constexpr unsigned long PREV_ENUM_CAP = _IOWR('P', 6, struct prv_cap);
constexpr unsigned long PREV_S_CONFIG = _IOC(_IOC_READ | _IOC_WRITE, 'P', 7, 8);
constexpr unsigned long PREV_G_CONFIG = _IOC(_IOC_READ | _IOC_WRITE, 'P', 8, 8);
static_assert(PREV_SET_PARAM == 0xC0305003);
static_assert(PREV_ENUM_CAP == 0xC05C5006);
static_assert(PREV_S_CONFIG == 0xC0085007);
static_assert(PREV_G_CONFIG == 0xC0085008);

// ---------------------------------------------------------------------------
// Resizer (sub-device "DAVINCI RESIZER").

struct rsz_channel_config {
  uint32_t oper_mode;  // chain flag: 1 continuous
  uint16_t len;        // 0 asks for the defaults
  void* config;
};

struct rsz_crop {
  uint32_t left, top, width, height;  // width or height 0: the whole picture
};

struct rsz_output_spec {
  uint8_t enable;
  uint8_t h_flip;
  uint8_t v_flip;
  uint8_t pix_fmt;        // 5 UYVY, 9 NV12 (output 2 only; output 1 follows its node)
  uint32_t width;         // output 2 only
  uint32_t height;        // output 2 only
  uint32_t line_pitch;    // 0: the node's pitch
  uint32_t interp[4];     // vertical and horizontal interpolation type, luma and chroma
  rsz_crop crop;
  uint8_t dscale_en;
  uint8_t h_avg_size;
  uint8_t v_avg_size;
  uint8_t reserved;
};
static_assert(sizeof(rsz_output_spec) == 52);

constexpr uint8_t kRszPixFmtUyvy = 5;
constexpr uint8_t kRszPixFmtNv12 = 9;

// The resizer's configuration in continuous mode (164 bytes).
struct rsz_continuous_config {
  uint32_t input_width;   // read only: the previewer's output
  uint32_t input_height;
  uint32_t yuv_y_min, yuv_y_max, yuv_c_min, yuv_c_max;
  uint32_t reserved0[3];
  rsz_output_spec output1;
  rsz_output_spec output2;
  uint32_t reserved1[6];
};
static_assert(sizeof(rsz_continuous_config) == 164);

constexpr unsigned long RSZ_S_CONFIG = _IOC(_IOC_READ | _IOC_WRITE, 'R', 4, 8);
constexpr unsigned long RSZ_G_CONFIG = _IOC(_IOC_READ | _IOC_WRITE, 'R', 5, 8);
static_assert(RSZ_S_CONFIG == 0xC0085204);
static_assert(RSZ_G_CONFIG == 0xC0085205);

// Widest picture each resizer output writes (half that in down-scale mode).
constexpr uint32_t kRszOutput1MaxWidth = 2176;
constexpr uint32_t kRszOutput2MaxWidth = 1088;

// ---------------------------------------------------------------------------
// Video output ("/dev/video6") and its display encoder ("/dev/v4l-subdev6",
// "ch7038b 1-0078" or "hdmitx 1-0039").

// The output's chroma offset (bytes from the luma plane to the chroma plane of
// an NV12 buffer; 0 for UYVY), a private request of the output driver.
constexpr unsigned long VIDIOC_S_COFST = _IOWR('V', BASE_VIDIOC_PRIVATE + 8, int);
static_assert(VIDIOC_S_COFST == 0xC00456C8);

// The sink's EDID, read through the display encoder: two words the caller
// sets to 0, then the 256 bytes the driver fills.
struct v4l2_board_edid {
  uint32_t reserved[2];
  uint8_t edid[256];
};
static_assert(sizeof(v4l2_board_edid) == 264);
constexpr unsigned long V4L2_G_EDID = _IOWR('a', 5, v4l2_board_edid);
static_assert(V4L2_G_EDID == 0xC1086105);
