// The overlay thread is not written yet: until it is, its start function
// only takes part in the start and cleanup meetings.
#include "core/threads.h"
#include "ui/overlay_env.h"

// Placeholder until the overlay thread exists.
void* overlayThrFxn(void* arg) {
  auto* env = static_cast<OverlayEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}
