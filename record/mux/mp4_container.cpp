// The MP4 writer behind the container interface. It writes through its own
// sink (a recording's files, set_output) unless the caller's sink has
// memory: then the samples of one reader call go into that memory, as the
// writer's window.
#include <unistd.h>

#include <cstring>

#include "core/log.h"
#include "core/stream.h"
#include "core/stream_mux_internal.h"
#include "platform/clock.h"
#include "record/mux/container.h"
#include "record/mux/mp4_internal.h"

namespace {

// The writer's own codes are the table's.
static_assert(int(kMuxErrWrite) == int(MUXER_ERR_WRITE) && int(kMuxErrSizeLimit) == int(MUXER_ERR_MAX_SIZE) &&
              int(kMuxErrTimeStep) == int(MUXER_ERR_DURATION));

// The samples of one recording file travel interleaved in half-second runs.
constexpr uint32_t kInterleaveTicks = 45000;

muxer* mp4_of(void* ctx) { return static_cast<muxer*>(ctx); }

uint32_t sample_entry(uint8_t video) {
  switch (video) {
    case StreamMode_H264_ES: return mp4_fourcc("avc1");
    case StreamMode_MPEG4_ES: return mp4_fourcc("mp4v");
    case 16: return mp4_fourcc("mp2v");
    default: return mp4_fourcc("jpeg");
  }
}

// The tracks, when the owner knows the picture: the video, and AAC sound
// (only when its stream exists: never a half-attached track).
void make_tracks(muxer* m, const MuxStreamParams& p) {
  if (p.width == 0 || p.height == 0)
    return;
  mp4_video_track_create(m, sample_entry(p.video), p.time_scale, p.video_frame_ticks, 0, p.width, p.height,
                         p.profile, p.level);
  if (p.audio == kAudioAac)
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), p.time_scale, p.audio_frame_ticks, 0, p.audio_rate,
                           p.audio_channels);
}

void* mp4_open(const MuxStreamParams& streams) {
  muxer* m = mp4_new_writer();
  if (m)
    make_tracks(m, streams);
  return m;
}

int mp4_write_sample(void* ctx, MuxSample& sample, MuxSink& sink) {
  muxer* m = mp4_of(ctx);
  if (sample.kind == kMuxTrackStart) {
    mp4_set_track_start(m, sample.track, sample.pts);
    return -mp4_get_error(m);
  }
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

// The files, the mirror before the first byte (so that both files are the
// same), the moov reserve in its block-aligned form, the user data and the
// size limit.
int mp4_set_output(void* ctx, const MuxFileOutput& out) {
  muxer* m = mp4_of(ctx);
  mp4_set_interleave(m, kInterleaveTicks);
  mp4_set_file(m, out.sink.file);
  mp4_set_side_channel(m, 0, out.sink.side[0]);
  if (out.sink.mirror) {
    mp4_set_mirror_file(m, out.sink.mirror);
    mp4_set_side_channel(m, 1, out.sink.side[1]);
  }
  mp4_set_moov_max_duration(m, out.expected_minutes, out.checkpoint_seconds);
  mp4_set_moov_reserve_halves(m, 1);
  mp4_set_moov_reserve_cap(m, out.reserve_cap);
  if (out.user_data_len)
    mp4_write_user_data(m, out.user_data, out.user_data_len);
  mp4_set_max_file_size(m, out.max_bytes);
  return 0;
}

uint32_t be32_at(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Whether the file's top-level boxes hold a non-empty mdat.
bool mp4_has_samples(int fd, uint64_t file_size) {
  uint64_t pos = 0;
  while (pos + 8 <= file_size) {
    uint8_t h[16];
    if (pread(fd, h, 16, off_t(pos)) < 8)
      return true;  // cannot tell
    uint64_t size = be32_at(h);
    uint32_t header = 8;
    if (size == 1) {
      size = uint64_t(be32_at(h + 8)) << 32 | be32_at(h + 12);
      header = 16;
    } else if (size == 0) {
      size = file_size - pos;  // to the end of the file
    }
    if (std::memcmp(h + 4, "mdat", 4) == 0)
      return size > header && pos + header < file_size;
    if (size < header)
      return false;  // not a box: no frame can be found in it
    pos += size;
  }
  return false;
}

void mp4_finish_op(void* ctx) { mp4_finish(mp4_of(ctx)); }
void mp4_close(void* ctx) { mp4_delete(mp4_of(ctx)); }
int mp4_error(void* ctx) { return mp4_get_error(mp4_of(ctx)); }
uint64_t mp4_cut_off_op(void* ctx) { return mp4_pictures_cut_off(mp4_of(ctx)); }
void mp4_set_error_op(void* ctx, int code) { mp4_set_error(mp4_of(ctx), code); }
const char* mp4_error_text_op(void* ctx) { return mp4_error_text(mp4_of(ctx)); }
uint64_t mp4_position(void* ctx) { return muxer_pos(mp4_of(ctx)); }
uint64_t mp4_room(void* ctx) { return mp4_room_left(mp4_of(ctx)); }

const char* const kMp4Extensions[] = {".mp4", nullptr};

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
    .error_text = mp4_error_text_op,
    .set_output = mp4_set_output,
    .position = mp4_position,
    .room = mp4_room,
    .pictures_cut_off = mp4_cut_off_op,
};

// ---------------------------------------------------------------------------
// The reader's rules
//
// A reader's MP4 output: each sample's duration is the time to the next of
// its track. On a file the reader holds every sample until its successor
// comes; into the reader's buffer each picture lasts until the next.

namespace {

constexpr int kMp4DurationTooBig = 11;

// A sample held on a file until the next sample of its track: its duration
// is the time from its own time stamp to the next one's, so every sample
// sits at its own time in the file. The data stays in the ring meanwhile.
struct HeldSample {
  bool valid;
  uint32_t seq;
  const uint8_t* data;
  uint32_t length;
  uint32_t time;  // the reader's time (time offset subtracted)
};

// What the rules keep in the reader (zero when the container is attached).
struct Mp4RulesState {
  HeldSample video, audio;  // the last sample of each track, on a file
  bool audio_begun;         // the container has its first sound sample
};

Mp4RulesState& mp4_rules(StreamState* st) { return stream_rules_state<Mp4RulesState>(st); }
const Mp4RulesState& mp4_rules(const StreamState* st) { return stream_rules_state<Mp4RulesState>(st); }

// Writes a held sample with its duration, unless the ring has taken its
// data back meanwhile (a loss). false when the writer failed.
bool write_held(StreamState* st, HeldSample& h, StreamQueue* q, uint32_t track, uint32_t duration) {
  if (!h.valid)
    return true;
  h.valid = false;
  if (!stream_entry_intact(q, h.seq)) {
    stream_log_overwritten(q, h.seq);
    st->losses += 1;
    if (track == 1)
      st->flags |= kStateWaitKey;
    return true;
  }
  // A file has no buffer: the writer writes through its own sink.
  MuxSink file{nullptr, 0, 0};
  MuxSample s{.kind = kMuxMedia, .track = track, .duration = duration, .key = track != 1, .data = h.data,
              .len = h.length};
  const int rc = stream_mux_write(st, s, file);
  if (!stream_entry_intact(q, h.seq)) {
    stream_log_overwritten(q, h.seq);
    st->losses += 1;
  }
  return rc == 0;
}

// Holds the entry, taken at the reader's time `time`.
void hold(HeldSample& h, const StreamEntry& en, uint32_t time) {
  h = HeldSample{true, en.seq, en.data, en.e.length, time};
}

uint32_t mp4_bound(uint32_t len, bool) { return len + 64; }

void mp4_stream_set(StreamState*, const MuxStreamParams&) {}

bool is_key(const StreamEntry& en) { return (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg); }

// The duration of the sample before this one (the held sample, or without a
// hold the one written last) is the time between them. A file's times
// always rise: a held sample needs a successor after it. -1 (with the
// writer's error 11) for more than a second, unless the pictures in between
// were lost by their producer (the sample before then lasts until this one).
int64_t video_duration(StreamState* st, uint32_t& vt, uint32_t flags) {
  const HeldSample& held = mp4_rules(st).video;
  const uint32_t previous = held.valid ? held.time : st->videoTS;
  int32_t duration = int32_t(vt - previous);
  if (duration < 0 || (duration == 0 && held.valid)) {
    log_printf("video duration is negative %d\n", duration);
    duration = int32_t(st->video_offset / 2);
    vt = previous + uint32_t(duration);
  }
  if (uint32_t(duration) > kMaxVideoStep && !(flags & kEntryAfterLoss)) {
    log_printf("whoa duration=%u, started=%u\n", uint32_t(duration), clock_90k() - st->startTS);
    st->writer->set_error(st->muxer, kMp4DurationTooBig);
    return -1;
  }
  return duration;
}

// On a file: the held picture gets its duration and this one is held.
WriteResult hold_video(StreamState* st, const StreamEntry& en, uint32_t vt, uint32_t duration, bool& failed) {
  HeldSample& held = mp4_rules(st).video;
  if (!write_held(st, held, st->streamq, 1, duration)) {
    failed = true;
    st->why = kWhyWriteError;
    return kWritten;
  }
  if ((st->flags & kStateWaitKey) && !is_key(en))
    return kWriteDropped;  // the sample this one needs is lost
  st->flags &= uint8_t(~kStateWaitKey);
  hold(held, en, vt);
  return kWritten;
}

WriteResult mp4_write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool& failed) {
  const int64_t duration = video_duration(st, vt, en.e.flags);
  if (duration < 0) {
    st->why = kWhyGap;
    return kWriteNothing;
  }
  if (stream_mux_holds_samples(st))
    return hold_video(st, en, vt, uint32_t(duration), failed);
  MuxSample s{.kind = kMuxMedia, .track = 1, .duration = uint32_t(duration), .key = is_key(en), .data = en.data,
              .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0) {
    failed = true;
    st->why = kWhyWriteError;
    stream_mux_flush(st, out);
  }
  return kWritten;
}

// Tells the writer how long after the file's first picture the sound track
// begins: the time of its first sample, at. false when the writer failed.
bool begin_audio(StreamState* st, uint32_t at) {
  MuxSample start{.kind = kMuxTrackStart, .track = 2, .pts = at - st->startTS};
  MuxSink file{nullptr, 0, 0};
  if (stream_mux_write(st, start, file) < 0)
    return false;
  mp4_rules(st).audio_begun = true;
  return true;
}

// The sound track of a file begins with the first sample taken at or after
// the first picture, as long after it as it was taken (the writer delays the
// track by that much); what was taken before the first picture stays out.
// Every later sample sits at its own time.
bool hold_audio(StreamState* st, const StreamEntry& en, uint32_t at) {
  HeldSample& held = mp4_rules(st).audio;
  if (!mp4_rules(st).audio_begun) {
    if (int32_t(at - st->startTS) < 0)
      return true;  // before the first picture
    if (!begin_audio(st, at)) {
      log_printf("mp4 error writing audio\n");
      return false;
    }
  } else {
    const uint32_t previous = held.valid ? held.time : st->audioTS;
    if (int32_t(at - previous) < 1)
      return true;
    if (!write_held(st, held, st->audioq, 2, at - previous)) {
      log_printf("mp4 error writing audio\n");
      return false;
    }
  }
  hold(held, en, at);
  st->audioTS = at;
  return true;
}

bool mp4_write_audio(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out) {
  if (stream_mux_holds_samples(st))
    return hold_audio(st, en, at);
  if (int32_t(at - st->audioTS) < 1)
    return true;
  const uint32_t previous = st->audioTS;
  st->audioTS = at;
  MuxSample s{.kind = kMuxMedia, .track = 2, .duration = at - previous, .key = true, .data = en.data,
              .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0) {
    log_printf("mp4 error writing audio\n");
    return false;
  }
  return true;
}

// The container ends: the held picture lasts until the next file's first
// entry (or one frame), the held sound one frame.
void mp4_end_held(StreamState* st, const uint32_t* until, bool sound) {
  Mp4RulesState& r = mp4_rules(st);
  if (st->streamq)
    write_held(st, r.video, st->streamq, 1, until ? *until - r.video.time : st->video_offset);
  if (sound && st->audioq)
    write_held(st, r.audio, st->audioq, 2, st->audio_offset);
  r.video.valid = false;
  if (sound)
    r.audio.valid = false;
}

uint32_t mp4_drop_held(StreamState* st) {
  HeldSample& h = mp4_rules(st).video;
  const uint32_t seq = h.seq;
  h = HeldSample{};
  return seq;
}

uint32_t mp4_held_bytes(const StreamState* st) {
  const HeldSample& h = mp4_rules(st).video;
  return h.valid ? h.length : 0;
}

}  // namespace

const StreamMuxRules kMp4MuxRules = {
    .bound = mp4_bound,
    .stream_set = mp4_stream_set,
    .write_video = mp4_write_video,
    .write_audio = mp4_write_audio,
    .holds_on_file = true,
    .end_held = mp4_end_held,
    .drop_held = mp4_drop_held,
    .held_bytes = mp4_held_bytes,
    .pcm_as_s302m = false,
    .end = nullptr,
};

constexpr StreamModeRow kMp4Modes[] = {
    {StreamMode_MPEG4_AAC_MP4, "StreamMode_MPEG4_AAC_MP4", StreamMode_MPEG4_ES, kAudioAac},
    {StreamMode_MPEG4_MP4, "StreamMode_MPEG4_MP4", StreamMode_MPEG4_ES, kAudioNone},
    {StreamMode_H264_AAC_MP4, "StreamMode_H264_AAC_MP4", StreamMode_H264_ES, kAudioAac},
    {StreamMode_H264_MP4, "StreamMode_H264_MP4", StreamMode_H264_ES, kAudioNone},
};

extern const MuxFormat kMp4Format = {
    .id = 3,
    .name = "MP4",
    .extensions = kMp4Extensions,
    .writer = &kMp4Container,
    .reader = &kMp4FileReader,
    .rules = &kMp4MuxRules,
    .recording = {0, 2},
    .file_has_frame = mp4_has_samples,
    .modes = kMp4Modes,
};
