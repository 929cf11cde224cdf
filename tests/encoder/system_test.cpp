// The whole capture and encoding path in one process: the simulated capture
// hardware, the real capture thread with its worker, the stream manager and
// the encoder channels; a test reader on VIDEO_STREAM1 writes the Annex B
// stream into the board root, checked with ffprobe and ffmpeg and against
// the barcodes the simulated board draws.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "capture/capture_internal.h"
#include "capture/capture_mode.h"
#include "capture/capture_thread.h"
#include "capture/video_channel.h"
#include "capture/video_control.h"
#include "capture/video_env.h"
#include "core/codec_lock.h"
#include "core/framecopy.h"
#include "core/quit.h"
#include "core/worker.h"
#include "platform/arena.h"
#include "platform/codec/codec_fault.h"
#include "platform/sim/barcode.h"
#include "platform/sim/capture_sim.h"
#include "tests/support/log_text.h"
#include "tests/encoder/encoder_fixture.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/test_board.h"

namespace enc_test {
namespace {


struct SystemCase {
  const char* format;
  int w, h, rate;  // millihertz of the input
  const char* r_frame_rate;
  const char* level;
};

class EncoderSystem : public ::testing::TestWithParam<SystemCase> {
 protected:
  void SetUp() override {
    board_ = std::make_unique<TestBoard>();
    ASSERT_TRUE(board_->ok());
    quit_code_set(kQuitRunning);
    codec_fault_clear();
    capture_input_reset();
    std::memcpy(&params_, &kParamDefaults, sizeof params_);
    params_.video[0].stream_mode = StreamMode_H264_ES;
    params_.capture_input = 0;
    for (int ch = 0; ch < 2; ++ch) {
      env_[ch].name = ch == 0 ? "videoA" : "videoB";
      env_[ch].params = &params_;
      env_[ch].channel = ch;
      env_[ch].engineName = "encode";
    }
  }

  void start(const char* format) {
    ASSERT_EQ(arena_init(), 0);
    ASSERT_EQ(sim_capture_install_with("adv7842", format, "moving"), 0);
    Framecopy2_open();
    worker_ = Worker_create(48, nullptr);
    ASSERT_NE(worker_, nullptr);
    init_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    cleanup_ = Rendezvous_create(2, &Rendezvous_Attrs_DEFAULT);
    args_.init = init_;
    args_.cleanup = cleanup_;
    args_.worker = worker_;
    args_.params = &params_;
    args_.codec_lock = &codec_lock();
    args_.encoder_restart[0] = &env_[0].restart;
    args_.encoder_restart[1] = &env_[1].restart;
    args_.display_mode = &display_mode_;
    ASSERT_EQ(0, pthread_create(
                     &capture_, nullptr,
                     [](void* a) -> void* { return capture_thread_run(*static_cast<CaptureThreadArgs*>(a)); }, &args_));
    capture_running_ = true;
    Rendezvous_meet(init_);
    for (int ch = 0; ch < 2; ++ch) {
      threads_[ch] = std::thread([this, ch] { videoThrFxn(&env_[ch]); });
      started_[ch] = true;
    }
    // Both channels set up their streams and wait for a start (a limit against hangs only).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      if (video_env_published(1) != nullptr && video_env_published(0) != nullptr) {
        std::lock_guard<std::mutex> lock(codec_lock());
        if (env_[1].codec.alg_name != nullptr)
          break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void TearDown() override {
    quit_code_set(kQuitExit);
    for (int ch = 0; ch < 2; ++ch)
      if (started_[ch]) {
        stream_set_state(&env_[ch].control, 0);
        threads_[ch].join();
      }
    if (capture_running_) {
      Rendezvous_meet(cleanup_);
      pthread_join(capture_, nullptr);
      Worker_delete(worker_);
      Rendezvous_delete(init_);
      Rendezvous_delete(cleanup_);
    }
    sim_capture_uninstall();
    quit_code_set(kQuitRunning);
    capture_input_reset();
  }

  bool wait_stopped(int ch) {
    // A limit against hangs only.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (env_[ch].state.load() != 0 || !stream_stop_requested(&env_[ch].control)) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::string host(const std::string& name) const { return board_->root() + "/" + name; }

  std::unique_ptr<TestBoard> board_;
  alignas(8) ParamBlock params_;
  VideoEnv env_[2];
  std::thread threads_[2];
  bool started_[2] = {false, false};
  CaptureThreadArgs args_;
  std::atomic<int32_t> display_mode_{1};
  Worker* worker_ = nullptr;
  Rendezvous_Handle init_ = nullptr, cleanup_ = nullptr;
  pthread_t capture_{};
  bool capture_running_ = false;
};

// Ten seconds of the input encoded: ffmpeg decodes it without a word, the
// stream states its profile, level, size and rate, IDRs come every GOP, and
// the barcodes run in order, every gap a frame the capture dropped or the
// channel's reader lost.
TEST_P(EncoderSystem, TenSecondsOfTheInput) {
  const SystemCase& c = GetParam();
  start(c.format);
  const size_t frames = size_t(c.rate) * 10 / 1000;
  const uint64_t dropped0 = capture_dropped(0);
  const uint64_t repeated0 = capture_repeated(0);
  const uint64_t late0 = video_late_pictures(0);
  const uint64_t failed0 = video_failed_pictures(0), wrong_size0 = video_wrong_size_pictures(0);
  const SimCaptureStats sim0 = sim_capture_stats();
  LogCapture log;
  std::vector<Entry> es;
  uint32_t reader_losses = 0;
  {
    StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
    ASSERT_TRUE(reader.attached());
    ASSERT_TRUE(reader.wait_entries(frames, 600000));
    reader.stop();
    es = reader.entries();
    reader_losses = reader.losses();
  }
  ASSERT_TRUE(wait_stopped(0));
  const uint64_t dropped = capture_dropped(0) - dropped0;
  // Pictures the board had no buffer for, or lost while the host stalled it.
  const SimCaptureStats sim1 = sim_capture_stats();
  const uint64_t board_lost = (sim1.missed[0] - sim0.missed[0]) + (sim1.stalled - sim0.stalled);
  const uint32_t losses = env_[0].reader.losses;
  const uint64_t failed = video_failed_pictures(0) - failed0;
  es.resize(frames);

  std::vector<size_t> idrs;
  check_whole_frame_entries(es, &idrs);
  ASSERT_GE(idrs.size(), 2u);
  EXPECT_EQ(0u, idrs[0]);
  // An IDR every 30 pictures, or sooner after a picture the capture wrote
  // over while it was encoded, after a pause of the input of more than a
  // second (a host stalled that long makes the board skip its pictures), or
  // where this reader lost entries and went on at the next IDR: all only on
  // a loaded host; or after a picture whose encode failed (the encoder
  // begins anew at an IDR).
  size_t short_gops = 0, input_gaps = 0;
  for (size_t k = 1; k < idrs.size(); ++k) {
    EXPECT_LE(idrs[k] - idrs[k - 1], 30u);
    short_gops += idrs[k] - idrs[k - 1] < 30 ? 1 : 0;
  }
  for (size_t k = 1; k < es.size(); ++k)
    input_gaps += int32_t(es[k].timestamp - es[k - 1].timestamp) > 90000 ? 1 : 0;
  std::string idr_times;
  for (size_t k : idrs)
    idr_times += " " + std::to_string(k) + "@" + std::to_string(es[k].timestamp - es[0].timestamp) + "+" +
                 std::to_string(k > 0 ? es[k].timestamp - es[k - 1].timestamp : 0);
  EXPECT_LE(short_gops, log.count("overwritten while encoding") + input_gaps + reader_losses + failed)
      << "IDRs (entry@ticks+step):" << idr_times;

  const std::string path = host(std::string("videoA-") + c.format + ".h264");
  ASSERT_TRUE(write_entries(path, es));
  const std::string info = ffprobe_stream(path, "profile,level,width,height,r_frame_rate");
  EXPECT_EQ("High", kv(info, "profile")) << info;
  EXPECT_EQ(c.level, kv(info, "level")) << info;
  EXPECT_EQ(std::to_string(c.w), kv(info, "width"));
  EXPECT_EQ(std::to_string(c.h), kv(info, "height"));
  EXPECT_EQ(c.r_frame_rate, kv(info, "r_frame_rate"));
  std::string errors;
  const std::vector<int> codes = decoded_barcodes(path, c.w, c.h, "h264", &errors);
  EXPECT_EQ("", errors);
  ASSERT_EQ(frames, codes.size());
  uint64_t gaps = 0, backward = 0;
  for (size_t k = 1; k < codes.size(); ++k) {
    ASSERT_GE(codes[k], 0) << k;
    const int step = int(int16_t(uint16_t(codes[k] - codes[k - 1])));
    if (step > 1)
      gaps += uint64_t(step - 1);
    backward += step < 1 ? 1 : 0;
  }
  // A time-out's repeat (no frame for a while) goes out stamped at its
  // moment; the late frames after it are passed over.
  const uint64_t repeated = capture_repeated(0) - repeated0;
  // (and pictures the channel passed over, late for them or of another size
  // than the one it encodes, or whose encode failed, are lost too)
  const uint64_t late = video_late_pictures(0) - late0;
  const uint64_t unmade = failed + (video_wrong_size_pictures(0) - wrong_size0);
  const uint64_t lost = dropped + losses + board_lost + reader_losses + late + unmade;
  RecordProperty("lost", int(lost));
  if (lost == 0 && repeated == 0) {
    // The channel kept up: every frame once and in order.
    EXPECT_EQ(0u, gaps);
    EXPECT_EQ(0u, backward);
  } else {
    // A host too loaded for real time: frames went missing before the
    // encoder (and a slot may have been written over while it was read).
    std::printf("host too slow for real time: %llu frames lost (%llu dropped, %u overwritten or missed, %llu on "
                "the board, %u by the test reader, %llu passed over late, %llu not encoded), %llu repeated, %llu "
                "gaps, %llu steps back\n",
                (unsigned long long)lost, (unsigned long long)dropped, losses, (unsigned long long)board_lost,
                reader_losses, (unsigned long long)late, (unsigned long long)unmade, (unsigned long long)repeated,
                (unsigned long long)gaps, (unsigned long long)backward);
  }
  RecordProperty("gaps", int(gaps));
}

class EncoderSystemRun : public EncoderSystem {};

// Slice mode on the real capture: every NAL unit its own entry (the SPS
// flagged), ceil(720 / 144) = 5 slices a picture, the pictures in order;
// whole-frame mode again at the next start.
TEST_F(EncoderSystemRun, SliceModeFollowsTheCaptureSlices) {
  start("720p50");
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    params_.video[0].slice_mode = uint8_t(mode);
    const int per_picture = mode == 1 ? 5 : 1;
    const SimCaptureStats sim0 = sim_capture_stats();
    const uint64_t dropped0 = capture_dropped(0);
    const uint64_t late0 = video_late_pictures(0);
    const uint64_t failed0 = video_failed_pictures(0), wrong_size0 = video_wrong_size_pictures(0);
    std::vector<Entry> es;
    {
      StreamCollector reader(VIDEO_STREAM1, StreamMode_H264_ES);
      ASSERT_TRUE(reader.wait_entries(size_t(per_picture) * 100, 120000));
      reader.stop();
      es = reader.entries();
    }
    ASSERT_TRUE(wait_stopped(0));
    const SimCaptureStats sim1 = sim_capture_stats();
    // (pictures the channel passed over, late for them on a loaded host or
    // of another size, or whose encode failed, too)
    const uint64_t lost = env_[0].reader.losses + (capture_dropped(0) - dropped0) +
                          (sim1.missed[0] - sim0.missed[0]) + (sim1.stalled - sim0.stalled) +
                          (video_late_pictures(0) - late0) + (video_failed_pictures(0) - failed0) +
                          (video_wrong_size_pictures(0) - wrong_size0);
    size_t keep = 0;
    int slices = 0;
    for (size_t i = 0; i < es.size(); ++i) {
      const std::vector<Nal> nals = annexb_split(es[i].data);
      if (mode == 1) {
        ASSERT_EQ(1u, nals.size()) << i;
        EXPECT_EQ(nals[0].type == 7, (es[i].flags & kBufKeyFrame) != 0) << i;
      }
      for (const Nal& n : nals) {
        EXPECT_NE(6, n.type);
        EXPECT_NE(9, n.type);
        if (n.type == 1 || n.type == 5)
          slices++;
      }
      if (slices % per_picture == 0)
        keep = i + 1;
    }
    es.resize(keep);
    if (mode == 0) {
      std::vector<size_t> idrs;
      check_whole_frame_entries(es, &idrs);
    }
    const std::string path = host("videoA-slices-" + std::to_string(mode) + ".h264");
    ASSERT_TRUE(write_entries(path, es));
    std::string errors;
    const std::vector<int> codes = decoded_barcodes(path, 1280, 720, "h264", &errors);
    EXPECT_EQ("", errors);
    // Whole pictures only, as many as the slices make.
    EXPECT_EQ(size_t(slices / per_picture), codes.size());
    ASSERT_GE(codes.size(), 50u);
    for (size_t k = 1; k < codes.size(); ++k) {
      const int step = int(int16_t(uint16_t(codes[k] - codes[k - 1])));
      if (lost == 0)
        EXPECT_EQ(1, step) << k;
      else
        EXPECT_GE(step, 0) << k;
    }
  }
}

// Snapshots on the real capture: on its own channel B reads capture output A
// (flag 0x20); while channel A streams, channel A encodes it (flag 0x80) from
// the frame it encodes.
TEST_F(EncoderSystemRun, SnapshotsAloneAndWhileRecording) {
  start("720p50");
  Entry alone;
  ASSERT_TRUE(take_still(&alone));
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_EQ(kBufKeyFrame, alone.flags & (kBufKeyFrame | kBufJpeg));
  const std::string p1 = host("snapshot-alone.jpg");
  ASSERT_TRUE(write_file(p1, alone.data));
  std::string err;
  Gray g = djpeg_gray(p1, &err);
  EXPECT_EQ("", err);
  EXPECT_EQ(1280, g.width);
  EXPECT_EQ(720, g.height);
  EXPECT_GE(sim_barcode_read(g.pix.data(), g.width, g.height, g.width).value, 0);

  StreamCollector a(VIDEO_STREAM1, StreamMode_H264_ES);
  ASSERT_TRUE(a.wait_entries(25, 60000));
  Entry snap;
  ASSERT_TRUE(take_still(&snap));
  ASSERT_TRUE(a.wait_entries(a.entries().size() + 25, 60000));
  a.stop();
  ASSERT_TRUE(wait_stopped(1));
  EXPECT_EQ(kBufJpeg, snap.flags & (kBufKeyFrame | kBufJpeg));
  const std::string p2 = host("snapshot-recording.jpg");
  ASSERT_TRUE(write_file(p2, snap.data));
  g = djpeg_gray(p2, &err);
  EXPECT_EQ("", err);
  ASSERT_EQ(720, g.height);
  const int code = sim_barcode_read(g.pix.data(), g.width, g.height, g.width).value;
  ASSERT_GE(code, 0);
  // Channel A's picture with the same time stamp carries the same barcode,
  // give or take one frame. A picture the channel passed over after taking
  // the snapshot from it (a loaded host) lies between its neighbours there.
  const std::vector<Entry> es = a.entries();
  const std::string path = host("videoA-with-snapshot.h264");
  ASSERT_TRUE(write_entries(path, es));
  const std::vector<int> codes = decoded_barcodes(path, 1280, 720);
  ASSERT_EQ(es.size(), codes.size());
  bool matched = false;
  int before = -1, after = -1;
  for (size_t k = 0; k < es.size(); ++k) {
    const int64_t dt = int64_t(int32_t(es[k].timestamp - snap.timestamp));
    if (dt >= -1800 && dt <= 1800) {
      EXPECT_LE(std::abs(codes[k] - code), 1) << k;
      matched = true;
    } else if (dt < 0) {
      before = int(k);
    } else if (after < 0) {
      after = int(k);
    }
  }
  if (!matched) {
    ASSERT_GE(before, 0) << "the snapshot is older than the stream";
    ASSERT_GE(after, 0) << "the snapshot is newer than the stream";
    EXPECT_LT(codes[size_t(before)], code);
    EXPECT_GT(codes[size_t(after)], code);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EncoderSystem,
                         ::testing::Values(SystemCase{"1080p29.97", 1920, 1080, 29970, "30000/1001", "40"},
                                           SystemCase{"720p59.94", 1280, 720, 59940, "60000/1001", "40"},
                                           SystemCase{"1080p25", 1920, 1080, 25000, "25/1", "40"},
                                           SystemCase{"720p50", 1280, 720, 50000, "50/1", "40"}),
                         [](const ::testing::TestParamInfo<SystemCase>& i) {
                           std::string n = i.param.format;
                           for (char& ch : n)
                             if (ch == '.')
                               ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace enc_test
