// Mode 7, "Serial Command Processor": frames from the port to cmd_exec and
// the replies back.
#include <poll.h>

#include <cerrno>
#include <span>

#include "core/log.h"
#include "platform/dev.h"
#include "remote/cmd_bridge.h"
#include "remote/serial_env.h"
#include "remote/serial_internal.h"

namespace {

constexpr size_t kReadChunk = 16;
// After a hang-up or a read error the port is looked at again this much later.
constexpr int kBackoffMs = 100;

struct BridgeLink {
  SerialEnv* env;
  int port;
};

CmdBridgeState g_bridge;

void send_reply(void* ctx, std::span<const uint8_t> frame) {
  auto* link = static_cast<BridgeLink*>(ctx);
  serial_send_response(link->env, link->port, frame.data(), frame.size(), "serial_bridge write");
}

// Reads what the port has and answers it; false when the port gave nothing (hang-up, error).
bool take_input(BridgeLink& link) {
  uint8_t buf[kReadChunk];
  ssize_t n = dev_read(link.port, buf, sizeof buf);
  if (n <= 0)
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  g_bridge.rx_bytes += static_cast<uint32_t>(n);
  serial_update_counters_line(g_bridge.errors, g_bridge.rx_bytes);
  cmd_bridge_feed(&g_bridge, {buf, static_cast<size_t>(n)}, send_reply, &link);
  return true;
}

}  // namespace

int serial_bridge_server(SerialEnv* env, int port, int evfd) {
  log_printf("%s: started\n", "serial_bridge_server");
  serial_set_lines("None", "None");
  serial_set_counters_closed();
  serial_set_title("Serial Command Processor");
  g_bridge.collected = 0;
  BridgeLink link{env, port};
  SerialWake wake = kWakeNone;
  uint32_t polls = 0;
  while (wake == kWakeNone) {
    pollfd fds[2] = {{port, POLLIN, 0}, {evfd, POLLIN, 0}};
    int r = dev_poll(fds, 2, -1);
    polls++;
    if (r <= 0) {
      if (r < 0)
        g_bridge.errors++;
      serial_update_counters_line(g_bridge.errors, g_bridge.rx_bytes);
      continue;
    }
    bool port_ok = true;
    if (fds[0].revents & POLLIN)
      port_ok = take_input(link);
    else if (fds[0].revents & (POLLHUP | POLLERR))
      port_ok = false;
    if (fds[1].revents & POLLIN)
      wake = serial_wake(env, evfd, kChangeAny);
    else if (!port_ok)
      wake = serial_wait(env, evfd, kChangeAny, kBackoffMs);
  }
  log_printf("%s: polls=%u rx=%u errors=%u\n", __func__, polls, g_bridge.rx_bytes, g_bridge.errors);
  log_printf("%s: exiting\n", "serial_bridge_server");
  return wake == kWakeRestart ? 1 : 0;
}
