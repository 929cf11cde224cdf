// The encoder channels: channel A ("videoA") encodes capture output A into
// VIDEO_STREAM1, channel B ("videoB") into VIDEO_STREAM2, each as H.264 or as
// one JPEG still per start of its stream; while channel A runs H.264, channel
// B's JPEG stills are encoded by channel A with channel B's encoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stream_reader.h"
#include "platform/codec/xdm.h"
#include "platform/dmai/dmai.h"

struct VideoEnv;

// Output rings.
constexpr uint32_t kVideoRing1Size = 19200000;
constexpr uint32_t kVideoRing1Entries = 1024;
constexpr uint32_t kVideoRing2Size = 4194304;
constexpr uint32_t kVideoRing2Entries = 256;
constexpr int32_t kVideoSideBufferSize = 800;

// How long the slice output waits for the capture's next slice, and the video
// loop for its next entry, before looking at stop, quit and the codec lock's
// other users again.
constexpr int kSliceWaitMs = 500;
constexpr int kEntryWaitMs = 100;
// Oversize and bad-marker retries of one JPEG image.
constexpr int kJpegMaxTries = 10;
constexpr int kJpegMinQuality = 2;

// The environment of channel 0 or 1 once its thread has published it
// (channel B at its JPEG preload, channel A at start-up); nullptr before.
VideoEnv* video_env_published(int channel);
void video_env_publish(int channel, VideoEnv* env);
// The VIDEO_STREAM1 ring buffer (file playback borrows its start); nullptr
// while channel A has none.
Buffer_Handle getVideoRingBuffer();

// The quit code (the encoder's own test of it).
int encoder_quit_requested();
// Whether an encoded buffer starts a key frame (H.264: IDR or SPS after an
// optional delimiter; MPEG-4: an I-VOP after the optional headers); 1 for
// every other video mode.
int videoEncoderKeyframeTest(const uint8_t* buf, size_t len, int video_mode);

// How the H.264 video loop ended: the run is over, or the capture input
// changed its size or rate and the codec must be set up for it.
enum class VideoLoopEnd { kStopped, kInputChanged };
// The H.264 video loop (capture stream attached, codec set up).
VideoLoopEnd video_encoder_main_loop(VideoEnv* env);
// The channel cannot make its stream: it marks itself failed and stops the
// stream, so that its readers find it ended and know why.
void video_give_up(VideoEnv* env);
// Notes the capture input the codec is set up for (the video loop compares).
void video_note_input(VideoEnv* env);
// The next picture the codec makes is an IDR.
void video_force_idr(VideoEnv* env);
// The encoder's slice output: publishes each NAL unit as it is written.
int32_t h264SliceOutput(XDM_DataSyncHandle handle, XDM_DataSyncDesc* desc);

// The still-image loop of the JPEG mode: one image per start.
void image_encoder_main_loop(VideoEnv* env);
// Channel A (env) encodes a snapshot for channel B from a whole frame of its
// picture size (data, len; a capture frame, or two fields woven) with its
// time stamp.
void image_encoder_single_shot(VideoEnv* env, uint8_t* data, uint32_t len, uint32_t timestamp);
// Puts the snapshot metadata block, when enabled and it fits capacity, in
// front of the image's end-of-image marker. len is updated.
void snapshotAppendMetadata(uint8_t* image, int32_t* len, int32_t capacity);
