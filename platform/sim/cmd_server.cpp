// The command server stand-in of the simulated board, in place of the peer
// that answers the program's command links: a UDP socket on 127.0.0.1 at the
// board's "command_port" (default 12200) and a thread of its own; only
// datagrams from 127.0.0.1 are taken, one at a time, answered in arrival
// order. The board setting "command_server" switches it off (0; 1, the
// default, on).
#include "platform/cmd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/sim/board_settings.h"
#include "platform/platform_log.h"

namespace {

// A datagram longer than a command frame is not looked at.
constexpr size_t kDatagramMax = 255;
constexpr size_t kShortest = 4;

struct CmdServerState {
  int fd = -1;
  int stop_fd = -1;
  pthread_t thread{};
  bool running = false;
  std::atomic<CmdServerHandler> handler{nullptr};
};

CmdServerState g_server;

void close_fds(CmdServerState& s) {
  for (int* fd : {&s.fd, &s.stop_fd}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Receives one datagram and answers it when it comes from this host.
void answer_one(int fd) {
  uint8_t in[kDatagramMax + 1];
  uint8_t out[kDatagramMax];
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  ssize_t n = recvfrom(fd, in, sizeof in, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n < static_cast<ssize_t>(kShortest) || static_cast<size_t>(n) > kDatagramMax)
    return;
  if (from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return;
  CmdServerHandler h = g_server.handler.load();
  size_t len = h ? h(ntohs(from.sin_port), {in, static_cast<size_t>(n)}, {out, sizeof out}) : 0;
  if (len == 0 || len > sizeof out)
    return;
  if (sendto(fd, out, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from) < 0)
    platform_logf("cmd_server: reply to port %u: %s\n", ntohs(from.sin_port), std::strerror(errno));
}

void* serve(void*) {
  pthread_setname_np(pthread_self(), "cmd_server");
  for (;;) {
    pollfd fds[2] = {{g_server.fd, POLLIN, 0}, {g_server.stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      platform_logf("cmd_server: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[1].revents)
      break;
    if (fds[0].revents & POLLIN)
      answer_one(g_server.fd);
  }
  return nullptr;
}

bool open_socket(CmdServerState& s, int port) {
  s.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  s.stop_fd = eventfd(0, EFD_CLOEXEC);
  if (s.fd < 0 || s.stop_fd < 0) {
    platform_logf("cmd_server: socket: %s\n", std::strerror(errno));
    return false;
  }
  sockaddr_in a = loopback(port);
  if (bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    platform_logf("cmd_server: cannot bind 127.0.0.1:%d: %s; no command server\n", port, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int cmd_server_port() {
  int64_t port = board_setting_int("command_port", kCmdServerDefaultPort);
  return port > 0 && port <= 65535 ? static_cast<int>(port) : kCmdServerDefaultPort;
}

int cmd_server_start(CmdServerHandler handler) {
  CmdServerState& s = g_server;
  if (s.running)
    return 0;
  if (board_setting_int("command_server", 1) == 0) {
    platform_logf("cmd_server: off\n");
    return 1;
  }
  const int port = cmd_server_port();
  if (!open_socket(s, port)) {
    close_fds(s);
    return -1;
  }
  s.handler.store(handler);
  if (pthread_create(&s.thread, nullptr, serve, nullptr) != 0) {
    platform_logf("cmd_server: cannot start its thread\n");
    close_fds(s);
    return -1;
  }
  s.running = true;
  platform_logf("cmd_server: 127.0.0.1:%d\n", port);
  return 0;
}

void cmd_server_stop() {
  CmdServerState& s = g_server;
  if (!s.running)
    return;
  uint64_t one = 1;
  ssize_t n = write(s.stop_fd, &one, sizeof one);
  (void)n;
  pthread_join(s.thread, nullptr);
  s.running = false;
  s.handler.store(nullptr);
  close_fds(s);
}
