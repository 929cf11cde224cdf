// What the lower floors call in the floors above them, registered once by
// dvr_register before any thread: each folder's registration function, bottom
// floor first, then what the top registers itself (core's hooks, the
// containers, the thread environments).
#include "app/registrations.h"

#include "app/board.h"
#include "capture/burnin.h"
#include "capture/capture_mode.h"
#include "core/containers.h"
#include "core/hooks.h"
#include "core/registration.h"
#include "core/thread_access.h"
#include "display/display_setters.h"
#include "display/display_wakeup.h"
#include "display/registration.h"
#include "record/branding.h"
#include "record/mux/mp4.h"
#include "record/recording_status.h"
#include "remote/registration.h"
#include "ui/registration.h"
#include "ui/ui_keys.h"
#include "ui/ui_recording.h"

// The container formats. A writer file (record/mux/) exports its format,
// which names its file reader too (the one player plays every container);
// each is declared here beside the line that registers it.
extern const MuxFormat kMp4Format;
extern const MuxFormat kTsFormat;
extern const MuxFormat kFlvFormat;

namespace {

// One line each, in the order lookups try them.
const ContainerEntry kContainers[] = {
    {&kMp4Format},
    {&kTsFormat},
    {&kFlvFormat},
};

HookInput capture_input() {
  const CaptureInputSnapshot s = captureGetInputSnapshot();
  return {s.width, s.height, s.interlaced, s.frame_rate, s.video_status};
}

CoreHooks core_calls() {
  CoreHooks h;
  h.input = capture_input;
  h.stream_b_size = streamBAutoResolution;
  h.capture_changed = captureSettingsChanged;
  h.osd_apply = osdApplyParams;
  h.display_update = updateDisplayFromParams;
  h.display_std = setDisplayStd;
  h.display_mode = getDisplayMode;
  h.output_passthru = setOutputPassthru;
  h.output_colorbars = setOutputColorbars;
  h.display_wakeup = displayWakeup;
  h.recording_status = getRecordingStatus;
  h.recording_storage = getRecordingStorage;
  h.branding_archive_size = branding_archive_size;
  h.recording_start_ts = ui_recording_start_ts;
  h.writer_name = mp4_set_compressor_name;
  h.post_key = dvr_post_key;
  return h;
}

ThreadAccess thread_envs() {
  ThreadAccess a;
  a.display = &board_envs.displayEnv;
  a.video[0] = &board_envs.videoEnv[0];
  a.video[1] = &board_envs.videoEnv[1];
  a.overlay = &board_envs.overlayEnv;
  a.output = &board_envs.outputEnv;
  a.worker = [] { return board_envs.captureEnv.worker; };
  a.video_pause = [](VideoEnv* env, uint8_t flag) { env->pause.store(flag); };
  a.reset = board_envs_reset;
  return a;
}

}  // namespace

void dvr_register() {
  core_register();
  display_register();
  ui_register();
  remote_register();
  core_hooks_set(core_calls());
  container_register(kContainers);
  thread_access_register(thread_envs());
}
