// In-process whole-system fixture of the display: the real capture thread,
// worker and stream manager on the simulated input, and the real display
// thread on the simulated video output, on a fresh board. The tests drive
// the display through the setters and look at what the monitor shows.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "app/board.h"
#include "capture/capture_thread.h"
#include "core/board_identity.h"
#include "core/framecopy.h"
#include "core/worker.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_wakeup.h"
#include "display_fixture.h"
#include "platform/sim/barcode.h"
#include "tests/support/eventually.h"
#include "platform/sim/capture_sim.h"
#include "tests/support/log_text.h"
#include "tests/support/program_state.h"

namespace display_test {

// The frame number in a screen (from its luma).
inline int screen_barcode(const SimScreen& s) {
  if (s.width == 0)
    return -1;
  std::vector<uint8_t> luma(size_t(s.width) * s.height);
  for (size_t i = 0; i < luma.size(); i++) {
    const uint8_t* p = &s.rgb[i * 3];
    luma[i] = uint8_t((p[0] * 77 + p[1] * 150 + p[2] * 29) >> 8);
  }
  return sim_barcode_read(luma.data(), s.width, s.height, s.width).value;
}

inline const uint8_t* screen_pixel(const SimScreen& s, int x, int y) { return &s.rgb[(size_t(y) * s.width + x) * 3]; }

class DisplaySystem : public ::testing::Test {
protected:
  void boot(const std::string& encoder, const std::string& monitor, const char* format = "1080p30",
            const char* source = "moving") {
    board_.reset();  // an earlier board of the test goes first (it stops the output's thread)
    board_ = std::make_unique<TestBoard>(board_options(encoder, monitor));
    ASSERT_TRUE(board_->ok());
    // Screenshots on request only: the periodic one would load a sanitizer build.
    ASSERT_EQ(0, board_setting_set("screenshot_period", "0"));
    ASSERT_EQ(0, sim_display_install());
    ASSERT_NO_FATAL_FAILURE(program_state_fresh());
    capture_input_reset();
    {
      std::lock_guard<std::mutex> g(log_mutex_);
      log_ = LogCapture();
    }
    Framecopy2_open();
    init_param(&board.params);
    params_ = get_params();
    params_->display_mode = 0;
    params_->dvr_allow_modes = 0;
    ASSERT_EQ(0, sim_capture_install_with("adv7842", format, source));
    model_ = model_brd.load();
    start_threads();
  }

  // The settings as the menus change them while the threads run.
  template <typename T>
  void set_param(T& field, int value) {
    std::atomic_ref<T>(field).store(T(value));
  }
  void apply(int output, int standard, int mode) {
    set_param(params_->display_output, output);
    set_param(params_->display_standard, standard);
    set_param(params_->display_mode, mode);
    updateDisplayFromParams();
  }

  // Output 2, the standard chosen from the input, passthrough: applied after the threads run.
  void passthru_hd(int standard = 0) { apply(2, standard, kDisplayPassthru); }

  void set_mode(int32_t mode) {
    board_envs.displayEnv.mode.store(mode);
    displayWakeup();
  }

  bool streaming_frames(uint64_t more = 10) {
    const uint64_t from = sim_display_status().frames;
    return eventually([&] { return sim_display_status().streaming && sim_display_status().frames >= from + more; });
  }

  std::string log_text() {
    std::lock_guard<std::mutex> g(log_mutex_);
    return log_.text();
  }

  void TearDown() override {
    stop_threads();
    sim_capture_uninstall();
    sim_display_clear_faults();
    model_brd.store(model_);
  }

  // Quit, as main does at the end: the quit code, a wake-up, the cleanup meeting.
  bool stop_threads(int limit_ms = 60000) {
    if (!running_)
      return true;
    quit_code_set(1);
    displayWakeup();
    std::atomic<bool> met{false};
    std::thread meeter([&] {
      Rendezvous_meet(cleanup_);
      met.store(true);
    });
    const bool ok = eventually([&] { return met.load(); }, limit_ms);
    if (!ok) {
      ADD_FAILURE() << "the display or capture thread did not reach the cleanup meeting\n" << log_text();
      std::abort();
    }
    meeter.join();
    pthread_join(capture_, nullptr);
    pthread_join(display_, nullptr);
    running_ = false;
    Worker_delete(worker_);
    Rendezvous_delete(init_);
    Rendezvous_delete(cleanup_);
    quit_code_set(0);
    return true;
  }

  ParamBlock* params_ = nullptr;
  std::unique_ptr<TestBoard> board_;

private:
  void start_threads() {
    worker_ = Worker_create(48, nullptr);
    ASSERT_NE(nullptr, worker_);
    init_ = Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT);
    cleanup_ = Rendezvous_create(3, &Rendezvous_Attrs_DEFAULT);
    args_.name = "capture_hd";
    args_.init = init_;
    args_.cleanup = cleanup_;
    args_.worker = worker_;
    args_.params = params_;
    args_.codec_lock = &codec_lock_;
    args_.encoder_restart[0] = &restart_[0];
    args_.encoder_restart[1] = &restart_[1];
    args_.display_mode = &board_envs.displayEnv.mode;
    DisplayEnv& de = board_envs.displayEnv;
    de.name = "display_hd";
    de.hRendezvousInit = init_;
    de.hRendezvousCleanup = cleanup_;
    de.params = params_;
    de.colorSpace.store(2);
    de.width.store(0);
    de.height.store(0);
    de.scaleFlags.store(0);
    de.error.store(0);
    ASSERT_EQ(0, pthread_create(
                     &capture_, nullptr,
                     [](void* a) -> void* { return capture_thread_run(*static_cast<CaptureThreadArgs*>(a)); },
                     &args_));
    ASSERT_EQ(0, pthread_create(&display_, nullptr, displayThrFxn, &de));
    running_ = true;
    Rendezvous_meet(init_);
    // The thread's own first look at the settings is over once it has met the
    // others: what they set after the start (the user interface's passthrough,
    // a test's setting) is never undone by it.
    ASSERT_NE(std::string::npos, log_text().find("updateDisplayFromParams: std=")) << log_text();
  }

  CaptureThreadArgs args_;
  std::mutex codec_lock_;
  std::atomic<int32_t> restart_[2] = {};
  Worker* worker_ = nullptr;
  Rendezvous_Handle init_ = nullptr, cleanup_ = nullptr;
  pthread_t capture_{}, display_{};
  bool running_ = false;
  int model_ = 0;
  std::mutex log_mutex_;
  LogCapture log_;
};

}  // namespace display_test
