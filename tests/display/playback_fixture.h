// In-process file playback: the real display thread on the simulated video
// output and the real file reader thread ("output_hd"), optionally the audio
// output thread on the simulated sound card, on a fresh board. Every picture
// the decoders queue on the output is seen through the output's queue tap:
// its format, a checksum of the picture as the output reads it and its
// barcode.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/param_block.h"
#include "platform/dmai/dmai.h"
#include "platform/sim/display_sim.h"
#include "tests/support/eventually.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace playback_test {

// A picture put on the output.
struct Queued {
  uint32_t pixfmt = 0;  // V4L2_PIX_FMT_NV12 or _UYVY
  int width = 0, height = 0, pitch = 0;
  uint64_t hash = 0;    // of the picture packed (NV12: luma rows then chroma rows; UYVY rows)
  int code = -1;        // the barcode, -1 none
  const uint8_t* data = nullptr;
  // Chroma samples (Cb, Cr) at a quarter and three quarters of the width, mid height.
  int cb[2] = {}, cr[2] = {};
};

// The checksum used for pictures (FNV-1a, 64 bits).
uint64_t picture_hash(const uint8_t* p, size_t n, uint64_t h = 0xcbf29ce484222325ull);
// The checksums of an NV12 raw file of width x height pictures.
std::vector<uint64_t> nv12_hashes(const std::string& path, int width, int height);
// The barcodes of the same.
std::vector<int> nv12_codes(const std::string& path, int width, int height);

struct PlaybackOptions {
  bool hd_output = true;  // "Display.Output" 2, "Display.Standard" 0 applied after the display starts
  bool sound = false;     // the audio output thread too
  int audio_input = 2;    // "Audio.Input"
  std::string monitor = "1080p";
  std::string encoder = "ch7038b";
};

class PlaybackSystem : public ::testing::Test {
protected:
  void boot(const PlaybackOptions& o = {});
  void TearDown() override;

  // Writes a file on the board (a logical path) and returns that path.
  std::string put_file(const std::string& logical, const std::vector<uint8_t>& bytes);
  // Starts a playback of the file, as the menus do.
  void play(const std::string& logical);
  // Stops it (OUTPUT_STREAM) and waits until the reader is done and the display left Stream mode.
  void stop_playback();
  // Waits until the pause state is one of these (a limit only against hangs).
  bool wait_pause(std::initializer_list<int> states, int ms = 120000);
  // Waits until n pictures were queued, or the condition of the pictures holds.
  bool wait_queued(size_t n, int ms = 120000);
  std::vector<Queued> queued();
  void clear_queued();
  std::string log_text();
  bool wait_log(const std::string& text, int ms = 120000);

  std::unique_ptr<TestBoard> board_;
  ParamBlock* params_ = nullptr;

private:
  void start_threads(const PlaybackOptions& o);
  std::mutex lock_;
  std::vector<Queued> queued_;
  LogCapture log_;
  std::vector<pthread_t> threads_;
  Rendezvous_Handle init_ = nullptr, cleanup_ = nullptr;
  bool running_ = false;
  int model_ = 0;
};

}  // namespace playback_test
