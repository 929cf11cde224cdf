/*
 * Builds the default parameter block once, at program start. make_defaults zero-fills a
 * ParamBlock, fills both video channels through channel_defaults and then sets the remaining
 * non-zero fields; kParamDefaults holds the result. The store copies from it when loading defaults
 * and when resetting single rows or the keypad layout.
 */
#include <cstring>

#include "core/param_block.h"

namespace {

// Zero-filling first leaves every channel field not named below at 0. The two channels differ only
// in stream mode, bit rate and the interlaced flag.
ChannelParams channel_defaults(uint8_t stream_mode, uint32_t bit_rate, uint8_t interlaced) {
  ChannelParams c;
  std::memset(&c, 0, sizeof c);
  c.bit_rate = bit_rate;
  c.stream_mode = stream_mode;
  c.gop_size = 30;
  c.frame_rate = 1;
  c.jpeg_quality = 90;
  c.interlaced = interlaced;
  c.intra_frame_qp = 23;
  c.inter_p_frame_qp = 23;
  c.unnamed18 = 1;
  c.h264_level = 40;
  c.h264_profile = 100;
  c.rtmp_audio = 1;
  return c;
}

ParamBlock make_defaults() {
  ParamBlock b;
  // The memset also clears padding, so the constant's bytes are fully determined when rows are
  // copied from it byte for byte.
  std::memset(&b, 0, sizeof b);
  b.size = kParamBlockSize;
  b.gpio_in_trig_level = 1;
  b.video[0] = channel_defaults(0, 5000000, 1);
  b.video[1] = channel_defaults(3, 2000000, 0);
  b.audio_input = 2;
  b.audio_out_volume_left = 100;
  b.audio_out_volume_right = 100;
  b.audio_channels = 1;
  b.audio_mono_mode = 1;
  b.audio_bit_rate = 192000;
  b.audio_sample_rate = 48000;
  b.capture_brightness = 128;
  b.capture_saturation = 128;
  b.capture_contrast = 128;
  b.display_standard = 5;
  b.display_mode = 1;
  b.recording_segments = 1;
  b.recording_source = 1;
  b.recording_storage_device = 4;
  b.recording_seek_amount = 10;
  b.serial_baud_rate = 115200;
  b.serial_interval = 1000;
  b.serial_stream_id = 1;
  // Nine key codes. param_validate copies these back when the stored keys_map is all zero.
  const uint8_t keys[9] = {0, 1, 2, 3, 4, 13, 5, 13, 13};
  std::memcpy(b.keys_map, keys, sizeof keys);
  b.dvr_splash_screen_time = 5;
  b.dvr_recording_show = 4;
  b.dvr_status_x = 50;
  b.dvr_status_y = 50;
  b.dvr_pal_status_x = 50;
  b.dvr_pal_status_y = 50;
  b.dvr_menu_alpha = 6;
  b.dvr_primary_overlay_font_size = 2;
  for (auto& o : b.dvr_secondary_overlay) {
    o.font = 2;
    o.background = 0;
    o.x = 150;
    o.y = 100;
  }
  return b;
}

}  // namespace

// Defined at static initialisation. param_load_defaults and copy_default_bytes read it afterwards.
const ParamBlock kParamDefaults = make_defaults();
