// The capture chain on the media controller: finding the entities of
// "/dev/media0", enabling the links between them, opening their nodes,
// setting pad formats, the capture format and the driver buffers of the
// resizer's output nodes, selecting the decoder's input and standard, and the
// previewer's and resizer's private configuration. Every failure is logged
// with the request's name and returned as -1.
#pragma once

#include <linux/media.h>
#include <linux/videodev2.h>

#include <cstdint>

// Flag bits of a CaptureEntity.
constexpr uint32_t kEntityMmap = 0x1;       // memory-mapped buffers (never used here)
constexpr uint32_t kEntityStreaming = 0x2;

// One node of the capture chain.
struct CaptureEntity {
  const char* name = nullptr;          // matched against the media device's entity names
  int fd = -1;                         // -1 while closed
  CaptureEntity* upstream = nullptr;
  media_entity_desc desc = {};         // id 0 until the entity was found
  char path[32] = {};                  // "/dev/v4l-subdevN" or "/dev/videoN" once matched
  uint32_t sink_pad = 0;               // this node's pad fed by the upstream link
  uint32_t upstream_source_pad = 0;    // the upstream entity's pad feeding this node
  v4l2_format* fmt = nullptr;          // capture format record (video nodes only)
  uint32_t frame_size = 0;             // bytes
  uint32_t buf_count = 0;              // driver buffers granted
  uint32_t flags = 0;                  // kEntityMmap, kEntityStreaming
};

// A media-bus format of one pad.
struct MbusFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t code = 0;
  uint32_t field = 0;
  uint32_t colorspace = 0;
};

constexpr uint32_t kMbusYuyv8_1x16 = 0x2011;
constexpr uint32_t kMbusYuyv8_2x8 = 0x2008;
constexpr uint32_t kMbusNv12_1x20 = 0x2013;

// A crop rectangle as the resizer takes it (width or height 0: the whole picture).
struct CaptureCrop {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const CaptureCrop&) const = default;
};

// Finds the entities of node's chain on "/dev/media0", enables the links
// from the most upstream node down to node and opens every chain node whose
// device it finds (nodes already open keep their descriptor). 0 or -1.
int media_setup_chain(CaptureEntity* node);
// Enables the links of node's chain (descriptor of the media device). 0 or -1.
int media_link_chain(int media_fd, CaptureEntity* node);
// Enables one link, first disabling every enabled link that shares exactly
// one of its two pads. 0 or -1.
int media_enable_link(int media_fd, const media_link_desc& link);
// Logs every entity of the media device.
void media_walk_entities(int media_fd);

// Sets the active format of the upstream entity's source pad (source) and of
// node's sink pad (sink); either may be null. 0 or -1.
int subdev_set_pad_format(CaptureEntity* node, const MbusFormat* sink, const MbusFormat* source);
// Sets node's capture format and computes its frame size. 0 or -1.
int format_setup(CaptureEntity* node, uint32_t width, uint32_t height, uint32_t pixfmt, uint32_t bytesperline,
                 uint32_t field);
// Requests count user-pointer buffers; the driver must grant exactly that. 0 or -1.
int buffer_setup(CaptureEntity* node, uint32_t count);
// Releases the buffers and closes the node. 0 or -1 (the node is closed either way).
int capture_node_close(CaptureEntity* node);
// Selects the decoder input (through the capture node) and, for an input
// with standards, the standard: *std 0 reads it from the driver. 0 or -1.
int video_input_setup(int fd, int input, uint64_t* std);

// The previewer's defaults in continuous mode. 0 or -1.
int prv_setup(int fd);
// The resizer's two outputs in continuous mode: formats (null disables output
// 2), flip bits (bit 0 vertical, bit 1 horizontal, bits 2-5 down-scale) and
// crops. 0 or -1.
int rsz_setup(int fd, const v4l2_format* fmt_a, const v4l2_format* fmt_b, uint32_t flip_a, uint32_t flip_b,
              const CaptureCrop& crop_a, const CaptureCrop& crop_b);
// Whether the next rsz_setup resets the resizer to its defaults (tests).
void rsz_reset_once_flag();
// Warns when an output is wider than the resizer can write. 1 when it warned.
int rsz_check_width(int output, uint32_t width, int downscale);

void print_v4l2_format(const v4l2_format* fmt);
void print_capture_formats(int fd);
const char* mbus_code_name(uint32_t code);
