// The capture thread's start function: its environment's parts handed to the thread body.
#include "capture/capture_env.h"
#include "capture/capture_thread.h"
#include "capture/video_env.h"
#include "core/boot.h"
#include "core/codec_lock.h"
#include "display/display_env.h"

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
  a.encoder_restart[0] = env->videoA ? &env->videoA->restart : nullptr;
  a.encoder_restart[1] = env->videoB ? &env->videoB->restart : nullptr;
  a.display_mode = env->display ? &env->display->mode : nullptr;
  a.error_state = &env->errorState;
  return capture_thread_run(a);
}
