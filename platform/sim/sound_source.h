// The sound at the simulated board's audio inputs, and the WAV files of its
// sound output. Each input channel has a source (board settings "sound_left"
// and "sound_right"): "tone:HZ", "click" (a short pulse at every whole second
// of the monotonic clock), "silence", or a 16-bit PCM WAV file in the board
// root (its first channel for the left input, its second, if any, for the
// right). A source is a function of the frame number on the monotonic clock
// (sim_sound_frame_at), so every device and every test sees the same sound
// at the same moment. Built into the platform and into the ALSA plugins.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class SimSoundKind { kTone, kClick, kSilence, kWav };

struct SimSoundSource {
  SimSoundKind kind = SimSoundKind::kSilence;
  int32_t hz = 0;
  std::vector<int16_t> wav;  // one channel of the WAV file
  uint32_t wav_rate = 0;
};

// The defaults: the left input a 440 Hz tone, the right one 1000 Hz.
constexpr const char* kSimSoundLeftDefault = "tone:440";
constexpr const char* kSimSoundRightDefault = "tone:1000";
// Peak of a tone and height of a click.
constexpr int16_t kSimToneAmplitude = 12000;
constexpr int16_t kSimClickLevel = 24000;
// A click lasts a millisecond.
constexpr uint32_t kSimClickFramesPerSecond = 1000;
// The digital input's receiver delivers its frames this late, right channel first.
constexpr int64_t kSimDigitalDelayFrames = 512;

// Parses a source for channel 0 (left) or 1 (right); a WAV file's path is a
// path of the board root ("/sounds/a.wav" or "sounds/a.wav"). 0, or -1 with err.
int sim_sound_source_parse(const std::string& text, int channel, SimSoundSource& out, std::string& err);
// The sample of frame n (frames counted from the monotonic clock's zero at rate).
int16_t sim_sound_sample(const SimSoundSource& s, int64_t n, uint32_t rate);
// The frame at a moment of CLOCK_MONOTONIC (floor), and a frame's moment.
int64_t sim_sound_frame_at(int64_t mono_ns, uint32_t rate);
int64_t sim_sound_frame_ns(int64_t frame, uint32_t rate);

// WAV files (RIFF, 16-bit PCM).
struct SimWavFormat {
  uint32_t rate = 0;
  uint16_t channels = 0;
};
constexpr size_t kSimWavHeaderBytes = 44;
// The 44-byte header of a file with data_bytes of samples.
std::vector<uint8_t> sim_wav_header(const SimWavFormat& f, uint32_t data_bytes);
// Parses a WAV file's bytes: its format and where its samples lie. 0, or -1
// (not RIFF/WAVE, not 16-bit PCM, no data chunk).
int sim_wav_parse(std::span<const uint8_t> file, SimWavFormat& f, size_t& data_offset, size_t& data_bytes);
