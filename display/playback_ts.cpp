// The transport stream path of the file reader: a window of the file
// scanned by the demultiplexer, video PES to the display's decoders and
// audio PES to the audio output, with a key-frame index for fast forward,
// rewind and relative jumps.
#include "display/playback_ts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/util.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"
#include "display/test_access.h"
#include "record/mux/tsdemux.h"

namespace {

constexpr int kAudioWaitMs = 250;
constexpr int kVideoWaitMs = 250;
constexpr uint32_t kIndexGrowth = 1024;
constexpr int kProbeIntervals = 10;
constexpr int kProbeWindows = 8;  // the probe reads at most this many windows' worth
// A SMPTE 302M PES whose samples fill the audio buffer: AES3 header and 5 bytes per 4.
constexpr uint32_t kS302mMax = 4 + kTsAudioUnitMax / 4 * 5;

struct TsKeyFrame {
  uint64_t offset;  // file offset of its PES's first packet
  uint32_t pts;
};

// PTS are compared modulo 2^32: a before b.
bool pts_before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

struct TsReader {
  OutputEnv* env = nullptr;
  PlaybackControl* pc = nullptr;
  FILE* file = nullptr;
  TsDemuxState* demux = nullptr;
  uint8_t* window = nullptr;
  uint32_t window_size = 0;
  uint32_t fill = 0;
  uint64_t window_offset = 0;  // file offset of window[0]
  TsKeyFrame* index = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  int64_t current = -1;  // the key frame fast forward or rewind continues from
  bool target_pending = false;
  uint32_t target = 0;
  bool audio_idle = false;  // an audio wait timed out: audio is dropped until a buffer is free
  bool video_held = false;  // a video PES waits for a free descriptor
  uint64_t pictures = 0;    // pictures delivered since the reader started
  TsDemuxResult held{};
  uint8_t s302m[kS302mMax] = {};
};

namespace {

std::span<const uint8_t> window_of(const TsReader* r) { return {r->window, r->fill}; }

void end_with(TsReader* r, int32_t pause) {
  r->pc->pause = pause;
  r->pc->seek = kPlaybackSeekNone;
  r->pc->loading = 0;
}

// Drops the window's consumed prefix. A window that is full and cannot be
// compacted is held by a pending PES as large as the window: it is passed over.
void compact(TsReader* r) {
  TsDemuxState* d = r->demux;
  const uint32_t keep = std::min(tsdemux_keep_from(d), r->fill);
  if (keep > 0) {
    log_printf("ts: %d %d %d %d\n", int(keep), int(d->resume_pos), d->video.pes_active ? int(d->video.pes_position) : -1,
               d->audio.pes_active ? int(d->audio.pes_position) : -1);
    std::memmove(r->window, r->window + keep, r->fill - keep);
    r->fill -= keep;
    r->window_offset += keep;
    tsdemux_shift(d, keep);
    return;
  }
  if (r->fill == r->window_size) {
    const uint32_t pid = tsdemux_abandon_first(d);
    log_printf("ts: PES of PID %x at %llu fills the window, dropped\n", pid,
               static_cast<unsigned long long>(r->window_offset));
  }
}

enum class Refill { kMore, kEnd, kError };

// Compacts the window and reads into its free space. At the end of the file
// the demultiplexer is told once (its last unbounded PES completes), then kEnd.
Refill refill(TsReader* r) {
  compact(r);
  const size_t n = r->fill < r->window_size ? std::fread(r->window + r->fill, 1, r->window_size - r->fill, r->file) : 0;
  r->fill += uint32_t(n);
  if (n > 0)
    return Refill::kMore;
  if (std::ferror(r->file)) {
    log_printf("ts: read failed at %llu: %s\n", static_cast<unsigned long long>(r->window_offset + r->fill),
               std::strerror(errno));
    return Refill::kError;
  }
  if (r->fill == r->window_size)
    return Refill::kMore;  // the next compaction passes over what holds it
  if (!r->demux->end_of_data) {
    r->demux->end_of_data = 1;
    return Refill::kMore;
  }
  return Refill::kEnd;
}

void restart_at(TsReader* r, uint64_t offset) {
  r->window_offset = offset;
  r->fill = 0;
  r->video_held = false;
  tsdemux_restart(r->demux);
  std::clearerr(r->file);
}

// The end of the file: a rewind goes on from the last indexed key frame,
// anything else ends with pause 2. A file that gave no picture at all (no
// transport stream, or no whole picture in it) cannot be played: pause 3.
void at_end_of_file(TsReader* r) {
  if (r->pc->seek == kPlaybackFastRewind && r->count > 0) {
    if (ts_seek_to_index(r, r->count - 1) < 0)
      end_with(r, kPlaybackStopped);
    return;
  }
  if (r->pictures == 0) {
    log_printf("ts: no picture in the file\n");
    end_with(r, kPlaybackStopped);
    return;
  }
  end_with(r, kPlaybackEndOfFile);
}

// Finds the next complete PES: its PID, or 0 when the pass ends (end of
// file or a read error, with the pause state set).
uint32_t next_pes(TsReader* r) {
  for (;;) {
    const uint32_t pid = tsdemux_next(r->demux, window_of(r));
    if (pid)
      return pid;
    switch (refill(r)) {
      case Refill::kMore:
        continue;
      case Refill::kError:
        end_with(r, kPlaybackStopped);
        return 0;
      case Refill::kEnd:
        at_end_of_file(r);
        return 0;
    }
  }
}

// The index entry at this file offset, or -1.
int64_t index_find(const TsReader* r, uint64_t offset) {
  uint32_t lo = 0, hi = r->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (r->index[mid].offset < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo < r->count && r->index[lo].offset == offset ? int64_t(lo) : -1;
}

bool index_append(TsReader* r, uint64_t offset, uint32_t pts) {
  if (r->count == r->capacity) {
    auto* grown = new (std::nothrow) TsKeyFrame[r->capacity + kIndexGrowth];
    if (!grown) {
      log_printf("Failed to allocate memory for ts_keyframes\n");
      return false;
    }
    if (r->count)
      std::memcpy(grown, r->index, r->count * sizeof *grown);
    delete[] r->index;
    r->index = grown;
    r->capacity += kIndexGrowth;
  }
  r->index[r->count++] = TsKeyFrame{offset, pts};
  return true;
}

// A key frame read: indexed when it lies beyond the index, and the key
// frame fast forward or rewind goes to next chosen. false when the reader stops.
bool index_key_frame(TsReader* r, uint64_t offset, uint32_t pts) {
  int64_t k;
  if (r->count == 0 || r->index[r->count - 1].offset < offset) {
    if (!index_append(r, offset, pts)) {
      end_with(r, kPlaybackEndOfFile);
      return false;
    }
    k = r->count - 1;
  } else {
    k = index_find(r, offset);
  }
  if (k < 0) {
    r->current = -1;
    return true;
  }
  if (r->pc->seek == kPlaybackFastRewind) {
    if (k == 0) {
      r->pc->pause = kPlaybackPaused;
      r->pc->seek = kPlaybackSeekNone;
    }
    r->current = k - 1;
  } else {
    r->current = k + 1;
  }
  return true;
}

// A relative jump: to the last indexed key frame before the target, which
// stays pending (pictures and sound dropped) until a key frame at or after it.
void jump(TsReader* r) {
  const int32_t seek = r->pc->seek;
  if (seek == kPlaybackSeekNone || seek == kPlaybackFastForward || seek == kPlaybackFastRewind)
    return;
  r->pc->seek = kPlaybackSeekNone;
  if (r->count == 0) {
    log_printf("ts: no key frame indexed yet, jump of %d ignored\n", seek);
    return;
  }
  // A jump back past the first key frame goes to it (times may pass 2^32
  // within the file, so "below 0" is measured from there).
  const uint32_t base = r->target_pending ? r->target : r->demux->video.pts;
  const int64_t from_start = int32_t(base - r->index[0].pts);
  const uint32_t target = seek < 0 && -int64_t(seek) > from_start ? r->index[0].pts : base + uint32_t(seek);
  uint32_t lo = 0, hi = r->count - 1;
  while (lo < hi) {
    const uint32_t mid = (lo + hi + 1) / 2;
    if (pts_before(r->index[mid].pts, target))
      lo = mid;
    else
      hi = mid - 1;
  }
  r->target = target;
  r->target_pending = pts_before(r->index[lo].pts, target);
  log_printf("seek to %f\n", double(target) / 90000.0);
  if (ts_seek_to_index(r, lo) < 0)
    end_with(r, kPlaybackStopped);
}

void deliver_audio(TsReader* r) {
  const TsDemuxResult& res = r->demux->result;
  if (r->target_pending || r->pc->seek != kPlaybackSeekNone)
    return;
  const bool pcm = tsdemux_audio_is_s302m(r->demux);
  const uint32_t unit = !pcm ? res.length : res.length >= 4 ? (res.length - 4) / 5 * 4 : 0;
  if (unit > kTsAudioUnitMax || (pcm && res.length > kS302mMax)) {
    log_printf("ts: audio unit of %u bytes is larger than the %u-byte audio buffer, skipped\n", unit,
               kTsAudioUnitMax);
    return;
  }
  CompressedBufDesc* d = nullptr;
  const PlaybackTake got = playback_take_audio(r->env, r->audio_idle ? 0 : kAudioWaitMs, &d);
  if (got == PlaybackTake::kTimeout && !r->audio_idle) {
    log_printf("ts: no free audio buffer, dropping audio until one is back\n");
    r->audio_idle = true;
  }
  if (got != PlaybackTake::kGot)
    return;
  r->audio_idle = false;
  auto* mem = static_cast<uint8_t*>(Buffer_getUserPtr(d->buf));
  const std::span<uint8_t> dest(mem, size_t(Buffer_getSize(d->buf)));
  int32_t n;
  if (pcm) {
    const uint32_t got_len = tsdemux_read(r->demux, res.pid, r->s302m, window_of(r));
    n = got_len ? tsdemux_s302m_to_pcm({r->s302m, got_len}, dest) : -1;
  } else {
    n = int32_t(tsdemux_read(r->demux, res.pid, dest, window_of(r)));
  }
  if (n <= 0) {
    playback_return_audio(r->env, d);
    return;
  }
  Buffer_setNumBytesUsed(d->buf, n);
  d->timestamp = res.pts;
  d->flags = uint8_t((d->flags & ~kCompressedPcm) | (pcm ? kCompressedPcm : 0));
  playback_queue_audio(r->env, d);
}

// A video PES: its time becomes the position, a key frame is indexed and
// may end a pending jump. false when the picture is dropped.
bool take_video_pes(TsReader* r) {
  const TsDemuxResult& res = r->demux->result;
  r->pc->position = res.pts;
  const bool key = res.key;
  if (key) {
    if (!index_key_frame(r, r->window_offset + res.position, res.pts))
      return false;
    if (r->target_pending && !pts_before(res.pts, r->target))
      r->target_pending = false;
  }
  if (r->target_pending || (r->pc->seek != kPlaybackSeekNone && !key))
    return false;
  r->held = res;
  r->video_held = true;
  return true;
}

void deliver_video(TsReader* r) {
  CompressedBufDesc* d = nullptr;
  const PlaybackTake got = playback_take_video(r->env, kVideoWaitMs, &d);
  if (got == PlaybackTake::kTimeout)
    return;  // the same picture on the next pass
  r->video_held = false;
  if (got == PlaybackTake::kFailed) {
    end_with(r, kPlaybackStopped);
    return;
  }
  const TsDemuxResult res = r->held;
  auto* mem = static_cast<uint8_t*>(Buffer_getUserPtr(d->buf));
  const int32_t size = Buffer_getSize(d->buf);
  if (res.length > uint32_t(size)) {
    log_printf("ts: picture of %u bytes is larger than the %d-byte buffer, dropped\n", res.length, size);
    playback_return_video(r->env, d);
    return;
  }
  const uint32_t n = tsdemux_read(r->demux, res.pid, {mem, size_t(size)}, window_of(r));
  if (n == 0) {
    playback_return_video(r->env, d);
    return;
  }
  Buffer_setNumBytesUsed(d->buf, int32_t(n));
  d->timestamp = res.pts;
  d->flags = res.key ? kCompressedKeyFrame : 0;
  playback_set_last_picture_ts(res.pts);
  playback_queue_video(r->env, d);
  r->pictures++;
  r->pc->loading = 0;
  const int32_t seek = r->pc->seek;
  if ((seek == kPlaybackFastForward || seek == kPlaybackFastRewind) && r->current >= 0 && r->current < r->count) {
    if (ts_seek_to_index(r, uint32_t(r->current)) < 0)
      end_with(r, kPlaybackStopped);
  }
}

// Scans and refills during the probe; false at the end, a read error or
// after kProbeWindows windows.
bool probe_refill(TsReader* r, uint64_t* read) {
  if (*read >= uint64_t(kProbeWindows) * r->window_size)
    return false;
  const uint32_t before = r->fill;
  const uint64_t offset = r->window_offset;
  const Refill got = refill(r);
  *read += (r->window_offset - offset) + r->fill - before;
  return got == Refill::kMore;
}

}  // namespace

TsReader* ts_reader_create(OutputEnv* env, FILE* f, uint32_t window_size) {
  auto* r = new (std::nothrow) TsReader;
  if (!r)
    return nullptr;
  r->env = env;
  r->pc = &playback_control();
  r->file = f;
  r->demux = tsdemux_alloc();
  r->window_size = window_size;
  r->window = window_size >= TS_PACKET_SIZE ? new (std::nothrow) uint8_t[window_size] : nullptr;
  if (!r->demux || !r->window || !f) {
    ts_reader_delete(r);
    return nullptr;
  }
  return r;
}

void ts_reader_delete(TsReader* r) {
  if (!r)
    return;
  tsdemux_free(r->demux);
  delete[] r->window;
  delete[] r->index;
  delete r;
}

void ts_reader_probe_fps(TsReader* r) {
  PlaybackControl& pc = *r->pc;
  pc.count25 = 0;
  pc.count30 = 0;
  uint64_t read = 0;
  uint32_t prev = 0;
  bool have_prev = false;
  for (int intervals = 0; intervals < kProbeIntervals;) {
    const uint32_t pid = tsdemux_next(r->demux, window_of(r));
    if (!pid) {
      if (!probe_refill(r, &read))
        break;
      continue;
    }
    if (pid != r->demux->video.pid)
      continue;
    const uint32_t t = r->demux->result.pts;
    if (have_prev) {
      const int32_t step = int32_t(t - prev);
      if (step > 0) {
        const int32_t fps = 90000 / step;
        if (fps >= 20 && fps <= 27)
          pc.count25 += 1;
        if (fps >= 27 && fps <= 33)
          pc.count30 += 1;
      }
      intervals += 1;
    }
    prev = t;
    have_prev = true;
  }
  log_printf("%s: fps appears to be %d\n", "playback_ts", pc.count25 > pc.count30 ? 25 : 30);
  if (fseeko(r->file, 0, SEEK_SET) != 0)
    log_printf("fseeko: %s\n", std::strerror(errno));
  restart_at(r, 0);
}

bool ts_reader_waiting(const TsReader* r) {
  return r->pc->pause != kPlaybackPlaying && r->pc->loading == 0 && r->pc->seek == kPlaybackSeekNone;
}

void ts_reader_pass(TsReader* r) {
  jump(r);
  while (!r->video_held) {
    const uint32_t pid = next_pes(r);
    if (!pid)
      return;
    if (pid == r->demux->audio.pid) {
      deliver_audio(r);
      continue;
    }
    if (pid != r->demux->video.pid)
      continue;
    if (!take_video_pes(r))
      return;
  }
  deliver_video(r);
}

int ts_seek_to_index(TsReader* r, uint32_t i) {
  if (i >= r->count)
    return -1;
  const uint64_t offset = r->index[i].offset;
  if (fseeko(r->file, off_t(offset), SEEK_SET) != 0) {
    log_printf("fseeko: %s\n", std::strerror(errno));
    return -1;
  }
  restart_at(r, offset);
  r->current = i;
  return 0;
}

uint32_t ts_reader_index_count(const TsReader* r) { return r->count; }

int playback_ts(OutputEnv* env) {
  PlaybackControl& pc = playback_control();
  TsReader* r = ts_reader_create(env, pc.file);
  if (!r)
    return -1;
  log_printf("%s: output pause=%d seek=%d loading=%d playing=%d\n", "playback_ts", int(pc.pause.load()),
             int(pc.seek.load()), int(pc.loading.load()), int(pc.playing.load()));
  ts_reader_probe_fps(r);
  while (!playback_should_stop(env)) {
    if (ts_reader_waiting(r)) {
      msleep(100);
      continue;
    }
    ts_reader_pass(r);
  }
  log_printf("%s: exiting\n", "playback_ts");
  ts_reader_delete(r);
  return 0;
}
