// Mode 8: a login console on the port. A login is always required (no
// password-free shell); the console ends with a stop or a baud-rate change,
// and getty goes with it.
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/process.h"
#include "platform/dev.h"
#include "remote/serial_internal.h"

int serial_console(SerialEnv* env, int port, int evfd) {
  if (dev_ioctl(port, TIOCCONS, nullptr) != 0)
    log_printf("%s: %s\n", "setconsole TIOCCONS", std::strerror(errno));
  const int getty = spawn_daemon("/sbin/getty", "115200", "/dev/ttyS0", static_cast<const char*>(nullptr));
  SerialWake w = kWakeNone;
  while (w == kWakeNone)
    w = serial_wait(env, evfd, kChangeBaud, -1);
  if (getty > 0)
    stop_daemon(getty);
  return w == kWakeRestart ? 1 : 0;
}
