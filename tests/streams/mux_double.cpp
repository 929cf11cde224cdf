#include "tests/streams/mux_double.h"

#include <cstring>

#include "core/stream.h"
#include "tests/streams/stream_fixture.h"

namespace {

MuxDouble* g_double = nullptr;

uint32_t seq_of(const uint8_t* data, uint32_t len) {
  if (data && len >= 8 && data[0] == 0xA5)
    return pattern_seq(data);
  return 0xFFFFFFFF;
}

// Fills dest with the data and pads it to the writer's worst case.
uint32_t emit(uint8_t container, uint8_t* dest, const uint8_t* data, uint32_t len) {
  const uint32_t n = g_double->fill_bound ? stream_mux_bound(container, len) : len;
  std::memcpy(dest, data, len);
  std::memset(dest + len, 0xEE, n - len);
  return n;
}

void* ts_alloc(const TsMuxSetup& s) {
  g_double->ts = s;
  g_double->calls.push_back({.op = "ts_alloc"});
  return g_double;
}
void ts_free(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "ts_free"});
}
int ts_write(void* h, uint32_t pid, uint32_t clock, uint32_t pts, uint8_t prio, uint8_t* dest, uint32_t cap,
             const uint8_t* data, uint32_t len) {
  auto* d = static_cast<MuxDouble*>(h);
  if (stream_mux_bound(kContainerTs, len) > cap)
    return -28;
  d->calls.push_back(
      {.op = "ts_write", .pid = pid, .clock = clock, .pts = pts, .priority = prio, .len = len, .seq = seq_of(data, len)});
  if (d->during_write && pid == 0x1011) {
    auto hook = std::move(d->during_write);
    d->during_write = nullptr;
    hook();
  }
  return int(emit(kContainerTs, dest, data, len));
}

void* flv_alloc(const FlvMuxSetup& s) {
  g_double->flv = s;
  g_double->calls.push_back({.op = "flv_alloc"});
  return g_double;
}
void flv_free(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "flv_free"});
}
uint32_t flv_write_header(void* h, uint8_t* dest) {
  static_cast<MuxDouble*>(h)->calls.push_back({.op = "flv_header"});
  std::memset(dest, 0x46, 300);
  return 300;
}
uint32_t flv_write_tag(void* h, const FlvTag& tag, uint8_t* dest, const uint8_t* data, uint32_t len) {
  static_cast<MuxDouble*>(h)->calls.push_back({.op = "flv_tag",
                                               .pid = tag.type,
                                               .len = len,
                                               .seq = seq_of(data, len),
                                               .ms = tag.timestamp_ms,
                                               .frame_type = tag.frame_type,
                                               .aac_type = tag.aac_packet_type});
  return emit(kContainerFlv, dest, data, len);
}
uint32_t flv_write_avc_config(void* h, uint8_t* dest, const uint8_t** data, uint32_t* len) {
  static_cast<MuxDouble*>(h)->calls.push_back({.op = "flv_avc", .len = *len, .seq = seq_of(*data, *len)});
  std::memset(dest, 0x41, 40);
  return 40;
}

void* mp4_new() {
  g_double->calls.push_back({.op = "mp4_new"});
  return g_double;
}
void mp4_finish(void* h) {
  static_cast<MuxDouble*>(h)->finished = true;
  g_double->calls.push_back({.op = "mp4_finish"});
}
void mp4_delete(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "mp4_delete"});
}
void mp4_write_track(void* h, uint32_t track, const uint8_t* data, uint32_t len, uint32_t duration) {
  auto* d = static_cast<MuxDouble*>(h);
  if (d->mp4_error)
    return;
  d->calls.push_back({.op = "mp4_write", .pid = track, .len = len, .seq = seq_of(data, len), .duration = duration});
  if (d->window) {
    const uint32_t n = stream_mux_bound(kContainerMp4, len);
    if (d->window_used + n > d->window_size) {
      d->mp4_error = 6;
      return;
    }
    d->window_used += emit(kContainerMp4, d->window + d->window_used, data, len);
  }
}
int mp4_get_error(void* h) { return static_cast<MuxDouble*>(h)->mp4_error; }
void mp4_set_error(void* h, int code) {
  static_cast<MuxDouble*>(h)->mp4_error = code;
  g_double->calls.push_back({.op = "mp4_set_error", .pid = uint32_t(code)});
}
void mp4_buf_put(void* h, uint8_t* window, uint32_t size) {
  auto* d = static_cast<MuxDouble*>(h);
  d->window = window;
  d->window_size = size;
  d->window_used = 0;
  d->calls.push_back({.op = "mp4_put"});
}
uint32_t mp4_buf_detach(void* h) {
  auto* d = static_cast<MuxDouble*>(h);
  const uint32_t n = d->window_used;
  d->window = nullptr;
  d->window_used = 0;
  d->calls.push_back({.op = "mp4_detach", .len = n});
  return n;
}

const StreamMuxOps kDouble = {
    .ts_alloc = ts_alloc,
    .ts_free = ts_free,
    .ts_write = ts_write,
    .ts_max_output = nullptr,
    .flv_alloc = flv_alloc,
    .flv_free = flv_free,
    .flv_write_header = flv_write_header,
    .flv_write_tag = flv_write_tag,
    .flv_write_avc_config = flv_write_avc_config,
    .mp4_new_writer = mp4_new,
    .mp4_finish = mp4_finish,
    .mp4_delete = mp4_delete,
    .mp4_write_track = mp4_write_track,
    .mp4_get_error = mp4_get_error,
    .mp4_set_error = mp4_set_error,
    .mp4_buf_put = mp4_buf_put,
    .mp4_buf_detach = mp4_buf_detach,
};

}  // namespace

std::vector<MuxCall> MuxDouble::of(const std::string& op, int64_t pid) const {
  std::vector<MuxCall> out;
  for (const MuxCall& c : calls)
    if (c.op == op && (pid < 0 || c.pid == uint32_t(pid)))
      out.push_back(c);
  return out;
}

const StreamMuxOps* mux_double_ops(MuxDouble* target) {
  g_double = target;
  return &kDouble;
}
