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
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/byte_order.h"
#include "core/log.h"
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

// The switch block: a 'free' box of `size` (512, 512 + H, or the whole reserve).
void switch_block(const muxer* m, uint64_t size, uint8_t out[kBlock]) {
  std::memset(out, 0, kBlock);
  store_be32(out, size);
  store_be32(out + 4, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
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

// The moov (its true size) and a 'free' box of free_size after it, as they
// go at `at`, in whole blocks; empty when it could not be made.
std::vector<uint8_t> moov_image(muxer* m, uint64_t at, uint64_t size, uint64_t free_size) {
  std::vector<uint8_t> image(round_up_block(size + 8) + kBlock, 0);
  const MuxSink kept = m->out;
  const uint64_t pos = m->current_pos, base = m->window_base, high = m->high_water;
  const uint8_t error = m->error;
  m->out = mux_sink_memory(image.data(), uint32_t(image.size()));
  m->window_base = m->current_pos = m->high_water = at;
  m->moov->flags |= BOX_SIZE_DIRTY;
  rwBox(m, m->moov);
  write_u32(m, uint32_t(free_size));
  write_u32(m, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
  const bool ok = m->current_pos == at + size + 8 && m->error == error;
  m->out = kept;
  m->current_pos = pos;
  m->window_base = base;
  m->high_water = high;
  m->error = error;
  if (!ok) {
    log_printf("%s: the moov image came out wrong\n", "mp4_moov_reserve");
    return {};
  }
  image.resize(round_up_block(size + 8));
  return image;
}

// The samples of the (first) track with a sync table: the pictures.
uint32_t video_samples(const muxer* m) {
  for (const Mp4Box* trak = m->moov->first_child; trak; trak = trak->next_sibling) {
    const Mp4Box* stbl = trak->type == T("trak") ? box_find_path(trak, {T("mdia"), T("minf"), T("stbl")}) : nullptr;
    if (!stbl || !box_find_child(stbl, T("stss")))
      continue;
    const Mp4Box* stsz = box_find_child(stbl, T("stsz"));
    return stsz && stsz->record_kind != BOX_RECORD_PLAIN ? box_as<BoxTable>(stsz)->count : 0;
  }
  return 0;
}

// The rewrite of the block-aligned form (see the top of this file); false
// when the moov does not fit a half or its image could not be made.
bool commit_halves(muxer* m, uint8_t streams, uint64_t mdat_size) {
  const uint64_t size = checkBoxSize(m->moov);
  if (!fits(m, size))
    return false;
  const int half = 1 - m->moov_active;
  const uint64_t at = half_at(m, half);
  const std::vector<uint8_t> image = moov_image(m, at, size, (half == 0 ? 2 : 1) * uint64_t(m->max_moov_size) - size);
  if (image.empty())
    return false;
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
  switch_block(m, kBlock + uint64_t(half) * m->max_moov_size, block);
  reserve_put(m, streams, m->moov_reserve_at, block, kBlock);
  reserve_sync(m, streams);
  m->moov_active = uint8_t(half);
  log_printf("%s: moov in half %d with %u pictures\n", "mp4_moov_reserve", half, video_samples(m));
  return true;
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
  const std::vector<uint8_t> image = moov_image(m, half_at(m, 0), size, 2 * uint64_t(m->max_moov_size) - size);
  write_n(m, image.data(), int64_t(image.size()));
  // The rest of the reserve lies inside 'free' boxes: it is passed over.
  muxer_seek(m, reserve_end(m));
}

// Track and movie durations as far as the recording goes, for a moov
// rewritten while it grows (the timescales stay: finishing re-times).
void interim_durations(Mp4Box* moov) {
  Mp4Box* mvhd_node = box_find_child(moov, T("mvhd"));
  if (!mvhd_node)
    return;
  auto* mvhd = box_as<BoxMvhd>(mvhd_node);
  uint64_t longest = 0;
  for (Mp4Box* trak = moov->first_child; trak; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    Mp4Box* tkhd_node = box_find_child(trak, T("tkhd"));
    Mp4Box* mdhd_node = box_find_path(trak, {T("mdia"), T("mdhd")});
    if (!tkhd_node || !mdhd_node || !box_as<BoxMdhd>(mdhd_node)->timescale)
      continue;
    const auto* mdhd = box_as<BoxMdhd>(mdhd_node);
    unsigned __int128 d = (unsigned __int128)mvhd->timescale * mdhd->duration + mdhd->timescale / 2;
    uint64_t duration = uint64_t(d / mdhd->timescale);
    box_as<BoxTkhd>(tkhd_node)->duration = duration;
    if (duration > longest)
      longest = duration;
  }
  mvhd->duration = longest;
}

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
    interim_durations(m->moov);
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
    if (!m->moov_overflow && commit_halves(m, live_streams(m), m->mdat ? m->mdat->size : 0))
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
  return commit_halves(m, streams, mdat_size) ? 0 : -1;
}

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
