// The muxer object: creation, configuration, errors, the track table and the
// process-wide compressor name.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/fileio.h"
#include "record/mux/mp4_internal.h"

namespace {

std::mutex compressor_lock;
uint8_t compressor_name[32] = "Kestrany 6339";

const char* const error_texts[] = {
    "no error",
    "seek out of range",
    "failed to allocate memory",
    "bad input",
    "cannot write null box",
    "recursion limit reached",
    "buffer overflow",
    "remux failed to find mdat",
    "write failed",
    "maximum size limit reached",
    "file open failed",
    "duration too big",
};

// who: the operation, for the log.
muxer* new_muxer(const char* who, uint8_t flags) {
  // calloc zeroes every field, so all buffers, boxes, links and the error start empty. Only the
  // sink and the first track id need values.
  auto* m = static_cast<muxer*>(std::calloc(1, sizeof(muxer)));
  if (!m) {
    log_printf("%s: out of memory\n", who);
    return nullptr;
  }
  m->out = MuxSink{nullptr, 0, 0};
  // Track ids are 1-based and 0 means failure, so the first appended track gets id 1.
  m->next_track_id = 1;
  m->flags = flags;
  return m;
}

// Setters that name a stream or a switch act on the linked muxer when there is one.
muxer* stream_target(muxer* m) { return m->linked ? m->linked : m; }

// Appends a track record with what every kind has; its id, or 0 (error 2).
uint32_t track_append(muxer* m, uint32_t handler_type, const char* name, uint32_t sample_entry_type,
                      uint32_t timescale, uint32_t default_duration, uint32_t edit_list) {
  uint32_t id = m->next_track_id;
  // The table grows by one record per call and always holds next_track_id - 1 records. For
  // example, the first call has id 1, gets one record, fills tracks[0] and leaves next_track_id at
  // 2. If realloc fails, the old table and the counter are left as they were.
  auto* tracks = static_cast<MuxerTrack*>(std::realloc(m->track, sizeof(MuxerTrack) * id));
  if (!tracks) {
    log_printf("%s: track realloc failed\n", "mp4_video_track_create");
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return 0;
  }
  m->track = tracks;
  MuxerTrack* t = &tracks[id - 1];
  // realloc leaves the new record uninitialised; zeroing it resets cursors, times and held data.
  std::memset(t, 0, sizeof(MuxerTrack));
  m->next_track_id = id + 1;
  t->handler_type = handler_type;
  // Only the pointer is stored. Callers in this file pass string literals.
  t->name = name;
  t->sample_entry_type = sample_entry_type;
  t->timescale = timescale;
  t->default_duration = default_duration;
  t->edit_list = edit_list;
  return id;
}

}  // namespace

// Each constructor passes its own function name for the out-of-memory log and sets only the mode
// flags: 0 for a writer, MUXER_READER or MUXER_QUICKTIME.
muxer* mp4_new_writer() { return new_muxer(__func__, 0); }
muxer* mp4_new_reader() { return new_muxer(__func__, MUXER_READER); }
muxer* mp4_new_qt_writer() { return new_muxer(__func__, MUXER_QUICKTIME); }

void mp4_delete(muxer* m) {
  if (!m)
    return;
  // Data is still queued when a destination is set and the write position has moved past the
  // window base.
  if (m->out.dest && m->current_pos != m->window_base)
    log_printf("%s: warning: buffer is still queued with data in it\n", "mp4_delete");
  if (muxer* other = m->linked) {
    // Clear both links before the other half goes, so neither ever sees a freed partner.
    m->linked = nullptr;
    other->linked = nullptr;
    // Both halves can share one moov. Clearing the partner's pointer means it is freed only once,
    // below, by this muxer.
    if (other->moov == m->moov)
      other->moov = nullptr;
    // This recursion stops after one level because the partner's link was cleared above.
    mp4_delete(other);
  }
  // Only a FILE opened by mp4_open_file is closed; one given through mp4_set_file stays open for
  // its owner.
  if (m->owns_file && m->out.file)
    pf_fclose(m->out.file);
  box_free(m->moov);
  box_free(m->mdat);
  if (m->track) {
    for (uint32_t i = 0; i + 1 < m->next_track_id; i++)
      std::free(m->track[i].held);
    std::free(m->track);
  }
  std::free(m->interleave_buffer);
  std::free(m->overflow_buffer);
  std::free(m->pending);
  std::free(m);
}

// The file, mirror, descriptor and dump setters all go to the linked muxer when there is one.
void mp4_set_file(muxer* m, FILE* f) {
  if (m)
    stream_target(m)->out.file = f;
}

void mp4_set_mirror_file(muxer* m, FILE* f) {
  if (m)
    stream_target(m)->out.mirror = f;
}

void mp4_set_fd(muxer* m, int fd) {
  if (m)
    stream_target(m)->out.fd = fd;
}

void mp4_set_dump(muxer* m, int on) {
  if (!m)
    return;
  muxer* t = stream_target(m);
  if (on)
    t->flags |= MUXER_DUMP;
  else
    t->flags &= uint8_t(~MUXER_DUMP);
}

int mp4_open_file(muxer* m, const char* path) {
  if (!m)
    return -1;
  // The muxer that gets the FILE chooses the mode: a reader only reads it
  // (the fragmenter's source comes through its writer).
  muxer* t = stream_target(m);
  // A writer opens with "w+b", which creates or truncates the file and also allows reading it
  // back.
  FILE* f = pf_fopen(path, mp4_is_reader(t) ? "rb" : "w+b");
  if (!f) {
    log_printf("%s: cannot open %s\n", __func__, path);
    // The error goes on the muxer the caller passed, even when the file was meant for the linked
    // one.
    mp4_set_error(m, MUXER_ERR_OPEN);
    return -1;
  }
  t->out.file = f;
  t->owns_file = 1;
  return 0;
}

// Unlike the stream setters, the interleave window, size limit and callback always go on the muxer
// passed in.
void mp4_set_interleave(muxer* m, uint32_t ticks) {
  if (m)
    m->interleave_window = ticks;
}

void mp4_set_max_file_size(muxer* m, uint64_t bytes) {
  if (m)
    m->max_file_size = bytes;
}

void mp4_set_sample_callback(muxer* m, MuxerSampleCallback cb) {
  if (m)
    m->sample_callback = cb;
}

void mp4_set_compressor_name(const char* name) {
  std::lock_guard<std::mutex> lock(compressor_lock);
  // The buffer is cleared first so a shorter name leaves no old bytes behind, and a null name
  // leaves it all zero. A name of 32 bytes or more fills the buffer with no terminating zero.
  std::memset(compressor_name, 0, sizeof compressor_name);
  if (name)
    std::memcpy(compressor_name, name, strnlen(name, sizeof compressor_name));
}

void mp4_get_compressor_name(uint8_t out[32]) {
  std::lock_guard<std::mutex> lock(compressor_lock);
  // All 32 bytes are copied under the lock, so a reader never sees a name half replaced by another
  // thread.
  std::memcpy(out, compressor_name, sizeof compressor_name);
}

void mp4_set_error(muxer* m, int code) {
  // The code is stored in one byte.
  if (m)
    m->error = uint8_t(code);
}

int mp4_get_error(const muxer* m) {
  if (!m)
    return 0;
  // The muxer's own error wins; otherwise the linked partner's error shows through, so a failure
  // in either half is seen from both.
  if (m->error)
    return m->error;
  return m->linked ? m->linked->error : 0;
}

int mp4_has_error(const muxer* m) { return mp4_get_error(m) != 0; }

const char* mp4_error_code_text(int code) {
  // The table has 12 texts, so a code below 0 or from 12 upward gets "unknown error".
  if (code < 0 || code >= int(sizeof error_texts / sizeof error_texts[0]))
    return "unknown error";
  return error_texts[code];
}

const char* mp4_error_text(const muxer* m) { return mp4_error_code_text(mp4_get_error(m)); }

MuxerTrack* mp4_track(muxer* m, uint32_t track_id) {
  // Valid ids run from 1 to next_track_id - 1; the record sits at index id - 1.
  if (!m || !m->track || track_id == 0 || track_id >= m->next_track_id)
    return nullptr;
  return &m->track[track_id - 1];
}

uint32_t mp4_video_track_create(muxer* m, uint32_t sample_entry_type, uint32_t timescale, uint32_t default_duration,
                                uint32_t edit_list, uint32_t width, uint32_t height, uint32_t avc_profile,
                                uint32_t avc_level) {
  if (!m)
    return 0;
  uint32_t id = track_append(m, mp4_fourcc("vide"), "Video", sample_entry_type, timescale, default_duration, edit_list);
  if (!id)
    return 0;
  // The record is found again through m->track because the append may have moved the table.
  MuxerTrack* t = &m->track[id - 1];
  t->width = width;
  t->height = height;
  // Profile and level are kept on the muxer, so the most recently created video track sets them.
  m->avc_profile = avc_profile;
  m->avc_level = avc_level;
  // The trak box is built now only if a moov already exists and both dimensions are non-zero.
  if (m->moov && width && height)
    create_track(m, id);
  return id;
}

namespace {

uint32_t audio_track_create(muxer* m, uint32_t sample_entry_type, uint32_t mpeg1, uint32_t timescale,
                            uint32_t default_duration, uint32_t edit_list, uint32_t sample_rate, uint32_t channels) {
  if (!m)
    return 0;
  uint32_t id = track_append(m, mp4_fourcc("soun"), "Audio", sample_entry_type, timescale, default_duration, edit_list);
  if (!id)
    return 0;
  MuxerTrack* t = &m->track[id - 1];
  t->mpeg1_audio = mpeg1;
  t->sample_rate = sample_rate;
  t->channels = channels;
  if (m->moov)
    create_track(m, id);
  return id;
}

}  // namespace

uint32_t mp4_audio_track_create(muxer* m, uint32_t sample_entry_type, uint32_t timescale, uint32_t default_duration,
                                uint32_t edit_list, uint32_t sample_rate, uint32_t channels) {
  // Passing 0 for mpeg1 marks a track that is not MPEG-1 audio.
  return audio_track_create(m, sample_entry_type, 0, timescale, default_duration, edit_list, sample_rate, channels);
}

uint32_t mp4_mpeg_audio_track_create(muxer* m, uint32_t mpeg1, uint32_t timescale, uint32_t default_duration,
                                     uint32_t edit_list, uint32_t sample_rate, uint32_t channels) {
  return audio_track_create(m, mp4_fourcc("mp4a"), mpeg1, timescale, default_duration, edit_list, sample_rate,
                            channels);
}

uint32_t mp4_next_timestamp(muxer* m, uint32_t track_id) {
  MuxerTrack* t = mp4_track(m, track_id);
  if (!t)
    return 0;
  // The current time is returned and then advanced. With a default duration of 3000, successive
  // calls give 0, 3000 and 6000. The result is cut to 32 bits.
  uint32_t now = uint32_t(t->running_time);
  t->running_time += t->default_duration;
  return now;
}

uint32_t mp4_get_default_duration(const muxer* m, uint32_t track_id) {
  // The cast is only for the lookup; nothing in the record is written.
  MuxerTrack* t = mp4_track(const_cast<muxer*>(m), track_id);
  return t ? t->default_duration : 0;
}
