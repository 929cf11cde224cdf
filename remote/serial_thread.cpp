// The serial thread: waits for stream 15 to start, opens the port and runs
// the mode "Serial.StreamID" selects until a stop or a change of settings.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "core/threads.h"
#include "record/param_read.h"
#include "remote/orvel.h"
#include "remote/serial_env.h"
#include "remote/serial_internal.h"

namespace {

enum SerialMode : uint8_t {
  kModeStream1 = 1,
  kModeStream2 = 2,
  kModeOrvel = 6,
  kModeCommands = 7,
  kModeConsole = 8,
};

// Runs the mode of "Serial.StreamID" on the open port; true to re-arm stream 15.
bool run_mode(SerialEnv* env, int port, int evfd) {
  const uint8_t mode = param_read_u8(env->params->serial_stream_id);
  // The events before the mode starts are spent here; a quit or a stop among
  // them is still pending in its state, and a mode waiting on the events
  // would not see it.
  serial_drain_events(evfd);
  if (serial_stopping(env))
    return false;
  switch (mode) {
    case kModeCommands: return serial_bridge_server(env, port, evfd) != 0;
    case kModeOrvel: {
      open_orvel();
      const bool restart = orvel_serial_loop(env, port, evfd) != 0;
      close_orvel();
      return restart;
    }
    case kModeConsole: return serial_console(env, port, evfd) != 0;
    case kModeStream1:
    case kModeStream2: serial_stream_output(env, mode, port, evfd); return false;
    default:
      // Network modes without a network: the port stays open and idle until a stop.
      while (serial_wait(env, evfd, 0, -1) != kWakeStop) {
      }
      return false;
  }
}

// One opening of the port, from the start request to the close.
void serve_port(SerialEnv* env, int evfd) {
  log_printf("%s: started, StreamID=%d\n", env->name, param_read_u8(env->params->serial_stream_id));
  struct termios saved {};
  const int port = serial_port_open(env, &saved);
  if (port < 0)
    return;
  serial_set_port_open(true);
  const bool restart = run_mode(env, port, evfd);
  serial_set_port_open(false);
  if (restart && param_read_u8(env->params->serial_start_mode) == 1)
    stream_set_state(&env->control, 1);
  serial_port_close(port, &saved);
  serial_set_counters_closed();
  log_printf("%s: stopped\n", env->name);
}

}  // namespace

void* serialThrFxn(void* arg) {
  auto* env = static_cast<SerialEnv*>(arg);
  const int evfd = serial_event_open();
  stream_register(&env->control, nullptr, SERIAL_STREAM);
  {
    // Every state change of stream 15 now rings the thread.
    StreamLock lock(&env->control.mutex);
    env->control.event_fd = evfd;
  }
  serial_set_title("Stopped");
  serial_set_counters_closed();
  myRendezvousMeet(env->hRendezvousInit, env->name);
  if (param_read_u8(env->params->serial_start_mode) == 1)
    stream_set_state(&env->control, 1);
  while (quit_code_get() == kQuitRunning) {
    serial_set_title("Stopped");
    if (!stream_wait_for_start(&env->control))
      continue;
    if (quit_code_get() != kQuitRunning)
      break;
    serve_port(env, evfd);
  }
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  return nullptr;
}

bool serial_stopping(SerialEnv* env) {
  return quit_code_get() != kQuitRunning || stream_stop_requested(&env->control);
}

SerialWake serial_wake(SerialEnv* env, int evfd, uint32_t ends_on) {
  uint64_t value = 0;
  if (read(evfd, &value, sizeof value) == sizeof value)
    log_printf("%s: val=%d\n", "serial_read_event", static_cast<int>(value));
  if (serial_stopping(env))
    return kWakeStop;
  const uint32_t taken = serial_take_changes(ends_on);
  return taken ? kWakeRestart : kWakeNone;
}

SerialWake serial_wait(SerialEnv* env, int evfd, uint32_t ends_on, int timeout_ms) {
  if (serial_stopping(env))
    return kWakeStop;
  pollfd p{evfd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0)
    return serial_stopping(env) ? kWakeStop : kWakeNone;
  return serial_wake(env, evfd, ends_on);
}

void serial_drain_events(int evfd) {
  uint64_t value;
  while (read(evfd, &value, sizeof value) == sizeof value) {
  }
  serial_take_changes(kChangeAny);
}

