// Cutting and moving the samples of a moov's sample tables: a trak cut back
// to its first samples (for good when a full card lost the rest, or for one
// write of a moov that must name only sound and pictures that end together),
// and the last samples of a file moved to another place in it (a finished
// recording taking back the room its moov reserve did not need).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

uint32_t* u32s(BoxTable* t) { return static_cast<uint32_t*>(t->entries); }

BoxTable* table(Mp4Box* stbl, uint32_t type) {
  Mp4Box* b = box_find_child(stbl, type);
  return b ? box_as<BoxTable>(b) : nullptr;
}

uint32_t chunk_count(const TrakTables& t) { return t.co64 ? t.co64->count : t.stco->count; }

uint64_t chunk_offset(const TrakTables& t, uint32_t c) {
  return t.co64 ? static_cast<uint64_t*>(t.co64->entries)[c] : u32s(t.stco)[c];
}

uint32_t sample_size(const TrakTables& t, uint32_t s) {
  return t.stsz->sample_size ? t.stsz->sample_size : u32s(t.stsz)[s];
}

// Walks a trak's samples in order with their chunk and file offset:
// fn(sample, chunk, offset, size) returns false to stop.
template <typename Fn>
void for_each_sample(const TrakTables& t, Fn fn) {
  const uint32_t nchunks = chunk_count(t), total = t.stsz->count;
  uint32_t s = 0, run = 0;
  for (uint32_t c = 0; c < nchunks && s < total; c++) {
    while (run + 1 < t.stsc->count && u32s(t.stsc)[3 * (run + 1)] <= c + 1)
      run++;
    const uint32_t per_chunk = t.stsc->count ? u32s(t.stsc)[3 * run + 1] : 0;
    uint64_t off = chunk_offset(t, c);
    for (uint32_t k = 0; k < per_chunk && s < total; k++, s++) {
      const uint32_t size = sample_size(t, s);
      if (!fn(s, c, off, size))
        return;
      off += size;
    }
  }
}

// The first samples of a trak that are kept: how many, in how many chunks,
// and how many of them in the last of those chunks.
struct TrimPoint {
  uint32_t samples;
  uint32_t chunks;
  uint32_t in_last_chunk;
};

// The samples kept while keep(sample, offset, size) holds.
template <typename Keep>
TrimPoint trim_point(const TrakTables& t, Keep keep) {
  TrimPoint tp{0, 0, 0};
  for_each_sample(t, [&](uint32_t s, uint32_t c, uint64_t off, uint32_t size) {
    if (!keep(s, off, size))
      return false;
    tp.in_last_chunk = tp.chunks == c + 1 ? tp.in_last_chunk + 1 : 1;
    tp.samples = s + 1;
    tp.chunks = c + 1;
    return true;
  });
  return tp;
}

// The sample-to-chunk runs of the first tp.chunks chunks, the last one
// holding tp.in_last_chunk samples: runs beyond go, the last run is split
// when its last chunk is partial. The one entry written over is saved.
int cut_stsc(BoxTable* stsc, const TrimPoint& tp, TrakCut* save) {
  uint32_t* sc = u32s(stsc);
  uint32_t n = stsc->count;
  while (n && sc[3 * (n - 1)] > tp.chunks)
    n--;
  if (tp.chunks == 0 || n == 0) {
    stsc->count = 0;
    return 0;
  }
  if (sc[3 * (n - 1) + 1] == tp.in_last_chunk) {
    stsc->count = n;
    return 0;
  }
  // The last kept chunk alone holds fewer: a run of its own.
  const uint32_t at = sc[3 * (n - 1)] == tp.chunks ? n - 1 : n;
  if (at == n && grow_table(stsc, n + 1, 12) != 0)
    return -1;
  sc = u32s(stsc);
  if (save && at < save->stsc_count) {
    save->stsc_at = at;
    std::memcpy(save->stsc_entry, sc + 3 * at, sizeof save->stsc_entry);
  }
  if (at == n) {
    sc[3 * n] = tp.chunks;
    sc[3 * n + 2] = sc[3 * (n - 1) + 2];
    n++;
  }
  sc[3 * at + 1] = tp.in_last_chunk;
  if (n >= 2 && sc[3 * (n - 1) + 1] == sc[3 * (n - 2) + 1])
    n--;
  stsc->count = n;
  return 0;
}

// Cuts a trak's tables to the samples of tp; what changed goes into save
// (when given) for mp4_cut_restore. 0, or -1 when the stsc cannot grow.
int apply_cut(const TrakTables& t, const TrimPoint& tp, TrakCut* save) {
  if (save) {
    save->t = t;
    save->stts_count = t.stts->count;
    save->stts_at = UINT32_MAX;
    save->stsz_count = t.stsz->count;
    save->stss_count = t.stss ? t.stss->count : 0;
    save->chunks = chunk_count(t);
    save->stsc_count = t.stsc->count;
    save->stsc_at = UINT32_MAX;
    save->sbgp_first = t.sbgp && t.sbgp->count ? u32s(t.sbgp)[0] : 0;
    save->duration = t.mdhd ? t.mdhd->duration : 0;
  }
  if (cut_stsc(t.stsc, tp, save) != 0)
    return -1;
  uint64_t duration = 0;
  uint32_t left = tp.samples, kept = 0;
  for (uint32_t i = 0; i < t.stts->count && left; i++) {
    uint32_t* e = u32s(t.stts) + 2 * i;
    if (e[0] > left) {
      if (save) {
        save->stts_at = i;
        save->stts_n = e[0];
      }
      e[0] = left;
    }
    left -= e[0];
    duration += uint64_t(e[0]) * e[1];
    kept = i + 1;
  }
  t.stts->count = kept;
  if (t.mdhd)
    t.mdhd->duration = duration;
  t.stsz->count = tp.samples;
  if (t.stss) {
    uint32_t n = 0;
    while (n < t.stss->count && u32s(t.stss)[n] <= tp.samples)
      n++;
    t.stss->count = n;
  }
  (t.co64 ? t.co64 : t.stco)->count = tp.chunks;
  if (t.sbgp && t.sbgp->count)
    u32s(t.sbgp)[0] = tp.samples;
  return 0;
}

// Where a trak's media begins on the movie's time line (its leading empty
// edit), and a time of its media there.
uint64_t trak_start(const Mp4Box* trak) {
  const EditList l = edit_list_find(trak);
  return edit_list_leads_empty(l) ? edit_list_entries(l)[0].segment_duration : 0;
}

uint64_t on_movie(uint64_t media, uint32_t media_scale, uint32_t movie_scale) {
  if (media_scale == movie_scale || media_scale == 0)
    return media;
  return uint64_t((unsigned __int128)media * movie_scale / media_scale);
}

// The samples of a trak that begin before the movie time `end`.
uint32_t samples_before(const TrakTables& t, uint64_t start, uint64_t end, uint32_t movie_scale) {
  if (end <= start)
    return 0;
  uint32_t n = 0;
  uint64_t media = 0;
  for (uint32_t i = 0; i < t.stts->count; i++) {
    const uint32_t count = u32s(t.stts)[2 * i], delta = u32s(t.stts)[2 * i + 1];
    for (uint32_t k = 0; k < count; k++, n++) {
      if (start + on_movie(media, t.mdhd->timescale, movie_scale) >= end)
        return n;
      media += delta;
    }
  }
  return n;
}

// The traks of a moov that have every sample table and some samples.
template <typename Fn>
void for_each_filled_trak(Mp4Box* moov, Fn fn) {
  for (Mp4Box* trak = moov ? moov->first_child : nullptr; trak; trak = trak->next_sibling) {
    TrakTables t;
    if (trak->type == T("trak") && trak_tables(trak, t) && t.mdhd && t.mdhd->timescale && t.stsz->count)
      fn(t);
  }
}

}  // namespace

bool trak_tables(Mp4Box* trak, TrakTables& t) {
  t = {};
  t.trak = trak;
  if (!trak)
    return false;
  Mp4Box* mdia = box_find_child(trak, T("mdia"));
  if (Mp4Box* mdhd = box_find_child(mdia, T("mdhd")))
    t.mdhd = box_as<BoxMdhd>(mdhd);
  t.stbl = box_find_path(mdia, {T("minf"), T("stbl")});
  if (t.stbl) {
    t.stts = table(t.stbl, T("stts"));
    t.stss = table(t.stbl, T("stss"));
    t.stsc = table(t.stbl, T("stsc"));
    t.stsz = table(t.stbl, T("stsz"));
    t.stco = table(t.stbl, T("stco"));
    t.co64 = table(t.stbl, T("co64"));
    t.sbgp = table(t.stbl, T("sbgp"));
  }
  return t.stts && t.stsc && t.stsz && (t.stco || t.co64);
}

int mp4_trim_samples(Mp4Box* moov, uint64_t end) {
  int rc = 0;
  for_each_filled_trak(moov, [&](const TrakTables& t) {
    const TrimPoint tp = trim_point(t, [end](uint32_t, uint64_t off, uint32_t size) { return off + size <= end; });
    if (tp.samples != t.stsz->count && apply_cut(t, tp, nullptr) != 0)
      rc = -1;
  });
  return rc;
}

int mp4_cut_to_common_end(Mp4Box* moov, uint32_t max_cut_ms, std::vector<TrakCut>& cuts) {
  Mp4Box* mvhd_node = box_find_child(moov, T("mvhd"));
  if (!mvhd_node || !box_as<BoxMvhd>(mvhd_node)->timescale)
    return 0;
  const uint32_t movie_scale = box_as<BoxMvhd>(mvhd_node)->timescale;
  const uint64_t max_cut = uint64_t(max_cut_ms) * movie_scale / 1000;
  auto end_of = [movie_scale](const TrakTables& t) {
    return trak_start(t.trak) + on_movie(t.mdhd->duration, t.mdhd->timescale, movie_scale);
  };
  uint64_t first_end = UINT64_MAX, last_end = 0;
  for_each_filled_trak(moov, [&](const TrakTables& t) {
    first_end = std::min(first_end, end_of(t));
    last_end = std::max(last_end, end_of(t));
  });
  if (first_end >= last_end)
    return 0;
  const uint64_t end = std::max(first_end, last_end > max_cut ? last_end - max_cut : 0);
  int rc = 0;
  for_each_filled_trak(moov, [&](const TrakTables& t) {
    if (rc != 0 || end_of(t) <= end)
      return;
    const uint32_t keep = samples_before(t, trak_start(t.trak), end, movie_scale);
    if (keep == t.stsz->count)
      return;
    const TrimPoint tp = trim_point(t, [keep](uint32_t s, uint64_t, uint32_t) { return s < keep; });
    cuts.emplace_back();
    if (apply_cut(t, tp, &cuts.back()) != 0)
      rc = -1;
  });
  if (rc != 0) {
    mp4_cut_restore(cuts);
    log_printf("%s: no memory for the sample tables\n", __func__);
  }
  return rc;
}

void mp4_cut_restore(std::vector<TrakCut>& cuts) {
  for (auto c = cuts.rbegin(); c != cuts.rend(); ++c) {
    const TrakTables& t = c->t;
    t.stts->count = c->stts_count;
    if (c->stts_at != UINT32_MAX)
      u32s(t.stts)[2 * c->stts_at] = c->stts_n;
    t.stsz->count = c->stsz_count;
    if (t.stss)
      t.stss->count = c->stss_count;
    (t.co64 ? t.co64 : t.stco)->count = c->chunks;
    if (c->stsc_at != UINT32_MAX)
      std::memcpy(u32s(t.stsc) + 3 * c->stsc_at, c->stsc_entry, sizeof c->stsc_entry);
    t.stsc->count = c->stsc_count;
    if (t.sbgp && t.sbgp->count)
      u32s(t.sbgp)[0] = c->sbgp_first;
    if (t.mdhd)
      t.mdhd->duration = c->duration;
  }
  cuts.clear();
}

uint64_t mp4_tail_start(Mp4Box* moov, uint64_t end, uint64_t room) {
  uint64_t start = end;
  const uint64_t from = end > room ? end - room : 0;
  for_each_filled_trak(moov, [&](const TrakTables& t) {
    for_each_sample(t, [&](uint32_t, uint32_t, uint64_t off, uint32_t) {
      if (off >= from && off < start)
        start = off;
      return true;
    });
  });
  return start;
}

int mp4_move_tail(Mp4Box* moov, uint64_t from, uint64_t to) {
  int rc = 0;
  for_each_filled_trak(moov, [&](const TrakTables& t) {
    if (rc != 0 || !t.stco) {
      rc = t.stco ? rc : -1;  // only a file below 4 GiB is given back its reserve
      return;
    }
    // The chunks again, a chunk that straddles `from` split in two: each
    // {offset, samples}.
    std::vector<std::pair<uint64_t, uint32_t>> chunks;
    int32_t last_chunk = -1;
    bool last_moved = false;
    for_each_sample(t, [&](uint32_t, uint32_t c, uint64_t off, uint32_t) {
      const bool moved = off >= from;
      if (int32_t(c) != last_chunk || moved != last_moved)
        chunks.emplace_back(moved ? off - from + to : off, 0);
      chunks.back().second++;
      last_chunk = int32_t(c);
      last_moved = moved;
      return true;
    });
    if (chunks.size() > UINT32_MAX / 12 || grow_table(t.stco, uint32_t(chunks.size()), 4) != 0) {
      rc = -1;
      return;
    }
    // stsc in its shortest run-length form; every chunk takes the first sample description.
    uint32_t runs = 0;
    for (size_t i = 0; i < chunks.size(); i++)
      runs += i == 0 || chunks[i].second != chunks[i - 1].second;
    const uint32_t description = t.stsc->count ? u32s(t.stsc)[2] : 1;
    if (grow_table(t.stsc, runs, 12) != 0) {
      rc = -1;
      return;
    }
    uint32_t* sc = u32s(t.stsc);
    uint32_t n = 0;
    for (size_t i = 0; i < chunks.size(); i++) {
      u32s(t.stco)[i] = uint32_t(chunks[i].first);
      if (i == 0 || chunks[i].second != chunks[i - 1].second) {
        sc[3 * n] = uint32_t(i + 1);
        sc[3 * n + 1] = chunks[i].second;
        sc[3 * n + 2] = description;
        n++;
      }
    }
    t.stco->count = uint32_t(chunks.size());
    t.stsc->count = n;
    t.stsc->chunk_count = uint32_t(chunks.size());
    t.stco->h.flags |= BOX_SIZE_DIRTY;
    t.stsc->h.flags |= BOX_SIZE_DIRTY;
  });
  return rc;
}
