#include "remote/status_events.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log.h"
#include "core/remote_files_shared.h"
#include "core/thread_access.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_packet.h"
#include "remote/cmd_status.h"

namespace {

constexpr uint8_t kStatusEventCode = 1;

struct Subscriber {
  uint32_t mask = 0;  // 0: the slot is free
  sockaddr_in addr{};
  bool drives_subscribed_bit = false;
};

// The subscribers and the event socket. The slots are guarded by the status
// word's mutex (the observer runs under it); the socket by send_lock, an
// object of its own, usable before any thread starts and after the last one
// has ended.
struct DvrStatusState {
  std::mutex send_lock;
  Subscriber slots[kDvrSubscriberSlots];        // under dvr_status_mutex()
  std::atomic<int> event_socket{-1};            // sends under send_lock
  std::atomic<ParamBlock*> params{nullptr};
};

DvrStatusState g_status;

void send_event(const Subscriber& slot, uint32_t word, uint32_t changed, const char* text) {
  CmdPacket ev;
  pkt_init_event(&ev, kStatusEventCode);
  pkt_put_u32(&ev, word);
  pkt_put_u32(&ev, changed & slot.mask);
  std::string_view t = text ? std::string_view(text) : std::string_view();
  pkt_put_str(&ev, t.substr(0, kDvrEventTextMax));
  pkt_append_checksum(&ev);
  pkt_cobs_encode(&ev);
  std::lock_guard<std::mutex> g(g_status.send_lock);
  int fd = g_status.event_socket.load();
  if (fd < 0)
    return;
  auto frame = pkt_frame(&ev);
  // Fire and forget: a subscriber that is gone or slow loses the event.
  (void)!sendto(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                reinterpret_cast<const sockaddr*>(&slot.addr), sizeof slot.addr);
}

// The word's observer: each change goes to the slots that asked for one of its bits.
void send_events(uint32_t word, uint32_t changed, const char* text) {
  for (const Subscriber& slot : g_status.slots)
    if (slot.mask & changed)
      send_event(slot, word, changed, text);
}

int open_event_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0)
    log_printf("%s: socket: %s\n", "cmd_init", std::strerror(errno));
  return fd;
}

}  // namespace

uint8_t dvr_status_subscribe(uint8_t slot, uint32_t mask, uint16_t port) {
  if (slot >= kDvrSubscriberSlots)
    return CMD_OUT_OF_RANGE;
  Subscriber& s = g_status.slots[slot];
  if (mask == 0) {
    s.mask = 0;
    if (s.drives_subscribed_bit)
      dvr_status_notify(0, kDvrSubscribed, nullptr);
    return CMD_OK;
  }
  if (s.drives_subscribed_bit)
    dvr_status_notify(kDvrSubscribed, kDvrSubscribed, nullptr);
  else
    mask &= ~kDvrSubscribed;
  s.addr = {};
  s.addr.sin_family = AF_INET;
  s.addr.sin_port = htons(port);
  s.addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.mask = mask;
  return CMD_OK;
}

int cmd_init(ParamBlock* params) {
  {
    std::lock_guard<std::mutex> g(dvr_status_mutex());
    for (int i = 0; i < kDvrSubscriberSlots; i++)
      g_status.slots[i] = Subscriber{0, {}, i == 0};
  }
  dvr_status_set_observer(send_events);
  g_status.params.store(params);
  filelist_set_dirty();
  std::lock_guard<std::mutex> g(g_status.send_lock);
  if (g_status.event_socket.load() < 0)
    g_status.event_socket.store(open_event_socket());
  return g_status.event_socket.load() < 0 ? CMD_SOCKET_FAILED : 0;
}

int cmd_shutdown() {
  std::lock_guard<std::mutex> g(dvr_status_mutex());
  dvr_status_notify(kDvrShuttingDown, kDvrShuttingDown, nullptr);
  return 0;
}

void cmd_cleanup() {
  remote_files_release();
  {
    std::lock_guard<std::mutex> g(dvr_status_mutex());
    for (auto& s : g_status.slots)
      s = Subscriber{};
    dvr_status_clear_locked();
  }
  cmd_settings_cleanup();
  std::lock_guard<std::mutex> g(g_status.send_lock);
  int fd = g_status.event_socket.exchange(-1);
  if (fd >= 0)
    close(fd);
}

ParamBlock* cmd_params() { return g_status.params.load(); }
