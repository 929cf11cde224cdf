/*
 * Keeps one file-local copy of the registered environments and answers every getter from it.
 * Registering replaces the whole copy, and resetting calls its reset hook.
 */
#include "core/thread_access.h"

#include "core/board.h"
#include "core/param_block.h"

namespace {
constinit ThreadAccess g_access;
}  // namespace

void thread_access_register(const ThreadAccess& access) { g_access = access; }

void thread_access_reset() { g_access.reset(); }

void setVideoPause(int channel, uint8_t flag) {
  if (VideoEnv* env = getVideoEnv(channel))
    g_access.video_pause(env, flag);
}

DisplayEnv* getDisplayEnv() { return g_access.display; }

VideoEnv* getVideoEnv(int channel) {
  // Only channels 0 and 1 index the two-entry array; any other channel yields nullptr, which
  // setVideoPause then skips.
  if (channel == 0 || channel == 1)
    return g_access.video[channel];
  return nullptr;
}

OverlayEnv* getOverlayEnv() { return g_access.overlay; }

OutputEnv* getOutputEnv() { return g_access.output; }

Worker* getWorker() { return g_access.worker(); }

int getAudioChannels() { return board.params.audio_channels; }

int getCpuLoad() {
  Cpu_Handle cpu = board.cpuLoad.load();
  int32_t load = 0;
  // A missing CPU-load object and a failed query both report 0.
  if (cpu == nullptr || Cpu_getLoad(cpu, &load) != Dmai_EOK)
    return 0;
  return load;
}
