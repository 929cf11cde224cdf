// In-process whole-system fixture of the capture path: the real capture
// thread, worker and stream manager on the simulated capture hardware, with
// test readers on both capture streams that note what every frame carries.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture_internal.h"
#include "capture/capture_mode.h"
#include "capture/capture_thread.h"
#include "capture_test_util.h"
#include "core/framecopy.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "core/worker.h"
#include "platform/sim/barcode.h"
#include "platform/sim/capture_sim.h"

namespace capture_test {

// What a reader saw in one entry.
struct Seen {
  uint32_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t length = 0;
  int barcode = -1;
  bool h_mirrored = false;
  bool v_flipped = false;
  bool black = false;
  uint8_t flags = 0;
  // Lines of the middle of the frame (the "fields" source's band, flipped or
  // not) whose luma is white: 0 even lines, 1 odd lines, -1 neither or both.
  int white_parity = -1;
};

// Which line parity is white in the rows between from and to (UYVY), -1 when none or both.
inline int white_line_parity(const uint8_t* frame, uint32_t pitch, uint32_t w, uint32_t from, uint32_t to) {
  int white[2] = {0, 0}, lines[2] = {0, 0};
  for (uint32_t y = from; y < to; y++) {
    const uint8_t* row = frame + size_t(y) * pitch;
    lines[y & 1]++;
    if (row[2 * (w / 2) + 1] > 200)
      white[y & 1]++;
  }
  if (white[0] == lines[0] && white[1] == 0)
    return 0;
  if (white[1] == lines[1] && white[0] == 0)
    return 1;
  return -1;
}

// A reader on one capture stream, decoding the barcode of every frame with
// the geometry the test asked for.
class StreamReader {
 public:
  StreamReader(int output, uint32_t w, uint32_t h, uint32_t pitch, uint32_t pixfmt)
      : output_(output), w_(w), h_(h), pitch_(pitch), pixfmt_(pixfmt) {}
  ~StreamReader() { stop(); }

  bool start() {
    memset(&st_, 0, sizeof(st_));
    stream_state_attach(output_ == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2, StreamMode_UYVY, &st_);
    if (!st_.streamq)
      return false;
    th_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    if (!th_.joinable())
      return;
    stop_.store(true);
    th_.join();
    stream_state_detach(&st_);
  }
  std::vector<Seen> frames() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // Times this reader lost entries by falling behind the ring (one loss may
  // pass over several entries).
  uint32_t losses() { return losses_.load(); }
  // Entries this reader never got or dropped as overwritten: an upper bound
  // of the frames it lost.
  uint64_t skipped() { return skipped_.load(); }
  size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return seen_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    seen_.clear();
  }
  // Waits until n more frames than now arrived (a limit only against hangs).
  bool wait_frames(size_t n, int ms = 120000) {
    const size_t want = count() + n;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (count() < want) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void run() {
    while (!stop_.load()) {
      StreamBuffer* b = stream_state_dequeue_timeout(&st_, 100);
      losses_.store(st_.losses);
      if (!b)
        continue;
      if (have_seq_)
        skipped_.fetch_add(b->seq - last_seq_ - 1);
      have_seq_ = true;
      last_seq_ = b->seq;
      Seen s;
      s.seq = b->seq;
      s.timestamp = b->timestamp;
      s.length = uint32_t(Buffer_getNumBytesUsed(b->buf));
      s.flags = b->flags;
      const uint8_t* p = Buffer_getUserPtr(b->buf);
      uint32_t frame = pitch_ * h_;
      if (pixfmt_ == kFourccNv12)
        frame = frame * 3 / 2;
      if (s.length == 0)
        continue;  // a mode or rate marker
      if (s.length >= frame && p) {
        // Read in place, as the capture may write the slot again meanwhile
        // (a rebuild blanks every slot): the check below drops such a read.
        const StreamRacyReads racy;
        const SimBarcode bc = pixfmt_ == kFourccNv12 ? sim_barcode_read(p, int(w_), int(h_), int(pitch_))
                                                     : sim_barcode_read_uyvy(p, int(w_), int(h_), int(pitch_));
        s.barcode = bc.value;
        s.h_mirrored = bc.h_mirrored;
        s.v_flipped = bc.v_flipped;
        v4l2_format f = {};
        f.fmt.pix.width = w_;
        f.fmt.pix.height = h_;
        f.fmt.pix.bytesperline = pitch_;
        f.fmt.pix.pixelformat = pixfmt_;
        s.black = capture_frame_is_black(p, frame, &f);
        if (pixfmt_ == kFourccUyvy) {
          // The middle of the band rows 20/27 to 23/27 (and of their mirror image).
          const uint32_t top = h_ * 20 / 27 + 4, bottom = h_ * 23 / 27 - 4;
          s.white_parity = white_line_parity(p, pitch_, w_, top, bottom);
          if (s.white_parity < 0)
            s.white_parity = white_line_parity(p, pitch_, w_, h_ - bottom, h_ - top);
        }
      }
      // A slot the capture wrote again while it was read (a reader slowed
      // down by a busy host) tells nothing: counted as lost like an entry
      // overwritten before its turn.
      if (stream_state_check_current(&st_) != 0) {
        losses_.store(st_.losses);
        skipped_.fetch_add(1);
        continue;
      }
      std::lock_guard<std::mutex> g(m_);
      seen_.push_back(s);
    }
  }

  int output_;
  uint32_t w_, h_, pitch_, pixfmt_;
  StreamState st_;
  std::thread th_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> losses_{0};
  std::atomic<uint64_t> skipped_{0};
  bool have_seq_ = false;  // reader thread only
  uint32_t last_seq_ = 0;
  std::mutex m_;
  std::vector<Seen> seen_;
};

inline uint32_t pitch_of(uint32_t w, uint32_t pixfmt) {
  return ((pixfmt == kFourccNv12 ? w : w * 2) + 31) & ~31u;
}

// The capture thread with its worker, rendezvous and environments.
class CaptureSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_code_set(0);
    capture_input_reset();
    memset(&params_, 0, sizeof(params_));
    params_.capture_brightness = 128;
    params_.capture_saturation = 128;
    params_.capture_contrast = 128;
    params_.capture_standard = 0;
  }
  void TearDown() override {
    stop();
    sim_capture_uninstall();
  }

  void install(const char* chip, const char* format, const char* source = "moving") {
    ASSERT_EQ(arena_init(), 0);
    ASSERT_EQ(sim_capture_install_with(chip, format, source), 0);
    args_.ahd = std::string(chip) == "tp2825";
    Framecopy2_open();
  }

  // Starts the thread (the caller installed the board and set the parameters).
  void start() {
    worker_ = Worker_create(48, nullptr);
    ASSERT_NE(worker_, nullptr);
    init_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    cleanup_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    args_.name = "capture_hd";
    args_.init = init_;
    args_.cleanup = cleanup_;
    args_.worker = worker_;
    args_.params = &params_;
    args_.codec_lock = &codec_lock_;
    args_.encoder_restart[0] = &restart_[0];
    args_.encoder_restart[1] = &restart_[1];
    args_.display_mode = &display_mode_;
    ASSERT_EQ(pthread_create(
                  &thread_, nullptr,
                  [](void* a) -> void* { return capture_thread_run(*static_cast<CaptureThreadArgs*>(a)); }, &args_),
              0);
    running_ = true;
    Rendezvous_meet(init_);
  }

  // Readers on both streams with the given modes.
  void attach(uint32_t wa, uint32_t ha, uint32_t fa, uint32_t wb, uint32_t hb, uint32_t fb, uint32_t field_a = 1,
              uint32_t field_b = 1) {
    captureSetMode(0, wa, ha, pitch_of(wa, fa), fa, 0, field_a, 0);
    captureSetMode(1, wb, hb, pitch_of(wb, fb), fb, 0, field_b, 0);
    reader_[0] = std::make_unique<StreamReader>(0, wa, ha, pitch_of(wa, fa), fa);
    reader_[1] = std::make_unique<StreamReader>(1, wb, hb, pitch_of(wb, fb), fb);
    ASSERT_TRUE(reader_[0]->start());
    ASSERT_TRUE(reader_[1]->start());
  }

  void stop() {
    if (!running_)
      return;
    for (auto& r : reader_)
      if (r)
        r->stop();
    quit_code_set(1);
    Rendezvous_meet(cleanup_);
    pthread_join(thread_, nullptr);
    running_ = false;
    Worker_delete(worker_);
    Rendezvous_delete(init_);
    Rendezvous_delete(cleanup_);
    quit_code_set(0);
  }

  ParamBlock params_;
  CaptureThreadArgs args_;
  std::mutex codec_lock_;
  std::atomic<int32_t> restart_[2] = {};
  std::atomic<int32_t> display_mode_{1};
  Worker* worker_ = nullptr;
  Rendezvous_Handle init_ = nullptr, cleanup_ = nullptr;
  pthread_t thread_{};
  bool running_ = false;
  std::unique_ptr<StreamReader> reader_[2];
};

// Barcode values of consecutive frames: how many steps were not +1.
inline int barcode_breaks(const std::vector<Seen>& frames, size_t from = 0) {
  int breaks = 0;
  for (size_t i = from + 1; i < frames.size(); i++)
    if (frames[i].barcode < 0 || uint16_t(frames[i].barcode - frames[i - 1].barcode) != 1)
      breaks++;
  return breaks;
}

// Frames whose time stamp is not where their barcode puts them: step is the
// input's frame period in 90 kHz ticks, and a frame n numbers after the one
// before it must be stamped n periods later (to within 2 ticks: the board
// stamps every picture at its scheduled moment, however late the host let it
// paint). A frame with the same barcode as the last is a time-out's repeat,
// stamped when it was repeated: counted in *repeats and left out, the next
// frame is compared with the last one captured. Frames without a barcode are
// left out too.
inline int stamp_mismatches(const std::vector<Seen>& frames, double step, size_t from, int* repeats) {
  int bad = 0;
  const Seen* last = nullptr;
  for (size_t i = from; i < frames.size(); i++) {
    const Seen& f = frames[i];
    if (f.barcode < 0)
      continue;
    if (last) {
      const uint16_t gap = uint16_t(f.barcode - last->barcode);
      if (gap == 0) {
        ++*repeats;
        continue;
      }
      const double ticks = double(int32_t(f.timestamp - last->timestamp));
      if (gap >= 0x8000 || std::abs(ticks - gap * step) > 2.0)
        bad++;
    }
    last = &f;
  }
  return bad;
}

// The mean time-stamp step in 90 kHz ticks (pacing that catches up after a
// late frame keeps the mean).
inline double mean_step(const std::vector<Seen>& frames, size_t from = 0) {
  if (frames.size() < from + 2)
    return 0;
  return double(frames.back().timestamp - frames[from].timestamp) / double(frames.size() - from - 1);
}

}  // namespace capture_test
