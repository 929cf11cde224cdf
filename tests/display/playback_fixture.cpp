/*
 * Runs real playback threads on a fresh simulated board and records every picture they queue on
 * the output. boot configures the board and parameters, installs a queue tap, then start_threads
 * spawns the display thread, the file reader and, optionally, the sound thread. All of them meet
 * the test thread on a shared init rendezvous. The tap runs on the output's side and appends to
 * queued_ under lock_, which the test thread polls through queued and the wait helpers. TearDown
 * must unwind in order: raise quit, wake the threads, meet at cleanup, join, and only then delete
 * the handles the threads used.
 */
#include "tests/display/playback_fixture.h"

#include <linux/videodev2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/board.h"
#include "capture/capture_mode.h"
#include "capture/sound_env.h"
#include "core/board_identity.h"
#include "core/framecopy.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/soc.h"
#include "core/stream.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_wakeup.h"
#include "display/output_env.h"
#include "display/playback_control.h"
#include "display/videostd.h"
#include "platform/arena.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/barcode.h"
#include "platform/sound_host.h"
#include "platform/sim/sound_host_sim.h"
#include "tests/support/log_text.h"
#include "tests/support/playback_env.h"

namespace playback_test {

// Chains over calls: the returned h seeds the next call, so rows hashed one by one give the same
// value as one contiguous run of those bytes.
uint64_t picture_hash(const uint8_t* p, size_t n, uint64_t h) {
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

namespace {

// A queued picture, packed and summed, as the output will read it.
Queued look_at(const SimQueuedPicture& pic) {
  Queued q;
  q.pixfmt = pic.fmt.pixelformat;
  q.width = int(pic.fmt.width);
  q.height = int(pic.fmt.height);
  q.pitch = int(pic.fmt.bytesperline);
  q.data = pic.data;
  const uint8_t* p = pic.data;
  const size_t w = size_t(q.width), h = size_t(q.height), pitch = size_t(q.pitch);
  // Same seed as picture_hash's default. For NV12 at 1280x720 with pitch 1536, it hashes 1280
  // bytes of each of 720 luma rows, then 360 chroma rows. That matches nv12_hashes over a packed
  // 1,382,400-byte frame.
  uint64_t hash = 0xcbf29ce484222325ull;
  // Mid height in luma rows; for NV12 the chroma row is y/2, because chroma has half the rows.
  const int y = q.height / 2;
  if (q.pixfmt == V4L2_PIX_FMT_NV12) {
    for (size_t r = 0; r < h; r++)
      hash = picture_hash(p + r * pitch, w, hash);
    const uint8_t* c = p + pic.chroma_offset;
    for (size_t r = 0; r < h / 2; r++)
      hash = picture_hash(c + r * pitch, w, hash);
    q.code = sim_barcode_read(p, q.width, q.height, q.pitch).value;
    for (int i = 0; i < 2; i++) {
      // Quarter and three-quarter widths, rounded down to even so the index lands on a Cb byte of
      // the interleaved CbCr pair. For width 720 this gives 180 and 540; for width 10 it gives 2
      // and 6.
      const size_t x = (size_t(q.width) * (1 + 2 * i) / 4) & ~size_t(1);
      q.cb[i] = c[size_t(y / 2) * pitch + x];
      q.cr[i] = c[size_t(y / 2) * pitch + x + 1];
    }
  } else {
    // Any format other than NV12 is read as UYVY, two bytes per pixel.
    for (size_t r = 0; r < h; r++)
      hash = picture_hash(p + r * pitch, w * 2, hash);
    q.code = sim_barcode_read_uyvy(p, q.width, q.height, q.pitch).value;
    for (int i = 0; i < 2; i++) {
      const size_t x = (size_t(q.width) * (1 + 2 * i) / 4) & ~size_t(1);
      // UYVY packs U Y V Y per two pixels, so at an even pixel x, byte 2x is Cb and byte 2x+2 is
      // Cr.
      q.cb[i] = p[size_t(y) * pitch + x * 2];
      q.cr[i] = p[size_t(y) * pitch + x * 2 + 2];
    }
  }
  q.hash = hash;
  return q;
}

template <typename F>
void for_each_nv12(const std::string& path, int width, int height, F f) {
  std::ifstream in(path, std::ios::binary);
  // One packed NV12 frame; a trailing partial frame fails the read and is skipped, and a missing
  // file yields no frames.
  const size_t size = size_t(width) * size_t(height) * 3 / 2;
  std::vector<uint8_t> frame(size);
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(size)))
    f(frame);
}

}  // namespace

std::vector<uint64_t> nv12_hashes(const std::string& path, int width, int height) {
  std::vector<uint64_t> out;
  for_each_nv12(path, width, height, [&](const std::vector<uint8_t>& f) { out.push_back(picture_hash(f.data(), f.size())); });
  return out;
}

std::vector<int> nv12_codes(const std::string& path, int width, int height) {
  std::vector<int> out;
  for_each_nv12(path, width, height,
                [&](const std::vector<uint8_t>& f) { out.push_back(sim_barcode_read(f.data(), width, height, width).value); });
  return out;
}

void PlaybackSystem::boot(const PlaybackOptions& o) {
  SimBoardOptions bo;
  bo.monitor = o.monitor;
  bo.encoder = o.encoder;
  // Board settings below need the board to exist first.
  board_ = std::make_unique<TestBoard>(bo);
  ASSERT_TRUE(board_->ok());
  ASSERT_EQ(0, board_setting_set("screenshot_period", "0"));
  if (o.sound)
    ASSERT_EQ(0, board_setting_set("sound_out", "1"));
  board_init();
  ASSERT_EQ(0, sim_display_install());
  ASSERT_EQ(0, arena_init());
  videostd_install_size_rule();
  map_soc_registers();
  quit_code_set(0);
  capture_input_reset();
  Framecopy2_open();
  init_param(&board.params);
  // The same block the threads read, so later changes reach them; stores made while they run go
  // through atomic_ref.
  params_ = get_params();
  params_->display_mode = 0;
  params_->dvr_allow_modes = 0;
  params_->audio_input = uint8_t(o.audio_input);
  // Saved so TearDown can put it back for the next test.
  model_ = model_brd.load();
  PlaybackControl& pc = playback_control();
  pc.pause.store(0);
  pc.seek.store(0);
  pc.loading.store(0);
  pc.count25.store(0);
  pc.count30.store(0);
  pc.playing.store(0);
  playback_set_last_picture_ts(0);
  // Summing happens outside the lock, keeping the output's thread blocked only for the push.
  sim_display_set_queue_tap([this](const SimQueuedPicture& pic) {
    const Queued q = look_at(pic);
    std::lock_guard<std::mutex> g(lock_);
    queued_.push_back(q);
  });
  if (o.sound)
    ASSERT_EQ(0, sound_host_configure());
  start_threads(o);
  if (o.hd_output) {
    std::atomic_ref<uint8_t>(params_->display_output).store(2);
    std::atomic_ref<uint8_t>(params_->display_standard).store(0);
    std::atomic_ref<uint8_t>(params_->display_mode).store(0);
    updateDisplayFromParams();
    // Waits for the display thread to apply the new output before any test plays.
    ASSERT_TRUE(eventually([] { return board_envs.displayEnv.output.load() == 2; }));
  }
}

void PlaybackSystem::start_threads(const PlaybackOptions& o) {
  // Display thread, reader, optional sound thread, plus this thread; with sound that makes 4.
  const int parties = (o.sound ? 3 : 2) + 1;
  init_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
  cleanup_ = Rendezvous_create(parties, &Rendezvous_Attrs_DEFAULT);
  PlaybackEnv& pb = board_envs.playbackEnv;
  test_playback_env_init(pb, params_, init_, cleanup_);
  DisplayEnv& de = board_envs.displayEnv;
  de.name = "display_hd";
  de.hRendezvousInit = init_;
  de.hRendezvousCleanup = cleanup_;
  de.params = params_;
  de.playback = &pb;
  for (Fifo_Handle& f : de.hFifo)
    f = Fifo_create(&Fifo_Attrs_DEFAULT);
  OutputEnv& out = board_envs.outputEnv;
  out.name = "output_hd";
  out.params = params_;
  out.hRendezvousInit = init_;
  out.hRendezvousCleanup = cleanup_;
  out.hPause = pb.hPause;
  out.engineName = "encode";
  out.word = 1;
  out.playback = &pb;
  out.display = &de;
  // An ASSERT here returns only from the lambda, so a failed create is not recorded or joined.
  auto spawn = [&](void* (*fn)(void*), void* env) {
    pthread_t t{};
    ASSERT_EQ(0, pthread_create(&t, nullptr, fn, env));
    threads_.push_back(t);
  };
  spawn(displayThrFxn, &de);
  spawn(playback_file, &out);
  if (o.sound)
    spawn(soundPlaybackThrFxn, &pb);
  // Set before meeting, so TearDown still unwinds the threads if the wait below fails.
  running_ = true;
  Rendezvous_meet(init_);
  ASSERT_TRUE(wait_log("updateDisplayFromParams: std="));
}

void PlaybackSystem::TearDown() {
  // Removed first, so no picture is pushed while the threads wind down.
  sim_display_set_queue_tap(nullptr);
  if (running_) {
    // Quit code, display wakeup and pause release let every thread reach the cleanup rendezvous;
    // without them the meet could block.
    quit_code_set(1);
    displayWakeup();
    Pause_off(board_envs.playbackEnv.hPause);
    Rendezvous_meet(cleanup_);
    for (pthread_t t : threads_)
      pthread_join(t, nullptr);
    running_ = false;
    // Handles are freed only after the join, since the threads used them until then.
    stream_unregister(OUTPUT_STREAM);
    Rendezvous_delete(init_);
    Rendezvous_delete(cleanup_);
    for (Fifo_Handle f : board_envs.displayEnv.hFifo)
      Fifo_delete(f);
    Fifo_delete(board_envs.playbackEnv.hFifo1);
    Fifo_delete(board_envs.playbackEnv.hFifo2);
    Pause_delete(board_envs.playbackEnv.hPause);
  }
  // Reset even when boot never started threads.
  quit_code_set(0);
  sim_display_clear_faults();
  model_brd.store(model_);
}

std::string PlaybackSystem::put_file(const std::string& logical, const std::vector<uint8_t>& bytes) {
  const std::string host = board_->host(logical);
  std::filesystem::create_directories(std::filesystem::path(host).parent_path());
  std::ofstream f(host, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Returning the logical path lets callers write play(put_file(...)).
  return logical;
}

void PlaybackSystem::play(const std::string& logical) {
  // The file is set before pause is cleared and the stream enabled, so the reader starts on it.
  playback_set_file(logical.c_str());
  playback_control().pause.store(0);
  stream_set_state_by_id(OUTPUT_STREAM, 1);
}

void PlaybackSystem::stop_playback() {
  stream_set_state_by_id(OUTPUT_STREAM, 0);
  // The reader is done, the display left Stream mode and its decoder ended.
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    return playback_control().playing.load() == 0 && board_envs.displayEnv.mode.load() != kDisplayStream &&
           text_count(log, "decodeMain: exit") == text_count(log, "decodeMain: out=");
  })) << log_text();
}

bool PlaybackSystem::wait_pause(std::initializer_list<int> states, int ms) {
  return eventually(
      [&] {
        const int p = playback_control().pause.load();
        // True as soon as the state matches any listed value; an empty list never matches.
        for (int s : states)
          if (p == s)
            return true;
        return false;
      },
      ms);
}

bool PlaybackSystem::wait_queued(size_t n, int ms) {
  return eventually([&] { return queued().size() >= n; }, ms);
}

std::vector<Queued> PlaybackSystem::queued() {
  std::lock_guard<std::mutex> g(lock_);
  // Returns a copy so callers can iterate while the tap keeps appending.
  return queued_;
}

void PlaybackSystem::clear_queued() {
  std::lock_guard<std::mutex> g(lock_);
  queued_.clear();
}

std::string PlaybackSystem::log_text() {
  std::lock_guard<std::mutex> g(lock_);
  return log_.text();
}

bool PlaybackSystem::wait_log(const std::string& text, int ms) {
  return eventually([&] { return log_text().find(text) != std::string::npos; }, ms);
}

}  // namespace playback_test
