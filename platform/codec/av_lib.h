// libavcodec and libavutil, for the codecs built on them (H.264 decoding,
// AAC encoding and decoding). They are loaded when the first such codec is
// created, as the board's codec engine loads its codecs when it is opened,
// not with the program: a process that never creates one never maps them
// nor the hundred libraries they bring in.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

// The calls the codecs make, by their libraries' names.
struct AvLib {
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_find_encoder) avcodec_find_encoder;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::avcodec_send_frame) avcodec_send_frame;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_new_packet) av_new_packet;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer;
  decltype(&::av_frame_make_writable) av_frame_make_writable;
  decltype(&::av_mallocz) av_mallocz;
  decltype(&::av_channel_layout_default) av_channel_layout_default;
  decltype(&::av_channel_layout_copy) av_channel_layout_copy;
  decltype(&::av_log_set_callback) av_log_set_callback;
};

// Loads both libraries once and routes their messages (errors to the
// platform's log, the rest nowhere); false, said once in the log, when they
// cannot be loaded. A codec calls it before it opens.
bool av_lib_load();

// The loaded calls: only after av_lib_load() returned true.
const AvLib& av();
