// The container output of a stream reader: inside the dequeue, each video
// entry and the audio due up to it go to the reader's TS, FLV or MP4 writer.
// The reader owns every time stamp: the start time (the first key frame),
// MP4 durations, TS clock and PTS, FLV milliseconds, and the gaps between them.
#include <algorithm>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/stream_mux.h"
#include "core/stream_reader.h"
#include "core/stream_reader_internal.h"
#include "core/util.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kTsVideoPid = 0x1011;
constexpr uint32_t kMaxVideoStep = 90000;  // one second
constexpr int32_t kAudioLead = 1000;       // audio this much before the start still counts
constexpr int kMp4DurationTooBig = 11;
constexpr uint32_t kFlvHeaderRoom = 1024;

bool is_key(uint32_t flags) { return (flags & kEntryKeyFrame) && !(flags & kEntryJpeg); }

void set_bytes(StreamBuffer* sb, uint32_t n) {
  if (sb && sb->buf)
    Buffer_setNumBytesUsed(sb->buf, int32_t(n));
}

struct MuxOut {
  uint8_t* dest;  // null for an MP4 writer on a file
  uint32_t cap;
  uint32_t used;
  bool fits(uint32_t n) const { return !dest || uint64_t(used) + n <= cap; }
};

// One FLV tag of audio or video.
uint32_t flv_tag(StreamState* st, MuxOut& out, uint8_t type, uint32_t ms, uint8_t frame_type, uint8_t aac_type,
                 const uint8_t* data, uint32_t len) {
  FlvTag tag{type, ms, frame_type, aac_type};
  return st->ops->flv_write_tag(st->muxer, tag, out.dest + out.used, data, len);
}

uint32_t entry_bound(const StreamState* st, uint32_t len, bool audio) {
  if (!audio)
    return stream_mux_bound(st->container, len);
  const bool s302m = st->container == kContainerTs && st->audio_kind == kAudioPcm;
  uint32_t n = stream_mux_bound(st->container, len, s302m);
  if (st->container == kContainerTs && st->ops->ts_max_output)
    n = std::max(n, st->ops->ts_max_output(len));
  return n;
}

bool holds_samples(const StreamState* st) { return st->container == kContainerMp4 && !st->muxBuf; }

// Writes a held MP4 sample with its duration, unless the ring has taken its
// data back meanwhile (a loss). false when the writer failed.
bool write_held(StreamState* st, HeldMp4Sample& h, StreamQueue* q, uint32_t track, uint32_t duration) {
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
  st->ops->mp4_write_track(st->muxer, track, h.data, h.length, duration);
  if (!stream_entry_intact(q, h.seq)) {
    stream_log_overwritten(q, h.seq);
    st->losses += 1;
  }
  return st->ops->mp4_get_error(st->muxer) == 0;
}

void hold(HeldMp4Sample& h, const StreamEntry& en, uint32_t time) {
  h = HeldMp4Sample{true, en.seq, en.data, en.e.length, time};
}

// kWriteDropped: the entry is not written and its loss is counted already.
enum WriteResult { kWritten, kWriteNothing, kWriteSkip, kWriteDropped };

// Writes the video entry: kWriteNothing (with st->why) when the call must
// return nothing, kWriteSkip when the entry did not fit after all.
WriteResult write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxOut& out, bool& mp4_failed) {
  const StreamMuxOps* ops = st->ops;
  const bool key = is_key(en.e.flags);
  switch (st->container) {
    case kContainerFlv: {
      if (st->flags & kStateFlvHeader) {
        st->flags &= uint8_t(~kStateFlvHeader);
        out.used += ops->flv_write_header(st->muxer, out.dest + out.used);
        if (st->flv_audio) {
          // AudioSpecificConfig: AAC LC, 48 kHz, channel count stereo + 1.
          const uint8_t asc[2] = {0x11, uint8_t(0x80 | ((1 + 1) << 3))};
          out.used += flv_tag(st, out, 8, 0, 0, 0, asc, sizeof asc);
        }
      }
      const uint32_t ms = (vt - st->startTS) / 90;
      const uint8_t* data = en.data;
      uint32_t len = en.e.length;
      if (key)
        out.used += ops->flv_write_avc_config(st->muxer, out.dest + out.used, &data, &len);
      out.used += flv_tag(st, out, 9, ms, key ? 1 : 2, 1, data, len);
      return kWritten;
    }
    case kContainerMp4: {
      // The duration of the sample before this one (the held sample, or
      // without a hold the one written last) is the time between them.
      const uint32_t previous = st->held_video.valid ? st->held_video.time : st->videoTS;
      int32_t duration = int32_t(vt - previous);
      // A file's times always rise: a held sample needs a successor after it.
      if (duration < 0 || (duration == 0 && st->held_video.valid)) {
        log_printf("video duration is negative %d\n", duration);
        duration = int32_t(st->video_offset / 2);
        vt = previous + uint32_t(duration);
      }
      if (uint32_t(duration) > kMaxVideoStep) {
        log_printf("whoa duration=%u, started=%u\n", uint32_t(duration), clock_90k() - st->startTS);
        ops->mp4_set_error(st->muxer, kMp4DurationTooBig);
        st->why = kWhyGap;
        return kWriteNothing;
      }
      if (holds_samples(st)) {
        if (!write_held(st, st->held_video, st->streamq, 1, uint32_t(duration))) {
          mp4_failed = true;
          st->why = kWhyWriteError;
          return kWritten;
        }
        if ((st->flags & kStateWaitKey) && !key)
          return kWriteDropped;  // the sample this one needs is lost
        st->flags &= uint8_t(~kStateWaitKey);
        hold(st->held_video, en, vt);
        return kWritten;
      }
      if (out.dest)
        ops->mp4_buf_put(st->muxer, out.dest, out.cap);
      ops->mp4_write_track(st->muxer, 1, en.data, en.e.length, uint32_t(duration));
      if (ops->mp4_get_error(st->muxer) != 0) {
        mp4_failed = true;
        st->why = kWhyWriteError;
        if (out.dest)
          out.used = ops->mp4_buf_detach(st->muxer);
      }
      return kWritten;
    }
    case kContainerTs: {
      const uint32_t clock = vt - st->startTS + kTsPcrLead;
      const uint32_t pts = clock + kTsPtsDelay;
      if (st->ts_video_written && int32_t(pts - st->ts_video_pts) > int32_t(kMaxVideoStep)) {
        log_printf("TS rel=%ums\n", (pts - st->ts_video_pts) / 90);
        // Reported once: the stream goes on from here, at a key frame.
        st->ts_video_pts = pts;
        if (!key)
          st->flags |= kStateWaitKey;
        st->why = kWhyGap;
        return kWriteNothing;
      }
      const int n = ops->ts_write(st->muxer, kTsVideoPid, clock, pts, key ? 1 : 0, out.dest + out.used,
                                  out.cap - out.used, en.data, en.e.length);
      if (n < 0)
        return kWriteSkip;
      st->ts_clock = clock;
      out.used += uint32_t(n);
      st->ts_video_pts = pts;
      st->ts_video_written = true;
      return kWritten;
    }
    default:
      st->why = kWhyRefused;
      return kWriteNothing;
  }
}

// Writes the audio entries due up to the video time vt. Returns the
// sequence number of the first audio entry written (for the overwrite
// check), or false in *any when none was.
void write_audio(StreamState* st, uint32_t vt, uint32_t time_offset, MuxOut& out, bool* any, uint32_t* first) {
  const StreamMuxOps* ops = st->ops;
  *any = false;
  for (;;) {
    StreamEntry en;
    bool wait_key = false;
    StreamWhy why;
    if (!stream_core_take(st->audioq, &st->audio_seq, &wait_key, false, 0, &en, &why, &st->losses))
      return;
    if (en.e.length == 0) {
      st->audio_seq += 1;
      continue;
    }
    const uint32_t at = en.e.timestamp - time_offset;
    if (int32_t(at - vt) > 0)
      return;  // due after this video entry: next call
    const uint32_t bound = entry_bound(st, en.e.length, true);
    if (!out.fits(bound)) {
      if (out.used != 0)
        return;  // no room left in this call's output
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
    switch (st->container) {
      case kContainerFlv: {
        const int32_t rel = int32_t(at - st->startTS);
        out.used += flv_tag(st, out, 8, rel > 0 ? uint32_t(rel) / 90 : 0, 0, 1, en.data, en.e.length);
        break;
      }
      case kContainerMp4: {
        if (holds_samples(st)) {
          // The first sound sample begins the track at the video's start;
          // every later one sits at its own time.
          const bool first = !st->audio_begun;
          const uint32_t previous = first ? st->startTS : st->held_audio.valid ? st->held_audio.time : st->audioTS;
          if (!first && int32_t(at - previous) < 1)
            break;
          if (!write_held(st, st->held_audio, st->audioq, 2, at - previous)) {
            log_printf("mp4 error writing audio\n");
            return;
          }
          hold(st->held_audio, en, first ? st->startTS : at);
          st->audio_begun = true;
          st->audioTS = at;
          break;
        }
        if (int32_t(at - st->audioTS) < 1)
          break;
        const uint32_t previous = st->audioTS;
        st->audioTS = at;
        ops->mp4_write_track(st->muxer, 2, en.data, en.e.length, at - previous);
        if (ops->mp4_get_error(st->muxer) != 0) {
          log_printf("mp4 error writing audio\n");
          return;
        }
        break;
      }
      case kContainerTs: {
        const uint32_t pts = at - st->startTS + kTsPcrLead + kTsPtsDelay;
        if (st->ts_audio_written && int32_t(pts - st->ts_audio_pts) <= 0)
          break;
        const int n = ops->ts_write(st->muxer, st->audio_pid, st->ts_clock, pts, 0, out.dest + out.used,
                                    out.cap - out.used, en.data, en.e.length);
        if (n < 0) {
          log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->audioq),
                     en.seq, en.e.length);
          st->losses += 1;
          break;
        }
        out.used += uint32_t(n);
        st->ts_audio_pts = pts;
        st->ts_audio_written = true;
        break;
      }
      default:
        return;
    }
  }
}

}  // namespace

uint32_t stream_mux_bound(uint8_t container, uint32_t len, bool s302m) {
  switch (container) {
    case kContainerTs: {
      // PAT, PMT, selection information and PCR packets, then the PES with
      // its header and delimiter.
      const uint64_t payload = uint64_t(len) + (s302m ? len / 4 : 0) + 64;
      return uint32_t(188 * (4 + (payload + 183) / 184));
    }
    case kContainerFlv:
      return len + 512;
    case kContainerMp4:
      return len + 64;
    default:
      return len;
  }
}

int stream_muxer_attach(StreamState* st) {
  const ContainerType container = stream_mode_container(st->mode);
  const StreamMuxOps* ops = st->ops;
  st->container = container;
  if (st->started) {
    st->videoTS = st->startTS - st->video_offset;
    st->audioTS = st->startTS - st->audio_offset;
    log_printf("muxer state startTS=%u videoTS=%u audioTS=%u\n", st->startTS, st->videoTS, st->audioTS);
  }
  st->muxer = nullptr;
  switch (container) {
    case kContainerFlv: {
      FlvMuxSetup s{};
      if (st->audio_kind == kAudioAac && st->audioq) {
        s.audio_codec_id = 10;
        s.audio_data_rate = 200.0;
        s.audio_sample_rate = 48000.0;
        s.audio_sample_size = 16;
        s.stereo = 1;
        s.aac_packet_type = 1;
        st->flv_audio = true;
      }
      s.video_codec_id = 7;
      s.video_data_rate = 2500000.0;
      s.frame_rate = 29.97;
      s.width = 640;
      s.height = 480;
      s.avc_packet_type = 1;
      if (ops->flv_alloc)
        st->muxer = ops->flv_alloc(s);
      st->flags |= kStateFlvHeader;
      break;
    }
    case kContainerMp4:
      if (ops->mp4_new_writer)
        st->muxer = ops->mp4_new_writer();
      break;
    case kContainerTs: {
      TsMuxSetup s{};
      s.pmt_pid = 0x0100;
      s.pcr_pid = 0x1001;
      s.table_timer = 0x100000;
      s.video_pid = kTsVideoPid;
      const uint8_t video = stream_mode_video(st->mode);
      s.video_type = video == StreamMode_H264_ES ? 0x1B : video == StreamMode_MPEG4_ES ? 0x10 : 0;
      s.avc_profile = 100;
      s.avc_level = 40;
      if (st->audioq) {
        if (st->audio_kind == kAudioAac) {
          s.audio_pid = 0x1100;
          s.audio_type = 0x0F;
        } else if (st->audio_kind == kAudioPcm) {
          s.audio_pid = 0x0101;
          s.audio_type = 0x06;
          s.audio_private = 1;
          std::memcpy(s.audio_registration, "BSSD", 4);
        }
      }
      st->audio_pid = s.audio_pid;
      if (ops->ts_alloc)
        st->muxer = ops->ts_alloc(s);
      break;
    }
    default:
      break;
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
  if (!st->muxer || (!mb && st->container != kContainerMp4)) {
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
// kWhyGap after more than a second without video, kWhyCut at the key frame
// the caller asked for, kWhyDelivered when the entry belongs to this file.
StreamWhy break_before(StreamState* st, uint32_t vt, bool key) {
  const uint32_t step = vt - st->videoTS;
  if (int32_t(step) > int32_t(kMaxVideoStep)) {
    log_printf("%s: %u ms without video, the file ends here\n", stream_queue_name(st->streamq), step / 90);
    return kWhyGap;
  }
  if (st->cut_armed && key && int32_t(vt - st->cut_at) >= 0)
    return kWhyCut;
  return kWhyDelivered;
}

// Ends the container's part of the stream: the held picture gets its
// duration, and the sound up to audio_until (inclusive) stays in this file.
void end_container(StreamState* st, MuxOut& out, uint32_t video_duration, uint32_t audio_until,
                   uint32_t time_offset) {
  const bool window = st->container == kContainerMp4 && out.dest;
  if (window)
    st->ops->mp4_buf_put(st->muxer, out.dest, out.cap);
  if (holds_samples(st))
    write_held(st, st->held_video, st->streamq, 1, video_duration);
  bool any = false;
  uint32_t first = 0;
  if (st->audioq)
    write_audio(st, audio_until, time_offset, out, &any, &first);
  if (any && !stream_entry_intact(st->audioq, first)) {
    stream_log_overwritten(st->audioq, first);
    st->losses += 1;
  }
  if (window)
    out.used = st->ops->mp4_buf_detach(st->muxer);
}

MuxStep finish_result(StreamState* st, const MuxOut& out, StreamWhy why, StreamBuffer** result) {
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
  if (holds_samples(st) && st->video_taken == 1) {
    // Only the first key frame came before the restart: the file starts anew after it.
    log_printf("%s: the encoder restarted after seq %u; the file starts at its next key frame\n",
               stream_queue_name(st->streamq), st->held_video.seq);
    st->held_video = HeldMp4Sample{};
    st->started = false;
    st->flags |= kStateNoKeyStart;
    return kMuxNext;
  }
  log_printf("%s: the encoder restarted at seq %u, the file ends here\n", stream_queue_name(st->streamq), en.seq);
  MuxOut out{st->muxBuf ? st->mux_mem : nullptr, kMuxBufSize, 0};
  end_container(st, out, st->video_offset, st->videoTS, en.time_offset);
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
  MuxOut out{st->muxBuf ? st->mux_mem : nullptr, kMuxBufSize, 0};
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
    const StreamWhy brk = break_before(st, vt, key);
    if (brk != kWhyDelivered) {
      // A cut keeps everything before the key frame here; after a gap the
      // file ends one frame after its last picture.
      const bool cut = brk == kWhyCut;
      const uint32_t held_for = cut ? vt - st->held_video.time : st->video_offset;
      end_container(st, out, held_for, cut ? vt - 1 : st->videoTS + st->video_offset, en.time_offset);
      if (brk == kWhyCut)
        st->cut_armed = false;
      finish_result(st, out, brk, result);
      return kMuxEndBefore;
    }
  }

  uint32_t need = entry_bound(st, en.e.length, false);
  if (st->flags & kStateFlvHeader)
    need += kFlvHeaderRoom;
  if (!out.fits(need)) {
    log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->streamq), en.seq,
               en.e.length);
    st->losses += 1;
    st->flags |= kStateWaitKey;
    return kMuxNext;
  }

  bool mp4_failed = false;
  const WriteResult wr = write_video(st, en, vt, out, mp4_failed);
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

  bool audio_any = false;
  uint32_t audio_first = 0;
  if (st->audioq)
    write_audio(st, vt, en.time_offset, out, &audio_any, &audio_first);
  if (st->container == kContainerMp4 && out.dest)
    out.used = st->ops->mp4_buf_detach(st->muxer);

  // Was anything overwritten while the writers read it? (A held sample is
  // checked when it is written.)
  const bool video_ok = holds_samples(st) || stream_entry_intact(st->streamq, en.seq);
  const bool audio_ok = !audio_any || stream_entry_intact(st->audioq, audio_first);
  if (!video_ok || !audio_ok) {
    if (!video_ok)
      stream_log_overwritten(st->streamq, en.seq);
    if (!audio_ok)
      stream_log_overwritten(st->audioq, audio_first);
    st->losses += 1;
    if (st->muxBuf) {
      // Drop this output and go on from the next key frame.
      st->flags |= kStateWaitKey;
      return kMuxNext;
    }
  }
  if (st->muxBuf) {
    set_bytes(st->muxBuf, out.used);
    *result = st->muxBuf;
  }
  st->why = kWhyDelivered;
  return kMuxDone;
}

void stream_mux_flush_held(StreamState* st) {
  if (!st->muxer || !holds_samples(st))
    return;
  if (st->streamq)
    write_held(st, st->held_video, st->streamq, 1, st->video_offset);
  if (st->audioq)
    write_held(st, st->held_audio, st->audioq, 2, st->audio_offset);
  st->held_video.valid = false;
  st->held_audio.valid = false;
}

int muxer_attach(StreamState* st) {
  if (!st->streamq || st->muxer)
    return -1;
  st->started = false;
  st->startTS = 0;
  st->flags = uint8_t((st->flags | kStateNoKeyStart) & ~(kStateWaitKey | kStateFlvHeader));
  st->held_video = HeldMp4Sample{};
  st->held_audio = HeldMp4Sample{};
  st->cut_armed = false;
  st->audio_begun = false;
  st->video_taken = 0;
  st->skipped = 0;
  st->ended = kWhyDelivered;
  st->ts_video_written = false;
  st->ts_audio_written = false;
  st->flv_audio = false;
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

void muxer_detach(StreamState* st) {
  if (!st->muxer)
    return;
  stream_mux_flush_held(st);
  msleep(10);
  const StreamMuxOps* ops = st->ops;
  switch (st->container) {
    case kContainerMp4:
      ops->mp4_finish(st->muxer);
      ops->mp4_delete(st->muxer);
      break;
    case kContainerFlv:
      ops->flv_free(st->muxer);
      break;
    case kContainerTs:
      ops->ts_free(st->muxer);
      break;
    default:
      break;
  }
  st->muxer = nullptr;
  muxer_free_buf(st);
}
