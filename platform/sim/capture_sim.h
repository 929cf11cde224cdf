// The simulated live-video hardware of the board: the media controller
// "/dev/media0", the input decoder ("adv7842 1-0020", or "tp2825 1-0044" on
// boards with the analog HD input), the SoC's front end, previewer and resizer
// sub-devices and the resizer's two capture nodes, with a frame producer that
// writes pictures from a chosen source into the buffers the program queues.
//
// Device nodes (character major 81; the media device is 250:0):
//   /dev/v4l-subdev0  the decoder (minor 32)          "adv7842 1-0020" / "tp2825 1-0044"
//   /dev/v4l-subdev1  "DAVINCI CCDC" (minor 33)
//   /dev/v4l-subdev2  "DAVINCI PREVIEWER" (minor 34)
//   /dev/v4l-subdev3  "DAVINCI RESIZER" (minor 35)
//   /dev/video0       "DAVINCI VIDEO RSZ output" (minor 0)
//   /dev/video1       "DAVINCI VIDEO RSZB output" (minor 1)
// Other nodes follow the same rule (videoN minor N, v4l-subdevN minor 32 + N);
// v4l-subdev6 and video6 belong to the video output.
//
// The board settings choose what is installed: "chip" (adv7842 or tp2825),
// "format" (an input format name below, default "1080p30"), "source" (the
// picture source, default "moving") and "signal" ("on" or "off").
//
// Input formats: digital "1080p60" "1080p59.94" "1080p50" "1080p30" "1080p29.97"
// "1080p25" "1080p24" "1080i60" (59.94 fields a second) "1080i50" "720p60"
// "720p59.94" "720p50" "720p30" "720p25" "720p24" "480p" "576p" "vga";
// composite "ntsc" "pal"; on the tp2825 any digital name with an "ahd", "tvi"
// or "cvi" prefix ("ahd720p30"; a plain name means AHD) and the 960H inputs
// "960h480i" "960h576i". Digital formats reach the adv7842's digital inputs
// (0 DVI, 3 component, 4 VGA, 5), composite ones its analog inputs (1, 2, 6, 7).
//
// Picture sources: "bars" (75% colour bars), "moving" or "pattern" (moving pattern with
// the frame number as a barcode, see barcode.h), "black", "noise", "fields"
// (the moving pattern with a band whose top-field lines are white and
// bottom-field lines black) and "y4m:PATH" (a YUV4MPEG2 file, looped,
// scaled to the input size; an absolute host path, or a name in the board's
// "sim/" folder).
//
// Time stamps: every filled buffer carries the 90 kHz media clock
// (clock_90k) in timestamp.tv_sec and 0 in tv_usec.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <string>
#include <vector>

// Registers the devices for the board settings (chip, format, source,
// signal). Replaces an earlier installation. 0 or -1 (unknown chip, format or source).
int sim_capture_install();
// The same with explicit choices (tests); nullptr for a value takes the default.
int sim_capture_install_with(const char* chip, const char* format, const char* source);
// Stops the frame producer and unregisters every capture device.
void sim_capture_uninstall();

// The signal at the decoder's input: off, the decoder reports no signal and no
// frames arrive; each change raises the decoder's source-change event.
void sim_capture_set_signal(bool on);
bool sim_capture_signal();
// Changes the input format while running (a source-change event follows). 0, or -1 for an unknown name.
int sim_capture_set_format(const char* name);
// Any digital timings (for pixel-clock limits): frame interval num/den seconds.
int sim_capture_set_timings(const v4l2_bt_timings& bt, uint32_t interval_num, uint32_t interval_den);
std::string sim_capture_format();
// Changes the picture source. 0, or -1 for an unknown source (the reason, naming
// the known ones, in *why when given) or an unreadable file.
int sim_capture_set_source(const char* source, std::string* why = nullptr);

// Fault switches.
enum class SimCaptureFault {
  kNone = 0,          // clears every fault below
  kStopFrames,        // arg 1: the producer stops filling buffers (the signal stays); 0: resumes
  kBlackFrames,       // arg 1: every picture is black; 0: the source again
  kEarlyFrames,       // arg n: the next n frames arrive 5 ms after the one before
  kSourceChange,      // raises the source-change event with the timings unchanged
  kMissingEntity,     // see sim_capture_fault_entity
  kLoseSlice,         // arg n: the first slice event of each of the next n frames is lost
  kBadBuffer,         // the next DQBUF reports a buffer the capture thread must refuse:
                      // arg 1 an index beyond the granted count, 2 a user pointer
                      // one line past the queued one, 3 bytes used beyond the image
};
int sim_capture_fault(SimCaptureFault fault, int arg = 1);
// Hides a media entity (by name) from the media graph; "" shows every entity again.
void sim_capture_fault_entity(const char* name);
// Makes the next count calls of a request (VIDIOC_QBUF, VIDIOC_STREAMON,
// VIDIOC_S_FMT, VIDIOC_REQBUFS, ... any request code) on the capture devices
// fail with err; count -1 fails every call until cleared with count 0.
// path ("" = any capture device) restricts it to one node ("/dev/video1").
void sim_capture_fail_request(unsigned long request, int err, int count, const char* path = "");
// Raises a decoder event of any type (delivered to the subscribers of that type).
void sim_capture_raise_decoder_event(uint32_t type);

// One line of the board's control channel about the video input:
//   signal on|off | format NAME | source SPEC
//   fault stop|resume|black|unblack|srcchange|clear | fault early N
//   fault loseslice N | fault badbuf 1|2|3
//   fault missing ENTITY NAME | fault fail QBUF|DQBUF|STREAMON|STREAMOFF|S_FMT|REQBUFS [COUNT|always]
// (a failing request fails with EIO, COUNT times (1 without a count, 0
// ends its failures) or "always" until "fault clear"; every count is 0 to
// kSimMaxCount).
// 0 with reply "ok", or -1 with the reason in reply: a malformed line
// changes nothing.
int sim_capture_ctl(const std::string& line, std::string& reply);
int sim_capture_control(const std::vector<std::string>& words, std::string& reply);

// What the producer did, for tests.
struct SimCaptureStats {
  uint64_t frames[2];         // buffers filled per output (fields count one each)
  uint64_t missed[2];         // pictures the output's path made with no queued buffer to take them
                              // (its node stopped, or none queued), or written and never taken when
                              // the node stopped
  uint64_t stalled;           // picture moments lost while the host kept the producer from running
  uint64_t source_changes;    // source-change events raised
  uint32_t source_frame;      // number of the picture last made by the source
  uint32_t input_next;        // number of the input's next picture: those before it were made,
                              // whether a buffer took them or not
};
SimCaptureStats sim_capture_stats();
// Whether a buffer of output's node that overlaps [addr, addr + length) is
// the hardware's (queued for a picture, being written, or written and not
// yet taken back), for tests.
bool sim_capture_owns(int output, const void* addr, uint32_t length);
