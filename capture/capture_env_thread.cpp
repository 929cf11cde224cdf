// The capture thread's start function: its environment's parts handed to the thread body.
#include "capture/capture_display.h"
#include "capture/capture_env.h"
#include "capture/capture_thread.h"
#include "capture/video_env.h"
#include "core/codec_lock.h"
#include "core/hooks.h"

// Zero until start-up sets it; the capture thread samples it once, when it starts.
std::atomic<int> ahd_enabled{0};

namespace {

// Null until capture_set_display_hooks stores one; each lookup then logs the hook as unset.
std::atomic<std::atomic<int32_t>* (*)(DisplayEnv*)> g_mode_word{nullptr};
std::atomic<void (*)()> g_wakeup{nullptr};

}  // namespace

void capture_set_display_hooks(const CaptureDisplayHooks& hooks) {
  g_mode_word.store(hooks.mode_word);
  g_wakeup.store(hooks.wakeup);
}

std::atomic<int32_t>* capture_display_mode_word(DisplayEnv* display) {
  auto mode_word = g_mode_word.load();
  if (!mode_word)
    hook_unset("capture_display.mode_word");
  // A null display gives null without a log line; a missing hook gives null after hook_unset.
  return display && mode_word ? mode_word(display) : nullptr;
}

void capture_display_wakeup() {
  // Without a hook nothing is woken; only hook_unset is logged.
  if (auto wakeup = g_wakeup.load())
    wakeup();
  else
    hook_unset("capture_display.wakeup");
}

// The display hooks are read here once, so they must be set before the thread starts for it to get
// a mode word.
void* captureThrFxn(void* arg) {
  auto* env = static_cast<CaptureEnv*>(arg);
  CaptureThreadArgs a;
  a.name = env->name ? env->name : "capture_hd";
  a.init = env->hRendezvousInit;
  a.cleanup = env->hRendezvousCleanup;
  a.worker = env->worker;
  a.params = env->params;
  a.ahd = ahd_enabled.load() != 0;
  a.codec_lock = &codec_lock();
  // An absent video environment leaves that encoder's restart slot null.
  a.encoder_restart[0] = env->videoA ? &env->videoA->restart : nullptr;
  a.encoder_restart[1] = env->videoB ? &env->videoB->restart : nullptr;
  a.display_mode = capture_display_mode_word(env->display);
  // Points into the environment, which therefore has to outlive the thread.
  a.error_state = &env->errorState;
  return capture_thread_run(a);
}
