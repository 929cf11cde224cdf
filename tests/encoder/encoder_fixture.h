// The encoder channels under test: a test capture that publishes NV12 frames
// carrying the simulated board's barcode into the capture streams at the
// capture mode the channels ask for, the two channel threads, and readers of
// their output streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_mode.h"
#include "capture/video_channel.h"
#include "capture/video_env.h"
#include "core/param_block.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "tests/support/test_board.h"

namespace enc_test {

// A test stand-in for the capture thread: publishes the input values and,
// while a capture stream has readers, one frame per pass in the mode the
// channels asked for (capture_mode_get), whole or in slices. In field order
// ALTERNATE each pass is one field, its entry marked top or bottom: fields are
// numbered as they are made (each carries its number as its barcode), the
// even ones first in their frame.
class TestCapture {
 public:
  TestCapture();
  ~TestCapture();
  void set_input(int width, int height, int interlaced, int rate_mhz);
  void start();
  void stop();
  // Frames published on output 0 so far (the barcode of the next is this number).
  uint32_t produced() const { return produced_[0].load(); }
  // Pacing: frame f waits (while the stream has readers, at most 3 s) until
  // the counter has reached (f - base) / step - 2, so the encoder reading it
  // never falls behind.
  void pace(const std::atomic<uint32_t>* counter, uint32_t base, uint32_t step) {
    pace_base_ = base;
    pace_step_ = step;
    pace_counter_ = counter;
  }
  // Publishes on output 0 only the frames numbered below *frames, as fast
  // as they are let out and without a time limit: the test decides exactly
  // which frames exist when. nullptr ends the limit.
  void limit(const std::atomic<uint32_t>* frames) { limit_ = frames; }
  // Frames of output 0's current mode that its ring holds at once.
  uint32_t slots() const;
  // Pictures of pure noise (the JPEG over-size path).
  bool noise = false;
  // ALTERNATE: the first field of each frame is the bottom one.
  std::atomic<bool> bottom_first{false};
  // ALTERNATE: from the next field made on, numbered from 0 here (a first
  // field): those never published (lost), and those published without a
  // field mark (a capture's whole stand-in picture). The number of that
  // next field.
  uint32_t start_fields(std::set<uint32_t> lost, std::set<uint32_t> whole);
  // Whole frames of output 0: after each of these frames, an empty entry (a
  // marker) and the frame once more as a stand-in (kEntryStandIn), as the
  // capture publishes while no new picture comes; neither is a picture of
  // the input.
  void stand_ins_after(std::set<uint32_t> frames);

 private:
  void run();
  void produce(int output);
  struct Output {
    StreamControl control{};
    StreamQueue queue{};
    uint8_t* mem = nullptr;  // contiguous (the channel weaves fields with the DMA copy)
    size_t mem_size = 0;
    CaptureMode mode;
    std::vector<std::vector<uint8_t>> pictures;
  };
  Output out_[2];
  std::atomic<uint32_t> produced_[2]{};
  std::atomic<int> rate_{30000};
  std::atomic<const std::atomic<uint32_t>*> pace_counter_{nullptr};
  std::atomic<uint32_t> pace_base_{0}, pace_step_{1};
  std::atomic<const std::atomic<uint32_t>*> limit_{nullptr};
  std::atomic<bool> run_{false};
  std::thread thread_;
  std::mutex faults_m_;
  uint32_t field_base_ = 0;
  std::set<uint32_t> lost_, whole_, stand_ins_;
};

struct Entry {
  std::vector<uint8_t> data;
  uint32_t timestamp;
  uint8_t flags;  // StreamBuffer flags
};

// A reader of VIDEO_STREAM1 or VIDEO_STREAM2 on its own thread.
class StreamCollector {
 public:
  StreamCollector(int id, uint8_t mode);
  ~StreamCollector();
  bool attached() const { return attached_; }
  // Waits until n entries with data have come (false after the time limit).
  bool wait_entries(size_t n, int ms = 120000);
  // Detaches (the stream stops with its last reader).
  void stop();
  std::vector<Entry> entries();
  // Why the reader's last dequeue came back empty.
  StreamWhy why() const { return why_.load(); }
  bool ended() const { return ended_.load(); }
  // Entries the reader lost (fell behind the ring or read one overwritten);
  // it resumes at the next key frame.
  uint32_t losses() const { return losses_.load(); }

 private:
  StreamState st_{};
  bool attached_ = false;
  std::mutex m_;
  std::vector<Entry> entries_;
  std::atomic<bool> run_{true};
  std::atomic<bool> ended_{false};
  std::atomic<uint32_t> losses_{0};
  std::atomic<StreamWhy> why_{kWhyDelivered};
  std::thread thread_;
};

// The two channels on a simulated board with their own settings block.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the channel threads (channel B when with_b).
  void start_channels(bool with_b = true);
  // The channel's settings.
  ChannelParams& video(int ch) { return params_.video[ch]; }
  // Throttles the capture so the encoder of channel ch never falls behind.
  // (Call it before the stream starts.)
  void pace_to(int ch, int decimation = 1);
  // Throttles the capture again from its next frame on (after frames the
  // channel passed over, which must not pace it: each would wait out the
  // pacing's limit).
  void repace_to(int ch) { capture_.pace(&env_[ch].frames, capture_.produced() - env_[ch].frames.load(), 1); }
  // Waits until channel ch is back waiting for a start.
  bool wait_stopped(int ch);
  std::string host(const std::string& name) const { return board_->root() + "/" + name; }

  std::unique_ptr<TestBoard> board_;
  alignas(8) ParamBlock params_;
  VideoEnv env_[2];
  std::thread threads_[2];
  bool started_[2] = {false, false};
  TestCapture capture_;
};

// Whole-frame entries: an IDR entry is SPS, PPS and one IDR slice with the
// key flag; every other entry one non-IDR slice without it; 4-byte start
// codes, no SEI, no delimiter. The IDR positions go to idr_at.
void check_whole_frame_entries(const std::vector<Entry>& es, std::vector<size_t>* idr_at);
// Writes the entries' data one after the other.
bool write_entries(const std::string& path, const std::vector<Entry>& entries);
// Decodes an H.264 or JPEG file to grey pictures with ffmpeg and reads each
// one's barcode (-1 when unreadable); what ffmpeg said goes to errors.
std::vector<int> decoded_barcodes(const std::string& path, int width, int height, const char* format = "h264",
                                  std::string* errors = nullptr);

// The barcodes of a picture's two fields: its even (top) and odd (bottom) rows.
struct FieldCodes {
  int top = -1, bottom = -1;
  bool operator==(const FieldCodes&) const = default;
};
FieldCodes field_barcodes(const uint8_t* gray, int width, int height);
// The same of every picture ffmpeg decodes from an H.264 file, as it is
// coded (no deinterlacing); what ffmpeg said goes to errors.
std::vector<FieldCodes> decoded_field_barcodes(const std::string& path, int width, int height, std::string* errors);
void PrintTo(const FieldCodes& c, std::ostream* os);

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
};
// djpeg's grey picture of a JPEG file; its warnings in *err.
Gray djpeg_gray(const std::string& jpg, std::string* err);
// One image from VIDEO_STREAM2 (false when the stream ended without one).
bool take_still(Entry* out);
// Starts with FF D8 and ends with FF D9.
bool markers_ok(const std::vector<uint8_t>& d);

}  // namespace enc_test
