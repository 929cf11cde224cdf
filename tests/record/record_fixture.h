// Record thread tests: a fresh board with its card mounted, test producers
// standing in for the encoder channels (H.264 made by ffmpeg into
// VIDEO_STREAM1, JPEG pictures into VIDEO_STREAM2), the record and snapshot
// instances on threads of the test, and checks of the files with ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/param_block.h"
#include "core/stream.h"
#include "record/record_env.h"
#include "tests/support/test_board.h"

// Access units of an H.264 clip made by ffmpeg (each starting with an access
// unit delimiter; key frames carry their parameter sets).
struct H264Clip {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> key;
  int width = 0;
  int height = 0;
};
// 320x240 with moving noise (frames of some kilobytes), 30 frames per second,
// a key frame every 30; made once per process.
const H264Clip& test_clip();
const std::vector<uint8_t>& test_jpeg();

// An encoder channel's stand-in: registers the stream, and while the stream
// is started commits the clip's frames in real time (starting over at its
// first key frame at every start, as an encoder does). jpeg: one picture per
// start, then it waits for the stop.
class TestProducer {
public:
  enum Kind { kH264, kJpeg, kH264AsJpegStream };
  TestProducer(int stream_id, Kind kind);
  ~TestProducer();
  TestProducer(const TestProducer&) = delete;
  TestProducer& operator=(const TestProducer&) = delete;

  int committed() const { return committed_.load(); }
  int starts() const { return starts_.load(); }
  // Stops committing for ms while the stream stays started; with pause_offset
  // the stream's time offset grows by the pause (the recorder's pause key).
  void pause(int ms, bool pause_offset);

private:
  void run();

  int id_;
  Kind kind_;
  StreamControl control_{};
  StreamQueue queue_{};
  std::vector<uint8_t> mem_;
  std::atomic<bool> quit_{false};
  std::atomic<int> committed_{0};
  std::atomic<int> starts_{0};
  std::atomic<int> pause_ms_{0};
  std::atomic<bool> pause_offset_{false};
  std::thread thread_;
};

class RecordTest : public ::testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;

  void tick();
  // Tears the fixture down and sets it up again, the recording directory
  // emptied (one case of a table each).
  void restart_on_empty_card();
  void start_instance(int stream_id);
  // Polls until pred holds (at most ms); whether it did.
  static bool wait_for(const std::function<bool()>& pred, int ms = 20000);
  // Starts a recording and waits until a file is being written.
  void start_recording();
  // Stops it and waits until the storage is released.
  void stop_recording();
  std::string log_text() const;
  // Files of the recording directory on the card (names, sorted).
  std::vector<std::string> card_files(const std::string& dir = "DCIM") const;
  std::string card_path(const std::string& name, const std::string& dir = "DCIM") const;
  // "YYYYMMDD-" of today.
  static std::string today();
  int commands_with(const std::string& text) const;

  TestBoard board_;
  ParamBlock params_{};
  RecordEnv envs_[2];
  std::thread threads_[2];
};

// The SD card row's writer count (read under the storage lock).
int sd_writers();

// ffprobe of a recording: frames counted, the first frame's key flag, size and codec.
struct ProbeResult {
  bool ok = false;
  std::string codec;
  int width = 0;
  int height = 0;
  int frames = 0;
  bool first_key = false;
  int streams = 0;
  bool dts_rising = false;  // every video packet's DTS above the one before
  std::string error;  // what ffmpeg said while decoding the whole file
};
ProbeResult probe(const std::string& host_path);
