// The display thread and the file playback reader are not written yet: until
// they are, each start function only takes part in the start and cleanup meetings.
#include "core/threads.h"
#include "display/display_env.h"
#include "display/output_env.h"

// Placeholder until the display thread exists.
void* displayThrFxn(void* arg) {
  auto* env = static_cast<DisplayEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}

// Placeholder until the file playback reader exists.
void* playback_file(void* arg) {
  auto* env = static_cast<OutputEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}
