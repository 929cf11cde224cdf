// The moov reserved at the start of a recording: the moov is written right
// after the ftyp with a declared size big enough for the whole recording (the
// rest of it a 'free' box), rewritten there every interval while the
// recording grows (so a file cut short still plays up to the last rewrite)
// and at finish. Its size is checked before every write into the reserve: a
// moov that outgrew it is never written there, so the mdat behind it stays
// intact; the reserve then becomes a 'free' box and the moov goes after the
// mdat, as without a reserve.
//
// A recording keeps the reserve in its block-aligned form, so that the file
// on the medium is a playable MP4 at every instant (a pulled card, a power
// cut, a killed program):
//
//   ... ftyp [skip] free (pad to a 512-byte boundary) | switch | half 0 | half 1 | free(8) mdat
//
// The switch is one 512-byte block holding a 'free' box of 512 bytes (the
// moov is in half 0) or of 512 + H (half 0 is skipped: the moov is in half
// 1). The moov in half 0 is followed by a 'free' box over the rest of both
// halves, the one in half 1 by a 'free' box over the rest of that half, so
// a reader meets exactly one moov. A rewrite (1) puts every sample byte and
// the mdat's size on the medium, (2) writes the new moov into the half the
// switch does not point to (the reader still finds the old one, as that half
// lies inside a 'free' box), puts it on the medium, then (3) rewrites the
// switch block and puts it on the medium. A cut before (3) leaves the old
// moov, which names only samples already on the medium; the switch block is
// one block, written whole or not at all, and after (3) the new moov is
// complete. The writes go through the streams' side channels (the record
// file's second descriptor), so the stream's own block-aligned writes and
// the tail it holds back are not disturbed.
//
// A rewrite names what a file cut at that moment should play: the sound
// held for the interleave is written first, and a track that runs on past
// the other (the pictures, whose sound comes a little later) is named only
// as far as the other reaches, so the sound of a cut file ends with its
// pictures. The samples named later are on the medium all the same and
// come with the next rewrite.
//
// A finished recording gives back the reserve it did not need when that is
// more than a small share of the file: the moov moves to the end of the
// reserve (a rewrite like the others), the last samples of the mdat are
// copied into the free room after the switch block, behind a moov that
// names them there and an mdat box around them (all inside the 'free' box
// the switch makes, so nothing of it is seen yet), the switch turns to that
// moov, and the file is cut where the samples left remain:
//
//   ... | switch | moov | mdat (the last samples, the old moov) | free(8) mdat (the rest)
//
// or, when every sample moved, the file ends with that first mdat.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "platform/fileio.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

// Frames of max_minutes for a track of this timescale and default duration,
// or `fallback` when the track has no default duration.
uint64_t frames_for(uint64_t max_minutes, const MuxerTrack& t, uint64_t fallback) {
  if (!t.default_duration)
    return fallback;
  return max_minutes * 60 * t.timescale / t.default_duration;
}

// The reserve's size for max_minutes of the writer's tracks (64-bit maths,
// capped to 32 bits, low 15 bits cleared).
uint32_t reserve_size(muxer* m) {
  const uint64_t minutes = m->max_minutes;
  uint64_t video = minutes * 5400000 / 1501;
  uint64_t audio = minutes * 5400000 / 1920;
  uint32_t video_dur = 0, audio_dur = 0;
  for (uint32_t id = 1; id < m->next_track_id && m->track; id++) {
    const MuxerTrack& t = m->track[id - 1];
    if (t.handler_type == T("vide")) {
      video = frames_for(minutes, t, video);
      video_dur = t.default_duration;
      log_printf("video_dur=%u timescale=%u track=%d\n", t.default_duration, t.timescale, int(id));
    } else if (t.handler_type == T("soun")) {
      audio = frames_for(minutes, t, audio);
      audio_dur = t.default_duration;
      log_printf("audio_dur=%u timescale=%u track=%d\n", t.default_duration, t.timescale, int(id));
    }
  }
  uint64_t est = video * 12 + audio * 10 + 65535;
  if (est > 0xFFFFFFFFull)
    est = 0xFFFFFFFFull;
  est &= ~uint64_t(0x7FFF);
  log_printf("%s: max_minutes=%u video_dur=%u audio_dur=%u next_track_id=%u\n", "setup_moov_at_start",
             m->max_minutes, video_dur, audio_dur, m->next_track_id);
  log_printf("%s: video_frames=%u audio_frames=%u est_size=%u\n", "setup_moov_at_start",
             uint32_t(video > 0xFFFFFFFFull ? 0xFFFFFFFFull : video),
             uint32_t(audio > 0xFFFFFFFFull ? 0xFFFFFFFFull : audio), uint32_t(est));
  return uint32_t(est);
}

constexpr uint64_t kBlock = 512;

uint64_t round_up_block(uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A moov of `size` fits the reserve when it fills it or leaves room for a
// 'free' box (a gap of 1 to 7 bytes cannot be a box); a half of the
// block-aligned form always has its 'free' box after the moov.
bool fits(const muxer* m, uint64_t size) {
  if (m->moov_halves)
    return size + 8 <= m->max_moov_size;
  return size == m->max_moov_size || size + 8 <= m->max_moov_size;
}

// The moov no longer fits: nothing more is written into the reserve. A
// recording's reserve (the block-aligned form) leaves no error: any error
// would stop the recording.
void overflow(muxer* m, const char* when, uint64_t size) {
  log_printf("%s: moov of %llu bytes outgrew its reserve of %u %s\n", "mp4_moov_reserve", (unsigned long long)size,
             m->max_moov_size, when);
  if (!m->moov_halves)
    mp4_set_error(m, MUXER_ERR_OVERFLOW);
  m->moov_interval = 0;
  m->moov_overflow = 1;
}

// ---- the block-aligned form ----------------------------------------------

uint64_t half_at(const muxer* m, int half) { return m->moov_reserve_at + kBlock + uint64_t(half) * m->max_moov_size; }

uint64_t reserve_end(const muxer* m) { return half_at(m, 2); }

void store_be32(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 4; i++)
    p[i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t free_type(const muxer* m) { return (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"); }

// The switch block: a 'free' box of `size` (512, 512 + H, the whole
// reserve, or up to a moov at the reserve's end).
void switch_block(const muxer* m, uint64_t size, uint8_t out[kBlock]) {
  std::memset(out, 0, kBlock);
  store_be32(out, size);
  store_be32(out + 4, free_type(m));
}

// The bits of the streams that exist.
uint8_t present_streams(const muxer* m) {
  return uint8_t(((m->out.file || m->out.fd != -1) ? kSinkMain : 0) | (m->out.mirror ? kSinkMirror : 0));
}

// The bits of the streams that exist and still take bytes.
uint8_t live_streams(const muxer* m) {
  uint8_t s = 0;
  if ((m->out.file || m->out.fd != -1) && !mp4_stream_failed(m, 0))
    s |= kSinkMain;
  if (m->out.mirror && !mp4_stream_failed(m, 1))
    s |= kSinkMirror;
  return s;
}

// A side channel that failed: the stream takes nothing more.
void side_failed(muxer* m, int i, const char* what) {
  m->out.error[i] = errno;
  m->out.failed |= uint8_t(i ? kSinkMirror : kSinkMain);
  log_printf("%s: %s of the %s stream: %s\n", "mp4_moov_reserve", what, i ? "mirror" : "main", strerror(errno));
  mp4_set_error(m, MUXER_ERR_WRITE);
}

bool has_side(const muxer* m) { return m->out.side[0].put != nullptr; }

// Everything the streams took so far onto their medium.
void reserve_sync(muxer* m, uint8_t streams) {
  for (int i = 0; i < 2; i++) {
    const uint8_t bit = i ? kSinkMirror : kSinkMain;
    FILE* f = i ? m->out.mirror : m->out.file;
    if (!(streams & bit) || !(live_streams(m) & bit))
      continue;
    if (f && fflush(f) != 0) {
      side_failed(m, i, "flush");
      continue;
    }
    const MuxSideChannel& side = m->out.side[i];
    if (side.sync && side.sync(side.ctx) != 0)
      side_failed(m, i, "sync");
  }
}

// n bytes at `at` of the streams given: through their side channels, or
// (without them) by moving the streams there and back.
void reserve_put(muxer* m, uint8_t streams, uint64_t at, const uint8_t* bytes, size_t n) {
  streams &= live_streams(m);
  if (!has_side(m)) {
    const uint8_t kept = m->out.failed;
    m->out.failed |= uint8_t(~streams & (kSinkMain | kSinkMirror));
    const uint64_t here = muxer_pos(m);
    muxer_seek(m, at);
    write_n(m, bytes, int64_t(n));
    muxer_seek(m, here);
    m->out.failed = uint8_t(kept | (m->out.failed & streams));
    return;
  }
  for (int i = 0; i < 2; i++) {
    const MuxSideChannel& side = m->out.side[i];
    if ((streams & (i ? kSinkMirror : kSinkMain)) && side.put && side.put(side.ctx, bytes, n, at) != 0)
      side_failed(m, i, "write");
  }
}

// The mdat header's bytes that carry a size: where they go, and how many.
size_t mdat_size_bytes(const Mp4Box* mdat, uint64_t size, uint8_t out[16], uint64_t* at) {
  if (mdat->flags & BOX_LARGE_HEADER) {
    for (int i = 0; i < 8; i++)
      out[i] = uint8_t(size >> (56 - 8 * i));
    *at = mdat->payload_offset - 8;
    return 8;
  }
  if (size <= 0xFFFFFFFFull) {
    store_be32(out, size);
    *at = mdat->payload_offset - 4 - 4;
    return 4;
  }
  // The 'free' box in front becomes the first half of a 64-bit header.
  store_be32(out, 1);
  store_be32(out + 4, mdat->type);
  for (int i = 0; i < 8; i++)
    out[8 + i] = uint8_t((size + 8) >> (56 - 8 * i));
  *at = mdat->payload_offset - 16;
  return 16;
}

// The box header that follows a moov in its image: a 'free' box over the
// rest of its room, the mdat of the samples after it, or none (type 0).
struct Trailer {
  uint64_t size;
  uint32_t type;
};

// The moov (its true size) and its trailer, as they go at `at`; in whole
// blocks when asked (the rest zeros); empty when it could not be made.
std::vector<uint8_t> moov_image(muxer* m, uint64_t at, uint64_t size, Trailer after, bool whole_blocks) {
  const uint64_t n = size + (after.type ? 8 : 0);
  std::vector<uint8_t> image(round_up_block(n) + kBlock, 0);
  const MuxSink kept = m->out;
  const uint64_t pos = m->current_pos, base = m->window_base, high = m->high_water;
  const uint8_t error = m->error;
  m->out = mux_sink_memory(image.data(), uint32_t(image.size()));
  m->window_base = m->current_pos = m->high_water = at;
  m->moov->flags |= BOX_SIZE_DIRTY;
  rwBox(m, m->moov);
  if (after.type) {
    write_u32(m, uint32_t(after.size));
    write_u32(m, after.type);
  }
  const bool ok = m->current_pos == at + n && m->error == error && after.size <= 0xFFFFFFFFull;
  m->out = kept;
  m->current_pos = pos;
  m->window_base = base;
  m->high_water = high;
  m->error = error;
  if (!ok) {
    log_printf("%s: the moov image came out wrong\n", "mp4_moov_reserve");
    return {};
  }
  image.resize(whole_blocks ? round_up_block(n) : n);
  return image;
}

// How a rewrite of the block-aligned form went.
enum class Commit {
  kDone,     // every stream given took it
  kNotMade,  // the moov does not fit, or its image could not be made: nothing written
  kFailed,   // a stream failed on the way (the writer's error is set); the others took it
};

const char* stream_names(uint8_t streams) {
  switch (streams & (kSinkMain | kSinkMirror)) {
    case kSinkMain: return "main";
    case kSinkMirror: return "mirror";
    case kSinkMain | kSinkMirror: return "main and mirror";
    default: return "no";
  }
}

// One rewrite of the block-aligned form (see the top of this file): the
// moov and its trailer at `at`, then the switch to it. A stream that took
// it now keeps the pictures it names.
Commit commit_at(muxer* m, uint8_t streams, uint64_t mdat_size, uint64_t at, Trailer after, bool whole_blocks) {
  const uint64_t size = checkBoxSize(m->moov);
  const std::vector<uint8_t> image = moov_image(m, at, size, after, whole_blocks);
  if (image.empty())
    return Commit::kNotMade;
  reserve_sync(m, streams);
  if (m->mdat) {
    uint8_t header[16];
    uint64_t header_at = 0;
    const size_t n = mdat_size_bytes(m->mdat, mdat_size, header, &header_at);
    reserve_put(m, streams, header_at, header, n);
  }
  reserve_put(m, streams, at, image.data(), image.size());
  reserve_sync(m, streams);
  uint8_t block[kBlock];
  switch_block(m, at - m->moov_reserve_at, block);
  reserve_put(m, streams, m->moov_reserve_at, block, kBlock);
  reserve_sync(m, streams);
  const uint8_t took = streams & live_streams(m);
  if (took)
    m->moov_live_size = size;
  for (int i = 0; i < 2; i++)
    if (took & (i ? kSinkMirror : kSinkMain))
      m->pictures_kept[i] = mp4_video_samples(m);
  if (took == streams)
    return Commit::kDone;
  mp4_set_error(m, MUXER_ERR_WRITE);
  return Commit::kFailed;
}

// The rewrite into the half the switch does not point to. The log names
// only what reached a medium.
Commit commit_halves(muxer* m, uint8_t streams, uint64_t mdat_size) {
  if (!streams)
    return Commit::kFailed;  // every stream failed before (and said so then)
  const uint64_t size = checkBoxSize(m->moov);
  if (!fits(m, size))
    return Commit::kNotMade;
  const int half = 1 - m->moov_active;
  const Trailer rest{(half == 0 ? 2 : 1) * uint64_t(m->max_moov_size) - size, free_type(m)};
  const Commit done = commit_at(m, streams, mdat_size, half_at(m, half), rest, true);
  if (done == Commit::kNotMade)
    return done;
  const uint8_t took = streams & live_streams(m);
  if (took)
    m->moov_active = uint8_t(half);
  if (done == Commit::kDone) {
    log_printf("%s: moov in half %d with %u pictures\n", "mp4_moov_reserve", half, mp4_video_samples(m));
  } else if (took) {
    log_printf("%s: moov in half %d with %u pictures on the %s stream only: the rewrite failed on the %s\n",
               "mp4_moov_reserve", half, mp4_video_samples(m), stream_names(took), stream_names(streams & ~took));
  } else {
    log_printf("%s: the moov rewrite into half %d failed: the %s stream keeps its moov of %u pictures\n",
               "mp4_moov_reserve", half, stream_names(streams), m->pictures_kept[(streams & kSinkMain) ? 0 : 1]);
  }
  return done;
}

// The first moov of a block-aligned reserve: the pad to the next block, the
// switch to half 0, the moov there, and the position after the reserve.
void setup_halves(muxer* m) {
  const uint64_t start = muxer_pos(m);
  uint64_t at = round_up_block(start);
  if (at != start && at - start < 8)
    at += kBlock;
  if (at > start) {
    write_u32(m, uint32_t(at - start));
    write_u32(m, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
    write_n(m, nullptr, int64_t(at - start - 8));
  }
  m->moov_reserve_at = at;
  m->moov_active = 0;
  uint8_t block[kBlock];
  switch_block(m, kBlock, block);
  write_n(m, block, kBlock);
  const uint64_t size = checkBoxSize(m->moov);
  const Trailer rest{2 * uint64_t(m->max_moov_size) - size, free_type(m)};
  const std::vector<uint8_t> image = moov_image(m, half_at(m, 0), size, rest, true);
  write_n(m, image.data(), int64_t(image.size()));
  m->moov_live_size = size;
  // The rest of the reserve lies inside 'free' boxes: it is passed over.
  muxer_seek(m, reserve_end(m));
}

// The sound held for the interleave goes to the mdat now.
void write_held_sound(muxer* m) {
  for (uint32_t id = 1; m->track && id < m->next_track_id; id++)
    if (m->track[id - 1].handler_type == T("soun"))
      mp4_flush_interleave(m, id);
}

// The moov as a file cut after this rewrite plays it: a recording's with
// its held sound written and its tracks ending together, every one with
// its durations and edit list as far as it goes. The tables are whole
// again when it ends.
class InterimMoov {
 public:
  explicit InterimMoov(muxer* m) {
    if (m->moov_halves) {
      write_held_sound(m);
      mp4_cut_to_common_end(m->moov, kMp4MostPicturesHeldMs, cuts_);
    }
    if (mp4_interim_durations(m->moov) != 0)
      log_printf("%s: an edit list could not grow\n", "mp4_moov_reserve");
    m->moov_fixed_size = 0;  // an edit or a 64-bit duration may have changed its size
  }
  ~InterimMoov() { mp4_cut_restore(cuts_); }
  InterimMoov(const InterimMoov&) = delete;
  InterimMoov& operator=(const InterimMoov&) = delete;

 private:
  std::vector<TrakCut> cuts_;
};

// Flushes the streams so that what was rewritten reaches the file.
void flush_streams(muxer* m) {
  if (m->out.file && !mp4_stream_failed(m, 0))
    fflush(m->out.file);
  if (m->out.mirror && !mp4_stream_failed(m, 1))
    fflush(m->out.mirror);
}

// The moov written into the reserve declares the reserve's size (the tree's
// edits, such as a stco turned co64, change its recorded size).
void claim_reserve(muxer* m) {
  m->moov->size = m->max_moov_size;
  m->moov->flags &= uint8_t(~BOX_SIZE_DIRTY);
}

// The mdat's size as it stands and the moov into the reserve; the writer
// then goes on where it was. The node keeps its size and header form (a
// 64-bit header absorbs the 'free' box in front again at finish).
void rewrite_reserve(muxer* m) {
  if (m->moov_halves) {
    // A failed rewrite has set the writer's error: the caller of the
    // sample's write learns of it.
    commit_halves(m, live_streams(m), m->mdat ? m->mdat->size : 0);
    return;
  }
  uint64_t here = muxer_pos(m);
  if (m->mdat) {
    const uint64_t size = m->mdat->size;
    const uint8_t flags = m->mdat->flags;
    updateBoxSize(m, m->mdat);
    m->mdat->size = size;
    m->mdat->flags = flags;
  }
  muxer_seek(m, m->moov_reserve_at);
  claim_reserve(m);
  rwBox(m, m->moov);
  muxer_seek(m, here);
  flush_streams(m);
}

}  // namespace

void mp4_set_moov_max_duration(muxer* m, uint32_t max_minutes, uint32_t interval_seconds) {
  if (!m)
    return;
  m->max_minutes = max_minutes;
  const uint64_t interval = uint64_t(interval_seconds) * 90000;
  m->moov_interval = max_minutes ? uint32_t(interval > 0xFFFFFFFFull ? 0xFFFFFFFFull : interval) : 0;
  log_printf("%s: max_minutes=%u interval_seconds=%u\n", "mp4_set_moov_max_duration", max_minutes, interval_seconds);
}

void mp4_set_moov_reserve(muxer* m, uint32_t bytes, uint32_t interval_ticks) {
  if (!m)
    return;
  m->max_moov_size = bytes;
  m->moov_interval = interval_ticks;
}

void mp4_set_moov_reserve_halves(muxer* m, int on) {
  if (m)
    m->moov_halves = on ? 1 : 0;
}

void mp4_set_moov_reserve_cap(muxer* m, uint64_t bytes) {
  if (m)
    m->moov_reserve_cap = bytes;
}

void mp4_set_side_channel(muxer* m, int mirror, const MuxSideChannel& side) {
  if (m)
    m->out.side[mirror ? 1 : 0] = side;
}

void mp4_moov_reserve_setup(muxer* m) {
  if (m->max_minutes)
    m->max_moov_size = reserve_size(m);
  if (m->moov_halves) {
    const uint64_t cap = m->moov_reserve_cap;
    if (cap && uint64_t(m->max_moov_size) * 2 + kBlock > cap)
      m->max_moov_size = uint32_t(cap > kBlock ? (cap - kBlock) / 2 : 0);
    // The room of a half is a whole number of blocks.
    m->max_moov_size = uint32_t(m->max_moov_size / kBlock * kBlock);
  }
  if (!m->max_moov_size || !m->moov) {
    m->moov_interval = 0;
    return;
  }
  const uint64_t size = checkBoxSize(m->moov);
  if (!fits(m, size)) {
    log_printf("%s: moov of %llu bytes does not fit a reserve of %u; none made\n", "mp4_moov_reserve",
               (unsigned long long)size, m->max_moov_size);
    m->max_moov_size = 0;
    m->moov_interval = 0;
    return;
  }
  m->moov_overflow = 0;
  // A recording's reserve is rewritten with its first picture already, so
  // a file cut in its first seconds still plays that far.
  m->moov_countdown = m->moov_halves ? 0 : m->moov_interval;
  if (m->moov_halves) {
    setup_halves(m);
    return;
  }
  m->moov_reserve_at = muxer_pos(m);
  claim_reserve(m);
  rwBox(m, m->moov);
}

void mp4_moov_reserve_tick(muxer* m, uint32_t duration) {
  if (!m->moov_reserve_at || !m->moov_interval || m->moov_overflow)
    return;
  if (m->moov_countdown <= duration) {
    const InterimMoov interim(m);
    const uint64_t size = checkBoxSize(m->moov);
    if (!fits(m, size)) {
      overflow(m, "while recording", size);
      return;
    }
    rewrite_reserve(m);
    // The block-aligned form checks each rewrite's fit itself: it rewrites
    // as long as the moov fits a half.
    if (!m->moov_halves && (uint64_t(m->max_moov_size) - size) * 10 < m->moov_interval) {
      // Too little room left for another interval: the moov goes after the mdat.
      log_printf("%s: reserve nearly full (%llu of %u bytes), rewrites stop\n", "mp4_moov_reserve",
                 (unsigned long long)size, m->max_moov_size);
      m->moov_overflow = 1;
      m->moov_interval = 0;
      return;
    }
    // The next rewrite: whole intervals on until past this sample.
    const uint64_t steps = (uint64_t(duration) - m->moov_countdown) / m->moov_interval + 1;
    m->moov_countdown = uint32_t(m->moov_countdown + steps * m->moov_interval - duration);
    return;
  }
  m->moov_countdown -= duration;
}

uint64_t mp4_moov_reserve_fit(muxer* m) {
  if (!m || !m->moov_reserve_at || !m->max_moov_size || !m->moov || m->moov_overflow)
    return 0;
  if (!fits(m, checkBoxSize(m->moov)))
    return 0;
  claim_reserve(m);
  return m->moov_reserve_at;
}

uint64_t mp4_moov_reserve_place(muxer* m, uint64_t after_mdat) {
  if (!m->moov_reserve_at || !m->max_moov_size || !m->moov)
    return after_mdat;
  const uint64_t size = checkBoxSize(m->moov);
  log_printf("max_moov_size=%u moov_interval=%u moov->size=%llu\n", m->max_moov_size, m->moov_interval,
             (unsigned long long)size);
  if (!m->moov_overflow && !fits(m, size))
    overflow(m, "at finish", size);
  if (m->moov_halves) {
    if (!m->moov_overflow && commit_halves(m, live_streams(m), m->mdat ? m->mdat->size : 0) != Commit::kNotMade)
      return kMoovPlaced;
    m->moov_overflow = 1;
    m->moov->flags |= BOX_SIZE_DIRTY;
    return after_mdat;
  }
  if (!m->moov_overflow) {
    claim_reserve(m);
    return m->moov_reserve_at;
  }
  // The reserve becomes one 'free' box; the moov goes after the mdat.
  const uint64_t here = muxer_pos(m);
  muxer_seek(m, m->moov_reserve_at);
  write_u32(m, m->max_moov_size);
  write_u32(m, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
  write_n(m, nullptr, int64_t(m->max_moov_size) - 8);
  muxer_seek(m, here);
  m->moov->flags |= BOX_SIZE_DIRTY;
  return after_mdat;
}

int mp4_moov_reserve_commit(muxer* m, uint8_t streams, uint64_t mdat_size) {
  if (!m || !m->moov_halves || !m->moov_reserve_at || !m->moov)
    return -1;
  switch (commit_halves(m, streams, mdat_size)) {
    case Commit::kDone: return 0;
    case Commit::kNotMade: return -1;
    case Commit::kFailed: break;
  }
  return -2;
}

uint32_t mp4_video_samples(const muxer* m) {
  if (!m || !m->moov)
    return 0;
  for (const Mp4Box* trak = m->moov->first_child; trak; trak = trak->next_sibling) {
    const Mp4Box* stbl = trak->type == T("trak") ? box_find_path(trak, {T("mdia"), T("minf"), T("stbl")}) : nullptr;
    if (!stbl || !box_find_child(stbl, T("stss")))
      continue;
    const Mp4Box* stsz = box_find_child(stbl, T("stsz"));
    return stsz && stsz->record_kind != BOX_RECORD_PLAIN ? box_as<BoxTable>(stsz)->count : 0;
  }
  return 0;
}

uint32_t mp4_pictures_cut_off(const muxer* m) { return m ? m->pictures_cut_off : 0; }

void mp4_moov_reserve_release(muxer* m) {
  if (!m || !m->moov_halves || !m->moov_reserve_at || !m->moov_overflow)
    return;
  // The moov after the mdat is on the medium before the reserve is given up.
  const uint8_t streams = live_streams(m);
  reserve_sync(m, streams);
  uint8_t block[kBlock];
  switch_block(m, reserve_end(m) - m->moov_reserve_at, block);
  reserve_put(m, streams, m->moov_reserve_at, block, kBlock);
  reserve_sync(m, streams);
}

// ---- giving the reserve back ---------------------------------------------

namespace {

// A finished file keeps at most this share of itself as reserve it did not
// need: more is given back.
constexpr uint64_t kReserveShare = 32;

// Bytes copied at a time while the last samples move.
constexpr size_t kCopyPiece = 256 * 1024;

// n bytes at `at` read back from the first of the streams given.
bool read_back(muxer* m, uint8_t streams, uint64_t at, uint8_t* bytes, size_t n) {
  const int i = (streams & kSinkMain) ? 0 : 1;
  const MuxSideChannel& side = m->out.side[i];
  if (side.get)
    return side.get(side.ctx, bytes, n, at) == 0;
  FILE* f = i ? m->out.mirror : m->out.file;
  const int fd = f ? pf_fileno(f) : m->out.fd;
  if (fd < 0 || lseek(fd, off_t(at), SEEK_SET) < 0)
    return false;
  while (n > 0) {
    const ssize_t r = pf_read(fd, bytes, n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return false;
    bytes += r;
    n -= size_t(r);
  }
  return true;
}

// The streams end at `end`: what they hold is on the medium (synced), so
// each is cut there (through its side channel: the mark, then abandon).
void cut_streams(muxer* m, uint8_t streams, uint64_t end) {
  for (int i = 0; i < 2; i++) {
    if (!(streams & (i ? kSinkMirror : kSinkMain)))
      continue;
    const MuxSideChannel& side = m->out.side[i];
    if (side.mark && side.abandon) {
      side.mark(side.ctx, end);
      side.abandon(side.ctx);
      continue;
    }
    FILE* f = i ? m->out.mirror : m->out.file;
    const int fd = f ? pf_fileno(f) : m->out.fd;
    if (fd < 0 || pf_ftruncate(fd, off_t(end)) != 0)
      log_printf("%s: cannot cut the %s stream at %llu\n", "mp4_moov_reserve", i ? "mirror" : "main",
                 (unsigned long long)end);
  }
}

// The bytes [from, end) of the file copied to `to` in every stream given;
// false when one could not be read or written.
bool copy_bytes(muxer* m, uint8_t streams, uint64_t from, uint64_t end, uint64_t to) {
  std::vector<uint8_t> piece(std::min<uint64_t>(end - from, kCopyPiece));
  for (uint64_t at = from; at < end;) {
    const size_t n = size_t(std::min<uint64_t>(piece.size(), end - at));
    if (!read_back(m, streams, at, piece.data(), n)) {
      log_printf("%s: cannot read back %zu bytes at %llu: %s\n", "mp4_moov_reserve", n, (unsigned long long)at,
                 strerror(errno));
      return false;
    }
    reserve_put(m, streams, to + (at - from), piece.data(), n);
    if ((live_streams(m) & streams) != streams)
      return false;
    at += n;
  }
  return true;
}

uint32_t trak_count(const Mp4Box* moov) {
  uint32_t n = 0;
  for (const Mp4Box* c = moov->first_child; c; c = c->next_sibling)
    n += c->type == T("trak");
  return n;
}

// Whether the moov the switch points to (with the 'free' header after it)
// reaches `at`.
bool live_moov_reaches(const muxer* m, uint64_t at) {
  return half_at(m, m->moov_active) + m->moov_live_size + 8 > at;
}

// The finished moov once more, at the very end of the reserve (first into
// the other half when the one it is in reaches there): the room after the
// switch block is then one piece. false when it could not be written.
bool moov_to_reserve_end(muxer* m, uint8_t streams) {
  const uint64_t at = reserve_end(m) - checkBoxSize(m->moov);
  if (live_moov_reaches(m, at) &&
      (commit_halves(m, streams, m->mdat->size) != Commit::kDone || live_moov_reaches(m, at)))
    return false;
  return commit_at(m, streams, m->mdat->size, at, Trailer{0, 0}, false) == Commit::kDone;
}

// Where the moved samples go and what is left of the file.
struct GiveBack {
  uint64_t moov_at;    // the moov that names them: right after the switch block
  uint64_t moov_room;  // the most that moov can take (a split chunk per trak more)
  uint64_t data_at;    // the samples moved, behind its mdat's header
  uint64_t from;       // the samples from here to the end of the data move
  uint64_t data_end;
  bool whole;          // every sample moves: the file ends with them
};

// The move, when there is room for it; false when there is none.
bool plan_give_back(muxer* m, GiveBack& g) {
  const uint64_t live_at = reserve_end(m) - m->moov_live_size;
  g.moov_at = m->moov_reserve_at + kBlock;
  g.moov_room = m->moov_live_size + 32 * uint64_t(trak_count(m->moov));
  g.data_at = g.moov_at + g.moov_room + 8;
  g.data_end = m->mdat->payload_offset - 8 + m->mdat->size;
  if (g.data_at + 8 >= live_at)
    return false;
  // Every sample moves when they fit with a 'free' box after them (over
  // the rest of the old file until it is cut).
  const uint64_t room = live_at - g.data_at;
  g.whole = g.data_end - m->mdat->payload_offset + 8 <= room;
  g.from = g.whole ? m->mdat->payload_offset : mp4_tail_start(m->moov, g.data_end, room);
  return g.from < g.data_end;
}

// The moov that names the moved samples and the mdat around them (with the
// 'free' box after them when all moved), put behind the switch; false when
// it could not be made or written.
bool write_moved(muxer* m, uint8_t streams, const GiveBack& g) {
  const uint64_t size = checkBoxSize(m->moov);
  if (size > g.moov_room) {
    log_printf("%s: the moov of the moved samples takes %llu bytes, not %llu\n", "mp4_moov_reserve",
               (unsigned long long)size, (unsigned long long)g.moov_room);
    return false;
  }
  const uint64_t moved_end = g.data_at + (g.data_end - g.from);
  const uint64_t mdat_end = g.whole ? moved_end : reserve_end(m);
  std::vector<uint8_t> image =
      moov_image(m, g.moov_at, size, Trailer{mdat_end - (g.moov_at + size), T("mdat")}, false);
  if (image.empty())
    return false;
  image.resize(g.data_at - g.moov_at, 0);  // the mdat's bytes up to the samples: zeros
  reserve_put(m, streams, g.moov_at, image.data(), image.size());
  if (g.whole) {
    uint8_t rest[8];
    store_be32(rest, g.data_end - moved_end);
    store_be32(rest + 4, free_type(m));
    reserve_put(m, streams, moved_end, rest, sizeof rest);
  }
  reserve_sync(m, streams);
  return live_streams(m) == streams;
}

// The switch turns to the moov of the moved samples; the mdat they left
// ends where they began, and the file there (when all moved: after them).
// The end of the file, or 0 when a stream failed on the way.
uint64_t turn_and_cut(muxer* m, uint8_t streams, const GiveBack& g) {
  uint8_t block[kBlock];
  switch_block(m, kBlock, block);
  reserve_put(m, streams, m->moov_reserve_at, block, kBlock);
  reserve_sync(m, streams);
  if (!g.whole) {
    uint8_t size[4];
    store_be32(size, g.from - (m->mdat->payload_offset - 8));
    reserve_put(m, streams, m->mdat->payload_offset - 8, size, sizeof size);
    reserve_sync(m, streams);
  }
  if (live_streams(m) != streams)
    return 0;
  const uint64_t end = g.whole ? g.data_at + (g.data_end - g.from) : g.from;
  cut_streams(m, streams, end);
  return end;
}

}  // namespace

void mp4_moov_reserve_give_back(muxer* m) {
  if (!m || !m->moov_halves || !m->moov_reserve_at || m->moov_overflow || !m->moov || !m->mdat ||
      (m->mdat->flags & BOX_LARGE_HEADER))
    return;
  const uint8_t streams = live_streams(m);
  const uint64_t data_end = m->mdat->payload_offset - 8 + m->mdat->size;
  const uint64_t unused = reserve_end(m) - m->moov_reserve_at - m->moov_live_size;
  if (!streams || streams != present_streams(m) || data_end > 0xFFFFFFFFull || unused * kReserveShare <= data_end)
    return;
  GiveBack g{};
  if (!moov_to_reserve_end(m, streams) || !plan_give_back(m, g))
    return;
  // The switch points to the moov at the end until the moved samples and
  // their moov are on the medium: they lie inside its 'free' box.
  if (!copy_bytes(m, streams, g.from, g.data_end, g.data_at))
    return;
  if (mp4_move_tail(m->moov, g.from, g.data_at) != 0) {
    log_printf("%s: no memory to move the samples\n", "mp4_moov_reserve");
    return;
  }
  if (!write_moved(m, streams, g))
    return;
  if (const uint64_t end = turn_and_cut(m, streams, g))
    log_printf("%s: %llu bytes of the reserve given back, %llu bytes of samples moved, the file ends at %llu\n",
               "mp4_moov_reserve", (unsigned long long)(data_end - end), (unsigned long long)(g.data_end - g.from),
               (unsigned long long)end);
}
