// The settings record: one packed, little-endian block of 1208 bytes stored
// whole in flash. Every offset and width is a persisted format.
#pragma once

#include <cstddef>
#include <cstdint>

// Burn-in text settings of one channel (172 bytes).
struct __attribute__((packed)) OsdTextSettings {
  // The widths 1+1+1+1+4+4 put x at 4 and message at 12, and 12 + 160 gives the 172 bytes asserted
  // below.
  uint8_t enabled;      // font: 0 off, 1 8x13, 2 16x16, 3 19x32, 4 38x64
  uint8_t transparent;  // background style
  uint8_t date_format;
  uint8_t time_format;
  int32_t x;
  int32_t y;
  char message[160];    // text template, NUL-terminated
};
// The asserts pin the layout, so a change to any width or offset fails to compile instead of
// misreading blocks already stored.
static_assert(sizeof(OsdTextSettings) == 172);
static_assert(offsetof(OsdTextSettings, x) == 4);
static_assert(offsetof(OsdTextSettings, message) == 12);

// One encoder channel's settings (204 bytes).
struct __attribute__((packed)) ChannelParams {
  // A 0 in either width or height makes the resolution text read back as "auto".
  uint16_t width;         // 0 = follow the capture input
  uint16_t height;
  uint32_t bit_rate;
  uint8_t stream_mode;    // a StreamMode
  uint8_t flip;
  uint8_t gop_size;
  uint8_t frame_rate;     // decimation: encode every n-th input frame (0 counts as 1)
  uint8_t jpeg_quality;
  uint8_t aspect_ratio;   // 0 none, 1 4:3, 2 16:9
  uint8_t rate_mode;
  uint8_t interlaced;
  uint8_t intra_frame_qp;
  uint8_t inter_p_frame_qp;
  uint8_t unnamed18;      // 1 in the defaults
  uint8_t h264_level;     // level_idc
  uint8_t h264_profile;   // profile_idc
  uint8_t rtmp_audio;
  uint8_t slice_mode;
  uint8_t unnamed23;
  // Capture crop rectangle of the output fed by this channel (no parameter names it).
  uint16_t crop_x;
  uint16_t crop_y;
  uint16_t crop_width;
  uint16_t crop_height;
  // The burn-in text sits at 32, after the 8-byte crop rectangle at 24, and 32 + 172 gives 204.
  OsdTextSettings osd;
};
static_assert(sizeof(ChannelParams) == 204);
static_assert(offsetof(ChannelParams, bit_rate) == 4);
static_assert(offsetof(ChannelParams, stream_mode) == 8);
static_assert(offsetof(ChannelParams, h264_level) == 19);
static_assert(offsetof(ChannelParams, slice_mode) == 22);
static_assert(offsetof(ChannelParams, crop_x) == 24);
static_assert(offsetof(ChannelParams, crop_height) == 30);
static_assert(offsetof(ChannelParams, osd) == 32);

// One of four secondary overlay entries: 1 + 1 + 2 + 2 = 6 bytes.
struct __attribute__((packed)) SecondaryOverlayParams {
  uint8_t font;
  uint8_t background;
  // These positions are unsigned 16-bit values, unlike the signed 32-bit x and y of
  // OsdTextSettings.
  uint16_t x;
  uint16_t y;
};
static_assert(sizeof(SecondaryOverlayParams) == 6);

// "Audio.MonoMode": which input channel a one-channel recording carries.
enum AudioMonoMode : uint8_t {
  // Mixes the two channels by averaging, e.g. samples 100 and 200 give 150.
  kAudioMonoBoth = 0,  // the average of the two
  kAudioMonoRight = 1,
  kAudioMonoLeft = 2,
};

// Packed, so no padding is inserted and the struct maps directly onto the 1208 stored bytes.
// Multi-byte fields use the host's byte order, which matches the stored little-endian form on a
// little-endian host.
struct __attribute__((packed)) ParamBlock {
  uint32_t size;        // 1208
  uint32_t crc;         // CRC-32/MPEG-2 of the first size bytes with this field 0
  uint32_t save_count;  // one more with every save
  // Alarms
  uint8_t gpio_alarm_enabled;
  uint8_t gpio_in_trig_level;
  uint8_t gpio_out_default;
  uint8_t unnamed15;
  // Sits at 16, after the four single alarm bytes at 12..15.
  uint32_t alarm_timeout;
  uint8_t vlock_alarm_enabled;
  uint8_t vlock_threshold;
  // Pads the alarm group out to 24, where video[0] starts.
  uint8_t unnamed22[2];
  // Two channels of 204 bytes: video[0] at 24, video[1] at 228, and the audio group at 24 + 408 =
  // 432.
  ChannelParams video[2];
  // Audio
  uint8_t audio_volume_left;
  uint8_t audio_volume_right;
  uint8_t audio_agc_left;
  uint8_t audio_agc_right;
  uint8_t audio_input;
  uint8_t audio_out_volume_left;
  uint8_t audio_out_volume_right;
  uint8_t audio_channels;
  uint8_t audio_mono_mode;  // an AudioMonoMode
  // Keeps audio_bit_rate at 444.
  uint8_t unnamed441[3];
  uint32_t audio_bit_rate;
  uint32_t audio_sample_rate;
  uint8_t audio_mute;
  uint8_t unnamed453[3];
  // Capture
  uint8_t capture_standard;  // a VideoStd
  uint8_t capture_interpolate;
  uint8_t capture_brightness;
  uint8_t capture_saturation;
  // Signed, unlike the other capture settings.
  int8_t capture_hue;
  uint8_t capture_contrast;
  uint8_t capture_input;
  uint8_t unnamed463;
  // Display
  uint8_t display_standard;  // a VideoStd
  uint8_t display_mode;      // a DisplayMode
  uint8_t display_output;
  uint8_t unnamed467;
  uint16_t display_udp_port;
  uint8_t display_stream_format;
  uint8_t display_start_mode;
  // 80 bytes at 472, so display_osd runs from 552 to 724.
  char display_url[80];
  OsdTextSettings display_osd;
  uint8_t motion_vector_stream;
  // Puts recording_filename at 768, that is 724 + 1 + 43.
  uint8_t unnamed725[43];
  // Recording
  char recording_filename[80];
  uint32_t recording_segments;
  uint32_t recording_duration;
  uint8_t recording_source;
  uint8_t recording_duration_mode;
  uint8_t recording_start_mode;
  uint8_t recording_format;
  // 32 bytes at 860, ending at 892 where recording_storage_device sits.
  char recording_directory[32];
  uint8_t recording_storage_device;
  uint8_t recording_seek_amount;
  uint8_t recording_mute_at_start;
  // Rounds the recording group up to 896 for serial_baud_rate.
  uint8_t unnamed895;
  // Serial
  uint32_t serial_baud_rate;
  uint32_t serial_interval;
  uint8_t serial_start_mode;
  uint8_t serial_stream_id;
  uint8_t unnamed906[2];
  uint32_t serial_tcp_port;
  // Keys and user interface
  uint8_t keys_map[9];
  uint8_t keys_menu_back_option;
  uint8_t dvr_splash_screen_time;
  // Five lines of 40 bytes: 923 + 200 = 1123, the unnamed byte after them.
  char dvr_overlay_text[5][40];
  uint8_t unnamed1123;
  uint8_t dvr_disable_ext_ports;
  // 20 bytes at 1125..1144; the two single bytes after them put developer_mode at 1147.
  char dvr_language[20];
  uint8_t dvr_snapshot_duration;
  uint8_t dvr_hide_params_menu;
  uint8_t developer_mode;
  uint8_t dvr_snapshot_overlay_disable;
  uint8_t dvr_recording_show;
  // Four 16-bit positions from 1150, after the single bytes at 1148 and 1149, ending at 1158 where
  // dvr_menu_alpha sits.
  uint16_t dvr_status_x;
  uint16_t dvr_status_y;
  uint16_t dvr_pal_status_x;
  uint16_t dvr_pal_status_y;
  uint8_t dvr_menu_alpha;
  uint8_t dvr_status_icons;
  uint8_t dvr_copy_or_move;
  uint8_t dvr_esc_disabled;
  uint8_t dvr_audio_passthru;
  uint8_t dvr_group_select;
  uint8_t dvr_audio_cfg;
  uint8_t privacy_left;
  uint8_t privacy_top;
  uint8_t privacy_width;
  uint8_t privacy_height;
  uint8_t serial_parity;
  uint8_t dvr_disable_overlay_on_boot;
  uint8_t dvr_primary_overlay_font_size;
  // Four 6-byte entries at 1172 fill 24 bytes, up to dvr_allow_modes at 1196.
  SecondaryOverlayParams dvr_secondary_overlay[4];
  uint32_t dvr_allow_modes;
  uint8_t capture_force_input_mode;
  uint8_t dvr_keyboard_layout;
  uint8_t capture_color_killer;
  uint8_t dvr_menu_text_size;
  uint8_t capture_force_input_mode2;
  // Brings the block to 1208: capture_force_input_mode2 at 1204 plus these three bytes.
  uint8_t unnamed1205[3];
};

constexpr uint32_t kParamBlockSize = 1208;
// Adding or widening a field shifts every later offset and the total size, and these asserts
// reject that; the unnamed bytes are the room left inside the layout.
static_assert(sizeof(ParamBlock) == kParamBlockSize);
static_assert(offsetof(ParamBlock, save_count) == 8);
static_assert(offsetof(ParamBlock, alarm_timeout) == 16);
static_assert(offsetof(ParamBlock, video) == 24);
static_assert(offsetof(ParamBlock, video) + sizeof(ChannelParams) == 228);
static_assert(offsetof(ParamBlock, audio_volume_left) == 432);
static_assert(offsetof(ParamBlock, audio_bit_rate) == 444);
static_assert(offsetof(ParamBlock, audio_sample_rate) == 448);
static_assert(offsetof(ParamBlock, audio_mute) == 452);
static_assert(offsetof(ParamBlock, capture_standard) == 456);
static_assert(offsetof(ParamBlock, capture_hue) == 460);
static_assert(offsetof(ParamBlock, capture_input) == 462);
static_assert(offsetof(ParamBlock, display_standard) == 464);
static_assert(offsetof(ParamBlock, display_udp_port) == 468);
static_assert(offsetof(ParamBlock, display_url) == 472);
static_assert(offsetof(ParamBlock, display_osd) == 552);
static_assert(offsetof(ParamBlock, motion_vector_stream) == 724);
static_assert(offsetof(ParamBlock, recording_filename) == 768);
static_assert(offsetof(ParamBlock, recording_segments) == 848);
static_assert(offsetof(ParamBlock, recording_source) == 856);
static_assert(offsetof(ParamBlock, recording_directory) == 860);
static_assert(offsetof(ParamBlock, recording_storage_device) == 892);
static_assert(offsetof(ParamBlock, serial_baud_rate) == 896);
static_assert(offsetof(ParamBlock, serial_start_mode) == 904);
static_assert(offsetof(ParamBlock, serial_tcp_port) == 908);
static_assert(offsetof(ParamBlock, keys_map) == 912);
static_assert(offsetof(ParamBlock, keys_menu_back_option) == 921);
static_assert(offsetof(ParamBlock, dvr_overlay_text) == 923);
static_assert(offsetof(ParamBlock, dvr_disable_ext_ports) == 1124);
static_assert(offsetof(ParamBlock, dvr_language) == 1125);
static_assert(offsetof(ParamBlock, developer_mode) == 1147);
static_assert(offsetof(ParamBlock, dvr_status_x) == 1150);
static_assert(offsetof(ParamBlock, dvr_menu_alpha) == 1158);
static_assert(offsetof(ParamBlock, privacy_left) == 1165);
static_assert(offsetof(ParamBlock, serial_parity) == 1169);
static_assert(offsetof(ParamBlock, dvr_disable_overlay_on_boot) == 1170);
static_assert(offsetof(ParamBlock, dvr_secondary_overlay) == 1172);
static_assert(offsetof(ParamBlock, dvr_allow_modes) == 1196);
static_assert(offsetof(ParamBlock, capture_force_input_mode) == 1200);
static_assert(offsetof(ParamBlock, capture_force_input_mode2) == 1204);

// The defaults: size 1208, CRC 0, save count 0 and the table's default values.
extern const ParamBlock kParamDefaults;
