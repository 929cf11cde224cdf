// The transport stream's file reader (file playback): a window of the file
// scanned by the demultiplexer (tsdemux.cpp), which says which PES is
// complete; the reader copies it out of the window (SMPTE 302M sound as the
// PCM it carries). It drops the window's consumed prefix before each
// refill, and indexes every key frame it reads (file offset and time) for
// fast forward, rewind and jumps. The PTS (32 bits of them) are unwrapped
// into the packets' time line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "core/container_ops.h"
#include "core/log.h"
#include "record/mux/container.h"
#include "record/mux/tsdemux.h"

namespace {

// The audio output's buffers hold 4096 bytes: a SMPTE 302M PES whose
// samples fill one (AES3 header and 5 bytes per 4) is the largest staged.
constexpr uint32_t kAudioUnitMax = 4096;
constexpr uint32_t kS302mMax = 4 + kAudioUnitMax / 4 * 5;
constexpr uint32_t kIndexGrowth = 1024;

struct TsKeyFrame {
  uint64_t offset;  // file offset of its PES's first packet
  uint64_t time;
};

struct TsFileReader {
  FILE* file = nullptr;
  TsDemuxState* demux = nullptr;
  uint8_t* window = nullptr;
  uint32_t window_size = 0;
  uint32_t fill = 0;
  uint64_t window_offset = 0;  // file offset of window[0]
  TsKeyFrame* index = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  int64_t last_key = -1;         // the index entry of the key frame read last (-1: a picture since)
  bool have_picture = false;     // last_picture is known
  uint64_t last_picture = 0;     // file offset of the picture read last
  bool have_time = false;        // time is the unwrapped time of the picture read last
  uint64_t time = 0;
  const char* error = "";
  TsDemuxResult current{};       // the PES next found last
  uint8_t s302m[kS302mMax] = {};
};

TsFileReader* of(void* ctx) { return static_cast<TsFileReader*>(ctx); }

std::span<const uint8_t> window_of(const TsFileReader* r) { return {r->window, r->fill}; }

// A PTS on the time line of the pictures read (a picture moves it on).
uint64_t unwrap(TsFileReader* r, uint32_t pts, bool picture) {
  if (!r->have_time) {
    if (picture) {
      r->time = pts;
      r->have_time = true;
    }
    return pts;
  }
  const uint64_t t = r->time + uint64_t(int64_t(int32_t(pts - uint32_t(r->time))));
  if (picture)
    r->time = t;
  return t;
}

// Drops the window's consumed prefix. A window that is full and cannot be
// compacted is held by a pending PES as large as the window: it is passed over.
void compact(TsFileReader* r) {
  TsDemuxState* d = r->demux;
  const uint32_t keep = std::min(tsdemux_keep_from(d), r->fill);
  if (keep > 0) {
    log_printf("ts: %d %d %d %d\n", int(keep), int(d->resume_pos),
               d->video.pes_active ? int(d->video.pes_position) : -1,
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

// Compacts the window and reads into its free space: kMuxReadAgain when the
// scan may go on, kMuxReadEnd, kMuxReadError. At the end of the file the
// demultiplexer is told once (its last unbounded PES completes), then the end.
int refill(TsFileReader* r) {
  compact(r);
  const size_t n = r->fill < r->window_size ? std::fread(r->window + r->fill, 1, r->window_size - r->fill, r->file) : 0;
  r->fill += uint32_t(n);
  if (n > 0)
    return kMuxReadAgain;
  if (std::ferror(r->file)) {
    log_printf("ts: read failed at %llu: %s\n", static_cast<unsigned long long>(r->window_offset + r->fill),
               std::strerror(errno));
    r->error = "read failed";
    return kMuxReadError;
  }
  if (r->fill == r->window_size)
    return kMuxReadAgain;  // the next compaction passes over what holds it
  if (!r->demux->end_of_data) {
    r->demux->end_of_data = 1;
    return kMuxReadAgain;
  }
  return kMuxReadEnd;
}

void restart_at(TsFileReader* r, uint64_t offset) {
  r->window_offset = offset;
  r->fill = 0;
  tsdemux_restart(r->demux);
  std::clearerr(r->file);
}

// Positions the file at the indexed key frame i: 0, or -1 (logged).
int seek_to_index(TsFileReader* r, uint32_t i, uint64_t* landed) {
  const TsKeyFrame k = r->index[i];
  if (fseeko(r->file, off_t(k.offset), SEEK_SET) != 0) {
    log_printf("fseeko: %s\n", std::strerror(errno));
    r->error = "seek failed";
    return -1;
  }
  restart_at(r, k.offset);
  r->last_key = -1;
  r->have_picture = true;
  r->last_picture = k.offset;
  r->have_time = true;
  r->time = k.time;
  *landed = k.time;
  return 0;
}

// The index entry at this file offset, or -1.
int64_t index_find(const TsFileReader* r, uint64_t offset) {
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

bool index_append(TsFileReader* r, uint64_t offset, uint64_t time) {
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
  r->index[r->count++] = TsKeyFrame{offset, time};
  return true;
}

// A key frame read: indexed when it lies beyond the index (reading always
// goes on from the start or from an indexed key frame, so the index holds
// every key frame up to the furthest read). false when it cannot be.
bool index_key_frame(TsFileReader* r, uint64_t offset, uint64_t time) {
  if (r->count == 0 || r->index[r->count - 1].offset < offset) {
    if (!index_append(r, offset, time))
      return false;
    r->last_key = r->count - 1;
  } else {
    r->last_key = index_find(r, offset);
  }
  return true;
}

// A picture's PES: where it lies and when.
int take_picture(TsFileReader* r, MuxPacket& packet) {
  const TsDemuxResult& res = r->demux->result;
  const uint64_t offset = r->window_offset + res.position;
  packet.time = unwrap(r, res.pts, true);
  packet.key = res.key != 0;
  r->last_key = -1;
  if (packet.key && !index_key_frame(r, offset, packet.time))
    return kMuxReadEnd;
  r->have_picture = true;
  r->last_picture = offset;
  return kMuxReadPacket;
}

int64_t read_sound(TsFileReader* r, const TsDemuxResult& res, std::span<uint8_t> dest) {
  const bool pcm = tsdemux_audio_is_s302m(r->demux);
  const uint32_t unit = !pcm ? res.length : res.length >= 4 ? (res.length - 4) / 5 * 4 : 0;
  if (unit > dest.size() || (pcm && res.length > kS302mMax)) {
    log_printf("ts: audio unit of %u bytes is larger than the %u-byte audio buffer, skipped\n", unit,
               uint32_t(dest.size()));
    return 0;
  }
  if (!pcm)
    return tsdemux_read(r->demux, res.pid, dest, window_of(r));
  const uint32_t got = tsdemux_read(r->demux, res.pid, r->s302m, window_of(r));
  const int n = got ? tsdemux_s302m_to_pcm({r->s302m, got}, dest) : -1;
  return n > 0 ? n : 0;
}

int64_t read_picture(TsFileReader* r, const TsDemuxResult& res, std::span<uint8_t> dest) {
  if (res.length > dest.size()) {
    log_printf("ts: picture of %u bytes is larger than the %d-byte buffer, dropped\n", res.length, int(dest.size()));
    return 0;
  }
  return tsdemux_read(r->demux, res.pid, dest, window_of(r));
}

// The last index entry before the time (the first when none is).
uint32_t index_before(const TsFileReader* r, uint64_t time) {
  uint32_t lo = 0, hi = r->count - 1;
  while (lo < hi) {
    const uint32_t mid = (lo + hi + 1) / 2;
    if (r->index[mid].time < time)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// The last index entry whose key frame lies before the picture read last.
int64_t key_before_last_picture(const TsFileReader* r) {
  if (!r->have_picture)
    return -1;
  int64_t k = -1;
  for (uint32_t lo = 0, hi = r->count; lo < hi;) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (r->index[mid].offset < r->last_picture) {
      k = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return k;
}

void ts_reader_close(void* ctx) {
  TsFileReader* r = of(ctx);
  if (!r)
    return;
  tsdemux_free(r->demux);
  delete[] r->window;
  delete[] r->index;
  delete r;
}

void* ts_reader_open(FILE* file) { return ts_file_reader_open(file, kTsWindowSize); }

int ts_reader_next(void* ctx, MuxPacket& packet) {
  TsFileReader* r = of(ctx);
  for (;;) {
    const uint32_t pid = tsdemux_next(r->demux, window_of(r));
    if (!pid)
      return refill(r);
    r->current = r->demux->result;
    packet = MuxPacket{};
    if (pid == r->demux->audio.pid) {
      packet.audio = true;
      packet.pcm = tsdemux_audio_is_s302m(r->demux);
      packet.time = unwrap(r, r->current.pts, false);
      return kMuxReadPacket;
    }
    if (pid == r->demux->video.pid)
      return take_picture(r, packet);
  }
}

int64_t ts_reader_read(void* ctx, std::span<uint8_t> dest) {
  TsFileReader* r = of(ctx);
  const TsDemuxResult& res = r->current;
  if (res.pid == 0)
    return 0;
  return res.pid == r->demux->audio.pid ? read_sound(r, res, dest) : read_picture(r, res, dest);
}

int ts_reader_seek(void* ctx, MuxSeekTo to, uint64_t time, uint64_t* landed) {
  TsFileReader* r = of(ctx);
  switch (to) {
    case MuxSeekTo::kStart:
      if (fseeko(r->file, 0, SEEK_SET) != 0) {
        log_printf("fseeko: %s\n", std::strerror(errno));
        r->error = "seek failed";
        return -1;
      }
      restart_at(r, 0);
      r->count = 0;
      r->last_key = -1;
      r->have_picture = false;
      r->have_time = false;
      *landed = 0;
      return 0;
    case MuxSeekTo::kTime:
      if (r->count == 0) {
        log_printf("ts: no key frame indexed yet, jump ignored\n");
        return 1;
      }
      return seek_to_index(r, index_before(r, time), landed);
    case MuxSeekTo::kNextKey:
      if (r->last_key < 0 || r->last_key + 1 >= int64_t(r->count))
        return 1;  // reading on finds it
      return seek_to_index(r, uint32_t(r->last_key + 1), landed);
    case MuxSeekTo::kPreviousKey: {
      const int64_t k = key_before_last_picture(r);
      return k < 0 ? 1 : seek_to_index(r, uint32_t(k), landed);
    }
  }
  return -1;
}

const char* ts_reader_error_text(void* ctx) { return of(ctx)->error; }

}  // namespace

void* ts_file_reader_open(FILE* file, uint32_t window_size) {
  auto* r = new (std::nothrow) TsFileReader;
  if (!r)
    return nullptr;
  r->file = file;
  r->demux = tsdemux_alloc();
  r->window_size = window_size;
  r->window = window_size >= TS_PACKET_SIZE ? new (std::nothrow) uint8_t[window_size] : nullptr;
  if (!r->demux || !r->window || !file) {
    ts_reader_close(r);
    return nullptr;
  }
  return r;
}

const MuxReaderOps kTsFileReader = {
    .open = ts_reader_open,
    .next = ts_reader_next,
    .read = ts_reader_read,
    .seek = ts_reader_seek,
    .close = ts_reader_close,
    .error_text = ts_reader_error_text,
};
