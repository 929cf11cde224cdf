// A reader's MP4 output: each sample's duration is the time to the next of
// its track. On a file the reader holds every sample until its successor
// comes; into the reader's buffer each picture lasts until the next.
#include "core/log.h"
#include "core/stream_mux_internal.h"
#include "platform/clock.h"

namespace {

constexpr int kMp4DurationTooBig = 11;

uint32_t mp4_bound(uint32_t len, bool) { return len + 64; }

void mp4_stream_set(StreamState*, MuxStreamSet&) {}

bool is_key(const StreamEntry& en) { return (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg); }

// The duration of the sample before this one (the held sample, or without a
// hold the one written last) is the time between them. A file's times
// always rise: a held sample needs a successor after it. -1 (with the
// writer's error 11) for more than a second, unless the pictures in between
// were lost by their producer (the sample before then lasts until this one).
int64_t video_duration(StreamState* st, uint32_t& vt, uint32_t flags) {
  const uint32_t previous = st->held_video.valid ? st->held_video.time : st->videoTS;
  int32_t duration = int32_t(vt - previous);
  if (duration < 0 || (duration == 0 && st->held_video.valid)) {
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
  if (!stream_mux_write_held(st, st->held_video, st->streamq, 1, duration)) {
    failed = true;
    st->why = kWhyWriteError;
    return kWritten;
  }
  if ((st->flags & kStateWaitKey) && !is_key(en))
    return kWriteDropped;  // the sample this one needs is lost
  st->flags &= uint8_t(~kStateWaitKey);
  stream_mux_hold(st->held_video, en, vt);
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

// On a file the first sound sample begins the track at the video's start
// and every later one sits at its own time.
bool hold_audio(StreamState* st, const StreamEntry& en, uint32_t at) {
  const bool first = !st->audio_begun;
  const uint32_t previous = first ? st->startTS : st->held_audio.valid ? st->held_audio.time : st->audioTS;
  if (!first && int32_t(at - previous) < 1)
    return true;
  if (!stream_mux_write_held(st, st->held_audio, st->audioq, 2, at - previous)) {
    log_printf("mp4 error writing audio\n");
    return false;
  }
  stream_mux_hold(st->held_audio, en, first ? st->startTS : at);
  st->audio_begun = true;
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

}  // namespace

const StreamMuxRules kMp4MuxRules = {
    .bound = mp4_bound,
    .stream_set = mp4_stream_set,
    .write_video = mp4_write_video,
    .write_audio = mp4_write_audio,
    .writes_own_file = true,
    .pcm_as_s302m = false,
};
