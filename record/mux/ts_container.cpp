// The MPEG-TS multiplexer behind the container interface. Into memory the
// packets go straight to the sink's buffer; to a descriptor or a FILE they
// are built in a staging buffer of the writer first.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "record/mux/container.h"
#include "record/mux/tsmux.h"

namespace {

struct TsContainer {
  TsMuxState* ts = nullptr;
  uint8_t* staging = nullptr;
  size_t staging_size = 0;
  int error = 0;  // the first error of a stream sink's write
};

TsContainer* ts_of(void* ctx) { return static_cast<TsContainer*>(ctx); }

void ts_close(void* ctx) {
  TsContainer* c = ts_of(ctx);
  tsmux_free(c->ts);
  std::free(c->staging);
  delete c;
}

void setup_streams(TsMuxState* t, const TsMuxSetup& s) {
  t->pmt_pid = s.pmt_pid;
  t->pcr_pid = s.pcr_pid;
  t->last_tables_time = s.table_timer;
  t->last_sit_time = s.table_timer;
  t->video.pid = s.video_pid;
  t->video.stream_type = s.video_type;
  t->video.avc_profile = s.avc_profile;
  t->video.avc_level = s.avc_level;
  t->audio.pid = s.audio_pid;
  t->audio.stream_type = s.audio_type;
  if (s.audio_private) {
    t->audio.s302m = 1;
    std::memcpy(t->audio.registration, s.audio_registration, 4);
  }
}

void* ts_open(const MuxStreamSet& set) {
  auto* c = new (std::nothrow) TsContainer;
  if (!c)
    return nullptr;
  c->ts = tsmux_alloc();
  if (!c->ts) {
    delete c;
    return nullptr;
  }
  setup_streams(c->ts, set.ts);
  return c;
}

// The packets of one sample for a stream sink: built in the staging buffer
// (grown to the most a sample of len bytes can produce), then written.
int ts_write_staged(TsContainer* c, const MuxSample& sample, MuxSink& sink) {
  const size_t need = tsmux_max_output(sample.len);
  if (c->staging_size < need) {
    auto* grown = static_cast<uint8_t*>(std::realloc(c->staging, need));
    if (!grown)
      return -ENOMEM;
    c->staging = grown;
    c->staging_size = need;
  }
  const int n = tsmux_write(c->ts, sample.track, c->staging, c->staging_size, sample.data, sample.len);
  if (n <= 0)
    return n;
  if (mux_sink_write(sink, c->staging, size_t(n)) == 0)
    return 0;
  if (!c->error)
    c->error = EIO;
  return -EIO;
}

// The clock, the stream's PES time and (video) its priority, then the packets.
int ts_write_sample(void* ctx, MuxSample& sample, MuxSink& sink) {
  TsContainer* c = ts_of(ctx);
  TsMuxState* t = c->ts;
  t->clock = sample.clock;
  if (t->video.pid != 0 && sample.track == t->video.pid) {
    t->video.pts = sample.pts;
    t->video.priority = sample.key ? 1 : 0;
  } else if (t->audio.pid != 0 && sample.track == t->audio.pid) {
    t->audio.pts = sample.pts;
  }
  if (mux_sink_streams(sink))
    return ts_write_staged(c, sample, sink);
  const int n = tsmux_write(t, sample.track, sink.dest + sink.used, sink.cap - sink.used, sample.data, sample.len);
  if (n < 0)
    return n;
  sink.used += uint32_t(n);
  return 0;
}

uint32_t ts_max_output(uint32_t len) { return uint32_t(tsmux_max_output(len)); }

int ts_error(void* ctx) { return ts_of(ctx)->error; }
void ts_set_error(void* ctx, int code) {
  if (!ts_of(ctx)->error)
    ts_of(ctx)->error = code;
}

}  // namespace

const MuxContainerOps kTsContainer = {
    .open = ts_open,
    .write = ts_write_sample,
    .flush = nullptr,
    .finish = nullptr,
    .close = ts_close,
    .max_output = ts_max_output,
    .error = ts_error,
    .set_error = ts_set_error,
};
