// Modes 1 and 2: the key frames of an encoder channel's stream written to the
// port as they are, at most one per "Serial.Interval" milliseconds. A frame
// goes out whole: while the port is still taking one, the key frames due
// meanwhile are passed over (and counted), never started on top of it. A
// stop lets the frame in flight finish while the port keeps taking it, so
// the line never carries a cut frame with another one after it.
#include <poll.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/param_block.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "record/param_read.h"
#include "remote/serial_env.h"
#include "remote/serial_internal.h"

namespace {

constexpr int kDequeueWaitMs = 200;
constexpr int kRoomWaitMs = 100;
// After a stop, how long the frame in flight may wait for the port to take
// any of it, and how long it may take in all.
constexpr int64_t kFinishStallMs = 2000;
constexpr int64_t kFinishLimitMs = 10000;

struct StreamOut {
  SerialEnv* env = nullptr;
  int port = -1;
  int evfd = -1;
  StreamState st{};
  uint32_t last = 0;
  std::vector<uint8_t> frame;  // the key frame on its way to the port
  size_t sent = 0;             // of its bytes the port took
  uint32_t written = 0;        // key frames the port took whole
  uint32_t passed_over = 0;    // key frames due while the port was still taking one
};

bool in_flight(const StreamOut& so) { return so.sent < so.frame.size(); }

// A copy of a key frame taken out of the ring before the slow port write;
// false when it was overwritten meanwhile.
bool copy_frame(StreamOut& so, StreamBuffer* sb) {
  const auto* data = static_cast<const uint8_t*>(static_cast<void*>(Buffer_getUserPtr(sb->buf)));
  const size_t n = static_cast<size_t>(Buffer_getNumBytesUsed(sb->buf));
  {
    StreamRacyReads racy;
    so.frame.assign(data, data + n);
  }
  so.sent = 0;
  if (stream_state_check_current(&so.st) == 0)
    return true;
  so.frame.clear();
  return false;
}

// Hands the port what it takes now of the frame in flight. False when the
// port failed: logged, and the rest of the frame is given up.
bool push_frame(StreamOut& so) {
  while (in_flight(so)) {
    const ssize_t w = dev_write(so.port, so.frame.data() + so.sent, so.frame.size() - so.sent);
    if (w > 0) {
      so.sent += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      log_printf("serial write: %s; %zu of %zu bytes of a key frame unsent\n", std::strerror(errno),
                 so.frame.size() - so.sent, so.frame.size());
      so.sent = so.frame.size();
      return false;
    }
    return true;
  }
  so.written++;
  return true;
}

void take_buffer(StreamOut& so, StreamBuffer* sb) {
  const uint32_t interval = serial_param_u32(so.env->params, offsetof(ParamBlock, serial_interval));
  if (!(sb->flags & kBufKeyFrame) || (sb->timestamp - so.last) / 90u < interval)
    return;
  if (in_flight(so)) {
    so.passed_over++;
    return;
  }
  if (!copy_frame(so, sb))
    return;
  so.last = sb->timestamp;
  push_frame(so);
}

// Waits up to ms for room in the port, answering a ring of the event
// descriptor; whether the port has room.
bool wait_for_room(StreamOut& so, int ms) {
  pollfd fds[2] = {{so.port, POLLOUT, 0}, {so.evfd, POLLIN, 0}};
  if (dev_poll(fds, 2, ms) <= 0)
    return false;
  if (fds[1].revents & POLLIN)
    serial_wake(so.env, so.evfd, 0);
  return (fds[0].revents & POLLOUT) != 0;
}

// While a frame is in flight: more of it as the port takes it, and the
// stream's entries taken as they come so the reader keeps up.
void serve_frame_in_flight(StreamOut& so) {
  if (wait_for_room(so, kRoomWaitMs))
    push_frame(so);
  while (StreamBuffer* sb = stream_state_dequeue_timeout(&so.st, -1))
    take_buffer(so, sb);
}

// A stop came with a frame in flight: the port gets the rest while it takes
// it; a port that takes nothing for a while, or not all in time, ends it
// there (logged, so the cut is known).
void finish_frame(StreamOut& so) {
  const int64_t start = clock_mono_ms();
  int64_t stall_end = start + kFinishStallMs;
  while (in_flight(so)) {
    const size_t before = so.sent;
    pollfd p{so.port, POLLOUT, 0};
    if (dev_poll(&p, 1, kRoomWaitMs) > 0 && (p.revents & POLLOUT) && !push_frame(so))
      return;
    const int64_t now = clock_mono_ms();
    if (so.sent != before)
      stall_end = now + kFinishStallMs;
    if (in_flight(so) && (now >= stall_end || now - start >= kFinishLimitMs)) {
      log_printf("serial write: the port stopped taking a key frame; %zu of %zu bytes unsent\n",
                 so.frame.size() - so.sent, so.frame.size());
      return;
    }
  }
}

}  // namespace

void serial_stream_output(SerialEnv* env, int mode, int port, int evfd) {
  const uint8_t channel_mode = param_read_u8(env->params->video[mode - 1].stream_mode);
  StreamOut so;
  so.env = env;
  so.port = port;
  so.evfd = evfd;
  if (stream_state_attach(mode, stream_mode_video(channel_mode), &so.st) != 0) {
    while (serial_wait(env, evfd, 0, -1) != kWakeStop) {
    }
    stream_state_detach(&so.st);
    return;
  }
  log_printf("%s: attached to stream; seq %d\n", env->name, static_cast<int>(so.st.seq));
  while (!serial_stopping(env)) {
    if (in_flight(so)) {
      serve_frame_in_flight(so);
      continue;
    }
    if (serial_wait(env, evfd, 0, 0) == kWakeStop)
      break;
    if (StreamBuffer* sb = stream_state_dequeue_timeout(&so.st, kDequeueWaitMs))
      take_buffer(so, sb);
  }
  finish_frame(so);
  stream_state_detach(&so.st);
  log_printf("%s: %u key frames written, %u passed over while the port took the one before\n", env->name,
             static_cast<unsigned>(so.written), static_cast<unsigned>(so.passed_over));
}
