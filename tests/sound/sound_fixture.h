// The sound threads in the test program: the capture thread ("sound") and
// the audio output thread ("playback") on a fresh simulated board with its
// sound card, started and stopped as main does, with readers of the sound
// streams and a stand-in for the file reader that feeds the output's FIFOs.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/board.h"
#include "capture/capture_mode.h"
#include "capture/sound_env.h"
#include "core/board.h"
#include "core/compressed_buf.h"
#include "core/param_block.h"
#include "core/stream_reader.h"
#include "platform/sim/sound_source.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace sound_test {

// One entry a reader took: its bytes, time stamp and sequence number.
struct Entry {
  std::vector<uint8_t> data;
  uint32_t timestamp = 0;
  uint32_t seq = 0;
};

// A reader of PCM_STREAM or AAC_STREAM on its own thread, keeping every entry.
class StreamCollector {
 public:
  explicit StreamCollector(int id) : id_(id) {}
  ~StreamCollector() { stop(); }
  bool start();
  void stop();
  std::vector<Entry> entries();
  size_t count();
  // Waits until n entries were taken (false after the limit, which only ends a hung test).
  bool wait_count(size_t n, int ms = 30000);
  uint32_t losses() const { return losses_.load(); }

 private:
  void run();
  int id_;
  StreamState st_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> losses_{0};
  std::mutex lock_;
  std::vector<Entry> entries_;
};

class SoundTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the threads as main does (either may be left out) and meets them
  // at the start rendezvous.
  void start(bool capture = true, bool playback = true);
  // Sets the quit code, releases the pause gate (as main's shutdown does),
  // meets the threads at the cleanup rendezvous and joins them.
  void stop();
  bool running() const { return started_; }

  // The file reader's part: takes a free buffer of the audio output (or
  // uses one of the test's own), fills it and queues it on the filled FIFO.
  // false when no free buffer came within the limit.
  bool feed(const std::vector<uint8_t>& bytes, bool pcm = false, uint32_t timestamp = 0);
  // A buffer of the test's own (owner: the test's FIFO).
  CompressedBufDesc* own_buffer(const std::vector<uint8_t>& bytes);

  // The parameter block the threads read.
  ParamBlock& params() { return board.params; }
  // A setting changed while the threads run, stored as the program stores
  // it (atomically, field by offset).
  void set_param_u8(size_t offset, int value) { capture_param_set_u8(&params(), offset, uint8_t(value)); }
  void set_param_u32(size_t offset, uint32_t value) { capture_param_set_u32(&params(), offset, value); }
  SoundEnv& sound_env() { return board_envs.soundEnv; }
  PlaybackEnv& playback_env() { return board_envs.playbackEnv; }
  std::string sim_file(const std::string& name) const { return board_.host("/sim/" + name); }

  TestBoard board_;
  LogCapture log_;

 private:
  bool started_ = false;
  Rendezvous_Handle init_ = nullptr;
  Rendezvous_Handle cleanup_ = nullptr;
  std::vector<pthread_t> threads_;
  Fifo_Handle own_fifo_ = nullptr;
  std::vector<Buffer_Handle> own_buffers_;
  std::vector<CompressedBufDesc*> own_descs_;
};

// The moment of CLOCK_MONOTONIC of a 90 kHz time stamp, and the source frame then.
int64_t mono_ns_of(uint32_t ts);
int64_t source_frame_of(uint32_t ts, uint32_t rate);
// The board's source of one channel ("tone:440" ...), for what a device gives.
SimSoundSource source_of(const std::string& text, int channel);
// Interleaved 16-bit samples as numbers (channel c of n channels).
std::vector<int16_t> channel_of(const std::vector<uint8_t>& pcm, int channels, int c);
// The frequency of a tone by its zero crossings (Hz).
double tone_hz(const std::vector<int16_t>& samples, uint32_t rate);
// The offset k (|k| <= range) at which samples[i] == source frame (first + i + k)
// for every i, or a value outside the range when none matches.
int64_t source_offset(const std::vector<int16_t>& samples, const SimSoundSource& s, int64_t first, uint32_t rate,
                      int64_t range);
// AAC frames of a tone made by ffmpeg (ADTS), split into frames.
std::vector<std::vector<uint8_t>> ffmpeg_adts(const std::string& dir, int hz, uint32_t rate, int channels,
                                              double seconds);

// A recording of the board's "flash" picture and "click" sound: its
// flashes paired with their own clicks (times in seconds on the file's time
// line). Each flash goes with the click nearest to it when that click lies
// within half a second and no other flash is nearer to it. Apart from a
// pause the flashes and the clicks come a second apart and each click's
// nearest flash is its own. A pause takes out of the file a time that is no
// whole number of seconds, so across it the flash of one second and the
// click of another may lie less than half a second apart; and a flash
// whose click the pause took (the pictures and the sound are each cut at
// their own entries: the first picture after a pause may show a second
// whose click came just before it, while paused) then has as its nearest
// click another second's, which is nearer to its own flash. Such a flash
// has no pair: it tells nothing of how the sound keeps to the pictures,
// but it is counted, for the caller to bound.
struct ClickPairs {
  std::vector<double> offsets;  // click minus flash of each pair, in the flashes' order
  size_t unpaired = 0;          // the flashes without a click of their own
  std::string alone;            // and where: "at T s (nearest click D ms); " each
};
ClickPairs pair_clicks(const std::vector<double>& flashes, const std::vector<double>& clicks);

// A control of the sound card as amixer shows it ("on", "119,40"), or its error in brackets.
std::string mixer_control(const std::string& name);

}  // namespace sound_test
