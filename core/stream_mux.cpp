// The container output of a stream reader: inside the dequeue, each video
// entry and the audio due up to it go to the reader's TS, FLV or MP4 writer.
// The reader owns every time stamp: the start time (the first key frame),
// MP4 durations, TS clock and PTS, FLV milliseconds, and the gaps between them.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/containers.h"
#include "core/log.h"
#include "core/stream_mux.h"
#include "core/stream_mux_internal.h"
#include "core/stream_reader.h"
#include "core/util.h"
#include "platform/clock.h"

namespace {

constexpr int32_t kAudioLead = 1000;  // audio this much before the start still counts
// The longest a container's end waits for the sound of its last pictures
// (a loaded host may read the sound device half a second late).
constexpr int64_t kSoundWaitNs = 1'000'000'000;

bool is_key(uint32_t flags) { return (flags & kEntryKeyFrame) && !(flags & kEntryJpeg); }

void set_bytes(StreamBuffer* sb, uint32_t n) {
  if (sb && sb->buf)
    Buffer_setNumBytesUsed(sb->buf, int32_t(n));
}

// The reader's rules of a container, from its registration.
const StreamMuxRules* rules_of(uint8_t container) {
  const MuxFormat* format = container_format(container);
  return format ? format->rules : nullptr;
}

uint32_t entry_bound(const StreamState* st, uint32_t len, bool audio) {
  if (!audio)
    return stream_mux_bound(st->container, len);
  const bool s302m = st->rules->pcm_as_s302m && st->audio_kind == kAudioPcm;
  uint32_t n = stream_mux_bound(st->container, len, s302m);
  if (st->writer->max_output)
    n = std::max(n, st->writer->max_output(len));
  return n;
}

// The length of one sound entry: a frame's duration as the caller gave it,
// else the step between the last two entries taken.
uint32_t sound_step(const StreamState* st) { return st->audio_offset ? st->audio_offset : st->sound.step; }

void note_sound_taken(StreamState* st, const StreamEntry& en) {
  SoundPlace& p = st->sound;
  const uint32_t step = en.e.timestamp - p.last_time;
  if (p.taken && en.seq == p.last_seq + 1 && step != 0 && step < 90000)
    p.step = step;
  p.taken = true;
  p.last_time = en.e.timestamp;
  p.last_seq = en.seq;
}

// The reader's time of a sound entry taken at stream time `t`, or false when
// it stays out: it was taken while the pictures were paused. Sound taken
// before the pictures came back goes with the pictures before the pause, up
// to the first one after it; from there the sound after the pause goes on
// where that ends, from the entry whose own time is nearest (at most half an
// entry away, a difference every later entry keeps: the sound neither drifts
// from its pictures nor overlaps itself however many pauses come).
bool place_sound(StreamState* st, uint32_t t, uint32_t* at) {
  SoundPlace& p = st->sound;
  const uint32_t step = sound_step(st);
  const int32_t half = int32_t(step / 2);
  const uint32_t before_pause = t - p.before + uint32_t(p.shift);
  uint32_t place;
  if (p.paused && int32_t(t - p.resumed) < 0 && int32_t(before_pause - p.join) + half < 0) {
    place = before_pause;
  } else {
    place = t - p.offset;
    if (p.paused && !p.joined && p.placed) {
      const int32_t off = int32_t(place - p.end);
      if (off < -half)
        return false;  // taken while paused
      if (off <= int32_t(step))
        p.shift = -off;
      p.joined = true;
    }
    place += uint32_t(p.shift);
  }
  p.placed = true;
  p.end = place + step;
  *at = place;
  return true;
}

// A picture was written: where its queue's time offset grew since the
// picture before, the pictures were paused in between.
void note_picture(StreamState* st, const StreamEntry& en, uint32_t vt) {
  SoundPlace& p = st->sound;
  if (p.picture_seen && int32_t(en.time_offset - p.offset) > 0) {
    p.paused = true;
    p.joined = false;
    p.resumed = en.e.timestamp;
    p.before = p.offset;
    p.join = vt;
  }
  p.offset = en.time_offset;
  p.picture_seen = true;
}

// How a pass over the sound ended: the next entry is due later, nothing
// more has come yet, or the output or the writer takes no more now.
enum SoundPass { kSoundLater, kSoundNone, kSoundFull };

// Writes the sound entries due up to the video time vt. Sets *first to the
// sequence number of the first entry written (for the overwrite check) when
// *any was still false.
SoundPass write_audio(StreamState* st, uint32_t vt, MuxSink& out, bool* any, uint32_t* first) {
  for (;;) {
    StreamEntry en;
    bool wait_key = false;
    StreamWhy why;
    if (!stream_core_take(st->audioq, &st->audio_seq, &wait_key, false, 0, &en, &why, &st->losses))
      return kSoundNone;
    if (en.e.length == 0) {
      st->audio_seq += 1;
      continue;
    }
    uint32_t at = 0;
    const SoundPlace before = st->sound;
    if (!place_sound(st, en.e.timestamp, &at)) {
      note_sound_taken(st, en);
      st->audio_seq += 1;
      continue;
    }
    if (int32_t(at - vt) > 0) {
      st->sound = before;  // due after this video entry: placed at the next call
      return kSoundLater;
    }
    note_sound_taken(st, en);
    const uint32_t bound = entry_bound(st, en.e.length, true);
    if (!out.fits(bound)) {
      if (out.used != 0) {
        st->sound = before;
        return kSoundFull;  // no room left in this call's output
      }
      log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->audioq),
                 en.seq, en.e.length);
      st->losses += 1;
      st->audio_seq += 1;
      continue;
    }
    st->audio_seq += 1;
    if (int32_t(at - st->startTS) < -kAudioLead)
      continue;  // before the start
    if (!*any) {
      *any = true;
      *first = en.seq;
    }
    if (!st->rules->write_audio(st, en, at, out))
      return kSoundFull;
  }
}

// Whether sound is still coming for the time `until`: the last entry taken
// is less than a second before it.
bool sound_coming(const StreamState* st, uint32_t until) {
  const SoundPlace& p = st->sound;
  return p.taken && int32_t(until - (p.last_time - p.offset)) < int32_t(kMaxVideoStep);
}

// The sound up to `until` for a container that ends there. The sound of a
// moment is committed later than its picture (a capture period and the
// encoder's look-ahead): while it keeps coming, the end waits for it, up to
// kSoundWaitNs.
void write_audio_until(StreamState* st, uint32_t until, MuxSink& out, bool* any, uint32_t* first) {
  const int64_t deadline = clock_mono_ns() + kSoundWaitNs;
  while (write_audio(st, until, out, any, first) == kSoundNone && sound_coming(st, until)) {
    StreamEntry en;
    bool wait_key = false;
    StreamWhy why;
    if (!stream_core_take(st->audioq, &st->audio_seq, &wait_key, true, deadline, &en, &why, &st->losses))
      return;
  }
}

}  // namespace

bool stream_mux_holds_samples(const StreamState* st) { return st->rules && st->rules->holds_on_file && !st->muxBuf; }

int stream_mux_write(StreamState* st, MuxSample& sample, MuxSink& out) { return st->writer->write(st->muxer, sample, out); }

void stream_mux_flush(StreamState* st, MuxSink& out) {
  if (st->writer->flush)
    st->writer->flush(st->muxer, out);
}

uint32_t stream_mux_bound(uint8_t container, uint32_t len, bool s302m) {
  const StreamMuxRules* rules = rules_of(container);
  return rules ? rules->bound(len, s302m) : len;
}

int stream_muxer_attach(StreamState* st) {
  const uint8_t container = stream_mode_container(st->mode);
  st->container = container;
  st->rules = rules_of(container);
  const MuxFormat* format = container_format(container);
  st->writer = !format ? nullptr : st->writers ? st->writers(container) : format->writer;
  if (st->started) {
    st->videoTS = st->startTS - st->video_offset;
    st->audioTS = st->startTS - st->audio_offset;
    log_printf("muxer state startTS=%u videoTS=%u audioTS=%u\n", st->startTS, st->videoTS, st->audioTS);
  }
  st->muxer = nullptr;
  st->own_output = false;
  if (st->writer) {
    MuxStreamParams streams{};
    if (st->stream_params)
      streams = *st->stream_params;
    streams.video = stream_mode_video(st->mode);
    streams.audio = st->audioq ? st->audio_kind : kAudioNone;
    st->rules->stream_set(st, streams);
    st->muxer = st->writer->open(streams);
  }
  if (!st->muxer) {
    log_printf("%s: failed to create muxer mux_type=%d\n", "muxer_attach", int(container));
    return -1;
  }
  if (!st->muxBuf) {
    auto* sb = new (std::nothrow) StreamBuffer{};
    if (!sb) {
      log_printf("%s: failed to allocate muxBuf\n", "muxer_attach");
      log_printf("%s: failed to allocate muxer buf for stream\n", "muxer_attach");
      return -1;
    }
    Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
    attrs.useMask = 1;
    attrs.reference = true;
    sb->buf = Buffer_create(int32_t(kMuxBufSize), &attrs);
    auto* mem = new (std::nothrow) uint8_t[kMuxBufSize];
    if (!sb->buf || !mem) {
      log_printf("%s: failed to allocate muxer buf for stream\n", "muxer_attach");
      if (sb->buf)
        Buffer_delete(sb->buf);
      delete sb;
      delete[] mem;
      return -1;
    }
    Buffer_setUserPtr(sb->buf, mem);
    st->muxBuf = sb;
    st->mux_mem = mem;
  }
  return 0;
}

namespace {

// Checks the muxBuf and makes it the current buffer for this entry. false
// (with st->why) when the reader cannot write this entry at all.
bool prepare_output(StreamState* st, const StreamEntry& en) {
  StreamBuffer* mb = st->muxBuf;
  if (mb) {
    if (!mb->buf) {
      log_printf("%s: state->muxBuf->buf is NULL\n", "stream_state_dequeue_timeout");
      st->why = kWhyRefused;
      return false;
    }
    if (!Buffer_getUserPtr(mb->buf)) {
      log_printf("%s: state->muxBuf->buf UserPtr is NULL\n", "stream_state_dequeue_timeout");
      st->why = kWhyRefused;
      return false;
    }
    mb->seq = en.seq;
    mb->flags = stream_buffer_flags(mb->flags, en.e.flags);
    mb->timestamp = en.e.timestamp;
    st->current = mb;
  }
  // Without a buffer, a writer writes its own output: the files it was
  // given, or (a writer that holds samples) the file its owner set.
  if (!st->muxer || (!mb && !st->own_output && !st->rules->holds_on_file)) {
    st->why = kWhyRefused;
    return false;
  }
  return true;
}

// A JPEG snapshot entry is copied into the muxBuf as it is, never muxed.
MuxStep copy_jpeg(StreamState* st, const StreamEntry& en, StreamBuffer** result) {
  StreamBuffer* mb = st->muxBuf;
  if (!mb || en.e.length > kMuxBufSize) {
    st->why = kWhyRefused;
    return kMuxDone;
  }
  std::memcpy(st->mux_mem, en.data, en.e.length);
  if (!stream_entry_intact(st->streamq, en.seq)) {
    stream_log_overwritten(st->streamq, en.seq);
    st->losses += 1;
    return kMuxNext;
  }
  set_bytes(mb, en.e.length);
  *result = mb;
  return kMuxDone;
}

// The first key frame starts the container; entries before it are passed over.
bool start_at_key(StreamState* st, const StreamEntry& en, uint32_t vt, bool key) {
  if (!key) {
    const int32_t age = int32_t(clock_90k() - en.e.timestamp) / 90;
    log_printf("\nMUXED STREAM SHOULD START WITH KEYFRAME  age=%d ms seq=%u\n\n", age, en.seq);
    st->flags |= kStateNoKeyStart;
    st->skipped += 1;
    return false;
  }
  st->started = true;
  st->startTS = vt;
  st->videoTS = st->startTS - st->video_offset;
  st->audioTS = st->startTS - st->audio_offset;
  log_printf("state startTS=%u videoTS=%u audioTS=%u\n", st->startTS, st->videoTS, st->audioTS);
  return true;
}

// Where a reader that cuts at breaks ends its container before this entry:
// kWhyGap after more than a second without video (unless the producer lost
// the pictures in between: the source went on), kWhyCut at the key frame the
// caller asked for, kWhyDelivered when the entry belongs to this file.
StreamWhy break_before(StreamState* st, uint32_t vt, bool key, uint32_t flags) {
  const uint32_t step = vt - st->videoTS;
  if (int32_t(step) > int32_t(kMaxVideoStep) && !(flags & kEntryAfterLoss)) {
    log_printf("%s: %u ms without video, the file ends here\n", stream_queue_name(st->streamq), step / 90);
    return kWhyGap;
  }
  if (st->cut_armed && key && int32_t(vt - st->cut_at) >= 0)
    return kWhyCut;
  return kWhyDelivered;
}

// Ends the container's part of the stream: a held picture lasts until the
// entry that begins the next file (video_until) or one frame (null), and
// the sound up to audio_until (inclusive) stays in this file, once it has come.
void end_container(StreamState* st, MuxSink& out, const uint32_t* video_until, uint32_t audio_until) {
  if (stream_mux_holds_samples(st))
    st->rules->end_held(st, video_until, false);
  bool any = false;
  uint32_t first = 0;
  if (st->audioq)
    write_audio_until(st, audio_until, out, &any, &first);
  if (any && !stream_entry_intact(st->audioq, first)) {
    stream_log_overwritten(st->audioq, first);
    st->losses += 1;
  }
  if (st->rules && st->rules->end)
    st->rules->end(st, out);
  stream_mux_flush(st, out);
}

MuxStep finish_result(StreamState* st, const MuxSink& out, StreamWhy why, StreamBuffer** result) {
  st->why = why;
  st->ended = why;
  if (st->muxBuf) {
    set_bytes(st->muxBuf, out.used);
    *result = st->muxBuf;
  }
  return kMuxDone;
}

// A zero-length entry: a marker. In a video stream that a reader cuts at
// breaks, it is where the encoder ended its run: what follows is a new
// stream, and the container ends at the last picture.
MuxStep mux_marker(StreamState* st, const StreamEntry& en, StreamBuffer** result) {
  if (!(st->flags & kStateCutAtBreaks) || !st->started)
    return kMuxNext;
  if (stream_mux_holds_samples(st) && st->video_taken == 1) {
    // Only the first key frame came before the restart: the file starts anew after it.
    const uint32_t first = st->rules->drop_held(st);
    log_printf("%s: the encoder restarted after seq %u; the file starts at its next key frame\n",
               stream_queue_name(st->streamq), first);
    st->started = false;
    st->flags |= kStateNoKeyStart;
    return kMuxNext;
  }
  log_printf("%s: the encoder restarted at seq %u, the file ends here\n", stream_queue_name(st->streamq), en.seq);
  MuxSink out = mux_sink_memory(st->muxBuf ? st->mux_mem : nullptr, kMuxBufSize);
  end_container(st, out, nullptr, st->videoTS);
  return finish_result(st, out, kWhyRestart, result);
}

}  // namespace

MuxStep stream_mux_entry(StreamState* st, const StreamEntry& en, StreamBuffer** result) {
  *result = nullptr;
  if (st->ended != kWhyDelivered) {
    st->why = st->ended;
    return kMuxEndBefore;
  }
  if (!prepare_output(st, en))
    return kMuxDone;
  if (en.e.length == 0)
    return mux_marker(st, en, result);

  [[maybe_unused]] StreamRacyReads racy;
  MuxSink out = mux_sink_memory(st->muxBuf ? st->mux_mem : nullptr, kMuxBufSize);
  if (en.e.flags & kEntryJpeg)
    return copy_jpeg(st, en, result);
  if (en.e.length >= 2 && en.data[0] == 0xFF && en.data[1] == 0xD8) {
    log_printf("attempting to mux JPEG, this is probably not what you want\n");
    st->why = kWhyRefused;
    return kMuxDone;
  }

  uint32_t vt = en.e.timestamp - en.time_offset;
  const bool key = is_key(en.e.flags);
  if (!st->started) {
    if (!start_at_key(st, en, vt, key))
      return kMuxNext;
  } else if (st->flags & kStateCutAtBreaks) {
    const StreamWhy brk = break_before(st, vt, key, en.e.flags);
    if (brk != kWhyDelivered) {
      // A cut keeps everything before the key frame here; after a gap the
      // file ends one frame after its last picture.
      const bool cut = brk == kWhyCut;
      end_container(st, out, cut ? &vt : nullptr, cut ? vt - 1 : st->videoTS + st->video_offset);
      if (brk == kWhyCut)
        st->cut_armed = false;
      finish_result(st, out, brk, result);
      return kMuxEndBefore;
    }
  }

  const uint32_t need = entry_bound(st, en.e.length, false);
  if (!out.fits(need)) {
    log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->streamq), en.seq,
               en.e.length);
    st->losses += 1;
    st->flags |= kStateWaitKey;
    return kMuxNext;
  }

  bool mp4_failed = false;
  const WriteResult wr = st->rules->write_video(st, en, vt, out, mp4_failed);
  if (wr == kWriteDropped)
    return kMuxNext;
  if (wr == kWriteSkip) {
    log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->streamq), en.seq,
               en.e.length);
    st->losses += 1;
    st->flags |= kStateWaitKey;
    return kMuxNext;
  }
  if (wr == kWriteNothing) {
    if (st->muxBuf)
      set_bytes(st->muxBuf, 0);
    return kMuxDone;
  }
  if (mp4_failed) {
    // The writer keeps its first error; the caller sees it at once.
    if (st->muxBuf) {
      set_bytes(st->muxBuf, out.used);
      *result = st->muxBuf;
    }
    return kMuxDone;
  }
  const int lat = stream_latency_index(st->streamq, true);
  if (lat >= 0)
    stream_latency_add(lat, clock_90k() - en.e.timestamp);
  st->videoTS = vt;
  st->video_taken += 1;
  note_picture(st, en, vt);

  bool audio_any = false;
  uint32_t audio_first = 0;
  if (st->audioq)
    write_audio(st, vt, out, &audio_any, &audio_first);
  // Into memory the output of this call ends here; a writer's own output
  // takes it once it is known to be whole.
  if (!st->own_output)
    stream_mux_flush(st, out);

  // Was anything overwritten while the writers read it? (A held sample is
  // checked when it is written.)
  const bool video_ok = stream_mux_holds_samples(st) || stream_entry_intact(st->streamq, en.seq);
  const bool audio_ok = !audio_any || stream_entry_intact(st->audioq, audio_first);
  if (!video_ok || !audio_ok) {
    if (!video_ok)
      stream_log_overwritten(st->streamq, en.seq);
    if (!audio_ok)
      stream_log_overwritten(st->audioq, audio_first);
    st->losses += 1;
    if (st->muxBuf || (st->own_output && st->writer->discard)) {
      // Drop this output and go on from the next key frame.
      if (!st->muxBuf)
        st->writer->discard(st->muxer);
      st->flags |= kStateWaitKey;
      return kMuxNext;
    }
  }
  if (st->own_output)
    stream_mux_flush(st, out);
  if (st->muxBuf) {
    set_bytes(st->muxBuf, out.used);
    *result = st->muxBuf;
  }
  st->why = kWhyDelivered;
  return kMuxDone;
}

void stream_mux_end_on_file(StreamState* st) {
  if (!st->muxer || st->muxBuf || !st->started || st->ended != kWhyDelivered)
    return;
  MuxSink out = mux_sink_memory(nullptr, kMuxBufSize);
  end_container(st, out, nullptr, st->videoTS + std::max<uint32_t>(st->video_offset, 1) - 1);
}

void stream_mux_flush_held(StreamState* st) {
  if (st->muxer && stream_mux_holds_samples(st))
    st->rules->end_held(st, nullptr, true);
}

uint32_t stream_mux_held_bytes(const StreamState* st) {
  return stream_mux_holds_samples(st) ? st->rules->held_bytes(st) : 0;
}

int muxer_attach(StreamState* st) {
  if (!st->streamq || st->muxer)
    return -1;
  st->started = false;
  st->startTS = 0;
  st->flags = uint8_t((st->flags | kStateNoKeyStart) & ~(kStateWaitKey | kStateFlvHeader));
  st->cut_armed = false;
  st->video_taken = 0;
  st->skipped = 0;
  st->ended = kWhyDelivered;
  std::memset(st->rules_state, 0, sizeof st->rules_state);
  return stream_muxer_attach(st);
}

void muxer_free_buf(StreamState* st) {
  if (st->muxBuf) {
    if (st->muxBuf->buf)
      Buffer_delete(st->muxBuf->buf);
    delete st->muxBuf;
    st->muxBuf = nullptr;
  }
  delete[] st->mux_mem;
  st->mux_mem = nullptr;
  if (st->current && st->current != &st->internalBuf && st->current != &st->audioInternalBuf)
    st->current = nullptr;
}

int muxer_set_output(StreamState* st, const MuxFileOutput& out) {
  if (!st->muxer || !st->writer->set_output || st->writer->set_output(st->muxer, out) != 0)
    return -1;
  muxer_free_buf(st);
  st->own_output = true;
  return 0;
}

int muxer_error(const StreamState* st) { return st->muxer ? st->writer->error(st->muxer) : 0; }

const char* muxer_error_text(const StreamState* st) {
  return st->muxer && st->writer->error_text ? st->writer->error_text(st->muxer) : "no writer";
}

uint64_t muxer_position(const StreamState* st) {
  return st->muxer && st->writer->position ? st->writer->position(st->muxer) : 0;
}

bool muxer_holds_samples(const StreamState* st) { return stream_mux_holds_samples(st); }

uint64_t muxer_room(const StreamState* st) {
  return st->muxer && st->writer->room ? st->writer->room(st->muxer) : UINT64_MAX;
}

uint64_t muxer_detach(StreamState* st) {
  if (!st->muxer)
    return 0;
  stream_mux_flush_held(st);
  msleep(10);
  if (st->writer->finish)
    st->writer->finish(st->muxer);
  const uint64_t cut_off = st->writer->pictures_cut_off ? st->writer->pictures_cut_off(st->muxer) : 0;
  st->writer->close(st->muxer);
  st->muxer = nullptr;
  muxer_free_buf(st);
  return cut_off;
}
