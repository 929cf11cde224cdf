// The MP4 writer behind the container interface. It writes through its own
// sink (mp4_set_file, mp4_set_mirror_file, mp4_set_fd) unless the caller's
// sink has memory: then the samples of one reader call go into that memory,
// as the writer's window.
#include "record/mux/container.h"
#include "record/mux/mp4_internal.h"

namespace {

muxer* mp4_of(void* ctx) { return static_cast<muxer*>(ctx); }

void* mp4_open(const MuxStreamSet&) { return mp4_new_writer(); }

int mp4_write_sample(void* ctx, MuxSample& sample, MuxSink& sink) {
  muxer* m = mp4_of(ctx);
  if (sink.dest && !mp4_window_attached(m))
    mp4_buf_put(m, sink.dest + sink.used, sink.cap - sink.used);
  mp4_write_track(m, sample.track, sample.data, sample.len, sample.duration);
  return -mp4_get_error(m);
}

// The window of this call ends: what the samples took of it.
void mp4_flush(void* ctx, MuxSink& sink) {
  muxer* m = mp4_of(ctx);
  if (!sink.dest)
    return;
  if (!mp4_window_attached(m))
    mp4_buf_put(m, sink.dest + sink.used, sink.cap - sink.used);
  sink.used += mp4_buf_detach(m);
}

void mp4_finish_op(void* ctx) { mp4_finish(mp4_of(ctx)); }
void mp4_close(void* ctx) { mp4_delete(mp4_of(ctx)); }
int mp4_error(void* ctx) { return mp4_get_error(mp4_of(ctx)); }
void mp4_set_error_op(void* ctx, int code) { mp4_set_error(mp4_of(ctx), code); }

}  // namespace

const MuxContainerOps kMp4Container = {
    .open = mp4_open,
    .write = mp4_write_sample,
    .flush = mp4_flush,
    .finish = mp4_finish_op,
    .close = mp4_close,
    .max_output = nullptr,
    .error = mp4_error,
    .set_error = mp4_set_error_op,
};
