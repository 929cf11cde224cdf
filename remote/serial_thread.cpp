// The serial thread: waits for stream 15 to start, opens the port and runs
// the mode "Serial.StreamID" selects until a stop or a change of settings.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/serial_port.h"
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

struct SerialState {
  // Made once and kept for the program's life: signal handlers and other
  // threads may write to it at any moment.
  std::atomic<int> event_fd{-1};
  std::once_flag event_once;
  std::atomic<bool> port_open{false};
  std::atomic<uint32_t> changes{0};
  std::mutex lines_lock;
  SerialStatusLines lines{};
};

SerialState g_serial;

// The serial settings are written by the menu's and the tests' threads while
// this thread reads them: single aligned stores.
void store_u32(ParamBlock* params, size_t offset, uint32_t v) {
  auto* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params) + offset);
  std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_relaxed);
}

void make_event_fd() {
  std::call_once(g_serial.event_once, [] {
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
      log_printf("%s: eventfd: %s\n", "make_event_fd", std::strerror(errno));
    g_serial.event_fd.store(fd);
  });
}

int write_event(uint64_t value) {
  int fd = g_serial.event_fd.load();
  if (fd < 0)
    return -1;
  return static_cast<int>(write(fd, &value, sizeof value));
}

// Records a change for the running mode; -1 while the port is closed.
int signal_change(uint32_t change, uint64_t value) {
  if (!g_serial.port_open.load())
    return -1;
  g_serial.changes.fetch_or(change);
  return write_event(value);
}

void set_line(char* line, size_t size, const char* fmt, ...) {
  std::lock_guard<std::mutex> g(g_serial.lines_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, size, fmt, ap);
  va_end(ap);
}

// Runs the mode of "Serial.StreamID" on the open port; true to re-arm stream 15.
bool run_mode(SerialEnv* env, int port, int evfd) {
  const uint8_t mode = param_read_u8(env->params->serial_stream_id);
  serial_drain_events(evfd);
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
  g_serial.port_open.store(true);
  const bool restart = run_mode(env, port, evfd);
  g_serial.port_open.store(false);
  if (restart && param_read_u8(env->params->serial_start_mode) == 1)
    stream_set_state(&env->control, 1);
  serial_port_close(port, &saved);
  serial_set_counters_closed();
  log_printf("%s: stopped\n", env->name);
}

}  // namespace

void* serialThrFxn(void* arg) {
  auto* env = static_cast<SerialEnv*>(arg);
  make_event_fd();
  const int evfd = g_serial.event_fd.load();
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

int serial_global_quit() {
  log_printf("%s: hi\n", "serial_global_quit");
  return write_event(1);
}

int serial_event_fd() { return g_serial.event_fd.load(); }

void serial_event_stop() {
  int fd = g_serial.event_fd.load();
  if (fd < 0)
    return;
  uint64_t one = 1;
  ssize_t n = write(fd, &one, sizeof one);
  (void)n;
}

int serial_change_protocol(ParamBlock* params, int protocol) {
  std::atomic_ref<uint8_t>(params->serial_stream_id).store(static_cast<uint8_t>(protocol));
  log_printf("%s: protocol=%d baudrate=%d val=%d\n", "serial_change_protocol", protocol,
             static_cast<int>(serial_param_u32(params, offsetof(ParamBlock, serial_baud_rate))), 3);
  return signal_change(kChangeProtocol, 3);
}

int serial_change_baudrate(ParamBlock* params, int baudrate) {
  store_u32(params, offsetof(ParamBlock, serial_baud_rate), static_cast<uint32_t>(baudrate));
  log_printf("%s: baudrate=%d val=%d\n", "serial_change_baudrate", baudrate, 2);
  return signal_change(kChangeBaud, 2);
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
  const uint32_t taken = g_serial.changes.fetch_and(~ends_on) & ends_on;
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
  g_serial.changes.store(0);
}

SerialStatusLines serial_status_lines() {
  std::lock_guard<std::mutex> g(g_serial.lines_lock);
  return g_serial.lines;
}

void serial_set_connection_line(const char* text) {
  set_line(g_serial.lines.connection, kSerialLineSize, "%s", text);
}

void serial_set_remote_line(const char* text) { set_line(g_serial.lines.remote, kSerialLineSize, "%s", text); }

void serial_set_title(const char* text) { set_line(g_serial.lines.title, kSerialTitleSize, "%s", text); }

void serial_set_lines(const char* connection, const char* remote) {
  set_line(g_serial.lines.connection, kSerialLineSize, "C: %s", connection);
  set_line(g_serial.lines.remote, kSerialLineSize, "R: %s", remote);
}

void serial_update_counters_line(uint32_t errors, uint32_t rx_bytes) {
  set_line(g_serial.lines.counters, kSerialLineSize, "Errs: %d, Rx:%d", static_cast<int>(errors),
           static_cast<int>(rx_bytes));
}

void serial_set_counters_closed() { set_line(g_serial.lines.counters, kSerialLineSize, "%s", "Port: Closed"); }

uint32_t serial_param_u32(const ParamBlock* params, size_t offset) {
  auto* p = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(params) + offset));
  return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}
