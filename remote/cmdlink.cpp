// The command link client: sockets, the request/reply exchange, the cancel
// and the status-event wait. The wrappers are in cmdlink_calls.cpp.
#include "remote/cmdlink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/cmd_server.h"

namespace {

// Room for 16 registered sockets. A link takes two, so eight open links fill it.
constexpr int kPortSlots = 16;
// The byte after TYPE that marks a status event. cmdlink_wait_event stores nothing for any other
// value.
constexpr uint8_t kStatusEventCode = 1;

// The library: its use count and the local ports of the open link sockets.
struct CmdLinkLibrary {
  // Only counted here: cmdlink_startup and cmdlink_cleanup change it, and nothing in this file
  // reads it.
  std::atomic<int> users{0};
  // A zero entry is free. Entries are claimed and released by compare-and-swap, so two concurrent
  // opens cannot both take the same slot.
  std::atomic<uint16_t> ports[kPortSlots] = {};
};

CmdLinkLibrary g_lib;

void port_register(uint16_t port) {
  for (auto& slot : g_lib.ports) {
    // Set to 0 again on each pass, because a failed compare_exchange_strong writes the slot's
    // current value into it.
    uint16_t free_slot = 0;
    if (slot.compare_exchange_strong(free_slot, port))
      return;
  }
  // All slots are busy. The socket still stays open, but cmdlink_port_is_link will not report its
  // port.
  log_printf("%s: no room for port %u: the command server will not answer it\n", "cmdlink_socket_open", port);
}

void port_forget(uint16_t port) {
  for (auto& slot : g_lib.ports) {
    // Set again on each pass for the same reason as in port_register. A port found in no slot
    // changes nothing.
    uint16_t mine = port;
    if (slot.compare_exchange_strong(mine, 0))
      return;
  }
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool same_sender(const sockaddr_in& a, const sockaddr_in& b) {
  // Compares only the port and the address, both in network order; the family is not compared.
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The peer's datagrams, and the socket's own (a cancel's).
bool sender_accepted(const CmdLinkSocket* s, const sockaddr_in* peer, const sockaddr_in& from) {
  // Without a peer, any sender passes. The self case admits the cancel's datagrams; being empty,
  // these are dropped by the length test and serve only to wake the poll.
  return !peer || same_sender(from, *peer) || same_sender(from, loopback(s->port));
}

// The receive has seen the closing flag: the first to see it confirms the cancel.
uint8_t receive_cancelled(CmdLinkSocket* s) {
  // The exchange makes the post happen once per opening: cmdlink_socket_open sets receiving to
  // true, the first cancelled receive clears it, and later ones return 136 without posting.
  if (s->receiving.exchange(false))
    s->cancelled.release();
  return CMD_SOCKET_CLOSED;
}

// Milliseconds left until the deadline (-1: none).
int time_left(int64_t deadline_ms) {
  if (deadline_ms < 0)
    return -1;
  int64_t left = deadline_ms - clock_mono_ms();
  // Example: with a deadline of 1000 and the clock at 400, it gives 600. At 1200 it gives 0, so
  // poll returns at once and the receive times out.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Drops what waits on the socket from before this request (a late reply).
uint8_t drain(CmdLinkSocket* s) {
  // Does not block: if a receive is already running on this socket, this answers 135 instead of
  // waiting.
  std::unique_lock<std::mutex> lock(s->recv_lock, std::try_to_lock);
  if (!lock.owns_lock())
    return CMD_LOCK_FAILED;
  uint8_t junk[kCmdPacketSize];
  // Non-blocking reads until the queue is empty and recv fails, or until a cancel sets closing.
  while (!s->closing.load() && recv(s->fd.load(), junk, sizeof junk, MSG_DONTWAIT) >= 0) {
  }
  return s->closing.load() ? receive_cancelled(s) : uint8_t(CMD_OK);
}

uint8_t send_frame(CmdLink* link, const CmdPacket* request) {
  auto frame = pkt_frame(request);
  ssize_t n = sendto(link->request.fd.load(), frame.data(), frame.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&link->peer), sizeof link->peer);
  // A short send counts as a failure.
  return n == static_cast<ssize_t>(frame.size()) ? CMD_OK : CMD_SEND_FAILED;
}

// A received frame of len bytes (already in reply->bytes) checked and its TYPE read.
uint8_t take_frame(CmdPacket* reply, size_t len, uint8_t expected_type) {
  // A length above the buffer comes from MSG_TRUNC in cmdlink_recv, which reports the datagram's
  // full size.
  if (len > kCmdPacketSize)
    return CMD_LONG_REPLY;
  pkt_decode_frame(reply, len);
  if (reply->error != 0)
    return reply->error;
  // Reads TYPE and leaves the cursor on the next byte for the caller.
  return pkt_get_u8(reply) == expected_type ? CMD_OK : CMD_BAD_TYPE;
}

}  // namespace

int cmdlink_startup() { return ++g_lib.users; }

int cmdlink_cleanup() { return --g_lib.users; }

int cmdlink_server_port() { return cmd_server_port(); }

// Port 0 is never a link, since free slots hold 0.
bool cmdlink_port_is_link(uint16_t port) {
  if (port == 0)
    return false;
  for (const auto& slot : g_lib.ports)
    if (slot.load() == port)
      return true;
  return false;
}

uint8_t cmdlink_socket_open(CmdLinkSocket* s, uint16_t local_port, uint16_t announce_port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return CMD_SOCKET_FAILED;
  // With local_port 0 the system picks the port, and getsockname reads the bound one back into
  // s->port.
  sockaddr_in a = loopback(local_port);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return CMD_BIND_FAILED;
  }
  s->port = ntohs(a.sin_port);
  // Re-arms the cancel state before fd is published, so a socket opened again starts uncancelled.
  s->closing.store(false);
  s->receiving.store(true);
  s->fd.store(fd);
  port_register(s->port);
  const sockaddr_in server = loopback(announce_port);
  (void)!sendto(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server), sizeof server);
  return CMD_OK;
}

void cmdlink_socket_close(CmdLinkSocket* s) {
  // A receiver still inside leaves first (a cancel has woken it).
  std::lock_guard<std::mutex> g(s->recv_lock);
  // The exchange to -1 makes a second close return early and leaves cmdlink_cancel and
  // cmdlink_recv seeing the socket as gone.
  int fd = s->fd.exchange(-1);
  if (fd < 0)
    return;
  port_forget(s->port);
  close(fd);
}

uint8_t cmdlink_recv(CmdLinkSocket* s, const sockaddr_in* peer, uint8_t* buf, size_t* len, int timeout_ms) {
  std::unique_lock<std::mutex> lock(s->recv_lock, std::try_to_lock);
  if (!lock.owns_lock())
    return CMD_LOCK_FAILED;
  const int fd = s->fd.load();
  if (fd < 0)
    return CMD_READ_ERROR;
  // One deadline for the whole receive: datagrams that are skipped do not move it.
  const int64_t deadline = timeout_ms < 0 ? -1 : clock_mono_ms() + timeout_ms;
  // Example: with a timeout of 2000 starting at 0, a foreign datagram at 1500 is skipped and the
  // next poll waits only 500.
  for (;;) {
    if (s->closing.load())
      return receive_cancelled(s);
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, time_left(deadline));
    // Checked again after the poll, because a cancel's datagram is what wakes it, and the flag
    // must win over whatever woke it.
    if (s->closing.load())
      return receive_cancelled(s);
    // On EINTR the loop retries with the time that is left.
    if (r < 0 && errno != EINTR)
      return CMD_READ_ERROR;
    if (r == 0)
      return CMD_TIMEOUT;
    if (r < 0)
      continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes n the datagram's real size even when it exceeds the buffer.
    ssize_t n = recvfrom(fd, buf, kCmdPacketSize, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    // EAGAIN and EINTR fall through with n < 0 and are then skipped by the length test.
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return CMD_READ_ERROR;
    // Datagrams of 3 bytes or fewer are skipped, the empty announce and cancel datagrams among
    // them, and so are those from other senders.
    if (n <= 3 || !sender_accepted(s, peer, from))
      continue;
    *len = static_cast<size_t>(n);  // beyond kCmdPacketSize: cut, and too long for a frame
    return CMD_OK;
  }
}

uint8_t cmdlink_cancel(CmdLinkSocket* s) {
  const int fd = s->fd.load();
  // A closed socket has no receiver to stop, so this answers 0 at once.
  if (fd < 0)
    return CMD_OK;
  // The flag is set before the wake-up datagrams are sent, so a receiver they wake sees it after
  // its poll.
  s->closing.store(true);
  const sockaddr_in self = loopback(s->port);
  for (int i = 0; i < 2; i++)
    (void)!sendto(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self), sizeof self);
  // Either this receive sees the flag itself, or the receiver that holds the
  // socket wakes on the datagrams and confirms.
  uint8_t buf[kCmdPacketSize];
  size_t len = 0;
  // With no other receiver, this call takes the lock, sees closing and posts the semaphore itself.
  // Otherwise it gets 135, and the wait below relies on the running receiver's post.
  cmdlink_recv(s, nullptr, buf, &len, -1);
  if (s->cancelled.try_acquire_for(std::chrono::milliseconds(kCmdLinkTimeoutMs)))
    return CMD_OK;
  log_printf("%s: no receiver confirmed the cancel on port %u\n", "cmdlink_cancel", s->port);
  return CMD_TIMEOUT;
}

uint8_t cmdlink_open(int instance, int port, const char* address, int timeout_ms, CmdLink** out) {
  if (!out)
    return CMD_OUT_OF_RANGE;
  *out = nullptr;
  // Example: port 12200 with instance 3 needs 12207 to fit, and it binds 12206 and 12207. Instance
  // 0 passes ports 0, so the system picks both.
  if (instance < 0 || instance > kCmdLinkMaxInstance || port <= 0 || port + 2 * instance + 1 > 65535)
    return CMD_OUT_OF_RANGE;
  in_addr ip{htonl(INADDR_LOOPBACK)};
  if (address && inet_pton(AF_INET, address, &ip) != 1)
    return CMD_OUT_OF_RANGE;
  auto* link = new (std::nothrow) CmdLink;
  if (!link)
    return CMD_NO_MEMORY;
  link->instance = static_cast<uint8_t>(instance);
  link->timeout_ms = timeout_ms;
  link->peer.sin_family = AF_INET;
  link->peer.sin_port = htons(static_cast<uint16_t>(port));
  link->peer.sin_addr = ip;
  const auto base = static_cast<uint16_t>(port);
  const auto request_port = static_cast<uint16_t>(instance > 0 ? port + 2 * instance : 0);
  const auto notify_port = static_cast<uint16_t>(instance > 0 ? port + 2 * instance + 1 : 0);
  uint8_t st = cmdlink_socket_open(&link->request, request_port, base);
  if (st == CMD_OK)
    st = cmdlink_socket_open(&link->notify, notify_port, base);
  if (st != CMD_OK) {
    // Frees the half-opened link. Closing a socket whose fd is still -1 returns early.
    cmdlink_free(link);
    return st;
  }
  *out = link;
  return CMD_OK;
}

void cmdlink_free(CmdLink* link) {
  if (!link)
    return;
  {
    // A transfer still under way on another thread ends first.
    std::lock_guard<std::mutex> g(link->request_lock);
  }
  cmdlink_socket_close(&link->request);
  cmdlink_socket_close(&link->notify);
  delete link;
}

uint8_t cmdlink_close(CmdLink* link) {
  if (!link)
    return CMD_OK;
  // Mask 0 unsubscribes. A failure is only logged, and the close goes on.
  uint8_t st = cmdlink_subscribe(link, 0);
  if (st != CMD_OK)
    log_printf("%s: instance %d: unsubscribe: %s\n", "cmdlink_close", link->instance, cmdlink_strerror(st));
  // The cancels come before freeing, so receivers blocked in cmdlink_recv or cmdlink_wait_event
  // return 136 and release recv_lock, which cmdlink_socket_close then takes.
  cmdlink_cancel(&link->request);
  cmdlink_cancel(&link->notify);
  cmdlink_free(link);
  return CMD_OK;
}

uint8_t cmdlink_transfer(CmdLink* link, CmdPacket* request, CmdPacket* reply) {
  if (!link)
    return CMD_OPEN_FAILED;
  std::lock_guard<std::mutex> g(link->request_lock);
  // The checksum is appended first and COBS-encoded with the rest of the frame.
  pkt_append_checksum(request);
  pkt_cobs_encode(request);
  if (request->error != 0)
    return request->error;
  // Drops replies that arrived late for earlier exchanges, so that one is not taken for this
  // request's reply.
  uint8_t st = drain(&link->request);
  if (st == CMD_OK)
    st = send_frame(link, request);
  size_t len = 0;
  if (st == CMD_OK)
    st = cmdlink_recv(&link->request, &link->peer, reply->bytes, &len, link->timeout_ms);
  if (st == CMD_OK)
    st = take_frame(reply, len, kCmdReply);
  if (st == CMD_OK)
    st = pkt_get_u8(reply);
  return st;
}

uint8_t cmdlink_wait_event(CmdLink* link, uint32_t* status, uint32_t* changed, char* text, size_t capacity,
                           int timeout_ms) {
  if (!link)
    return CMD_OPEN_FAILED;
  CmdPacket ev;
  size_t len = 0;
  // Takes no request_lock and accepts any sender. It uses the notification socket, so it can run
  // alongside a transfer.
  uint8_t st = cmdlink_recv(&link->notify, nullptr, ev.bytes, &len, timeout_ms);
  if (st != CMD_OK)
    return st;
  if (take_frame(&ev, len, kCmdEvent) != CMD_OK || pkt_get_u8(&ev) != kStatusEventCode)
    return CMD_OK;  // not a status event: nothing to store
  const uint32_t word = pkt_get_u32(&ev);
  const uint32_t bits = pkt_get_u32(&ev);
  char got[kCmdPacketSize];
  pkt_copy_str(&ev, got, sizeof got);
  if (ev.error != 0)
    return ev.error;
  const size_t need = std::strlen(got) + 1;
  // The size check comes before any output is stored. Example: the text "REC" needs 4 bytes, so a
  // capacity of 3 answers 166 with nothing stored.
  if (text && capacity > 0 && need > capacity)
    return CMD_STRING_TOO_SMALL;
  if (status)
    *status = word;
  if (changed)
    *changed = bits;
  // A null text or a capacity of 0 skips both the size check and the copy.
  if (text && capacity > 0)
    std::memcpy(text, got, need);
  return CMD_OK;
}

uint8_t cmdlink_upload(CmdLink* link, uint8_t slot, uint8_t flag, const uint8_t* data, size_t length) {
  if (!link)
    return CMD_OPEN_FAILED;
  if (length < 1 || length > 65535 || !data)
    return CMD_OUT_OF_RANGE;
  uint8_t st = cmdlink_upload_begin(link, slot, static_cast<uint16_t>(length));
  // Example: 500 bytes go as 240 at offset 0, 240 at 240 and 20 at 480. The offsets fit uint16_t
  // because length is at most 65535.
  for (size_t off = 0; st == CMD_OK && off < length; off += kCmdLinkUploadPiece) {
    const size_t n = length - off < kCmdLinkUploadPiece ? length - off : kCmdLinkUploadPiece;
    st = cmdlink_upload_data(link, slot, static_cast<uint16_t>(off), data + off, n);
  }
  // Apply is sent only when the begin and every piece answered 0.
  return st == CMD_OK ? cmdlink_upload_apply(link, slot, flag) : st;
}
