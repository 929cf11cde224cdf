/*
 * Stands in for the TS, FLV and MP4 container writers so that tests can see every call.
 * mux_double_ops stores the target double in a file-level pointer and returns a chooser that maps
 * a container id to one of three ops tables. Every open returns that same double as its handle,
 * and every operation appends a MuxCall to its log and writes filler bytes into the sink. The MP4
 * ops hold a window of the sink: the first write with a destination binds it, writes fill it, and
 * flush adds the filled length to sink.used and unbinds it.
 */
#include "tests/streams/mux_double.h"

#include <cstring>

#include "core/stream.h"
#include "tests/streams/stream_fixture.h"

namespace {

MuxDouble* g_double = nullptr;

// A payload counts as a pattern only if it starts with 0xA5 and has at least 8 bytes; anything
// else logs seq 0xFFFFFFFF.
uint32_t seq_of(const uint8_t* data, uint32_t len) {
  if (data && len >= 8 && data[0] == 0xA5)
    return pattern_seq(data);
  return 0xFFFFFFFF;
}

// Fills dest with the data and pads it to the writer's worst case.
uint32_t emit(uint8_t container, uint8_t* dest, const uint8_t* data, uint32_t len) {
  // With fill_bound, the output is padded to the writer's bound. For example, len 100 with a bound
  // of 130 writes 100 data bytes and then 30 bytes of 0xEE. Without it, exactly len bytes are
  // written.
  const uint32_t n = g_double->fill_bound ? stream_mux_bound(container, len) : len;
  std::memcpy(dest, data, len);
  std::memset(dest + len, 0xEE, n - len);
  return n;
}

void* ts_open(const MuxStreamParams& s) {
  g_double->ts = ts_mux_setup(s);
  g_double->calls.push_back({.op = "ts_alloc"});
  return g_double;
}
void ts_close(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "ts_free"});
}
int ts_write(void* h, MuxSample& s, MuxSink& sink) {
  auto* d = static_cast<MuxDouble*>(h);
  // The room is checked before anything is logged, so a rejected write leaves no call and no
  // bytes.
  if (stream_mux_bound(container_id("TS"), s.len) > sink.cap - sink.used)
    return -28;
  d->calls.push_back({.op = "ts_write",
                      .pid = s.track,
                      .clock = s.clock,
                      .pts = s.pts,
                      .priority = uint8_t(s.key ? 1 : 0),
                      .len = s.len,
                      .seq = seq_of(s.data, s.len)});
  // The hook runs once, during a write on track 0x1011. It is moved out and cleared first, so a
  // hook that writes again does not fire itself.
  if (d->during_write && s.track == 0x1011) {
    auto hook = std::move(d->during_write);
    d->during_write = nullptr;
    hook();
  }
  sink.used += emit(container_id("TS"), sink.dest + sink.used, s.data, s.len);
  return 0;
}

void* flv_open(const MuxStreamParams& s) {
  g_double->flv = flv_mux_setup(s);
  g_double->calls.push_back({.op = "flv_alloc"});
  return g_double;
}
void flv_close(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "flv_free"});
}
// The file header, the AVC sequence header (the data is left as it is) or a tag.
int flv_write(void* h, MuxSample& s, MuxSink& sink) {
  auto* d = static_cast<MuxDouble*>(h);
  uint8_t* dest = sink.dest + sink.used;
  if (s.kind == kMuxStreamHeader) {
    d->calls.push_back({.op = "flv_header"});
    // Header and codec-config writes emit fixed sizes, 300 and 40 bytes, and do not check the
    // sink's room.
    std::memset(dest, 0x46, 300);
    sink.used += 300;
    return 0;
  }
  if (s.kind == kMuxCodecConfig) {
    d->calls.push_back({.op = "flv_avc", .len = s.len, .seq = seq_of(s.data, s.len)});
    std::memset(dest, 0x41, 40);
    sink.used += 40;
    return 0;
  }
  // frame_type is 1 for a key sample on track 9, 2 for other track 9 samples and 0 for any other
  // track.
  d->calls.push_back({.op = "flv_tag",
                      .pid = s.track,
                      .len = s.len,
                      .seq = seq_of(s.data, s.len),
                      .ms = s.pts,
                      .frame_type = uint8_t(s.track == 9 ? (s.key ? 1 : 2) : 0),
                      .aac_type = s.aac_packet_type});
  sink.used += emit(container_id("FLV"), dest, s.data, s.len);
  return 0;
}

void* mp4_open(const MuxStreamParams&) {
  g_double->calls.push_back({.op = "mp4_new"});
  return g_double;
}
void mp4_finish(void* h) {
  static_cast<MuxDouble*>(h)->finished = true;
  g_double->calls.push_back({.op = "mp4_finish"});
}
void mp4_close(void* h) {
  static_cast<MuxDouble*>(h)->freed = true;
  g_double->calls.push_back({.op = "mp4_delete"});
}
void mp4_put(MuxDouble* d, MuxSink& sink) {
  d->window = sink.dest + sink.used;
  d->window_size = sink.cap - sink.used;
  d->window_used = 0;
  d->calls.push_back({.op = "mp4_put"});
}
int mp4_write(void* h, MuxSample& s, MuxSink& sink) {
  auto* d = static_cast<MuxDouble*>(h);
  // A window is bound only when the sink has a destination; a write without one is only logged.
  if (sink.dest && !d->window)
    mp4_put(d, sink);
  // The error is sticky: once set, every later write fails with its negation.
  if (d->mp4_error)
    return -d->mp4_error;
  if (s.kind == kMuxTrackStart) {
    d->calls.push_back({.op = "mp4_track_start", .pid = s.track, .pts = s.pts});
    return 0;
  }
  d->calls.push_back(
      {.op = "mp4_write", .pid = s.track, .len = s.len, .seq = seq_of(s.data, s.len), .duration = s.duration});
  if (d->window) {
    const uint32_t n = stream_mux_bound(container_id("MP4"), s.len);
    // Overflowing the window sets error 6, so this write and every later one returns -6.
    if (d->window_used + n > d->window_size) {
      d->mp4_error = 6;
      return -d->mp4_error;
    }
    d->window_used += emit(container_id("MP4"), d->window + d->window_used, s.data, s.len);
  }
  return 0;
}
void mp4_flush(void* h, MuxSink& sink) {
  auto* d = static_cast<MuxDouble*>(h);
  if (!sink.dest)
    return;
  // Flushing with no window bound first binds an empty one, so the detach reports length 0. For
  // example, if the window starts at used 10 and two writes fill 20 bytes each, flushing moves
  // used to 50.
  if (!d->window)
    mp4_put(d, sink);
  const uint32_t n = d->window_used;
  d->window = nullptr;
  d->window_used = 0;
  d->calls.push_back({.op = "mp4_detach", .len = n});
  sink.used += n;
}
int mp4_error(void* h) { return static_cast<MuxDouble*>(h)->mp4_error; }
void mp4_set_error(void* h, int code) {
  static_cast<MuxDouble*>(h)->mp4_error = code;
  g_double->calls.push_back({.op = "mp4_set_error", .pid = uint32_t(code)});
}
// The TS and FLV doubles never report an error and ignore any error set on them.
int no_error(void*) { return 0; }
void ignore_error(void*, int) {}

const MuxContainerOps kTsDouble = {
    .open = ts_open,
    .write = ts_write,
    .flush = nullptr,
    .finish = nullptr,
    .close = ts_close,
    .max_output = nullptr,
    .error = no_error,
    .set_error = ignore_error,
};
const MuxContainerOps kFlvDouble = {
    .open = flv_open,
    .write = flv_write,
    .flush = nullptr,
    .finish = nullptr,
    .close = flv_close,
    .max_output = nullptr,
    .error = no_error,
    .set_error = ignore_error,
};
const MuxContainerOps kMp4Double = {
    .open = mp4_open,
    .write = mp4_write,
    .flush = mp4_flush,
    .finish = mp4_finish,
    .close = mp4_close,
    .max_output = nullptr,
    .error = mp4_error,
    .set_error = mp4_set_error,
};
const MuxContainerOps* double_of(uint8_t container) {
  if (container == container_id("TS"))
    return &kTsDouble;
  if (container == container_id("FLV"))
    return &kFlvDouble;
  if (container == container_id("MP4"))
    return &kMp4Double;
  return nullptr;
}

}  // namespace

// A negative pid matches calls on any pid.
std::vector<MuxCall> MuxDouble::of(const std::string& op, int64_t pid) const {
  std::vector<MuxCall> out;
  for (const MuxCall& c : calls)
    if (c.op == op && (pid < 0 || c.pid == uint32_t(pid)))
      out.push_back(c);
  return out;
}

MuxWriterChoice mux_double_ops(MuxDouble* target) {
  // Only one double is active at a time; a later call replaces the target that all the ops
  // functions use.
  g_double = target;
  return double_of;
}
