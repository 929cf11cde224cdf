// The record thread is not written yet: until it is, its start function only
// takes part in the start and cleanup meetings.
#include "core/threads.h"
#include "record/record_env.h"

// Placeholder until the record thread exists.
void* recordThrFxn(void* arg) {
  auto* env = static_cast<RecordEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}
