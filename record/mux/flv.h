// FLV (Flash Video, version 1) writer for the stream modes that carry H.264
// (and AAC) in FLV: the file header with its onMetaData script tag, the AVC
// sequence header built from a key frame's parameter sets, and one tag per
// frame. Every write is told the room left in its destination and writes
// nothing when its output would not fit.
//
// Pictures are Annex B access units: every NAL unit of a picture goes into
// its tag behind a 4-byte length. Sound frames may come with their ADTS
// header: a tag carries the raw frame, and the first one's header gives the
// AudioSpecificConfig that goes out in front of it.
#pragma once

#include <cstdint>
#include <span>

#include "record/mux/container.h"

// An FLV writer's set-up: what its onMetaData says.
struct FlvMuxSetup {
  uint32_t audio_codec_id;  // 10 AAC, 0 no audio
  double audio_data_rate;
  double audio_sample_rate;
  uint32_t audio_sample_size;
  uint32_t stereo;
  uint8_t aac_packet_type;
  uint32_t video_codec_id;  // 7 AVC
  double video_data_rate;
  double frame_rate;
  uint32_t width;
  uint32_t height;
  uint32_t avc_packet_type;
};

// The set-up for these streams: H.264 at a fixed nominal 640x480 and 29.97
// frames per second, and AAC stereo at 48 kHz when there is sound.
FlvMuxSetup flv_mux_setup(const MuxStreamParams& streams);

// The most bytes the file header and its onMetaData tag take, an AAC
// sequence-header tag, an AVC sequence-header tag and the framing of a
// picture's tag.
constexpr uint32_t kFlvHeaderBytes = 277;
constexpr uint32_t kFlvAacConfigBytes = 19;
constexpr uint32_t kFlvAvcConfigBytes = 276;
constexpr uint32_t kFlvVideoTagFraming = 20;

struct FlvMuxState {
  uint32_t audio_codec_id;  // FLV SoundFormat: 10 AAC, 0 no audio
  double audio_data_rate;
  double audio_sample_rate;
  uint32_t audio_sample_size;
  uint32_t stereo;
  uint32_t audio_timestamp;  // ms
  uint32_t video_codec_id;   // FLV CodecID: 7 AVC
  double video_data_rate;
  uint32_t width, height;
  double frame_rate;
  uint32_t video_timestamp;  // ms
  uint8_t audio_tag_header;  // first data byte of every audio tag
  uint8_t aac_packet_type;   // 0 sequence header, 1 raw frame
  uint32_t avc_packet_type;  // 0 sequence header, 1 NAL units
  uint32_t video_frame_type; // 1 key frame, 2 inter frame
  int32_t composition_time;
  uint8_t aac_config_sent;   // the AudioSpecificConfig went out
};

FlvMuxState* flvmux_alloc();
void flvmux_free(FlvMuxState* s);

// Each returns the bytes written, or -1 (nothing written) when they do not fit in dest.
int flvmux_write_header(FlvMuxState* s, std::span<uint8_t> dest);
// One tag of type 8 (audio) or 9 (video), any other type only its 11-byte
// header before the data, with its previous-tag size behind.
int flvmux_write_tag(FlvMuxState* s, uint8_t type, std::span<uint8_t> dest, const uint8_t* data, uint32_t len);
// The AVC sequence header from the parameter sets that lead the picture;
// *data and *len move past them.
int flvmux_write_avc_config(FlvMuxState* s, std::span<uint8_t> dest, const uint8_t** data, uint32_t* len);

// AMF0 number (marker and big-endian double): 9 bytes. String (16-bit
// length and bytes, no marker): length + 2.
uint32_t amf_write_number(uint8_t* dest, double value);
uint32_t amf_write_string(uint8_t* dest, const char* text);
