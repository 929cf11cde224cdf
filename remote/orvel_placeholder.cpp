// Placeholder until the remote-handlers issue writes the orvel controller
// emulation (mode 6): the port stays open and idle until a stop, or until a
// change of settings asks for it to be opened again.
#include "remote/serial_internal.h"

int orvel_serial_loop(SerialEnv* env, int port, int evfd) {
  for (;;) {
    SerialWake w = serial_wait(env, evfd, kChangeAny, -1);
    if (w != kWakeNone)
      return w == kWakeRestart ? 1 : 0;
  }
}
