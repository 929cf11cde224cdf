#include "core/thread_access.h"

#include "core/board.h"
#include "core/param_block.h"

void setVideoPause(int channel, uint8_t flag) {
  if (channel == 0 || channel == 1)
    board.videoEnv[channel].pause.store(flag);
}

DisplayEnv* getDisplayEnv() { return &board.displayEnv; }

VideoEnv* getVideoEnv(int channel) {
  if (channel == 0 || channel == 1)
    return &board.videoEnv[channel];
  return nullptr;
}

OverlayEnv* getOverlayEnv() { return &board.overlayEnv; }

Worker* getWorker() { return board.captureEnv.worker; }

int getAudioChannels() { return board.params.audio_channels; }

int getCpuLoad() {
  Cpu_Handle cpu = board.cpuLoad.load();
  int32_t load = 0;
  if (cpu == nullptr || Cpu_getLoad(cpu, &load) != Dmai_EOK)
    return 0;
  return load;
}
