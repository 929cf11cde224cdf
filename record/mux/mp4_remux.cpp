// Remux, fragments and the buffered mdat reader.
//
// The remux pairs: the defragmenter turns a fragmented stream read from
// memory windows into a plain file, the fragmenter a plain file into moof
// and mdat boxes written into memory windows. Samples keep the bytes their
// file stored (the writer's tracks are marked length-prefixed) and their key
// flags (from the trun sample flags, or from the source's stss).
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

template <typename R>
R* own_child(const Mp4Box* parent, uint32_t type) {
  Mp4Box* b = box_find_child(parent, type);
  return b && b->record_kind == BOX_RECORD_OWN ? box_as<R>(b) : nullptr;
}

// The record of the track with this tkhd track_ID, or none.
MuxerTrack* track_by_id(muxer* m, uint32_t track_id) {
  for (uint32_t i = 0; m->track && i + 1 < m->next_track_id; i++) {
    const auto* tkhd = own_child<BoxTkhd>(m->track[i].trak, T("tkhd"));
    if (tkhd && tkhd->track_id == track_id)
      return &m->track[i];
  }
  return nullptr;
}

void drop_track_table(muxer* m) {
  if (!m->track)
    return;
  for (uint32_t i = 0; i + 1 < m->next_track_id; i++)
    std::free(m->track[i].held);
  std::free(m->track);
  m->track = nullptr;
  m->next_track_id = 1;
}

// A record per trak of the moov (in trak order); false when none can be had.
bool make_track_table(muxer* m) {
  uint32_t traks = 0;
  for (const Mp4Box* c = m->moov->first_child; c; c = c->next_sibling)
    traks += c->type == T("trak");
  m->track = static_cast<MuxerTrack*>(std::calloc(traks ? traks : 1, sizeof(MuxerTrack)));
  if (!m->track) {
    log_printf("%s: failed to alloc mux->track for %d tracks\n", "init_timestamps", int(traks));
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return false;
  }
  uint32_t n = 0;
  for (Mp4Box* trak = m->moov->first_child; trak; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    MuxerTrack& t = m->track[n++];
    t.trak = trak;
    const Mp4Box* mdia = box_find_child(trak, T("mdia"));
    if (const auto* mdhd = own_child<BoxMdhd>(mdia, T("mdhd")))
      t.timescale = mdhd->timescale;
    if (const auto* hdlr = own_child<BoxHdlr>(mdia, T("hdlr")))
      t.handler_type = hdlr->handler_type;
  }
  m->next_track_id = n + 1;
  return true;
}

// A moof's sample durations added to the fragment times of their tracks.
void add_fragment_times(muxer* m, const Mp4Box* moof) {
  for (const Mp4Box* traf = moof->first_child; traf; traf = traf->next_sibling) {
    if (traf->type != T("traf"))
      continue;
    const auto* tfhd = own_child<BoxTfhd>(traf, T("tfhd"));
    MuxerTrack* t = tfhd ? track_by_id(m, tfhd->track_id) : nullptr;
    if (!t)
      continue;
    for (const Mp4Box* trun = traf->first_child; trun; trun = trun->next_sibling) {
      if (trun->type != T("trun") || trun->record_kind != BOX_RECORD_OWN)
        continue;
      const auto* table = box_as<BoxTable>(trun);
      const auto* e = static_cast<const TrunEntry*>(table->entries);
      // Each entry's duration is its own, else the tfhd's default, else the trex's.
      for (uint32_t i = 0; e && i < table->count; i++)
        t->fragment_time += e[i].duration;
    }
    t->running_time = t->fragment_time;
  }
}

}  // namespace

void init_timestamps(muxer* m) {
  if (!m->moov) {
    log_printf("%s: failed to find moov\n", "init_timestamps");
    return;
  }
  const auto* mvhd = own_child<BoxMvhd>(m->moov, T("mvhd"));
  if (!mvhd) {
    log_printf("%s: failed to find mvhd\n", "init_timestamps");
    return;
  }
  if (!m->track && !make_track_table(m))
    return;
  if (const Mp4Box* mvex = box_find_child(m->moov, T("mvex")))
    for (const Mp4Box* x = mvex->first_child; x; x = x->next_sibling)
      if (x->type == T("trex") && x->record_kind == BOX_RECORD_OWN)
        if (MuxerTrack* t = track_by_id(m, box_as<BoxTrex>(x)->track_id))
          t->default_duration = box_as<BoxTrex>(x)->default_sample_duration;
  // A track delayed by an empty edit (in the movie's timescale) starts
  // that much later, in its own timescale.
  for (uint32_t i = 0; i + 1 < m->next_track_id; i++) {
    MuxerTrack& t = m->track[i];
    const Mp4Box* elst = box_find_path(t.trak, {T("edts"), T("elst")});
    if (elst && elst->record_kind == BOX_RECORD_OWN)
      if (const uint64_t delay = mp4_trak_start_delay(t.trak, mvhd->timescale, t.timescale))
        t.running_time = t.fragment_time = delay;
  }
}

int mp4_get_mdat(muxer* m, uint8_t** out, uint32_t* out_length) {
  if (!m || !mp4_is_reader(m) || !m->out.dest || !out || !out_length) {
    fprintf(stderr, "%s: src is not a buffered reader muxer\n", "mp4_get_mdat");
    return -1;
  }
  const uint64_t window_end = m->window_base + m->out.cap;
  while (!(m->flags & MUXER_EOF) && muxer_pos(m) >= m->window_base && muxer_pos(m) < window_end &&
         window_end - muxer_pos(m) >= 8) {
    const uint64_t start = muxer_pos(m);
    const uint8_t* h = m->out.dest + (start - m->window_base);
    if (load_be32(h + 4) == T("mdat")) {
      // The payload as far as it lies in the window; the reader goes on after it.
      uint64_t size = load_be32(h);
      uint64_t header = 8;
      if (size == 1) {
        if (window_end - start < 16)
          break;
        size = load_be64(h + 8);
        header = 16;
      } else if (size == 0) {
        size = window_end - start;  // to the end of the input
      }
      if (size < header)
        break;
      const uint64_t end = size > window_end - start ? window_end : start + size;
      *out = m->out.dest + (start + header - m->window_base);
      *out_length = uint32_t(end - start - header);
      muxer_seek(m, end);
      return 0;
    }
    Mp4Box* box = rwBox(m, nullptr);
    if (!box)
      return -1;
    if (box->type == T("moov")) {
      drop_track_table(m);  // its records point into the old moov
      box_free(m->moov);
      m->moov = box;
      init_timestamps(m);
      continue;
    }
    if (box->type == T("moof") && m->track)
      add_fragment_times(m, box);
    box_free(box);
  }
  return -1;
}


// ---------------------------------------------------------------------------
// Remux pairs

namespace {

constexpr uint32_t kMaxChain = 500;         // mdats read and not yet claimed by a moof
constexpr uint32_t kMaxTrackId = 255;       // track ids a pair's track table takes
constexpr uint32_t kMaxPending = 1u << 20;  // samples waiting for their mdat
constexpr uint32_t kSyncFlags = 0x02000000;     // sample_depends_on 2: a sync sample
constexpr uint32_t kNonSyncFlags = 0x01010000;  // depends on others, sample_is_non_sync_sample
constexpr uint32_t kNonSyncBit = 0x00010000;

muxer* pair_writer(muxer* m) { return mp4_is_reader(m) ? m->linked : m; }

bool remuxable(const muxer* m) { return m && m->linked && mp4_is_reader(m) != mp4_is_reader(m->linked); }

// Whether a node read from a file carries nothing to write again: a box of
// an unknown type (its content was not kept), padding, or data not loaded.
// Its declared size may be anything the file said.
bool nothing_to_rewrite(const Mp4Box* b) {
  const uint32_t t = b->type;
  if (b->record_kind == BOX_RECORD_PLAIN || t == T("free") || t == T("skip") || t == T("wide") || t == T("mdat"))
    return true;
  return t == T("data") && !box_as<BoxPayload>(b)->payload;
}

// A tree read from a file, made ready to be written: what carries nothing
// goes, and every other node gets its true size when written.
void prepare_rewrite(Mp4Box* parent) {
  for (Mp4Box* b = parent->first_child; b;) {
    Mp4Box* next = b->next_sibling;
    if (nothing_to_rewrite(b)) {
      box_free(b);
    } else {
      b->flags |= BOX_SIZE_DIRTY;
      prepare_rewrite(b);
    }
    b = next;
  }
  parent->flags |= BOX_SIZE_DIRTY;
}

// A track's handler name, as much as its record keeps.
void copy_name(MuxerTrack& t, const char* name) {
  const size_t n = strnlen(name, sizeof t.name_copy - 1);
  std::memcpy(t.name_copy, name, n);
  t.name_copy[n] = 0;
}

uint32_t trak_id(const Mp4Box* trak) {
  const auto* tkhd = own_child<BoxTkhd>(trak, T("tkhd"));
  return tkhd ? tkhd->track_id : 0;
}

Mp4Box* stbl_of(const Mp4Box* trak) { return box_find_path(trak, {T("mdia"), T("minf"), T("stbl")}); }

BoxTable* own_table(const Mp4Box* stbl, uint32_t type) { return own_child<BoxTable>(stbl, type); }

// Entries of a table that were really read.
uint32_t entries_read(const BoxTable* t, size_t entry_bytes) {
  if (!t || !t->entries)
    return 0;
  const uint64_t cap = t->alloc / entry_bytes;
  return t->count < cap ? t->count : uint32_t(cap);
}

// The sample tables of a trak emptied: its samples are described elsewhere
// (fragments), or are about to be written anew (a plain file).
void empty_sample_tables(Mp4Box* trak) {
  Mp4Box* stbl = stbl_of(trak);
  for (Mp4Box* c = stbl ? stbl->first_child : nullptr; c; c = c->next_sibling) {
    if (c->record_kind != BOX_RECORD_OWN && c->record_kind != BOX_RECORD_BUILT)
      continue;
    const uint32_t t = c->type;
    if (t == T("stts") || t == T("ctts") || t == T("stss") || t == T("stsc") || t == T("stsz") || t == T("stz2") ||
        t == T("stco") || t == T("co64") || t == T("sbgp")) {
      auto* table = box_as<BoxTable>(c);
      table->count = 0;
      table->sample_size = 0;
      table->chunk_count = 0;
      table->next_offset = 0;
    }
  }
}

// A record per track id of the moov's usable traks (ids 1 to 255), for a
// pair's writer: kind, sample entry, timescale and default duration (from
// the trex); its samples come as a file stores them. next_track_id follows
// the largest id. false when memory fails (error 2).
bool make_pair_writer_table(muxer* w, Mp4Box* moov) {
  drop_track_table(w);
  uint32_t max_id = 0;
  for (const Mp4Box* trak = moov->first_child; trak; trak = trak->next_sibling) {
    const uint32_t id = trak->type == T("trak") ? trak_id(trak) : 0;
    if (id > kMaxTrackId)
      log_printf("%s: track id %u is not taken\n", "mp4_remux", id);
    else if (id > max_id)
      max_id = id;
  }
  if (!max_id)
    return true;
  w->track = static_cast<MuxerTrack*>(std::calloc(max_id, sizeof(MuxerTrack)));
  if (!w->track) {
    mp4_set_error(w, MUXER_ERR_NOMEM);
    return false;
  }
  w->next_track_id = max_id + 1;
  const Mp4Box* mvex = box_find_child(moov, T("mvex"));
  for (Mp4Box* trak = moov->first_child; trak; trak = trak->next_sibling) {
    const uint32_t id = trak->type == T("trak") ? trak_id(trak) : 0;
    if (!id || id > kMaxTrackId || w->track[id - 1].handler_type)
      continue;  // none, or a second trak of that id
    const Mp4Box* mdia = box_find_child(trak, T("mdia"));
    const auto* mdhd = own_child<BoxMdhd>(mdia, T("mdhd"));
    const auto* hdlr = own_child<BoxHdlr>(mdia, T("hdlr"));
    const Mp4Box* stsd = box_find_child(stbl_of(trak), T("stsd"));
    if (!mdhd || !hdlr || !stsd || !stsd->first_child)
      continue;
    MuxerTrack& t = w->track[id - 1];
    t.handler_type = hdlr->handler_type;
    copy_name(t, hdlr->name);
    t.sample_entry_type = stsd->first_child->type;
    t.timescale = mdhd->timescale;
    t.length_prefixed = 1;
    t.trak = trak;
    for (const Mp4Box* x = mvex ? mvex->first_child : nullptr; x; x = x->next_sibling)
      if (x->type == T("trex") && x->record_kind == BOX_RECORD_OWN && box_as<BoxTrex>(x)->track_id == id) {
        t.default_duration = box_as<BoxTrex>(x)->default_sample_duration;
        t.default_sample_size = box_as<BoxTrex>(x)->default_sample_size;
        t.default_sample_flags = box_as<BoxTrex>(x)->default_sample_flags;
      }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Defragmenter

// The mdat chain: the mdats read since the last moof, children of one holder
// node. Each one's payload_size is what can be taken from it: its loaded
// payload (window input), or its extent in the input (stream input).
uint32_t chain_length(const muxer* r) {
  uint32_t n = 0;
  for (const Mp4Box* c = r->mdat ? r->mdat->first_child : nullptr; c; c = c->next_sibling)
    n++;
  return n;
}

void chain_clear(muxer* r) {
  while (r->mdat && r->mdat->first_child)
    box_free(r->mdat->first_child);
}

bool chain_add(muxer* r, Mp4Box* mdat) {
  if (!r->mdat)
    r->mdat = box_new(sizeof(BoxPayload), T("mdat"), 8);
  if (chain_length(r) >= kMaxChain) {
    log_printf("%s: %u mdats without a moof\n", "mp4_remux", chain_length(r));
    mp4_set_error(r, MUXER_ERR_NO_MDAT);
    box_free(mdat);
    return false;
  }
  auto* p = box_as<BoxPayload>(mdat);
  if (!p->payload) {
    // Stream input: the extent the reader passed over (clamped to the input).
    const uint64_t end = muxer_pos(r);
    p->payload_size = end > mdat->payload_offset ? end - mdat->payload_offset : 0;
  }
  box_append_child(mdat, r->mdat);
  return true;
}

// The mdat of the chain that holds [offset, offset + size), or none.
BoxPayload* chain_find(const muxer* r, uint64_t offset, uint32_t size) {
  for (Mp4Box* c = r->mdat ? r->mdat->first_child : nullptr; c; c = c->next_sibling) {
    auto* p = box_as<BoxPayload>(c);
    if (offset >= c->payload_offset && offset - c->payload_offset <= p->payload_size &&
        size <= p->payload_size - (offset - c->payload_offset))
      return p;
  }
  return nullptr;
}

// True when the offset lies after everything read so far: its mdat is still to come.
bool after_chain(const muxer* r, uint64_t offset) {
  const Mp4Box* last = r->mdat ? r->mdat->first_child : nullptr;
  while (last && last->next_sibling)
    last = last->next_sibling;
  if (!last)
    return true;
  return offset >= last->payload_offset + box_as<BoxPayload>(last)->payload_size;
}

// Copies one sample from an mdat of the chain to the writer, with its key flag.
void copy_sample(muxer* r, const BoxPayload* mdat, const PendingSample& s) {
  muxer* w = r->linked;
  const MuxerTrack* t = mp4_track(w, s.track_id);
  if (!t || !t->handler_type || !s.size)
    return;  // no such track in the moov
  const uint64_t at = s.offset - mdat->h.payload_offset;
  const uint8_t key = SAMPLE_KEY_GIVEN | ((s.flags & kNonSyncBit) ? 0 : 1);
  if (mdat->payload) {
    w->next_sample_key = key;
    mp4_write_track(w, s.track_id, mdat->payload + at, s.size, s.duration);
    return;
  }
  // Stream input: read into a buffer (the sample lies in the mdat, which bounds it).
  auto* buf = static_cast<uint8_t*>(std::malloc(s.size));
  if (!buf) {
    mp4_set_error(r, MUXER_ERR_NOMEM);
    return;
  }
  const uint64_t here = muxer_pos(r);
  muxer_seek(r, s.offset);
  read_n(r, buf, s.size);
  const bool short_read = (r->flags & MUXER_EOF) != 0;
  r->flags &= uint8_t(~MUXER_EOF);
  muxer_seek(r, here);
  if (short_read) {
    log_printf("%s: sample at %llu len=%u cannot be read\n", "defrag_callback", (unsigned long long)s.offset, s.size);
  } else {
    w->next_sample_key = key;
    mp4_write_track(w, s.track_id, buf, s.size, s.duration);
  }
  std::free(buf);
}

bool queue_pending(muxer* r, const PendingSample& s) {
  if (r->pending_count >= kMaxPending) {
    log_printf("%s: too many samples wait for their mdat\n", "defrag_callback");
    mp4_set_error(r, MUXER_ERR_NO_MDAT);
    return false;
  }
  if (r->pending_count == r->pending_capacity) {
    const uint32_t cap = r->pending_capacity ? r->pending_capacity * 2 : 256;
    auto* p = static_cast<PendingSample*>(std::realloc(r->pending, sizeof(PendingSample) * cap));
    if (!p) {
      mp4_set_error(r, MUXER_ERR_NOMEM);
      return false;
    }
    r->pending = p;
    r->pending_capacity = cap;
  }
  r->pending[r->pending_count++] = s;
  return true;
}

// A sample that no mdat of the chain holds: a single-sample mdat of its size
// is taken instead (the displacement is kept for the samples after it), else
// it is dropped.
void place_lost_sample(muxer* r, PendingSample s) {
  log_printf("%s: failed to find a MDAT containing referenced track data at offset %llu len=%u\n", "defrag_callback",
             (unsigned long long)s.offset, s.size);
  for (Mp4Box* c = r->mdat ? r->mdat->first_child : nullptr; c; c = c->next_sibling) {
    auto* p = box_as<BoxPayload>(c);
    const int64_t adjust = int64_t(s.offset) - int64_t(c->payload_offset) + r->buffer_adjust;
    if (c->size != uint64_t(s.size) + 8 || p->payload_size != s.size || adjust < INT32_MIN || adjust > INT32_MAX)
      continue;
    r->buffer_adjust = int32_t(adjust);
    log_printf("%s: buffer_adjust is %d\n", "defrag_callback", r->buffer_adjust);
    s.offset = c->payload_offset;
    copy_sample(r, p, s);
    return;
  }
  if (chain_length(r) > kMaxChain)
    mp4_set_error(r, MUXER_ERR_NO_MDAT);
}

// A sample to the writer, or (when its mdat is still to come) to the
// waiting list.
void place_sample(muxer* r, const PendingSample& s, bool may_wait) {
  if (const BoxPayload* mdat = chain_find(r, s.offset, s.size))
    copy_sample(r, mdat, s);
  else if (may_wait && after_chain(r, s.offset))
    queue_pending(r, s);
  else
    place_lost_sample(r, s);
}

// After an mdat joined the chain: the waiting samples that lie in it are
// written in their order; those still beyond it wait on.
void place_waiting(muxer* r) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < r->pending_count; i++) {
    const PendingSample s = r->pending[i];
    if (!chain_find(r, s.offset, s.size) && after_chain(r, s.offset))
      r->pending[kept++] = s;
    else
      place_sample(r, s, false);
  }
  r->pending_count = kept;
}

// The first moov: shared by both halves, its sample tables emptied (the
// writer fills them) and the writer's track table made from it; a video
// trak without stss gets one, so key flags survive. Later moovs are dropped.
bool take_moov(muxer* r, Mp4Box* moov) {
  muxer* w = r->linked;
  if (r->moov) {
    log_printf("%s: a second moov is dropped\n", "mp4_remux");
    box_free(moov);
    return true;
  }
  r->moov = w->moov = moov;
  for (Mp4Box* trak = moov->first_child; trak; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    empty_sample_tables(trak);
    if (auto* mdhd = own_child<BoxMdhd>(box_find_child(trak, T("mdia")), T("mdhd")))
      mdhd->duration = 0;
  }
  if (!make_pair_writer_table(w, moov))
    return false;
  for (uint32_t id = 1; id < w->next_track_id; id++) {
    MuxerTrack& t = w->track[id - 1];
    Mp4Box* stbl = t.handler_type == T("vide") ? stbl_of(t.trak) : nullptr;
    if (!stbl || box_find_child(stbl, T("stss")))
      continue;
    Mp4Box* stss = box_new(sizeof(BoxTable), T("stss"), 16);
    box_append_child(stss, stbl);
  }
  const auto* mvhd = own_child<BoxMvhd>(moov, T("mvhd"));
  r->next_track_id = w->next_track_id;
  if (!mvhd)
    log_printf("%s: moov without mvhd\n", "mp4_remux");
  return true;
}

// One top-level box of the fragmented input: 1, 0 at the end of the input
// (the box that did not come back is read again from the next window), -1.
int defragment_step(muxer* r) {
  muxer* w = r->linked;
  if (mp4_get_error(r))
    return -1;
  if (r->flags & MUXER_EOF)
    return 0;
  Mp4Box* b = rwBox(r, nullptr);
  if (!b)
    return mp4_get_error(r) ? -1 : 0;
  switch (b->type) {
    case T("moov"):
      if (!take_moov(r, b))
        return -1;
      break;
    case T("mdat"):
      if (!chain_add(r, b))
        return -1;
      place_waiting(r);
      break;
    case T("moof"):
      // Its truns handed their samples over while it was read.
      box_free(b);
      chain_clear(r);
      break;
    case T("ftyp"):
      if (!w->mdat && muxer_pos(w) == 0) {
        b->flags |= BOX_SIZE_DIRTY;
        rwBox(w, b);
      }
      box_free(b);
      break;
    default:
      box_free(b);
      break;
  }
  return mp4_get_error(r) ? -1 : 1;
}

// ---------------------------------------------------------------------------
// Fragmenter

// The source's boxes up to its moov; its ftyp is written on. false when the
// source ends first (error 3) or fails.
bool read_source_header(muxer* r, muxer* w) {
  while (!r->moov) {
    Mp4Box* b = rwBox(r, nullptr);
    if (!b) {
      if (!mp4_get_error(r)) {
        log_printf("%s: the source has no moov\n", "mp4_remux");
        mp4_set_error(r, MUXER_ERR_BAD_INPUT);
      }
      return false;
    }
    if (b->type == T("moov")) {
      r->moov = b;
      break;
    }
    if (b->type == T("ftyp") && muxer_pos(w) == 0) {
      b->flags |= BOX_SIZE_DIRTY;
      rwBox(w, b);
    }
    box_free(b);
  }
  return true;
}

// Bytes in the source (as far as they are known).
uint64_t source_end(const muxer* r) {
  if (mp4_window_attached(r))
    return r->window_base + r->out.cap;
  return r->input_end ? r->input_end : UINT64_MAX;
}

// The sample list of a trak, from its chunk offsets, stsc, stsz and stts
// (key samples from its stss); every sample lies inside the source. The
// reader's record holds it: held_capacity samples, held_count the next one.
bool list_samples(muxer* r, MuxerTrack& t) {
  const Mp4Box* stbl = stbl_of(t.trak);
  const BoxTable* stsz = own_table(stbl, T("stsz"));
  const BoxTable* stsc = own_table(stbl, T("stsc"));
  const BoxTable* stts = own_table(stbl, T("stts"));
  const BoxTable* stss = own_table(stbl, T("stss"));
  const BoxTable* stco = own_table(stbl, T("stco"));
  const BoxTable* co64 = stco ? nullptr : own_table(stbl, T("co64"));
  const uint64_t input = source_end(r);
  uint32_t samples = 0;
  if (stsz && stsz->sample_size)
    samples = uint32_t(std::min<uint64_t>(stsz->count, input / stsz->sample_size));
  else if (stsz)
    samples = entries_read(stsz, 4);
  const uint32_t chunks = stco ? entries_read(stco, 4) : entries_read(co64, 8);
  const uint32_t sc_count = entries_read(stsc, 12), ts_count = entries_read(stts, 8);
  const uint32_t sync_count = entries_read(stss, 4);
  auto* list = static_cast<HeldSample*>(std::calloc(samples ? samples : 1, sizeof(HeldSample)));
  if (!list) {
    mp4_set_error(r, MUXER_ERR_NOMEM);
    return false;
  }
  const auto* sc = sc_count ? static_cast<const uint32_t*>(stsc->entries) : nullptr;
  const auto* ts = ts_count ? static_cast<const uint32_t*>(stts->entries) : nullptr;
  const auto* sync = sync_count ? static_cast<const uint32_t*>(stss->entries) : nullptr;
  uint32_t n = 0, entry = 0, ts_entry = 0, ts_used = 0, next_sync = 0;
  bool inside = true;
  for (uint32_t chunk = 0; chunk < chunks && n < samples && inside && sc; chunk++) {
    while (entry + 1 < sc_count && sc[3 * (entry + 1)] <= chunk + 1)
      entry++;
    uint64_t off = stco ? static_cast<const uint32_t*>(stco->entries)[chunk]
                        : static_cast<const uint64_t*>(co64->entries)[chunk];
    for (uint32_t k = 0; k < sc[3 * entry + 1] && n < samples; k++) {
      const uint32_t size = stsz->sample_size ? stsz->sample_size : static_cast<const uint32_t*>(stsz->entries)[n];
      if (off > input || size > input - off) {
        log_printf("%s: sample %u of track %u lies outside the source\n", "mp4_remux", n + 1, trak_id(t.trak));
        inside = false;
        break;
      }
      while (ts && ts_entry < ts_count && ts_used >= ts[2 * ts_entry]) {
        ts_entry++;
        ts_used = 0;
      }
      const uint32_t duration = ts && ts_entry < ts_count ? ts[2 * ts_entry + 1] : 0;
      ts_used++;
      bool key = !stss;
      while (next_sync < sync_count && sync[next_sync] < n + 1)
        next_sync++;
      if (next_sync < sync_count && sync[next_sync] == n + 1)
        key = true;
      list[n++] = {off, size, duration, key ? HELD_SYNC : 0};
      off += size;
    }
  }
  std::free(t.held);
  t.held = list;
  t.held_count = 0;
  t.held_capacity = n;
  return true;
}

// Whether a trak has all it takes to be copied.
bool trak_complete(const Mp4Box* trak) {
  const Mp4Box* stbl = stbl_of(trak);
  const Mp4Box* stsd = box_find_child(stbl, T("stsd"));
  return trak_id(trak) && trak_id(trak) <= kMaxTrackId && stsd && stsd->first_child &&
         own_table(stbl, T("stts")) && own_table(stbl, T("stsc")) && own_table(stbl, T("stsz")) &&
         (own_table(stbl, T("stco")) || own_table(stbl, T("co64")));
}

// The mvex (before the first trak) with the trex of a track.
Mp4Box* add_trex(muxer* r, Mp4Box*& mvex, uint32_t id, uint32_t duration, uint32_t flags) {
  if (!mvex) {
    if (Mp4Box* old = box_find_child(r->moov, T("mvex")))
      box_free(old);
    mvex = box_new(sizeof(Mp4Box), T("mvex"), 8);
    Mp4Box** link = &r->moov->first_child;
    while (*link && (*link)->type != T("trak"))
      link = &(*link)->next_sibling;
    mvex->parent = r->moov;
    mvex->next_sibling = *link;
    *link = mvex;
  }
  Mp4Box* node = box_new(sizeof(BoxTrex), T("trex"), 32);
  auto* x = box_as<BoxTrex>(node);
  x->track_id = id;
  x->default_sample_description_index = 1;
  x->default_sample_duration = duration;
  x->default_sample_flags = flags;
  node->record_kind = BOX_RECORD_OWN;
  box_append_child(node, mvex);
  return node;
}

// Once: the source's tracks listed, the moov turned into a fragmented one
// (an mvex with a trex per track, the sample tables emptied) and written,
// and the writer's track table made. false for a source that cannot be
// fragmented (error 3) or on an error.
bool setup_fragmenter(muxer* r, muxer* w) {
  if (mp4_open_reader(r) != 0)
    return false;
  Mp4Box* mvex = nullptr;
  bool video = false;
  for (uint32_t i = 0; i + 1 < r->next_track_id; i++) {
    MuxerTrack& t = r->track[i];
    if (!trak_complete(t.trak))
      continue;
    const uint32_t h = t.handler_type;
    const Mp4Box* stbl = stbl_of(t.trak);
    const BoxTable* stts = own_table(stbl, T("stts"));
    if (h != T("vide") && h != T("soun"))
      log_printf("unknown handler type: %c%c%c%c\n", char(h >> 24), char(h >> 16), char(h >> 8), char(h));
    if (h == T("vide")) {
      const BoxTable* stsc = own_table(stbl, T("stsc"));
      const uint32_t spc = entries_read(stsc, 12) ? static_cast<const uint32_t*>(stsc->entries)[1] : 0;
      if (!spc) {
        log_printf("%s: video track %u has no samples per chunk\n", "mp4_remux", trak_id(t.trak));
        mp4_set_error(r, MUXER_ERR_BAD_INPUT);
        return false;
      }
      if (!video)
        r->video_samples_per_chunk = spc;
      video = true;
    }
    const Mp4Box* stsd = box_find_child(stbl, T("stsd"));
    t.sample_entry_type = stsd->first_child->type;
    if (const auto* hdlr = own_child<BoxHdlr>(box_find_child(t.trak, T("mdia")), T("hdlr")))
      copy_name(t, hdlr->name);
    const bool has_stss = own_table(stbl, T("stss")) != nullptr;
    t.default_duration = entries_read(stts, 8) ? static_cast<const uint32_t*>(stts->entries)[1] : 0;
    t.default_sample_flags = h == T("vide") && has_stss ? kNonSyncFlags : 0;
    if (!list_samples(r, t))
      return false;
    add_trex(r, mvex, trak_id(t.trak), t.default_duration, t.default_sample_flags);
    empty_sample_tables(t.trak);
  }
  if (!video) {
    log_printf("%s: the source has no video track\n", "mp4_remux");
    mp4_set_error(r, MUXER_ERR_BAD_INPUT);
    return false;
  }
  init_timestamps(r);
  prepare_rewrite(r->moov);
  if (!make_pair_writer_table(w, r->moov))
    return false;
  rwBox(w, r->moov);
  return mp4_get_error(w) == 0;
}

// The reader's record of a track id with a sample list, or none.
MuxerTrack* listed_track(muxer* r, uint32_t track_id) {
  for (uint32_t i = 0; r->track && i + 1 < r->next_track_id; i++)
    if (r->track[i].held && trak_id(r->track[i].trak) == track_id)
      return &r->track[i];
  return nullptr;
}

// The first listed track of a kind, or none.
MuxerTrack* listed_kind(muxer* r, uint32_t handler) {
  for (uint32_t i = 0; r->track && i + 1 < r->next_track_id; i++)
    if (r->track[i].held && r->track[i].handler_type == handler)
      return &r->track[i];
  return nullptr;
}

bool samples_left(const MuxerTrack* t) { return t && t->held_count < t->held_capacity; }

// Whether the sound's next sample is not after the video's (cross products
// of the two timescales).
bool sound_not_after(const MuxerTrack* s, const MuxerTrack* v) {
  if (s->timescale == v->timescale)
    return s->running_time <= v->running_time;
  return (unsigned __int128)s->running_time * v->timescale <= (unsigned __int128)v->running_time * s->timescale;
}

bool window_holds_samples(const muxer* w) {
  for (uint32_t id = 1; w->track && id < w->next_track_id; id++)
    if (w->track[id - 1].held_count)
      return true;
  return false;
}

// Sound up to the video's time, then one video sample; a fragment after
// each chunk of video. When the video is done: the rest of the sound and a
// last fragment with everything held.
int fragment_step(muxer* r, muxer* w) {
  MuxerTrack* v = listed_kind(r, T("vide"));
  MuxerTrack* s = listed_kind(r, T("soun"));
  const uint32_t vid = trak_id(v->trak), sid = s ? trak_id(s->trak) : 0;
  while (samples_left(s) && sound_not_after(s, v) && !mp4_get_error(w))
    mp4_remux_sample(r, w, sid);
  if (samples_left(v)) {
    mp4_remux_sample(r, w, vid);
    if (v->held_count % r->video_samples_per_chunk == 0)
      mp4_write_fragment(w);
    if (samples_left(v))
      return mp4_get_error(w) ? -1 : 1;
  }
  while (samples_left(s) && !mp4_get_error(w))
    mp4_remux_sample(r, w, sid);
  if (window_holds_samples(w))
    mp4_write_fragment(w);
  w->pair_done = 1;
  return mp4_get_error(w) ? -1 : 0;
}

int fragmenter_call(muxer* w) {
  muxer* r = w->linked;
  if (w->pair_done)
    return 0;
  if (mp4_get_error(w))
    return -1;
  if (!mp4_window_attached(w)) {
    log_printf("%s: no output window attached\n", "mp4_remux");
    return -1;
  }
  if (!r->moov && !read_source_header(r, w))
    return -1;
  if (!w->track && !setup_fragmenter(r, w))
    return -1;
  return fragment_step(r, w);
}

// The defragmenter's plain file: the waiting samples whose data never came
// are dropped, the mvex leaves the shared moov, and the writer finishes as
// any recording does.
void finish_defragmented(muxer* r, muxer* w) {
  if (r->pending_count)
    log_printf("%s: %u samples whose mdat never came are dropped\n", "mp4_finish", r->pending_count);
  r->pending_count = 0;
  chain_clear(r);
  if (w->moov) {
    box_free(box_find_child(w->moov, T("mvex")));
    prepare_rewrite(w->moov);
  }
  muxer* link = w->linked;
  w->linked = nullptr;
  mp4_finish(w);
  w->linked = link;
}

}  // namespace

muxer* mp4_new_remuxer() {
  muxer* r = mp4_new_reader();
  muxer* w = mp4_new_writer();
  if (!r || !w) {
    mp4_delete(r);
    mp4_delete(w);
    return nullptr;
  }
  r->flags |= MUXER_REMUX;
  r->linked = w;
  w->linked = r;
  r->track_run_callback = defrag_callback;
  return r;
}

muxer* mp4_new_writer_pair() {
  muxer* w = mp4_new_writer();
  muxer* r = mp4_new_reader();
  if (!r || !w) {
    mp4_delete(r);
    mp4_delete(w);
    return nullptr;
  }
  w->linked = r;
  r->linked = w;
  return w;
}

int mp4_remux(muxer* m) {
  if (!remuxable(m)) {
    log_printf("%s: not a remuxable handle\n", "mp4_remux");
    return -1;
  }
  muxer* r = mp4_is_reader(m) ? m : m->linked;
  if (r->flags & MUXER_REMUX)
    return defragment_step(r);
  return fragmenter_call(pair_writer(m));
}

uint32_t defrag_callback(muxer* r, uint32_t track_id, uint64_t data_offset, uint32_t size, uint32_t duration) {
  if (!r || !r->linked || data_offset == 0)
    return size;
  // Corrected by the displacement found between the truns and the mdats.
  const int64_t offset = data_offset > uint64_t(INT64_MAX) ? -1 : int64_t(data_offset) - r->buffer_adjust;
  if (offset < 0) {
    log_printf("%s: failed to find a MDAT containing referenced track data at offset %llu len=%u\n",
               "defrag_callback", (unsigned long long)data_offset, size);
    return size;
  }
  place_sample(r, {uint64_t(offset), track_id, size, duration, r->trun_sample_flags}, true);
  return size;
}

void mp4_remux_sample(muxer* src, muxer* dst, uint32_t track_id) {
  MuxerTrack* t = src && dst ? listed_track(src, track_id) : nullptr;
  if (!samples_left(t))
    return;
  const HeldSample h = t->held[t->held_count++];
  t->running_time += h.duration;
  auto* buf = static_cast<uint8_t*>(std::malloc(h.size ? h.size : 1));
  if (!buf) {
    mp4_set_error(src, MUXER_ERR_NOMEM);
    return;
  }
  muxer_seek(src, h.offset);
  read_n(src, buf, h.size);
  if (src->flags & MUXER_EOF) {
    log_printf("%s: sample at %llu len=%u cannot be read\n", "mp4_remux_sample", (unsigned long long)h.offset, h.size);
    mp4_set_error(src, MUXER_ERR_BAD_INPUT);
  } else {
    dst->next_sample_key = uint8_t(SAMPLE_KEY_GIVEN | (h.flags & HELD_SYNC));
    mp4_write_track(dst, track_id, buf, h.size, h.duration);
  }
  std::free(buf);
}

void mp4_write_fragment(muxer* w) {
  if (!w || mp4_is_reader(w) || !w->track)
    return;
  w->fragment_sequence++;
  const uint64_t moof_at = muxer_pos(w);
  Mp4Box* moof = box_new(sizeof(Mp4Box), T("moof"), 8);
  rwBox(w, moof);
  Mp4Box* mfhd = box_new(sizeof(BoxMfhd), T("mfhd"), 16);
  box_as<BoxMfhd>(mfhd)->sequence_number = w->fragment_sequence;
  mp4_write_child(w, mfhd, moof);
  for (uint32_t id = 1; id < w->next_track_id; id++) {
    MuxerTrack& t = w->track[id - 1];
    if (!t.held_count)
      continue;
    Mp4Box* traf = box_new(sizeof(Mp4Box), T("traf"), 8);
    mp4_write_child(w, traf, moof);
    Mp4Box* tfhd = box_new(sizeof(BoxTfhd), T("tfhd"), 24);
    tfhd->box_flags = 0x01;
    box_as<BoxTfhd>(tfhd)->track_id = id;
    const uint64_t base = t.held[0].offset;
    box_as<BoxTfhd>(tfhd)->base_data_offset = base;
    mp4_write_child(w, tfhd, traf);
    for (uint32_t i = 0; i < t.held_count; i++) {
      const HeldSample& e = t.held[i];
      if (e.offset > moof_at)
        log_printf("danger! mux offset %llu is invalid, pos=%llu\n", (unsigned long long)e.offset,
                   (unsigned long long)moof_at);
      Mp4Box* node = box_new(sizeof(BoxTable), T("trun"), 8);
      auto* trun = box_as<BoxTable>(node);
      if (grow_table(trun, 1, sizeof(TrunEntry)) != 0) {
        box_free(node);
        mp4_set_error(w, MUXER_ERR_NOMEM);
        break;
      }
      uint32_t fl = 0x200;
      const uint64_t delta = e.offset >= base ? e.offset - base : 0;
      if (delta) {
        fl |= 0x01;
        trun->data_offset = int32_t(delta);
      }
      TrunEntry entry{e.duration, e.size, 0, 0};
      if (e.duration != t.default_duration)
        fl |= 0x100;
      if ((t.default_sample_flags & kNonSyncBit) && (e.flags & HELD_SYNC)) {
        fl |= 0x400;
        entry.flags = kSyncFlags;
      }
      node->box_flags = fl;
      static_cast<TrunEntry*>(trun->entries)[0] = entry;
      trun->count = 1;
      mp4_write_child(w, node, traf);
    }
    t.held_count = 0;
  }
  box_free(moof);
}

void mp4_finish_linked(muxer* m) {
  if (!remuxable(m))
    return;
  muxer* w = pair_writer(m);
  muxer* r = w->linked;
  if (w->pair_finished)
    return;
  w->pair_finished = 1;
  if (r->flags & MUXER_REMUX) {
    finish_defragmented(r, w);
    return;
  }
  if (mp4_window_attached(w) && window_holds_samples(w))
    mp4_write_fragment(w);
}
