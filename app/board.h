// The thread environments of the board record: what main fills before each
// thread starts. They know every subsystem, so they live here at the top;
// the subsystems reach them through core/thread_access.h.
#pragma once

#include "capture/capture_env.h"
#include "capture/sound_env.h"
#include "capture/video_env.h"
#include "core/board.h"
#include "core/gpio.h"
#include "display/display_env.h"
#include "display/output_env.h"
#include "record/record_env.h"
#include "remote/serial_env.h"
#include "ui/overlay_env.h"

struct BoardEnvs {
  CaptureEnv captureEnv;
  VideoEnv videoEnv[2];  // videoA, videoB
  SoundEnv soundEnv;
  AudioEnv audio[4];     // audioA to audioD
  PlaybackEnv playbackEnv;
  GpioEnv gpioEnv;
  DisplayEnv displayEnv;
  OverlayEnv overlayEnv;
  OutputEnv outputEnv;
  RecordEnv recordEnv;
  RecordEnv snapshotEnv;
  SerialEnv serialEnv;
};

extern BoardEnvs board_envs;

// Puts every environment back to its initial state (board_init, through
// the thread access registration).
void board_envs_reset();
