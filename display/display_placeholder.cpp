// The file playback reader is not written yet: until it is, its start
// function only takes part in the start and cleanup meetings.
#include "core/threads.h"
#include "display/output_env.h"

// Placeholder until the file playback reader exists.
void* playback_file(void* arg) {
  auto* env = static_cast<OutputEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}
