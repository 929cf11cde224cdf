// The file playback readers (output_hd) and what they share: the video
// descriptors travelling between the display's free and filled FIFOs and the
// audio descriptors of the audio output's FIFOs.
#pragma once

#include <cstdint>

struct OutputEnv;
struct CompressedBufDesc;

// The readers: each runs until quit or a stop request on OUTPUT_STREAM and
// returns 0, or -1 when it cannot start. A container's files play through
// its format's file reader in the one player of every container
// (playback_player.h); this one plays the snapshots.
int playback_jpg(OutputEnv* env);

// True once quit is set or OUTPUT_STREAM is asked to stop.
bool playback_should_stop(OutputEnv* env);

// What a wait for a descriptor gave.
enum class PlaybackTake : uint8_t {
  kGot,      // a descriptor with a buffer
  kTimeout,  // none free within the time
  kFailed,   // a failed get, a null descriptor or a null buffer (a null buffer's descriptor went back)
};

// Waits up to timeout_ms for a free video descriptor of the display.
PlaybackTake playback_take_video(OutputEnv* env, int timeout_ms, CompressedBufDesc** out);
// Queues a filled video descriptor on the display's filled FIFO.
void playback_queue_video(OutputEnv* env, CompressedBufDesc* d);
// Gives a video descriptor back to the display's free FIFO unused.
void playback_return_video(OutputEnv* env, CompressedBufDesc* d);

// The same for the audio output's descriptors.
PlaybackTake playback_take_audio(OutputEnv* env, int timeout_ms, CompressedBufDesc** out);
void playback_queue_audio(OutputEnv* env, CompressedBufDesc* d);
void playback_return_audio(OutputEnv* env, CompressedBufDesc* d);
