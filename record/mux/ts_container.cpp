// The MPEG-TS multiplexer behind the container interface.
#include <cstring>

#include "record/mux/container.h"
#include "record/mux/tsmux.h"

namespace {

void* ts_open(const MuxStreamSet& set) {
  const TsMuxSetup& s = set.ts;
  TsMuxState* t = tsmux_alloc();
  if (!t)
    return nullptr;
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
  return t;
}

// The clock, the stream's PES time and (video) its priority, then the packets.
int ts_write_sample(void* ctx, MuxSample& sample, MuxSink& sink) {
  auto* t = static_cast<TsMuxState*>(ctx);
  t->clock = sample.clock;
  if (t->video.pid != 0 && sample.track == t->video.pid) {
    t->video.pts = sample.pts;
    t->video.priority = sample.key ? 1 : 0;
  } else if (t->audio.pid != 0 && sample.track == t->audio.pid) {
    t->audio.pts = sample.pts;
  }
  const int n = tsmux_write(t, sample.track, sink.dest + sink.used, sink.cap - sink.used, sample.data, sample.len);
  if (n < 0)
    return n;
  sink.used += uint32_t(n);
  return 0;
}

void ts_close(void* ctx) { tsmux_free(static_cast<TsMuxState*>(ctx)); }

uint32_t ts_max_output(uint32_t len) { return uint32_t(tsmux_max_output(len)); }

int ts_error(void*) { return 0; }
void ts_set_error(void*, int) {}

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
