// The serial thread is not written yet: its start function only takes part in
// the start and cleanup meetings, and it has no event descriptor.
#include <unistd.h>

#include <cstdint>

#include "core/threads.h"
#include "remote/serial_env.h"
#include "remote/serial_port.h"

// Placeholder until the serial thread exists.
void* serialThrFxn(void* arg) {
  auto* env = static_cast<SerialEnv*>(arg);
  return env_thread_idle(env->name, env->hRendezvousInit, env->hRendezvousCleanup);
}

// Placeholder until the serial thread exists: there is nothing to stop.
void serial_global_quit() {}

// Placeholder until the serial thread exists: no descriptor is open.
int serial_event_fd() { return -1; }

void serial_event_stop() {
  int fd = serial_event_fd();
  if (fd < 0)
    return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}
