// A reader's MPEG-TS output: the PIDs of the HDMV layout, the multiplexer
// clock from the start, every PES time stamp kTsPtsDelay ahead of it.
#include <cstring>

#include "core/log.h"
#include "core/stream_mux_internal.h"

namespace {

// PAT, PMT, selection information and PCR packets, then the PES with its
// header and delimiter.
uint32_t ts_bound(uint32_t len, bool s302m) {
  const uint64_t payload = uint64_t(len) + (s302m ? len / 4 : 0) + 64;
  return uint32_t(188 * (4 + (payload + 183) / 184));
}

void ts_stream_set(StreamState* st, MuxStreamSet& set) {
  TsMuxSetup& s = set.ts;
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
}

// More than a second after the last picture is a gap, reported once: the
// stream goes on from here, at a key frame. Pictures their producer lost
// make no gap: the source went on.
WriteResult ts_write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool&) {
  const bool key = (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg);
  const uint32_t clock = vt - st->startTS + kTsPcrLead;
  const uint32_t pts = clock + kTsPtsDelay;
  if (st->ts_video_written && int32_t(pts - st->ts_video_pts) > int32_t(kMaxVideoStep) &&
      !(en.e.flags & kEntryAfterLoss)) {
    log_printf("TS rel=%ums\n", (pts - st->ts_video_pts) / 90);
    st->ts_video_pts = pts;
    if (!key)
      st->flags |= kStateWaitKey;
    st->why = kWhyGap;
    return kWriteNothing;
  }
  MuxSample s{.kind = kMuxMedia, .track = kTsVideoPid, .clock = clock, .pts = pts, .key = key,
              .data = en.data, .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0)
    return kWriteSkip;
  st->ts_clock = clock;
  st->ts_video_pts = pts;
  st->ts_video_written = true;
  return kWritten;
}

// Sound not newer than the last written is dropped; one that does not fit is a loss.
bool ts_write_audio(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out) {
  const uint32_t pts = at - st->startTS + kTsPcrLead + kTsPtsDelay;
  if (st->ts_audio_written && int32_t(pts - st->ts_audio_pts) <= 0)
    return true;
  MuxSample s{.kind = kMuxMedia, .track = st->audio_pid, .clock = st->ts_clock, .pts = pts, .key = false,
              .data = en.data, .len = en.e.length};
  if (stream_mux_write(st, s, out) < 0) {
    log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->audioq), en.seq,
               en.e.length);
    st->losses += 1;
    return true;
  }
  st->ts_audio_pts = pts;
  st->ts_audio_written = true;
  return true;
}

}  // namespace

const StreamMuxRules kTsMuxRules = {
    .bound = ts_bound,
    .stream_set = ts_stream_set,
    .write_video = ts_write_video,
    .write_audio = ts_write_audio,
    .writes_own_file = false,
    .pcm_as_s302m = true,
};
