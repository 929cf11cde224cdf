// Modes 1 and 2: the key frames of an encoder channel's stream written to the
// port as they are, at most one per "Serial.Interval" milliseconds.
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "core/param_block.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "record/param_read.h"
#include "remote/serial_env.h"
#include "remote/serial_internal.h"

namespace {

constexpr int kDequeueWaitMs = 200;

struct StreamOut {
  SerialEnv* env = nullptr;
  int port = -1;
  StreamState st{};
  uint32_t last = 0;
  std::vector<uint8_t> copy;
};

// A copy of a key frame taken out of the ring before the slow port write;
// false when it was overwritten meanwhile.
bool copy_frame(StreamOut& so, StreamBuffer* sb) {
  const auto* data = static_cast<const uint8_t*>(static_cast<void*>(Buffer_getUserPtr(sb->buf)));
  const size_t n = static_cast<size_t>(Buffer_getNumBytesUsed(sb->buf));
  {
    StreamRacyReads racy;
    so.copy.assign(data, data + n);
  }
  return stream_state_check_current(&so.st) == 0;
}

void take_buffer(StreamOut& so, StreamBuffer* sb) {
  const uint32_t interval = serial_param_u32(so.env->params, offsetof(ParamBlock, serial_interval));
  if (!(sb->flags & kBufKeyFrame) || (sb->timestamp - so.last) / 90u < interval)
    return;
  if (!copy_frame(so, sb))
    return;
  so.last = sb->timestamp;
  serial_send_response(so.env, so.port, so.copy.data(), so.copy.size(), "serial write");
}

}  // namespace

void serial_stream_output(SerialEnv* env, int mode, int port, int evfd) {
  const uint8_t channel_mode = param_read_u8(env->params->video[mode - 1].stream_mode);
  StreamOut so;
  so.env = env;
  so.port = port;
  if (stream_state_attach(mode, stream_mode_video(channel_mode), &so.st) != 0) {
    while (serial_wait(env, evfd, 0, -1) != kWakeStop) {
    }
    stream_state_detach(&so.st);
    return;
  }
  log_printf("%s: attached to stream; seq %d\n", env->name, static_cast<int>(so.st.seq));
  while (!serial_stopping(env)) {
    if (serial_wait(env, evfd, 0, 0) == kWakeStop)
      break;
    if (StreamBuffer* sb = stream_state_dequeue_timeout(&so.st, kDequeueWaitMs))
      take_buffer(so, sb);
  }
  stream_state_detach(&so.st);
}
