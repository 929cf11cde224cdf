// The sound threads are not written yet: until they are, each start function
// only takes part in the start and cleanup meetings.
#include "capture/sound_env.h"
#include "core/threads.h"

// Placeholder until the sound capture thread exists.
void* soundCaptureThrFxn(void* arg) {
  auto* env = static_cast<SoundEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}

// Placeholder until the audio output thread exists.
void* soundPlaybackThrFxn(void* arg) {
  auto* env = static_cast<PlaybackEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}
