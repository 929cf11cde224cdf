// The shared interface of the capture module: the capture mode each output
// is asked for, the published input values and status word (read together
// through one snapshot), the crop clamp, the decoder's picture controls and
// registers, the input frame-rate read-out, the automatic size of stream B
// and the two capture mutexes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "capture/capture_media.h"
#include "core/param_block.h"

constexpr uint32_t kFourccUyvy = 0x59565955;
constexpr uint32_t kFourccNv12 = 0x3231564E;

// What an output is asked to deliver.
struct CaptureMode {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t pitch = 0;        // bytes per line
  uint32_t pixfmt = 0;       // kFourccUyvy or kFourccNv12
  uint32_t slice_lines = 0;  // 0 = whole frames
  uint32_t field = 0;        // V4L2 field order
  uint32_t rate = 0;         // millihertz
  bool operator==(const CaptureMode&) const = default;
};

// Porches and syncs of the current digital input (all 0 for other inputs and
// during substitute frames).
struct CaptureTimings {
  uint32_t hbackporch = 0;
  uint32_t hsync = 0;
  uint32_t hfrontporch = 0;
  uint32_t vbackporch = 0;
  uint32_t vsync = 0;
  uint32_t vfrontporch = 0;
  bool operator==(const CaptureTimings&) const = default;
};

// Everything the capture thread publishes about its input, taken together.
struct CaptureInputSnapshot {
  int width = 0;            // the front end's frame size (0 until known)
  int height = 0;
  int interlaced = -1;      // 1 interlaced, 0 progressive, -1 not yet known
  int frame_rate = 59940;   // millihertz; the field rate for interlaced inputs
  CaptureTimings timings;
  uint32_t video_status = 0;
  // Whether the capture has looked at its input yet: video_status is its
  // finding once this is set (until then it is 0 whatever the input).
  bool video_status_known = false;
  // The 90 kHz time from which the size, interlace and rate are the input's:
  // pictures captured before it are of the input before.
  uint32_t since = 0;
  CaptureMode mode[2];
  bool mode_changed = false;
};

// The published values, read as one consistent set.
CaptureInputSnapshot captureGetInputSnapshot();
// Publishes size, interlace, rate and timings together (capture thread).
void capture_publish_input(int width, int height, int interlaced, int frame_rate, const CaptureTimings& timings);
// The same with the status word, so that no reader sees a new input with the
// old input's signal lock (captureSetVideoStatus's effect included).
void capture_publish_input_status(int width, int height, int interlaced, int frame_rate,
                                  const CaptureTimings& timings, uint32_t status);
// Back to the start-up values (tests).
void capture_input_reset();

// Capture modes (index 0 output A, 1 output B).
void captureSetMode(int index, uint32_t width, uint32_t height, uint32_t pitch, uint32_t pixfmt, uint32_t slice_lines,
                    uint32_t field, uint32_t rate);
// Copies the entry's words into the pointers given (any may be null).
void captureGetMode(int index, uint32_t* width, uint32_t* height, uint32_t* pitch, uint32_t* pixfmt,
                    uint32_t* slice_lines, uint32_t* field, uint32_t* rate);
CaptureMode capture_mode_get(int index);
bool capture_mode_changed();
// Clears the changed flag (start of a rebuild) and returns both entries as they are then.
void capture_mode_take(CaptureMode out[2]);
const char* capture_field_name(uint32_t field);
const char* capture_format_name(uint32_t pixfmt);

// The input status word: bit 0 signal, bits 1-2 the decoder's signal type.
uint32_t captureGetVideoStatus();
// Stores it and follows bit 0 in the recorder's status word (capture thread).
void captureSetVideoStatus(uint32_t status);
// The status word of an input status (V4L2_IN_ST_* and bits 12-13).
uint32_t capture_status_from_input(uint32_t input_status);

// Stores the request and its copy clamped to the input (in_w x in_h), with y
// and height halved for interlaced input.
void capture_clamp_crop(CaptureCrop* requested, CaptureCrop* clamped, int x, int y, int width, int height, int in_w,
                        int in_h, int interlaced);

// Decoder register access by I2C address (one byte). write: 0 or -1; read: the value or -1.
int decoder_write_reg(int fd, uint8_t i2c_addr, uint32_t reg, uint32_t value);
int decoder_read_reg(int fd, uint8_t i2c_addr, uint32_t reg);
// The same on the decoder the capture thread published (diagnostics).
int captureWriteDecoderReg(uint32_t reg, uint32_t value);
int captureReadDecoderReg(uint32_t reg);
// Publishes the decoder descriptor (-1 closed) and its I2C address (capture thread).
void capture_publish_decoder(int fd, uint8_t i2c_addr);

// The input's frame rate in millihertz from the decoder's frame interval,
// doubled for interlaced input; fallback when the interval is unknown.
int decoder_update_fps(int fd, int interlaced, int fallback);

// Automatic size of stream B from the capture size.
void streamBAutoResolution(int* width, int* height);

// Asks the capture thread to rebuild its pipeline with the current settings.
void captureSettingsChanged();
// The marker captureSettingsChanged posts into the capture event FIFO.
void* capture_settings_marker();

// The two capture mutexes: the pair is taken first then second, released in reverse.
void capture_lock_pair();
void capture_unlock_pair();
void capture_lock_one(int which);
void capture_unlock_one(int which);
int capture_quit_requested();
// 48000, or 0 on boards with the analog HD input.
int capture_digital_audio_rate(int ahd);

// The decoder's picture controls: the value last read from the decoder and
// the target last asked for (a target the chip clamps is asked for, and
// reported, once).
enum PictureControl { kCtlBrightness, kCtlSaturation, kCtlHue, kCtlContrast, kCtlColorKiller, kCtlCount };
struct PictureControls {
  int32_t value[kCtlCount] = {};
  int32_t target[kCtlCount] = {};
};
// Sets every control whose target (from the settings) differs from the last one asked for.
void capture_apply_picture_controls(int fd, PictureControls* cache, const ParamBlock* params, int ahd);
// Reads brightness, saturation, hue and contrast back into the cache (first build).
void capture_read_picture_controls(int fd, PictureControls* cache);

// Settings the capture thread reads while other threads may write them.
uint8_t capture_param_u8(const uint8_t& field);
// A 16-bit field at a byte offset of the block.
uint16_t capture_param_u16(const ParamBlock* params, size_t offset);
// A 32-bit field at a byte offset of the block, and writes of 8 and 32-bit fields.
uint32_t capture_param_u32(const ParamBlock* params, size_t offset);
void capture_param_set_u8(ParamBlock* params, size_t offset, uint8_t value);
void capture_param_set_u32(ParamBlock* params, size_t offset, uint32_t value);
