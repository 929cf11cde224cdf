// The MP4 path of the file reader: the MP4 reader walks the file and hands
// each sample to a callback here, which reads it from the file into a
// descriptor of the display (video) or of the audio output (sound).
#include <cinttypes>
#include <cstring>

#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/util.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"
#include "display/playback_mp4.h"
#include "record/mux/mp4.h"

namespace {

constexpr int kAudioWaitMs = 250;
constexpr int kVideoWaitMs = 2000;
constexpr int kIdleMs = 100;
constexpr int kProbeSteps = 10;
constexpr uint64_t kNoProbeTime = UINT64_MAX;
constexpr uint32_t kSampleSync = 1;
constexpr uint32_t kSampleAudio = 2;

// The MP4 path's own state beside the control record.
struct Mp4PlayState {
  // An audio wait timed out: sound is dropped without waiting until a free
  // audio buffer is back, so an idle audio output never holds up the pictures.
  bool audio_starved = false;
};

Mp4PlayState g_mp4;

// Reads size bytes at a file offset; the bytes read.
size_t read_at(FILE* f, uint64_t offset, uint8_t* dst, uint32_t size) {
  if (fseeko(f, off_t(offset), SEEK_SET) != 0)
    return 0;
  return fread(dst, 1, size, f);
}

// Rewrites length-prefixed NAL units (length_size bytes of length each) as
// Annex B: the sample's bytes lie at buf[from, from + size), the result starts
// at buf[to], to <= from. A length running past the sample is cut to it.
// Returns the result's length, or 0 when the start codes do not fit in front
// of the data still to move (the result would pass the buffer's end).
uint64_t to_start_codes(uint8_t* buf, uint64_t to, uint64_t from, uint32_t size, uint32_t length_size) {
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  uint64_t in = from, out = to;
  const uint64_t end = from + size;
  while (end - in >= length_size) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < length_size; i++)
      n = n << 8 | buf[in + i];
    in += length_size;
    if (n > end - in)
      n = end - in;
    if (out + 4 > in)
      return 0;
    if (out + 4 != in)
      std::memmove(buf + out + 4, buf + in, n);
    std::memcpy(buf + out, start_code, 4);
    out += 4 + n;
    in += n;
  }
  return out - to;
}

// Reads a video sample behind `params` bytes of the buffer as Annex B; its
// length, 0 when it does not fit, -1 on a short read.
int64_t read_video_sample(FILE* f, uint64_t offset, uint32_t size, uint8_t* buf, uint64_t cap, uint64_t params,
                          uint32_t length_size, size_t* got) {
  // A length field narrower than a start code grows the sample: it is read to
  // the buffer's end and moved to the front as it is rewritten.
  uint64_t from = length_size >= 4 || length_size == 0 ? params : cap - size;
  *got = read_at(f, offset, buf + from, size);
  if (*got != size)
    return -1;
  if (length_size == 0)
    return size;
  return int64_t(to_start_codes(buf, params, from, size, length_size));
}

void deliver_audio(OutputEnv* env, uint64_t offset, uint64_t time, uint32_t size) {
  PlaybackControl& pc = playback_control();
  CompressedBufDesc* d = nullptr;
  PlaybackTake took = playback_take_audio(env, g_mp4.audio_starved ? 0 : kAudioWaitMs, &d);
  if (took != PlaybackTake::kGot) {
    if (took == PlaybackTake::kTimeout)
      g_mp4.audio_starved = true;
    return;
  }
  g_mp4.audio_starved = false;
  const int32_t cap = Buffer_getSize(d->buf);
  if (int64_t(size) > cap) {
    log_printf("audio sample of %u bytes does not fit its %d-byte buffer, skipped\n", size, int(cap));
    playback_return_audio(env, d);
    return;
  }
  size_t got = read_at(pc.file, offset, Buffer_getUserPtr(d->buf), size);
  if (got != size) {
    log_printf("Failed to fread rc=%d len=%u\n", int(got), size);
    playback_return_audio(env, d);
    return;
  }
  Buffer_setNumBytesUsed(d->buf, int32_t(size));
  d->timestamp = uint32_t(time);
  d->flags = uint8_t(d->flags & ~kCompressedPcm);
  playback_queue_audio(env, d);
}

void deliver_video(OutputEnv* env, muxer* reader, uint64_t offset, uint64_t time, uint32_t size, bool sync) {
  PlaybackControl& pc = playback_control();
  const uint64_t params = sync ? mp4_get_parameter_size(reader) : 0;
  const uint64_t n = params + size;
  CompressedBufDesc* d = nullptr;
  if (playback_take_video(env, kVideoWaitMs, &d) != PlaybackTake::kGot)
    return;
  uint8_t* buf = Buffer_getUserPtr(d->buf);
  const uint64_t cap = uint64_t(Buffer_getSize(d->buf));
  if (n > cap) {
    log_printf("decode buffer too small for %llu\n", (unsigned long long)n);
    playback_return_video(env, d);
    return;
  }
  if (sync) {
    mp4_get_parameter_data(reader, buf);
    pc.loading = 0;
  }
  size_t got = 0;
  int64_t len = read_video_sample(pc.file, offset, size, buf, cap, params, mp4_get_nal_length_size(reader), &got);
  if (len < 0) {
    log_printf("Failed to fread rc=%d len=%u\n", int(got), size);
    playback_return_video(env, d);
    pc.pause = kPlaybackStopped;
    return;
  }
  if (len == 0 && size != 0) {
    log_printf("decode buffer too small for %llu\n", (unsigned long long)n);
    playback_return_video(env, d);
    return;
  }
  Buffer_setNumBytesUsed(d->buf, int32_t(params + uint64_t(len)));
  d->timestamp = uint32_t(time);
  d->flags = sync ? kCompressedKeyFrame : 0;
  pc.position = time;
  playback_set_last_picture_ts(uint32_t(time));
  playback_queue_video(env, d);
}

// Counts the first video intervals in the 25 and 30 frames-per-second bands.
int probe_frame_rate(muxer* reader) {
  PlaybackControl& pc = playback_control();
  pc.probe_time = kNoProbeTime;
  pc.count25 = 0;
  pc.count30 = 0;
  mp4_set_sample_callback(reader, playback_fps_probe);
  for (int i = 0; i < kProbeSteps; i++)
    if (mp4_play(reader) != 0)
      break;
  return pc.count25 > pc.count30 ? 25 : 30;
}

// Clears a one-shot request unless a newer one came meanwhile.
void clear_seek(PlaybackControl& pc, int32_t seen) {
  int32_t expected = seen;
  pc.seek.compare_exchange_strong(expected, kPlaybackSeekNone);
}

// A relative jump from the last picture: before the start goes to the start.
int jump(muxer* reader, PlaybackControl& pc, int32_t ticks) {
  uint64_t pos = pc.position;
  if (ticks < 0 && uint64_t(-int64_t(ticks)) > pos)
    pos = 0;
  else
    pos = uint64_t(int64_t(pos) + ticks);
  pc.position = pos;
  log_printf("seek to %f\n", double(pos) / 90000.0);
  mp4_seek(reader, pos);
  clear_seek(pc, ticks);
  return mp4_play(reader);
}

// One pass of the main loop.
void play_pass(muxer* reader) {
  PlaybackControl& pc = playback_control();
  const int32_t seek = pc.seek;
  const uint32_t loading = pc.loading;
  if (pc.pause != kPlaybackPlaying && !loading && seek == kPlaybackSeekNone) {
    msleep(kIdleMs);
    return;
  }
  int rc = 0;
  if (seek == kPlaybackFastRewind) {
    pc.step = 1;
    rc = mp4_play_reverse(reader);
    pc.step = 0;
    if (rc != 0) {
      clear_seek(pc, seek);
      pc.pause = kPlaybackPaused;
    }
    return;
  }
  if (seek == kPlaybackFastForward) {
    pc.step = 1;
    rc = mp4_play(reader);
    pc.step = 0;
  } else if (seek != kPlaybackSeekNone) {
    rc = jump(reader, pc, seek);
  } else {
    rc = mp4_play(reader);
  }
  if (rc == 0)
    return;
  const bool failed = mp4_has_error(reader);
  log_printf("mp4 %p %s\n", static_cast<void*>(reader), failed ? mp4_error_text(reader) : "eof");
  pc.pause = failed || loading ? kPlaybackStopped : kPlaybackEndOfFile;
  pc.loading = 0;
  pc.seek = kPlaybackSeekNone;
  msleep(kIdleMs);
}

}  // namespace

void playback_fps_probe(uint64_t, uint64_t time, uint32_t, uint32_t flags) {
  if (flags & kSampleAudio)
    return;
  PlaybackControl& pc = playback_control();
  const uint64_t previous = pc.probe_time.exchange(time);
  if (previous == kNoProbeTime || time <= previous)
    return;
  const uint64_t fps = 90000 / (time - previous);
  if (fps >= 20 && fps <= 27)
    pc.count25++;
  if (fps >= 27 && fps <= 33)
    pc.count30++;
}

void mp4_sample_deliver(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags) {
  PlaybackControl& pc = playback_control();
  if (pc.step && flags != kSampleSync)
    return;
  if (!pc.env || !pc.file || !pc.reader)
    return;
  if (flags & kSampleAudio)
    deliver_audio(pc.env, offset, time, size);
  else
    deliver_video(pc.env, pc.reader, offset, time, size, (flags & kSampleSync) != 0);
}

int playback_mp4(OutputEnv* env) {
  PlaybackControl& pc = playback_control();
  muxer* reader = mp4_new_reader();
  if (!reader) {
    log_printf("failed to create mp4 reader\n");
    pc.pause = kPlaybackStopped;
    pc.loading = 0;
    stream_set_state(&env->control, 0);
    return -1;
  }
  g_mp4 = {};
  pc.env = env;
  pc.reader = reader;
  mp4_set_file(reader, pc.file);
  log_printf("%s: fps appears to be %d\n", "playback_mp4", probe_frame_rate(reader));
  mp4_seek(reader, 0);
  mp4_set_sample_callback(reader, mp4_sample_deliver);
  pc.step = 0;
  log_printf("%s: main loop\n", "playback_mp4");
  while (!playback_should_stop(env))
    play_pass(reader);
  log_printf("%s: exiting\n", "playback_mp4");
  pc.reader = nullptr;
  mp4_delete(reader);
  return 0;
}
