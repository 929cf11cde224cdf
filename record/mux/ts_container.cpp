// The MPEG-TS multiplexer behind the container interface. Into memory the
// packets go straight to the sink's buffer; to a descriptor or a FILE they
// are built in a staging buffer of the writer first. On a recording's files
// (set_output) the packets of one reader call gather into one chunk, which
// goes to the files whole at the call's flush, or not at all; the writer
// empties the files' streams itself, so that every write that reaches the
// medium is whole packets ending at a whole chunk (a cut file ends there).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/stream.h"
#include "core/stream_mux_internal.h"
#include "record/mux/container.h"
#include "record/mux/tsmux.h"

namespace {

struct TsContainer {
  TsMuxState* ts = nullptr;
  uint8_t* staging = nullptr;
  size_t staging_size = 0;
  int error = 0;  // the first error of a stream sink's write (MuxError, or ENOMEM)
  // The recording's files, once set: the chunk of this reader call so far,
  // and what the files took.
  bool own = false;
  MuxFileOutput out;
  size_t chunk = 0;  // bytes of the staging buffer
  // The multiplexer as it was before the chunk: a chunk that never reaches
  // the files takes back what it moved on (continuity counters, the tables'
  // and the PCR's times), so that what follows in the file carries them.
  TsMuxState before{};
  uint64_t written = 0;
  // The files' streams, when the writer empties them itself: what they hold
  // since they were last emptied, the unit every write to the medium is a
  // whole number of (whole packets in whole blocks of the medium), and the
  // clock of the last checkpoint.
  bool empties = false;
  uint64_t held = 0;
  uint32_t unit = TS_PACKET_SIZE;
  bool checkpointed = false;
  uint32_t checkpoint_clock = 0;
  // The pictures of the files: in the chunk of this reader call, given in
  // all, where each chunk ends with the pictures given up to it (from the
  // last one a checkpoint put on the medium on), and what each file keeps
  // once it failed.
  uint32_t chunk_pictures = 0;
  uint64_t pictures = 0;
  std::vector<std::pair<uint64_t, uint64_t>> picture_ends;
  uint64_t kept[2] = {};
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

void* ts_open(const MuxStreamParams& streams) {
  auto* c = new (std::nothrow) TsContainer;
  if (!c)
    return nullptr;
  c->ts = tsmux_alloc();
  if (!c->ts) {
    delete c;
    return nullptr;
  }
  setup_streams(c->ts, ts_mux_setup(streams));
  return c;
}

void note_error(TsContainer* c, int code) {
  if (!c->error)
    c->error = code;
}

// Room for `more` bytes behind the first `keep` of the staging buffer.
bool staging_room(TsContainer* c, size_t keep, size_t more) {
  const size_t need = keep + more;
  if (c->staging_size >= need)
    return true;
  auto* grown = static_cast<uint8_t*>(std::realloc(c->staging, need));
  if (!grown)
    return false;
  c->staging = grown;
  c->staging_size = need;
  return true;
}

// The packets of one sample: a PCR alone, or the sample's own.
int ts_packets(TsMuxState* t, const MuxSample& sample, uint8_t* dest, size_t capacity) {
  if (sample.kind == kMuxClock)
    return tsmux_write_pcr(t, dest, capacity);
  return tsmux_write(t, sample.track, dest, capacity, sample.data, sample.len);
}

// The packets of one sample for a stream sink: built in the staging buffer
// (grown to the most a sample of len bytes can produce), then written.
int ts_write_staged(TsContainer* c, const MuxSample& sample, MuxSink& sink) {
  if (!staging_room(c, 0, tsmux_max_output(sample.len)))
    return -ENOMEM;
  const int n = ts_packets(c->ts, sample, c->staging, c->staging_size);
  if (n <= 0)
    return n;
  if (mux_sink_write(sink, c->staging, size_t(n)) == 0)
    return 0;
  note_error(c, EIO);
  return -EIO;
}

// The packets of one sample added to the chunk of this reader call.
int ts_write_chunk(TsContainer* c, const MuxSample& sample) {
  if (c->error)
    return -c->error;
  const size_t most = tsmux_max_output(sample.len);
  if (!staging_room(c, c->chunk, most))
    return -ENOMEM;
  if (c->chunk == 0)
    c->before = *c->ts;
  const int n = ts_packets(c->ts, sample, c->staging + c->chunk, most);
  if (n < 0)
    return n;
  c->chunk += size_t(n);
  if (sample.kind == kMuxMedia && c->ts->video.pid != 0 && sample.track == c->ts->video.pid)
    c->chunk_pictures += 1;
  return 0;
}

// The pictures of the chunks that end at or before `end`.
uint64_t pictures_before(const TsContainer* c, uint64_t end) {
  uint64_t n = 0;
  for (const auto& [at, pictures] : c->picture_ends)
    if (at <= end)
      n = pictures;
  return n;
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
  if (!sink.dest && c->own)
    return ts_write_chunk(c, sample);
  const int n = ts_packets(t, sample, sink.dest + sink.used, sink.cap - sink.used);
  if (n < 0)
    return n;
  sink.used += uint32_t(n);
  return 0;
}

// After a write: each file that failed now (a short write, or its error
// flag: stdio may take a whole count it could not write) is cut back to its
// last whole chunk, each other one notes the chunk's end. The error once
// none is left.
void settle_files(TsContainer* c, int failed_now, int write_errno) {
  MuxSink& s = c->out.sink;
  FILE* const files[2] = {s.file, s.mirror};
  const bool present[2] = {s.file != nullptr, s.mirror != nullptr};
  const uint8_t bits[2] = {kSinkMain, kSinkMirror};
  bool any_left = false;
  for (int i = 0; i < 2; ++i) {
    if (!present[i])
      continue;
    if (!(s.failed & bits[i]) && ferror(files[i])) {
      s.failed |= bits[i];
      s.error[i] = write_errno ? write_errno : EIO;
      failed_now |= bits[i];
    }
    const MuxSideChannel& side = s.side[i];
    if (failed_now & bits[i]) {
      log_printf("ts: file %d failed: %s\n", i, std::strerror(s.error[i]));
      // The file keeps the pictures of the chunks it was cut back to (all
      // given before this chunk when that cannot be known).
      const uint64_t end = side.abandon ? side.abandon(side.ctx) : UINT64_MAX;
      c->kept[i] = end == UINT64_MAX ? pictures_before(c, c->written - 1) : pictures_before(c, end);
    } else if (!(s.failed & bits[i])) {
      any_left = true;
      if (side.mark)
        side.mark(side.ctx, c->written);
    }
  }
  if (any_left)
    return;
  // A file system's own size limit ends the file as the limit does.
  const int e = s.error[present[0] ? 0 : 1];
  note_error(c, e == EFBIG ? kMuxErrSizeLimit : kMuxErrWrite);
}

// A stream of the files that failed now (not by a write: a flush or a sync).
int stream_failed(MuxSink& s, int i, int e) {
  const uint8_t bit = i ? kSinkMirror : kSinkMain;
  s.failed |= bit;
  s.error[i] = e ? e : EIO;
  return bit;
}

// What the size limit keeps back for the null packets a flush may add.
uint64_t pad_reserve(const TsContainer* c) { return c->empties ? c->unit - TS_PACKET_SIZE : 0; }

// Null packets up to the next whole unit, unless they would pass the size
// limit. The streams that failed now.
int pad_to_unit(TsContainer* c) {
  const uint64_t pad = (c->unit - c->written % c->unit) % c->unit;
  if (pad == 0 || c->written + pad > c->out.max_bytes)
    return 0;
  uint8_t null[TS_PACKET_SIZE];
  tsmux_write_null(null, 1);
  MuxSink& s = c->out.sink;
  int failed = 0;
  for (uint64_t n = 0; n < pad; n += TS_PACKET_SIZE)
    failed |= mux_sink_write(s, null, TS_PACKET_SIZE);
  c->written += pad;
  c->held += pad;
  // A file cut back after a failure may keep them: they are whole packets.
  for (int i = 0; i < 2; ++i)
    if ((i ? s.mirror : s.file) && !mux_sink_failed(s, i) && s.side[i].mark)
      s.side[i].mark(s.side[i].ctx, c->written);
  return failed;
}

// Writes what the files' streams hold to the medium (made up to a whole unit
// with null packets first, when pad): the streams that failed now.
int empty_streams(TsContainer* c, bool pad) {
  MuxSink& s = c->out.sink;
  int failed = pad ? pad_to_unit(c) : 0;
  FILE* const files[2] = {s.file, s.mirror};
  for (int i = 0; i < 2; ++i)
    if (files[i] && !mux_sink_failed(s, i) && fflush(files[i]) != 0)
      failed |= stream_failed(s, i, errno);
  c->held = 0;
  return failed;
}

// The chunk into the files' streams. A stream that would fill is emptied
// first, so that it never writes by itself in the middle of a packet or a
// chunk; a chunk larger than a stream goes in whole units of it, each
// written at once. The streams that failed now.
int put_chunk(TsContainer* c, size_t n) {
  const uint8_t* p = c->staging;
  int failed = 0;
  while (n > 0) {
    if (!c->empties || c->held + n + c->unit <= c->out.buffer_bytes) {
      failed |= mux_sink_write(c->out.sink, p, n);
      c->held += n;
      c->written += n;
      break;
    }
    if (c->held > 0) {
      failed |= empty_streams(c, true);
      continue;
    }
    const size_t take = (c->out.buffer_bytes - c->unit) / c->unit * c->unit;
    failed |= mux_sink_write(c->out.sink, p, take);
    c->written += take;
    c->held = take;
    failed |= empty_streams(c, false);
    p += take;
    n -= take;
  }
  return failed;
}

// Every checkpoint_seconds of media time the files go to the medium, whole,
// and are synced: a cut loses no more than that, and a medium that stopped
// taking writes is found out. Says how far the files are on the medium.
void checkpoint(TsContainer* c) {
  const uint32_t period = c->out.checkpoint_seconds * 90000;
  const uint32_t now = c->ts->clock;
  if (period == 0 || !c->empties)
    return;
  if (!c->checkpointed || now - c->checkpoint_clock < period) {
    if (!c->checkpointed)
      c->checkpoint_clock = now;
    c->checkpointed = true;
    return;
  }
  c->checkpoint_clock = now;
  errno = 0;
  int failed = empty_streams(c, true);
  MuxSink& s = c->out.sink;
  for (int i = 0; i < 2; ++i) {
    const MuxSideChannel& side = s.side[i];
    if ((i ? s.mirror : s.file) && !mux_sink_failed(s, i) && side.sync && side.sync(side.ctx) != 0)
      failed |= stream_failed(s, i, errno);
  }
  settle_files(c, failed, errno);
  if (c->error)
    return;
  log_printf("ts: on the card up to %llu bytes\n", static_cast<unsigned long long>(c->written));
  // No file that takes bytes now is cut back before here: the chunk ends
  // before the last one are no longer needed.
  auto& ends = c->picture_ends;
  if (ends.size() > 1)
    ends.erase(ends.begin(), ends.end() - 1);
}

// The chunk of this reader call dropped: the multiplexer as before it.
void drop_chunk(TsContainer* c) {
  if (c->chunk != 0)
    *c->ts = c->before;
  c->chunk = 0;
  c->chunk_pictures = 0;
}

// The chunk of this reader call to the files. A file always takes its first
// chunk, so a limit below one chunk still makes progress.
void ts_flush(void* ctx, MuxSink& sink) {
  TsContainer* c = ts_of(ctx);
  if (!c->own || sink.dest || mux_sink_streams(sink) || c->chunk == 0)
    return;
  const size_t n = c->chunk;
  const uint32_t pictures = c->chunk_pictures;
  c->chunk_pictures = 0;
  if (c->error) {
    // Taken after the files failed: lost with them.
    if (c->error == kMuxErrWrite)
      c->pictures += pictures;
    drop_chunk(c);
    return;
  }
  if (c->written != 0 && c->written + n + pad_reserve(c) >= c->out.max_bytes) {
    log_printf("max-size reached off=%llu\n", static_cast<unsigned long long>(c->written + n));
    drop_chunk(c);
    note_error(c, kMuxErrSizeLimit);
    return;
  }
  c->chunk = 0;
  errno = 0;
  const int failed = put_chunk(c, n);
  c->pictures += pictures;
  c->picture_ends.emplace_back(c->written, c->pictures);
  settle_files(c, failed, errno);
  // A chunk the file system's size limit refused is the owner's to count,
  // as one the writer's own limit refused.
  if (c->error == kMuxErrSizeLimit)
    c->pictures -= pictures;
  if (!c->error)
    checkpoint(c);
}

int ts_set_output(void* ctx, const MuxFileOutput& out) {
  TsContainer* c = ts_of(ctx);
  c->out = out;
  c->own = true;
  c->unit = out.medium_block ? std::lcm(uint32_t(TS_PACKET_SIZE), out.medium_block) : uint32_t(TS_PACKET_SIZE);
  // Only a stream that holds two units leaves room to make one whole.
  c->empties = out.buffer_bytes >= 2 * uint64_t(c->unit);
  return 0;
}

uint64_t ts_position(void* ctx) { return ts_of(ctx)->written; }

// The end of the files: one whose stream failed since the last chunk (at
// its owner's last flush) is cut back to its last whole chunk, as one that
// fails at a chunk is.
void ts_finish(void* ctx) {
  TsContainer* c = ts_of(ctx);
  if (c->own && !c->error)
    settle_files(c, 0, 0);
}

void ts_discard(void* ctx) { drop_chunk(ts_of(ctx)); }

// The pictures given that no file keeps: each failed file keeps those up to
// where it was cut back, a file still taking bytes all of them.
uint64_t ts_cut_off(void* ctx) {
  const TsContainer* c = ts_of(ctx);
  if (!c->own)
    return 0;
  const MuxSink& s = c->out.sink;
  uint64_t kept = 0;
  for (int i = 0; i < 2; ++i)
    if (i ? s.mirror : s.file)
      kept = std::max(kept, mux_sink_failed(s, i) ? c->kept[i] : c->pictures);
  return c->pictures - std::min(kept, c->pictures);
}

uint64_t ts_room(void* ctx) {
  const TsContainer* c = ts_of(ctx);
  if (!c->own || c->out.max_bytes == UINT64_MAX)
    return UINT64_MAX;
  const uint64_t used = c->written + pad_reserve(c);
  return c->out.max_bytes - std::min(c->out.max_bytes, used);
}

uint32_t ts_max_output(uint32_t len) { return uint32_t(tsmux_max_output(len)); }

int ts_error(void* ctx) { return ts_of(ctx)->error; }
void ts_set_error(void* ctx, int code) { note_error(ts_of(ctx), code); }

const char* ts_error_text(void* ctx) {
  switch (ts_of(ctx)->error) {
    case 0: return "no error";
    case kMuxErrSizeLimit: return "size limit reached";
    case kMuxErrWrite: return "write failed";
    default: return std::strerror(ts_of(ctx)->error);
  }
}

// A transport stream holds a frame once it holds a packet.
bool ts_has_frame(int, uint64_t size) { return size >= 188; }

const char* const kTsExtensions[] = {".ts", nullptr};

}  // namespace

TsMuxSetup ts_mux_setup(const MuxStreamParams& streams) {
  TsMuxSetup s{};
  s.pmt_pid = 0x0100;
  s.pcr_pid = 0x1001;
  s.table_timer = 0x100000;
  s.video_pid = kTsVideoPid;
  const uint8_t video = streams.video;
  s.video_type = video == StreamMode_H264_ES ? 0x1B : video == StreamMode_MPEG4_ES ? 0x10 : 0;
  s.avc_profile = 100;
  s.avc_level = 40;
  if (streams.audio == kAudioAac) {
    s.audio_pid = 0x1100;
    s.audio_type = 0x0F;
  } else if (streams.audio == kAudioPcm) {
    s.audio_pid = 0x0101;
    s.audio_type = 0x06;
    s.audio_private = 1;
    std::memcpy(s.audio_registration, "BSSD", 4);
  }
  return s;
}

const MuxContainerOps kTsContainer = {
    .open = ts_open,
    .write = ts_write_sample,
    .flush = ts_flush,
    .finish = ts_finish,
    .close = ts_close,
    .max_output = ts_max_output,
    .error = ts_error,
    .set_error = ts_set_error,
    .error_text = ts_error_text,
    .set_output = ts_set_output,
    .position = ts_position,
    .room = ts_room,
    .discard = ts_discard,
    .pictures_cut_off = ts_cut_off,
};

// ---------------------------------------------------------------------------
// The reader's rules
//
// A reader's MPEG-TS output: the PIDs of the HDMV layout, the multiplexer
// clock from the start, every PES time stamp kTsPtsDelay ahead of it.

namespace {

// The TS times last written (valid once their flag is set) and the sound's PID.
struct TsReaderState {
  uint32_t audio_pid;
  bool video_written, audio_written;
  uint32_t video_pts, audio_pts;
  uint32_t clock;
  // The earliest decode time (a PTS) of what was written since the last PCR
  // and was not late already: the next PCR must not pass it.
  uint32_t due;
};

// What a PES keeps between its arrival and its decoding at the least.
constexpr uint32_t kTsArrivalMargin = 900;

TsReaderState& ts_reader(StreamState* st) { return stream_rules_state<TsReaderState>(st); }

// PAT, PMT, selection information and PCR packets, then the PES with its
// header and delimiter.
uint32_t ts_bound(uint32_t len, bool s302m) {
  const uint64_t payload = uint64_t(len) + (s302m ? len / 4 : 0) + 64;
  return uint32_t(188 * (4 + (payload + 183) / 184));
}

// The reader writes its sound on the PID the writer's set-up gives it.
void ts_stream_set(StreamState* st, const MuxStreamParams& streams) {
  ts_reader(st).audio_pid = ts_mux_setup(streams).audio_pid;
}

// The multiplexer's clock (the PCR) for a picture at `own` on its scale:
// the picture's time, but never so far on that what was written since the
// last PCR (pictures and the sound behind them, still arriving until this
// PCR) would arrive after it is decoded; never back. After a long step
// between two pictures (a stall, a change of rate) or sound that came close
// to its time, the clock so lags a while behind the pictures, and the sound
// written behind a picture still comes in time. Where the margin cannot be
// had (sound that came less than it before its time), the clock moves on a
// tick: the PCR still ends what it follows before that is due.
uint32_t ts_clock(const TsReaderState& r, uint32_t own) {
  if (!r.video_written)
    return own;
  uint32_t latest = r.due - kTsArrivalMargin;
  if (int32_t(latest - r.clock) <= 0)
    latest = r.clock + 1;
  const uint32_t clock = int32_t(own - latest) > 0 ? latest : own;
  return int32_t(clock - r.clock) < 0 ? r.clock : clock;
}

// What was written since the last PCR now includes a PES due at `pts`: a
// PCR written with it began that anew.
void ts_note_due(TsReaderState& r, uint32_t pts, bool new_pcr) {
  if (new_pcr || int32_t(pts - r.due) < 0)
    r.due = pts;
}

// More than a second after the last picture is a gap, reported once: the
// stream goes on from here, at a key frame. Pictures their producer lost
// make no gap: the source went on.
WriteResult ts_write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool&) {
  TsReaderState& r = ts_reader(st);
  const bool key = (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg);
  const uint32_t own = vt - st->startTS + kTsPcrLead;
  const uint32_t pts = own + kTsPtsDelay;
  if (r.video_written && int32_t(pts - r.video_pts) > int32_t(kMaxVideoStep) &&
      !(en.e.flags & kEntryAfterLoss)) {
    log_printf("TS rel=%ums\n", (pts - r.video_pts) / 90);
    r.video_pts = pts;
    if (!key)
      st->flags |= kStateWaitKey;
    st->why = kWhyGap;
    return kWriteNothing;
  }
  const uint32_t clock = ts_clock(r, own);
  MuxSample s{.kind = kMuxMedia, .track = kTsVideoPid, .clock = clock, .pts = pts, .key = key,
              .data = en.data, .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0)
    return kWriteSkip;
  ts_note_due(r, pts, !r.video_written || clock != r.clock);
  r.clock = clock;
  r.video_pts = pts;
  r.video_written = true;
  return kWritten;
}

// Sound not newer than the last written is dropped; one that does not fit is a loss.
bool ts_write_audio(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out) {
  TsReaderState& r = ts_reader(st);
  const uint32_t pts = at - st->startTS + kTsPcrLead + kTsPtsDelay;
  if (r.audio_written && int32_t(pts - r.audio_pts) <= 0)
    return true;
  // Sound that reaches the reader after its decode time (its capture read
  // late on a loaded host) is kept, and arrives late: said once per PES.
  const bool late = r.video_written && int32_t(pts - r.clock) <= 0;
  if (late)
    log_printf("ts: sound at pts %u came %u ms after it was due\n", pts, (r.clock - pts) / 90);
  MuxSample s{.kind = kMuxMedia, .track = r.audio_pid, .clock = r.clock, .pts = pts, .key = false,
              .data = en.data, .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0) {
    log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->audioq), en.seq,
               en.e.length);
    st->losses += 1;
    return true;
  }
  r.audio_pts = pts;
  r.audio_written = true;
  if (r.video_written && !late)
    ts_note_due(r, pts, false);
  return true;
}

// A file ends: a last PCR, at the end of the last picture as far as what it
// follows lets it, so that the sound written behind the last picture (and
// null packets a checkpoint put between) arrives, by the PCRs, before it is
// decoded, not at the rate the PCRs before it had. (Into memory, the next
// container's bytes follow in the same stream: nothing is added.)
void ts_end(StreamState* st, MuxSink& out) {
  TsReaderState& r = ts_reader(st);
  if (!r.video_written || !st->own_output)
    return;
  const uint32_t end = st->videoTS + std::max<uint32_t>(st->video_offset, 1) - st->startTS + kTsPcrLead;
  const uint32_t clock = ts_clock(r, end);
  if (clock == r.clock)
    return;
  MuxSample s{.kind = kMuxClock, .clock = clock};
  if (stream_mux_write(st, s, out) < 0)
    return;  // no room left: the file ends as it is
  r.clock = clock;
}

}  // namespace

const StreamMuxRules kTsMuxRules = {
    .bound = ts_bound,
    .stream_set = ts_stream_set,
    .write_video = ts_write_video,
    .write_audio = ts_write_audio,
    .holds_on_file = false,
    .pcm_as_s302m = true,
    .end = ts_end,
};

constexpr StreamModeRow kTsModes[] = {
    {StreamMode_H264_AAC_TS, "StreamMode_H264_AAC_TS", StreamMode_H264_ES, kAudioAac},
    {StreamMode_H264_TS, "StreamMode_H264_TS", StreamMode_H264_ES, kAudioNone},
    {StreamMode_MPEG4_AAC_TS, "StreamMode_MPEG4_AAC_TS", StreamMode_MPEG4_ES, kAudioAac},
    {StreamMode_MPEG4_TS, "StreamMode_MPEG4_TS", StreamMode_MPEG4_ES, kAudioNone},
    {StreamMode_MPEG4_PCM_TS, "StreamMode_MPEG4_PCM_TS", StreamMode_MPEG4_ES, kAudioPcm},
    {StreamMode_H264_PCM_TS, "StreamMode_H264_PCM_TS", StreamMode_H264_ES, kAudioPcm},
};

extern const MuxFormat kTsFormat = {
    .id = 1,
    .name = "TS",
    .extensions = kTsExtensions,
    .writer = &kTsContainer,
    .reader = &kTsFileReader,
    .rules = &kTsMuxRules,
    .recording = {1, 3},
    .file_has_frame = ts_has_frame,
    .modes = kTsModes,
    .rate_overhead = {8, 188},  // 8 bytes of every 188 in a transport stream
};
