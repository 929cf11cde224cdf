// The program's own container writers behind the reader's writer table.
// A writer that does not exist yet (FLV) leaves its entries null; a reader
// asking for that container then fails to create its muxer.
#include <cstring>

#include "core/stream_mux.h"
#include "record/mux/mp4.h"
#include "record/mux/tsmux.h"

namespace {

void* ts_alloc(const TsMuxSetup& s) {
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

void ts_free(void* t) { tsmux_free(static_cast<TsMuxState*>(t)); }

int ts_write(void* h, uint32_t pid, uint32_t clock, uint32_t pts, uint8_t priority, uint8_t* dest, uint32_t cap,
             const uint8_t* data, uint32_t len) {
  auto* t = static_cast<TsMuxState*>(h);
  t->clock = clock;
  if (t->video.pid != 0 && pid == t->video.pid) {
    t->video.pts = pts;
    t->video.priority = priority;
  } else if (t->audio.pid != 0 && pid == t->audio.pid) {
    t->audio.pts = pts;
  }
  return tsmux_write(t, pid, dest, cap, data, len);
}

uint32_t ts_max_output(uint32_t len) { return uint32_t(tsmux_max_output(len)); }

muxer* mp4(void* h) { return static_cast<muxer*>(h); }
void* mp4_new() { return mp4_new_writer(); }
void mp4_finish_op(void* h) { mp4_finish(mp4(h)); }
void mp4_delete_op(void* h) { mp4_delete(mp4(h)); }
void mp4_write_op(void* h, uint32_t track, const uint8_t* data, uint32_t len, uint32_t duration) {
  mp4_write_track(mp4(h), track, data, len, duration);
}
int mp4_get_error_op(void* h) { return mp4_get_error(mp4(h)); }
void mp4_set_error_op(void* h, int code) { mp4_set_error(mp4(h), code); }
void mp4_buf_put_op(void* h, uint8_t* window, uint32_t size) { mp4_buf_put(mp4(h), window, size); }
uint32_t mp4_buf_detach_op(void* h) { return mp4_buf_detach(mp4(h)); }

const StreamMuxOps kWriters = {
    .ts_alloc = ts_alloc,
    .ts_free = ts_free,
    .ts_write = ts_write,
    .ts_max_output = ts_max_output,
    // No FLV writer yet: an FLV stream gets no multiplexer.
    .flv_alloc = nullptr,
    .flv_free = nullptr,
    .flv_write_header = nullptr,
    .flv_write_tag = nullptr,
    .flv_write_avc_config = nullptr,
    .mp4_new_writer = mp4_new,
    .mp4_finish = mp4_finish_op,
    .mp4_delete = mp4_delete_op,
    .mp4_write_track = mp4_write_op,
    .mp4_get_error = mp4_get_error_op,
    .mp4_set_error = mp4_set_error_op,
    .mp4_buf_put = mp4_buf_put_op,
    .mp4_buf_detach = mp4_buf_detach_op,
};

}  // namespace

const StreamMuxOps* stream_mux_default_ops() { return &kWriters; }
