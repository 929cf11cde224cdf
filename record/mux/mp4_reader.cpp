// The reader: reads the top-level boxes up to the moov, gives each track a
// cursor into its sample tables and hands every sample to the caller through
// the sample callback as (file offset, 90 kHz time, size, flags). The caller
// reads the sample bytes itself.
//
// Everything taken from the file is bounded here: the track table by the traks
// present, every table index by the entries actually read, every sample by the
// end of the data it must lie in (the mdat met before the moov, else the
// file), and times of tracks with different timescales are compared as cross
// products.
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }
constexpr uint32_t kTicks90k = 90000;

__extension__ using Wide = unsigned __int128;

uint64_t saturate(Wide v) { return v > UINT64_MAX ? UINT64_MAX : uint64_t(v); }
uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// t ticks of one timescale in another, rounded down or up.
uint64_t rescale(uint64_t t, uint32_t from, uint32_t to, bool round_up) {
  if (from == to || from == 0)
    return t;
  Wide n = Wide(t) * to;
  if (round_up)
    n += from - 1;
  return saturate(n / from);
}

// a (in timescale sa) compared with b (in timescale sb): <0, 0, >0.
int compare_times(uint64_t a, uint32_t sa, uint64_t b, uint32_t sb) {
  Wide l = Wide(a) * sb, r = Wide(b) * sa;
  return l < r ? -1 : (l > r ? 1 : 0);
}

bool is_read_record(const Mp4Box* b) {
  return b && (b->record_kind == BOX_RECORD_OWN || b->record_kind == BOX_RECORD_BUILT);
}

template <typename R>
const R* child_record(const Mp4Box* parent, uint32_t type) {
  const Mp4Box* b = box_find_child(parent, type);
  return is_read_record(b) ? box_as<R>(b) : nullptr;
}

// Entries of a table that were really read (never more than its memory holds).
uint32_t entries_in(const BoxTable* t, size_t entry_bytes) {
  if (!t || !t->entries)
    return 0;
  uint64_t cap = t->alloc / entry_bytes;
  return t->count < cap ? t->count : uint32_t(cap);
}

// ---------------------------------------------------------------------------
// One track's sample tables, resolved from its trak

struct SampleTables {
  const uint32_t* sizes = nullptr;  // per-sample sizes; none with a constant size
  uint32_t constant_size = 0;
  uint32_t sample_count = 0;
  const uint32_t* stts = nullptr;  // {sample_count, delta}
  uint32_t stts_count = 0;
  const uint32_t* stss = nullptr;  // 1-based sync sample numbers
  uint32_t stss_count = 0;
  bool has_stss = false;
  const uint32_t* stsc = nullptr;  // {first_chunk, samples_per_chunk, description index}
  uint32_t stsc_count = 0;
  const uint32_t* stco = nullptr;
  const uint64_t* co64 = nullptr;
  uint32_t chunk_count = 0;
};

SampleTables tables_of(const muxer* m, const Mp4Box* trak) {
  SampleTables s;
  const Mp4Box* stbl = box_find_path(trak, {T("mdia"), T("minf"), T("stbl")});
  if (!stbl)
    return s;
  if (const auto* t = child_record<BoxTable>(stbl, T("stsz"))) {
    if (t->sample_size) {
      // A constant size: as many samples as the data can hold at most.
      s.constant_size = t->sample_size;
      uint64_t fit = m->sample_end / t->sample_size;
      s.sample_count = t->count < fit ? t->count : uint32_t(fit);
    } else {
      s.sizes = static_cast<const uint32_t*>(t->entries);
      s.sample_count = entries_in(t, 4);
    }
  }
  if (const auto* t = child_record<BoxTable>(stbl, T("stts"))) {
    s.stts = static_cast<const uint32_t*>(t->entries);
    s.stts_count = entries_in(t, 8);
  }
  if (const auto* t = child_record<BoxTable>(stbl, T("stss"))) {
    s.has_stss = true;
    s.stss = static_cast<const uint32_t*>(t->entries);
    s.stss_count = entries_in(t, 4);
  }
  if (const auto* t = child_record<BoxTable>(stbl, T("stsc"))) {
    s.stsc = static_cast<const uint32_t*>(t->entries);
    s.stsc_count = entries_in(t, 12);
  }
  if (const auto* t = child_record<BoxTable>(stbl, T("stco"))) {
    s.stco = static_cast<const uint32_t*>(t->entries);
    s.chunk_count = entries_in(t, 4);
  } else if (const auto* t64 = child_record<BoxTable>(stbl, T("co64"))) {
    s.co64 = static_cast<const uint64_t*>(t64->entries);
    s.chunk_count = entries_in(t64, 8);
  }
  return s;
}

bool size_at(const SampleTables& s, uint32_t i, uint32_t* size) {
  if (i >= s.sample_count)
    return false;
  *size = s.sizes ? s.sizes[i] : s.constant_size;
  return true;
}

// Bytes of the samples [from, to); false when one is beyond the table.
bool sizes_between(const SampleTables& s, uint32_t from, uint32_t to, uint64_t* sum) {
  if (to > s.sample_count || from > to)
    return false;
  if (!s.sizes) {
    *sum = uint64_t(to - from) * s.constant_size;
    return true;
  }
  uint64_t total = 0;
  for (uint32_t i = from; i < to; i++)
    total += s.sizes[i];
  *sum = total;
  return true;
}

bool chunk_offset_at(const SampleTables& s, uint64_t chunk, uint64_t* offset) {
  if (chunk >= s.chunk_count)
    return false;
  *offset = s.co64 ? s.co64[chunk] : s.stco[chunk];
  return true;
}

uint32_t stsc_first_chunk(const SampleTables& s, uint32_t entry) { return s.stsc[3 * entry]; }

// A chunk of 0 samples is taken as one of 1, so every step moves on.
uint32_t samples_per_chunk(const SampleTables& s, uint32_t entry) {
  uint32_t n = s.stsc[3 * entry + 1];
  return n ? n : 1;
}

// The stsc entry that covers a chunk, moving forward from `entry`.
uint32_t stsc_entry_for(const SampleTables& s, uint32_t entry, uint64_t chunk) {
  while (entry + 1 < s.stsc_count && stsc_first_chunk(s, entry + 1) <= chunk + 1)
    entry++;
  return entry;
}

bool is_sound(const MuxerTrack& t) { return t.handler_type == T("soun"); }

// A time of the track's media on the movie's time line (after its empty edit).
uint64_t presented(const MuxerTrack& t, uint64_t media_time) { return add_sat(media_time, t.start_delay); }
// A time of the movie's time line in the track's media (0 before it begins).
uint64_t media_at(const MuxerTrack& t, uint64_t movie_time) {
  return movie_time > t.start_delay ? movie_time - t.start_delay : 0;
}

// ---------------------------------------------------------------------------
// Cursor steps

struct Cursor {
  uint32_t sample_index, stts_entry, stts_used, stss_index, stsc_entry, chunk_index, sample_in_chunk;
  uint64_t file_offset, running_time;
};

Cursor cursor_of(const MuxerTrack& t) {
  return {t.sample_index, t.stts_entry,  t.stts_used,       t.stss_index,  t.stsc_entry,
          t.chunk_index,  t.sample_in_chunk, t.file_offset, t.running_time};
}

void cursor_store(MuxerTrack& t, const Cursor& c) {
  t.sample_index = c.sample_index;
  t.stts_entry = c.stts_entry;
  t.stts_used = c.stts_used;
  t.stss_index = c.stss_index;
  t.stsc_entry = c.stsc_entry;
  t.chunk_index = c.chunk_index;
  t.sample_in_chunk = c.sample_in_chunk;
  t.file_offset = c.file_offset;
  t.running_time = c.running_time;
}

// Hands a sample to the callback when it lies inside the data.
void deliver(muxer* m, const MuxerTrack& t, uint64_t offset, uint64_t time, uint32_t size, uint32_t flags,
             bool backward) {
  bool inside = offset <= m->sample_end && size <= m->sample_end - offset;
  if (!inside) {
    if (backward)
      log_printf("mp4 ignoring sample offset %llu,%u outside of mdat %llu\n", (unsigned long long)offset, size,
                 (unsigned long long)m->sample_end);
    return;
  }
  if (m->sample_callback)
    m->sample_callback(offset, rescale(presented(t, time), t.timescale, kTicks90k, false), size, flags);
}

int step_forward(muxer* m, MuxerTrack& t, const SampleTables& s) {
  Cursor c = cursor_of(t);
  uint32_t size = 0;
  if (!size_at(s, c.sample_index, &size))
    return -1;
  c.sample_index++;
  if (s.stsc_count == 0 || c.stsc_entry >= s.stsc_count)
    return -1;
  if (c.sample_in_chunk == 0) {
    c.stsc_entry = stsc_entry_for(s, c.stsc_entry, c.chunk_index);
    if (!chunk_offset_at(s, c.chunk_index, &c.file_offset))
      return -1;
  }
  if (++c.sample_in_chunk >= samples_per_chunk(s, c.stsc_entry)) {
    c.chunk_index++;
    c.sample_in_chunk = 0;
  }
  while (c.stts_entry < s.stts_count && s.stts[2 * c.stts_entry] == 0)
    c.stts_entry++, c.stts_used = 0;
  if (c.stts_entry >= s.stts_count)
    return -1;
  uint32_t flags = is_sound(t) ? 2 : 0;
  if (s.has_stss && c.stss_index < s.stss_count && s.stss[c.stss_index] == c.sample_index) {
    flags = 1;
    c.stss_index++;
  }
  const uint64_t offset = c.file_offset, time = c.running_time;
  c.file_offset = add_sat(c.file_offset, size);
  c.running_time = add_sat(c.running_time, s.stts[2 * c.stts_entry + 1]);
  if (++c.stts_used >= s.stts[2 * c.stts_entry]) {
    c.stts_entry++;
    c.stts_used = 0;
  }
  cursor_store(t, c);
  deliver(m, t, offset, time, size, flags, false);
  return 0;
}

// Enters the chunk before the cursor's: the offset of its last sample.
bool enter_previous_chunk(const SampleTables& s, Cursor& c) {
  if (c.chunk_index == 0 || s.stsc_count == 0 || c.stsc_entry >= s.stsc_count)
    return false;
  c.chunk_index--;
  uint64_t offset = 0;
  if (!chunk_offset_at(s, c.chunk_index, &offset))
    return false;
  while (c.stsc_entry > 0 && uint64_t(c.chunk_index) + 1 < stsc_first_chunk(s, c.stsc_entry))
    c.stsc_entry--;
  uint32_t per_chunk = samples_per_chunk(s, c.stsc_entry);
  if (per_chunk - 1 > c.sample_index)
    return false;  // the chunk would begin before the first sample
  uint64_t before = 0;
  if (!sizes_between(s, c.sample_index - (per_chunk - 1), c.sample_index, &before))
    return false;
  c.file_offset = add_sat(offset, before);
  c.sample_in_chunk = per_chunk;
  return true;
}

int step_back(muxer* m, MuxerTrack& t, const SampleTables& s) {
  Cursor c = cursor_of(t);
  if (c.sample_index == 0 || c.sample_index > s.sample_count || s.stts_count == 0 || c.stts_entry > s.stts_count)
    return -1;
  while (c.stts_used == 0 || c.stts_entry >= s.stts_count) {
    if (c.stts_entry == 0)
      return -1;
    c.stts_entry--;
    c.stts_used = s.stts[2 * c.stts_entry];
  }
  c.stts_used--;
  uint32_t delta = s.stts[2 * c.stts_entry + 1];
  c.running_time = c.running_time >= delta ? c.running_time - delta : 0;
  uint32_t flags = is_sound(t) ? 2 : 0;
  if (s.has_stss && c.stss_index > 0 && c.stss_index <= s.stss_count && s.stss[c.stss_index - 1] == c.sample_index) {
    flags = 1;
    c.stss_index--;
  }
  uint32_t size = 0;
  if (!size_at(s, c.sample_index - 1, &size))
    return -1;
  c.sample_index--;
  if (c.sample_in_chunk != 0) {
    if (size > c.file_offset)
      return -1;
    c.file_offset -= size;
  } else if (!enter_previous_chunk(s, c)) {
    return -1;
  }
  c.sample_in_chunk--;
  cursor_store(t, c);
  deliver(m, t, c.file_offset, c.running_time, size, flags, true);
  return 0;
}

// The start time of a sample, with the stts entry and the samples used in it.
uint64_t time_of_sample(const SampleTables& s, uint32_t index, uint32_t* entry, uint32_t* used) {
  uint64_t time = 0, left = index;
  for (uint32_t e = 0; e < s.stts_count; e++) {
    uint32_t n = s.stts[2 * e], delta = s.stts[2 * e + 1];
    if (left < n) {
      *entry = e;
      *used = uint32_t(left);
      return add_sat(time, left * delta);
    }
    left -= n;
    time = add_sat(time, uint64_t(n) * delta);
  }
  *entry = s.stts_count;
  *used = 0;
  return time;
}

// The first sample that starts at or after `target` (the sample count when none does).
uint32_t first_sample_from(const SampleTables& s, uint64_t target) {
  uint64_t time = 0, index = 0;
  for (uint32_t e = 0; e < s.stts_count && time < target; e++) {
    uint32_t n = s.stts[2 * e], delta = s.stts[2 * e + 1];
    if (delta == 0) {
      index += n;
      continue;
    }
    uint64_t before = (target - time - 1) / delta + 1;  // samples of this entry that start before the target
    if (before < n) {
      index += before;
      break;
    }
    index += n;
    time = add_sat(time, uint64_t(n) * delta);
  }
  return index < s.sample_count ? uint32_t(index) : s.sample_count;
}

// Puts the cursor's chunk, sample in chunk and offset on a sample.
bool locate_chunk(const SampleTables& s, uint32_t index, Cursor& c) {
  uint64_t chunk = 0, left = index;
  uint32_t entry = 0;
  for (;;) {
    entry = stsc_entry_for(s, entry, chunk);
    uint64_t per_chunk = samples_per_chunk(s, entry);
    bool last = entry + 1 >= s.stsc_count;
    uint64_t end = last ? 0 : uint64_t(stsc_first_chunk(s, entry + 1)) - 1;  // first chunk of the next entry
    if (last || left < (end - chunk) * per_chunk) {
      chunk += left / per_chunk;
      left %= per_chunk;
      break;
    }
    left -= (end - chunk) * per_chunk;
    chunk = end;
  }
  c.chunk_index = uint32_t(chunk);
  c.stsc_entry = entry;
  c.sample_in_chunk = uint32_t(left);
  c.file_offset = 0;
  if (left == 0 && chunk >= s.chunk_count)
    return chunk == s.chunk_count;  // just past the last chunk: no sample is left to load an offset for
  uint64_t offset = 0, before = 0;
  if (!chunk_offset_at(s, chunk, &offset) || !sizes_between(s, uint32_t(index - left), index, &before))
    return false;
  c.file_offset = add_sat(offset, before);
  return true;
}

int seek_track(MuxerTrack& t, const SampleTables& s, uint64_t target) {
  if (s.sample_count == 0 || s.stts_count == 0 || s.stsc_count == 0 || s.chunk_count == 0)
    return -1;
  const uint32_t first = first_sample_from(s, target);
  Cursor c{};
  c.sample_index = first;
  if (s.has_stss) {
    // The last sync sample that starts before the target, else the start.
    bool found = false;
    c.sample_index = 0;
    for (uint32_t j = 0; j < s.stss_count; j++) {
      uint32_t number = s.stss[j];
      if (number == 0 || number - 1 >= first || (found && number - 1 <= c.sample_index))
        continue;
      found = true;
      c.sample_index = number - 1;
      c.stss_index = j;
    }
  }
  c.running_time = time_of_sample(s, c.sample_index, &c.stts_entry, &c.stts_used);
  if (!locate_chunk(s, c.sample_index, c))
    return -1;
  cursor_store(t, c);
  return 0;
}

// ---------------------------------------------------------------------------
// Opening

bool check_reader(const muxer* m, const char* who) {
  if (m && mp4_is_reader(m))
    return true;
  log_printf("%s: not a reader muxer\n", who);
  return false;
}

// Reads top-level boxes until a moov; an mdat met on the way bounds the
// samples. 0, or -1 (the position back where it was) when no moov comes.
int read_to_moov(muxer* m, bool ftyp_first) {
  const uint64_t start = muxer_pos(m);
  if (m->out.file && !mp4_window_attached(m)) {
    // The caller may have moved the stream (it reads the samples itself).
    if (fseeko(m->out.file, off_t(m->current_pos), SEEK_SET) != 0)
      return -1;
  }
  bool first = true;
  while (!m->moov) {
    const uint64_t box_start = muxer_pos(m);
    Mp4Box* b = rwBox(m, nullptr);
    if (!b || mp4_get_error(m) != MUXER_OK || (ftyp_first && first && b->type != T("ftyp"))) {
      box_free(b);
      muxer_seek(m, start);
      return -1;
    }
    first = false;
    if (b->type == T("moov")) {
      m->moov = b;
    } else if (b->type == T("mdat")) {
      box_free(m->mdat);
      m->mdat = b;
      m->mdat_end = add_sat(box_start, b->size);
    } else {
      box_free(b);
    }
  }
  return 0;
}

uint64_t input_bytes(const muxer* m) {
  if (mp4_window_attached(m))
    return m->window_base + m->out.cap;
  return m->input_end ? m->input_end : UINT64_MAX;
}

// One record per usable trak, in trak order, at most next_track_ID - 1.
int build_track_table(muxer* m) {
  const auto* mvhd = child_record<BoxMvhd>(m->moov, T("mvhd"));
  if (!mvhd)
    return -1;
  uint32_t traks = 0;
  for (const Mp4Box* c = m->moov->first_child; c; c = c->next_sibling)
    traks += c->type == T("trak");
  uint32_t limit = traks;
  if (mvhd->next_track_id != 0 && mvhd->next_track_id - 1 < limit)
    limit = mvhd->next_track_id - 1;
  if (m->track) {
    for (uint32_t i = 0; i + 1 < m->next_track_id; i++)
      std::free(m->track[i].held);
    std::free(m->track);
    m->track = nullptr;
    m->next_track_id = 1;
  }
  m->track = static_cast<MuxerTrack*>(std::calloc(limit ? limit : 1, sizeof(MuxerTrack)));
  if (!m->track) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return -1;
  }
  uint32_t n = 0;
  for (Mp4Box* trak = m->moov->first_child; trak && n < limit; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    const Mp4Box* mdia = box_find_child(trak, T("mdia"));
    const auto* mdhd = child_record<BoxMdhd>(mdia, T("mdhd"));
    const auto* hdlr = child_record<BoxHdlr>(mdia, T("hdlr"));
    if (!mdhd || !hdlr || mdhd->timescale == 0)
      continue;  // a track without time or kind cannot be played
    MuxerTrack& t = m->track[n++];
    t.handler_type = hdlr->handler_type;
    t.timescale = mdhd->timescale;
    t.trak = trak;
    t.start_delay = mp4_trak_start_delay(trak, mvhd->timescale, t.timescale);
    const Mp4Box* stsd = box_find_path(trak, {T("mdia"), T("minf"), T("stbl"), T("stsd")});
    if (stsd && stsd->first_child)
      t.sample_entry_type = stsd->first_child->type;
  }
  m->next_track_id = n + 1;
  uint64_t end = input_bytes(m);
  if (m->mdat && m->mdat_end < end)
    end = m->mdat_end;
  m->sample_end = end;
  return 0;
}

// The last record of a handler in trak order, or none.
MuxerTrack* last_track(muxer* m, uint32_t handler) {
  MuxerTrack* found = nullptr;
  for (uint32_t i = 0; m->track && i + 1 < m->next_track_id; i++)
    if (m->track[i].handler_type == handler)
      found = &m->track[i];
  return found;
}

struct PlayTracks {
  MuxerTrack* video;
  MuxerTrack* sound;
};

// The sound's cursor against the video's on the movie's time line: <0, 0, >0.
int sound_against_video(const PlayTracks& p) {
  return compare_times(presented(*p.sound, p.sound->running_time), p.sound->timescale,
                       presented(*p.video, p.video->running_time), p.video->timescale);
}

// Opens the reader when needed; the video record is required.
bool play_tracks(muxer* m, PlayTracks* p) {
  if (mp4_open_reader(m) != 0)
    return false;
  p->video = last_track(m, T("vide"));
  p->sound = last_track(m, T("soun"));
  return p->video != nullptr;
}

// The sample entry (first child of stsd) of a trak, or none.
const Mp4Box* first_sample_entry(const Mp4Box* trak) {
  const Mp4Box* stsd = box_find_path(trak, {T("mdia"), T("minf"), T("stbl"), T("stsd")});
  return stsd ? stsd->first_child : nullptr;
}

// The decoder configuration of the first trak that has one: an 'mp4v'
// entry's DecSpecificInfo or an 'avc1' entry's avcC.
struct DecoderParams {
  const DecSpecificInfo* dsi = nullptr;
  const BoxAvcc* avcc = nullptr;
};

DecoderParams decoder_params(const muxer* m) {
  DecoderParams p;
  for (const Mp4Box* trak = m->moov ? m->moov->first_child : nullptr; trak; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    const Mp4Box* stsd = box_find_path(trak, {T("mdia"), T("minf"), T("stbl"), T("stsd")});
    for (const Mp4Box* e = stsd ? stsd->first_child : nullptr; e; e = e->next_sibling) {
      if (e->type == T("mp4v")) {
        const auto* esds = child_record<BoxDescriptor>(e, T("esds"));
        if (esds && esds->es.has_dc && esds->es.dc.has_dsi && esds->es.dc.dsi.length <= MP4_MAX_PARAM) {
          p.dsi = &esds->es.dc.dsi;
          return p;
        }
      } else if (e->type == T("avc1")) {
        const auto* avcc = child_record<BoxAvcc>(e, T("avcC"));
        if (avcc && uint32_t(avcc->sps_length) + avcc->pps_length <= MP4_MAX_PARAM) {
          p.avcc = avcc;
          return p;
        }
      }
    }
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

int mp4_open_reader(muxer* m) {
  if (!m || !mp4_is_reader(m))
    return -1;
  if (m->moov && m->track)
    return 0;
  if ((!m->moov && read_to_moov(m, false) != 0) || build_track_table(m) != 0) {
    // A file without a moov (or one without a movie header) cannot be played.
    if (mp4_get_error(m) == MUXER_OK)
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    return -1;
  }
  return 0;
}

int mp4_read_next_sample(muxer* m, MuxerTrack* t, Mp4Box* trak) {
  if (!m || !t || !trak)
    return -1;
  return step_forward(m, *t, tables_of(m, trak));
}

int mp4_read_prev_sample(muxer* m, MuxerTrack* t, Mp4Box* trak) {
  if (!m || !t || !trak)
    return -1;
  return step_back(m, *t, tables_of(m, trak));
}

int mp4_seek_track(muxer* m, MuxerTrack* t, Mp4Box* trak, uint64_t time) {
  if (!m || !t || !trak)
    return -1;
  return seek_track(*t, tables_of(m, trak), time);
}

int mp4_seek(muxer* m, uint64_t time) {
  if (!check_reader(m, "mp4_seek"))
    return -1;
  PlayTracks p{};
  if (!play_tracks(m, &p))
    return -1;
  // The last sync sample that starts before the time: before it in the track's own ticks.
  uint64_t target = media_at(*p.video, rescale(time, kTicks90k, p.video->timescale, true));
  if (mp4_seek_track(m, p.video, p.video->trak, target) != 0)
    return -1;
  if (p.sound) {
    uint64_t at = rescale(presented(*p.video, p.video->running_time), p.video->timescale, p.sound->timescale, true);
    mp4_seek_track(m, p.sound, p.sound->trak, media_at(*p.sound, at));
  }
  return 0;
}

int mp4_play(muxer* m) {
  if (!check_reader(m, "mp4_play"))
    return -1;
  PlayTracks p{};
  if (!play_tracks(m, &p))
    return -1;
  if (p.sound) {
    while (sound_against_video(p) <= 0)
      if (mp4_read_next_sample(m, p.sound, p.sound->trak) != 0)
        break;
  }
  if (mp4_read_next_sample(m, p.video, p.video->trak) == 0)
    return 0;
  // The video has ended: the sound of its last picture, and any that runs on
  // past it, still plays.
  if (p.sound)
    while (mp4_read_next_sample(m, p.sound, p.sound->trak) == 0) {
    }
  return -1;
}

int mp4_play_reverse(muxer* m) {
  if (!check_reader(m, "mp4_play_reverse"))
    return -1;
  PlayTracks p{};
  if (!play_tracks(m, &p))
    return -1;
  if (p.sound) {
    while (sound_against_video(p) >= 0)
      if (mp4_read_prev_sample(m, p.sound, p.sound->trak) != 0)
        break;
  }
  return mp4_read_prev_sample(m, p.video, p.video->trak);
}

int mp4_play_sample(muxer* m) {
  if (!check_reader(m, "mp4_play_sample"))
    return -1;
  PlayTracks p{};
  if (!play_tracks(m, &p))
    return -1;
  if (p.sound && sound_against_video(p) <= 0 && mp4_read_next_sample(m, p.sound, p.sound->trak) == 0)
    return 0;
  if (mp4_read_next_sample(m, p.video, p.video->trak) == 0)
    return 0;
  // The video has ended: the sound that runs on past it still plays.
  return p.sound && mp4_read_next_sample(m, p.sound, p.sound->trak) == 0 ? 0 : -1;
}

uint64_t mp4_video_time(muxer* m) {
  PlayTracks p{};
  if (!check_reader(m, "mp4_video_time") || !play_tracks(m, &p))
    return 0;
  return rescale(presented(*p.video, p.video->running_time), p.video->timescale, kTicks90k, false);
}

uint32_t mp4_get_samplerate(muxer* m, uint32_t track_id) {
  if (!check_reader(m, "mp4_get_samplerate"))
    return 0;
  const Mp4Box* e = first_sample_entry(mp4_find_trak(m->moov, track_id));
  if (!e || e->type != T("mp4a") || e->record_kind != BOX_RECORD_SOUND_ENTRY)
    return 0;
  return box_as<BoxSoundEntry>(e)->sample_rate >> 16;
}

uint32_t mp4_get_timescale(muxer* m, uint32_t track_id) {
  if (!check_reader(m, "mp4_get_timescale"))
    return 0;
  const auto* mdhd = child_record<BoxMdhd>(box_find_child(mp4_find_trak(m->moov, track_id), T("mdia")), T("mdhd"));
  return mdhd ? mdhd->timescale : 0;
}

uint32_t mp4_get_fourcc(muxer* m, uint32_t track_id) {
  if (!check_reader(m, "mp4_get_fourcc"))
    return 0;
  const Mp4Box* e = first_sample_entry(mp4_find_trak(m->moov, track_id));
  return e ? e->type : 0;
}

uint32_t mp4_get_parameter_size(muxer* m) {
  if (!m)
    return 0;
  DecoderParams p = decoder_params(m);
  if (p.dsi)
    return p.dsi->length;
  if (p.avcc)
    return uint32_t(p.avcc->sps_length) + p.avcc->pps_length + 8;
  return 0;
}

void mp4_get_parameter_data(muxer* m, uint8_t* out) {
  if (!check_reader(m, "mp4_get_parameter_data") || !out)
    return;
  DecoderParams p = decoder_params(m);
  if (p.dsi) {
    std::memcpy(out, p.dsi->data, p.dsi->length);
    return;
  }
  if (!p.avcc)
    return;
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  const BoxAvcc* a = p.avcc;
  std::memcpy(out, start_code, 4);
  std::memcpy(out + 4, a->params, a->sps_length);
  std::memcpy(out + 4 + a->sps_length, start_code, 4);
  std::memcpy(out + 8 + a->sps_length, a->params + a->sps_length, a->pps_length);
}

uint32_t mp4_get_nal_length_size(muxer* m) {
  if (!m)
    return 0;
  DecoderParams p = decoder_params(m);
  return p.avcc ? uint32_t(p.avcc->length_size_minus_one & 3) + 1 : 0;
}

namespace {

// Whether a trak has everything a track needs to be played.
bool trak_playable(const Mp4Box* trak) {
  const auto* tkhd = child_record<BoxTkhd>(trak, T("tkhd"));
  const Mp4Box* mdia = box_find_child(trak, T("mdia"));
  const Mp4Box* stbl = box_find_path(trak, {T("mdia"), T("minf"), T("stbl")});
  if (!tkhd || tkhd->track_id == 0 || !child_record<BoxMdhd>(mdia, T("mdhd")) ||
      !child_record<BoxHdlr>(mdia, T("hdlr")) || !stbl)
    return false;
  const auto* stsd = child_record<BoxEntryCount>(stbl, T("stsd"));
  const auto* stts = child_record<BoxTable>(stbl, T("stts"));
  const auto* stsc = child_record<BoxTable>(stbl, T("stsc"));
  const auto* stsz = child_record<BoxTable>(stbl, T("stsz"));
  bool chunks = child_record<BoxTable>(stbl, T("stco")) || child_record<BoxTable>(stbl, T("co64"));
  return stsd && stts && stsc && stsz && chunks && stsd->entry_count && stts->count && stsc->count && stsz->count;
}

}  // namespace

int mp4_check_playable(muxer* m) {
  muxer* r = m;
  if (r && !mp4_is_reader(r) && r->linked)
    r = r->linked;
  if (!r || !mp4_is_reader(r))
    return -1;
  const uint64_t start = muxer_pos(r);
  if (!r->moov && read_to_moov(r, true) != 0)
    return -1;
  bool any = false;
  for (const Mp4Box* c = r->moov->first_child; c && !any; c = c->next_sibling)
    any = c->type == T("trak") && trak_playable(c);
  muxer_seek(r, start);
  return any ? 0 : 1;
}
