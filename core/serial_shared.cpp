// The serial port's shared state: the thread's event descriptor, the
// changes of settings it must act on and the status lines the menu shows.
#include "core/serial_shared.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/param_block.h"

namespace {

// Shared by the menu, test and signal-handler callers and the serial thread. Every field except
// the lines is atomic or once-only, and the lines are written and copied only under lines_lock.
struct SerialState {
  // Made once and kept for the program's life: signal handlers and other
  // threads may write to it at any moment.
  std::atomic<int> event_fd{-1};
  // Lets serial_event_open create the descriptor at most once, even when threads race. A failed
  // eventfd stores -1 and is never retried.
  std::once_flag event_once;
  std::atomic<bool> port_open{false};
  // A bit set of kChange* values: OR-ed in by serial_change_*, then taken and cleared by
  // serial_take_changes.
  std::atomic<uint32_t> changes{0};
  std::mutex lines_lock;
  SerialStatusLines lines{};
};

SerialState g_serial;

// The serial settings are written by the menu's and the tests' threads while
// the serial thread reads them: single aligned stores.
void store_u32(ParamBlock* params, size_t offset, uint32_t v) {
  // offset is a ParamBlock field offset, and that field must be a 4-byte aligned uint32_t for
  // atomic_ref to be valid on it.
  auto* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params) + offset);
  std::atomic_ref<uint32_t>(*p).store(v, std::memory_order_relaxed);
}

int write_event(uint64_t value) {
  int fd = g_serial.event_fd.load();
  if (fd < 0)
    return -1;
  // eventfd adds value to its 64-bit counter. The result is 8 on success, or -1 from write, for
  // example when the non-blocking counter would overflow.
  return static_cast<int>(write(fd, &value, sizeof value));
}

// Records a change for the running mode; -1 while the port is closed.
int signal_change(uint32_t change, uint64_t value) {
  // A change made while the port is closed is not recorded, so a later open starts with no pending
  // change even though the new value is already stored.
  if (!g_serial.port_open.load())
    return -1;
  // The bit is set before the event is written, so whoever reads the event finds it. Two changes
  // before one take merge into one bit.
  g_serial.changes.fetch_or(change);
  return write_event(value);
}

void set_line(char* line, size_t size, const char* fmt, ...) {
  // One lock covers all four lines, so serial_status_lines never copies a half-written line.
  std::lock_guard<std::mutex> g(g_serial.lines_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, size, fmt, ap);
  va_end(ap);
}

}  // namespace

int serial_event_open() {
  std::call_once(g_serial.event_once, [] {
    // Non-blocking, so a write to a full counter fails instead of stalling the writer, which may
    // be a signal handler.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
      log_printf("%s: eventfd: %s\n", "serial_event_open", std::strerror(errno));
    g_serial.event_fd.store(fd);
  });
  return g_serial.event_fd.load();
}

void serial_set_port_open(bool open) { g_serial.port_open.store(open); }

// Example: with changes at 3 and which at 1, it returns 1 and leaves 2 for a later take.
uint32_t serial_take_changes(uint32_t which) { return g_serial.changes.fetch_and(~which) & which; }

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
  // The const_cast exists only because atomic_ref needs a non-const object; the access itself is a
  // load.
  auto* p = reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(params) + offset));
  return std::atomic_ref<uint32_t>(*p).load(std::memory_order_relaxed);
}
