// The sound module's process-wide values: the hand-over of the codec's
// playback side to the digital input, the board model the audio hardware
// follows, and what the two sound threads count.
#pragma once

#include <atomic>
#include <cstdint>

// 1 while the audio output thread does not hold the playback device (the
// digital input is selected, or the thread has ended), 0 while it holds it
// or is about to open it. The capture thread opens the digital input only
// while it is 1.
extern std::atomic<int32_t> audioOutputReleased;

// The board model that selects the audio hardware's variant (the board's
// model number, copied by the capture thread at set-up).
int32_t sound_audio_model();
void sound_set_audio_model(int32_t model);

// What the capture thread counts.
struct SoundCaptureStats {
  std::atomic<uint32_t> periods{0};     // committed to PCM_STREAM
  std::atomic<uint32_t> aac_frames{0};  // committed to AAC_STREAM
  std::atomic<uint32_t> overruns{0};
  std::atomic<uint32_t> devices{0};     // capture devices opened
  std::atomic<uint32_t> encoders{0};    // AAC encoders made
  std::atomic<uint32_t> last_timestamp{0};
};
SoundCaptureStats& sound_capture_stats();

// The audio output's delay after the last write, in 90 kHz ticks (beyond
// one period), and the last buffer's time stamp minus (media clock + delay).
struct SoundOutputTiming {
  std::atomic<uint32_t> delay_ticks{0};
  std::atomic<int32_t> skew_ticks{0};
};
SoundOutputTiming& sound_output_timing();

// Puts the values above back to their start (a new board in the same process).
void sound_reset_state();
