// Finishing a recording: the held sound, the mdat size, every duration and
// bit rate, the re-timing of very long recordings, and the moov after the
// mdat. A stream that failed a write (a full card) is cut back to what
// really reached it: its sample tables lose every sample that does not lie
// wholly before the place of its moov, and the file is truncated after it.
// A healthy stream of a pair is finished completely, as a lone one would be.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <stdio_ext.h>

#include "core/log.h"
#include "platform/fileio.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

BoxTable* table(Mp4Box* stbl, uint32_t type) {
  Mp4Box* b = box_find_child(stbl, type);
  return b ? box_as<BoxTable>(b) : nullptr;
}

uint32_t* u32s(BoxTable* t) { return static_cast<uint32_t*>(t->entries); }

uint32_t stts_divisor(uint32_t delta) {
  switch (delta) {
    case 1920:
      return 240;
    case 3003:
      return 3;
    case 3600:
    case 7200:
    case 10800:
    case 18000:
      return 3600;
    case 6006:
      return 6;
    case 9009:
      return 9;
    case 15015:
      return 15;
    default:
      return 1;
  }
}

bool is_pcm_trak(Mp4Box* stbl) {
  Mp4Box* stsd = box_find_child(stbl, T("stsd"));
  return box_find_child(stsd, T("sowt")) || box_find_child(stsd, T("twos"));
}

// Rebuilds a trak's stts in timescale `to` from timescale `from`, sample by sample.
int rebuild_stts(BoxTable* stts, uint64_t from, uint64_t to) {
  uint32_t n = stts->count;
  const uint32_t* old = u32s(stts);
  BoxTable fresh{};
  uint32_t used = 0;
  uint64_t acc = 0;
  for (uint32_t i = 0; i < n; i++) {
    for (uint32_t k = 0; k < old[2 * i]; k++) {
      acc += old[2 * i + 1];
      uint32_t delta = uint32_t(to * acc / from);
      acc -= uint64_t(delta) * from / to;
      auto* e = static_cast<uint32_t*>(fresh.entries);
      if (used && e[2 * used - 1] == delta) {
        e[2 * used - 2]++;
        continue;
      }
      if (grow_table(&fresh, used + 1, 8) != 0) {
        std::free(fresh.entries);
        log_printf("Failed to realloc stts entries\n");
        return 1;
      }
      e = static_cast<uint32_t*>(fresh.entries);
      e[2 * used] = 1;
      e[2 * used + 1] = delta;
      used++;
    }
  }
  std::free(stts->entries);
  stts->entries = fresh.entries;
  stts->alloc = fresh.alloc;
  stts->count = used;
  return 0;
}

// The media edit of a trak's edit list (entry 1, or 2 after an empty edit),
// made when missing.
ElstEntry* media_edit(const EditList& l, bool& failed) {
  if (!l.node)
    return nullptr;
  const uint32_t idx = edit_list_leads_empty(l) ? 1 : 0;
  if (l.table->count <= idx) {
    if (edit_list_grow(l, idx + 1) != 0) {
      log_printf("Failed to realloc elst entries\n");
      failed = true;
      return nullptr;
    }
    edit_list_entries(l)[idx] = {0, 0, 1, 0};
    l.table->count = idx + 1;
    edit_list_mark_dirty(l);
  }
  return &edit_list_entries(l)[idx];
}

// The movie's timescale before (from) and after (to) the finish: a movie
// whose longest track would not fit a 32-bit duration goes to 600 ticks a
// second.
struct Timescales {
  uint64_t from;
  uint64_t to;
  bool changed() const { return to != from; }
  uint64_t rescale(uint64_t v) const { return v * to / from; }
};

// The next trak among the moov's children from b on (nullptr when none).
Mp4Box* next_trak(Mp4Box* b) {
  while (b && b->type != T("trak"))
    b = b->next_sibling;
  return b;
}

// The trak's media header when it has a timescale to scale by.
BoxMdhd* scalable_mdhd(Mp4Box* trak) {
  Mp4Box* mdhd_node = box_find_path(trak, {T("mdia"), T("mdhd")});
  if (!mdhd_node)
    return nullptr;
  auto* mdhd = box_as<BoxMdhd>(mdhd_node);
  return mdhd->timescale ? mdhd : nullptr;
}

// The track's duration in the movie timescale (its empty edit included),
// set in its tkhd. false when the trak has no tkhd or nothing to scale by.
bool set_track_duration(Mp4Box* trak, uint64_t movie_scale, uint64_t* duration) {
  Mp4Box* tkhd_node = box_find_child(trak, T("tkhd"));
  BoxMdhd* mdhd = scalable_mdhd(trak);
  if (!tkhd_node || !mdhd)
    return false;
  auto* tkhd = box_as<BoxTkhd>(tkhd_node);
  unsigned __int128 d = (unsigned __int128)movie_scale * mdhd->duration + mdhd->timescale / 2;
  tkhd->duration = uint64_t(d / mdhd->timescale);
  if (const EditList l = edit_list_find(trak); edit_list_leads_empty(l))
    tkhd->duration += edit_list_entries(l)[0].segment_duration;
  *duration = tkhd->duration;
  return true;
}

// Every track's duration; the movie's is the longest, and its timescale
// what fits it (when it may change).
Timescales set_movie_duration(Mp4Box* moov, BoxMvhd* mvhd, bool retime) {
  const uint64_t from = mvhd->timescale;
  uint64_t longest = 0;
  bool too_long = false;
  for (Mp4Box* trak = next_trak(moov->first_child); trak; trak = next_trak(trak->next_sibling)) {
    uint64_t d = 0;
    if (!set_track_duration(trak, from, &d))
      continue;
    longest = std::max(longest, d);
    too_long |= d >= 0x80000000ull;
  }
  const Timescales ts{from, too_long && retime ? 600 : from};
  mvhd->duration = longest;
  if (ts.changed()) {
    mvhd->timescale = uint32_t(ts.to);
    mvhd->duration = ts.rescale(mvhd->duration);
  }
  return ts;
}

// The average (and peak) bit rate of the samples, in the sample entry's btrt
// and, for AAC, its decoder config.
void set_bit_rate(Mp4Box* stbl, const BoxMdhd* mdhd) {
  Mp4Box* stsd = box_find_child(stbl, T("stsd"));
  BoxTable* stsz = table(stbl, T("stsz"));
  if (!stsd || !stsz || !mdhd->duration)
    return;
  uint64_t total = 0;
  if (stsz->sample_size)
    total = uint64_t(stsz->sample_size) * stsz->count;
  else
    for (uint32_t i = 0; i < stsz->count; i++)
      total += u32s(stsz)[i];
  unsigned __int128 r = (unsigned __int128)total * 8 * mdhd->timescale / mdhd->duration;
  uint32_t rate = r > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(r);
  Mp4Box* entry = stsd->first_child;
  if (!entry)
    return;
  if (Mp4Box* btrt = box_find_child(entry, T("btrt")))
    box_as<BoxBtrt>(btrt)->max_bitrate = box_as<BoxBtrt>(btrt)->avg_bitrate = rate;
  if (entry->type == T("mp4a"))
    if (Mp4Box* esds = box_find_child(entry, T("esds")))
      box_as<BoxDescriptor>(esds)->es.dc.max_bitrate = box_as<BoxDescriptor>(esds)->es.dc.avg_bitrate = rate;
}

// The roll group covers every sample.
void set_roll_group(Mp4Box* stbl) {
  BoxTable* stsz = table(stbl, T("stsz"));
  if (BoxTable* sbgp = table(stbl, T("sbgp")); sbgp && sbgp->count && stsz)
    u32s(sbgp)[0] = stsz->count;
}

// The edit list in the movie's timescale; the media edit spans the media.
// 1 when the media edit could not be made.
int fix_edit_list(Mp4Box* trak, const BoxMdhd* mdhd, Timescales ts) {
  const EditList l = edit_list_find(trak);
  if (!l.node)
    return 0;
  ElstEntry* en = edit_list_entries(l);
  if (l.node->record_kind == BOX_RECORD_OWN) {
    // An edit list read with a remuxed file's moov was made for its
    // samples: it stays (in the movie's timescale).
    for (uint32_t i = 0; en && ts.changed() && i < l.table->count; i++)
      en[i].segment_duration = uint64_t((unsigned __int128)en[i].segment_duration * ts.to / ts.from);
    return 0;
  }
  if (edit_list_leads_empty(l) && ts.changed())
    en[0].segment_duration = ts.rescale(en[0].segment_duration);
  bool failed = false;
  ElstEntry* media = media_edit(l, failed);
  if (failed)
    return 1;
  if (media) {
    media->segment_duration = uint64_t((unsigned __int128)mdhd->duration * ts.to / mdhd->timescale);
    media->media_time = 0;
    media->media_rate_integer = 1;
    media->media_rate_fraction = 0;
  }
  return 0;
}

// A track in the movie's old timescale goes to its new one: a constant
// sample duration first to the coarsest timescale that keeps it whole,
// what is left sample by sample. 1 when the table could not be rebuilt.
int retime_track(Mp4Box* stbl, BoxMdhd* mdhd, Timescales ts) {
  if (mdhd->timescale == ts.to || ts.to == 1000)
    return 0;
  BoxTable* stts = table(stbl, T("stts"));
  if (stts && stts->count == 1) {
    uint32_t div = stts_divisor(u32s(stts)[1]);
    if (div > 1 && mdhd->timescale % div == 0 && mdhd->duration / div < 0x80000000ull) {
      mdhd->timescale /= div;
      mdhd->duration /= div;
      u32s(stts)[1] /= div;
    }
  }
  if (mdhd->timescale == ts.from && stts) {
    if (rebuild_stts(stts, ts.from, ts.to) != 0)
      return 1;
    mdhd->timescale = uint32_t(ts.to);
    mdhd->duration = ts.rescale(mdhd->duration);
    stts->h.flags |= BOX_SIZE_DIRTY;
  }
  return 0;
}

// One track's bit rate, roll group, edit list and (with retime) timing. PCM
// is never re-timed. 1 on a failure.
int finish_track(Mp4Box* trak, Timescales ts, bool retime) {
  BoxMdhd* mdhd = scalable_mdhd(trak);
  if (!mdhd)
    return 0;
  Mp4Box* tkhd_node = box_find_child(trak, T("tkhd"));
  if (tkhd_node && ts.changed())
    box_as<BoxTkhd>(tkhd_node)->duration = ts.rescale(box_as<BoxTkhd>(tkhd_node)->duration);
  Mp4Box* stbl = box_find_path(trak, {T("mdia"), T("minf"), T("stbl")});
  set_bit_rate(stbl, mdhd);
  set_roll_group(stbl);
  if (fix_edit_list(trak, mdhd, ts) != 0)
    return 1;
  if (!retime)
    return 0;
  if (is_pcm_trak(stbl)) {
    if (mdhd->duration >= 0x80000000ull)
      log_printf("Warning: won't play in quicktime\n");
    return 0;
  }
  return retime_track(stbl, mdhd, ts);
}

int fix_durations(Mp4Box* moov, bool retime) {
  Mp4Box* mvhd_node = box_find_child(moov, T("mvhd"));
  if (!mvhd_node || box_as<BoxMvhd>(mvhd_node)->timescale == 0)
    return 0;
  const Timescales ts = set_movie_duration(moov, box_as<BoxMvhd>(mvhd_node), retime);
  for (Mp4Box* trak = next_trak(moov->first_child); trak; trak = next_trak(trak->next_sibling))
    if (finish_track(trak, ts, retime) != 0)
      return 1;
  return 0;
}

}  // namespace

int mp4_fix_durations(Mp4Box* moov) { return fix_durations(moov, true); }

int mp4_interim_durations(Mp4Box* moov) { return fix_durations(moov, false); }

namespace {

// The fragment-style moov of a writer that never got a sample (or a window writer).
void write_fragment_moov(muxer* m) {
  bool ok = true;
  auto make = [&ok](size_t rec, uint32_t type) -> Mp4Box* {
    Mp4Box* b = ok ? box_new(rec, type, 8) : nullptr;
    if (!b)
      ok = false;
    return b;
  };
  Mp4Box* moov = make(sizeof(Mp4Box), T("moov"));
  if (!moov) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return;
  }
  rwBox(m, moov);
  box_free(m->moov);
  m->moov = moov;
  auto child = [&](Mp4Box* parent, size_t rec, uint32_t type, auto fill) -> Mp4Box* {
    Mp4Box* b = make(rec, type);
    if (!b)
      return nullptr;
    fill(b);
    mp4_write_child(m, b, parent);
    return b;
  };
  auto nofill = [](Mp4Box*) {};
  const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  child(moov, sizeof(BoxMvhd), T("mvhd"), [&](Mp4Box* b) {
    auto* v = box_as<BoxMvhd>(b);
    v->timescale = 90000;
    v->rate = 0x00010000;
    v->volume = 0x0100;
    std::memcpy(v->matrix, matrix, sizeof matrix);
    v->next_track_id = m->next_track_id;
  });
  uint32_t ntracks = m->track ? m->next_track_id - 1 : 0;
  bool avc = (ntracks >= 1 && m->track[0].sample_entry_type == T("avc1")) ||
             (ntracks >= 2 && m->track[1].sample_entry_type == T("avc1"));
  if (avc)
    child(moov, sizeof(BoxDescriptor), T("iods"), [](Mp4Box* b) {
      ObjectDescriptor& od = box_as<BoxDescriptor>(b)->od;
      od.tag = 0x10;
      od.od_id = 1;
      od.include_inline = 0;
      od.pl_od = 0xFF;
      od.pl_scene = 0xFF;
      od.pl_audio = 0x29;
      od.pl_visual = 0x15;
      od.pl_graphics = 0xFF;
    });
  Mp4Box* mvex = child(moov, sizeof(Mp4Box), T("mvex"), nofill);
  for (uint32_t id = 1; id <= ntracks && mvex; id++)
    child(mvex, sizeof(BoxTrex), T("trex"), [&](Mp4Box* b) {
      auto* x = box_as<BoxTrex>(b);
      x->track_id = id;
      x->default_sample_description_index = 1;
      x->default_sample_duration = m->track[id - 1].default_duration;
    });
  for (uint32_t id = 1; id <= ntracks && ok; id++) {
    const MuxerTrack& t = m->track[id - 1];
    bool video = t.handler_type == T("vide");
    bool sound = t.handler_type == T("soun");
    Mp4Box* trak = child(moov, sizeof(Mp4Box), T("trak"), nofill);
    child(trak, sizeof(BoxTkhd), T("tkhd"), [&](Mp4Box* b) {
      auto* k = box_as<BoxTkhd>(b);
      b->box_flags = 7;
      k->track_id = id;
      std::memcpy(k->matrix, matrix, sizeof matrix);
      k->width = t.width << 16;
      k->height = t.height << 16;
      if (sound) {
        k->alternate_group = 1;
        k->volume = 0x0100;
      }
    });
    if (t.edit_list)
      child(trak, sizeof(Mp4Box), T("edts"), nofill);
    Mp4Box* mdia = child(trak, sizeof(Mp4Box), T("mdia"), nofill);
    child(mdia, sizeof(BoxMdhd), T("mdhd"), [&](Mp4Box* b) {
      box_as<BoxMdhd>(b)->timescale = t.timescale;
      box_as<BoxMdhd>(b)->language = 0x55C4;
    });
    child(mdia, sizeof(BoxHdlr), T("hdlr"), [&](Mp4Box* b) {
      box_as<BoxHdlr>(b)->handler_type = t.handler_type;
      snprintf(box_as<BoxHdlr>(b)->name, sizeof box_as<BoxHdlr>(b)->name, "%s", mp4_track_name(t));
    });
    Mp4Box* minf = child(mdia, sizeof(Mp4Box), T("minf"), nofill);
    if (video)
      child(minf, sizeof(BoxVmhd), T("vmhd"), [](Mp4Box* b) { b->box_flags = 1; });
    else
      child(minf, sizeof(BoxSmhd), T("smhd"), [](Mp4Box* b) { b->box_flags = 1; });
    Mp4Box* dinf = child(minf, sizeof(Mp4Box), T("dinf"), nofill);
    Mp4Box* dref = child(dinf, sizeof(BoxEntryCount), T("dref"), [](Mp4Box* b) {
      box_as<BoxEntryCount>(b)->entry_count = 1;
    });
    if (dref)
      child(dref, sizeof(BoxUrl), T("url "), [](Mp4Box* b) { b->box_flags = 1; });
    Mp4Box* stbl = child(minf, sizeof(Mp4Box), T("stbl"), nofill);
    Mp4Box* stsd = child(stbl, sizeof(BoxEntryCount), T("stsd"), [](Mp4Box* b) {
      box_as<BoxEntryCount>(b)->entry_count = 1;
    });
    if (stsd && video) {
      uint8_t name[32];
      mp4_get_compressor_name(name);
      Mp4Box* e = child(stsd, sizeof(BoxVideoEntry), t.sample_entry_type, [&](Mp4Box* b) {
        auto* v = box_as<BoxVideoEntry>(b);
        v->data_reference_index = 1;
        v->width = uint16_t(t.width);
        v->height = uint16_t(t.height);
        v->horiz_resolution = v->vert_resolution = 0x00480000;
        v->frame_count = 1;
        std::memcpy(v->compressor_name, name, 32);
        v->depth = 24;
      });
      if (e && t.sample_entry_type == T("avc1"))
        child(e, sizeof(BoxAvcc), T("avcC"), [&](Mp4Box* b) {
          auto* a = box_as<BoxAvcc>(b);
          a->configuration_version = 1;
          a->profile = uint8_t(m->sps_length >= 4 ? m->sps[1] : m->avc_profile);
          a->profile_compatibility = uint8_t(m->sps_length >= 4 ? m->sps[2] : 0);
          a->level = uint8_t(m->sps_length >= 4 ? m->sps[3] : m->avc_level);
          a->length_size_minus_one = 3;
          a->sps_count = m->sps_length ? 1 : 0;
          a->pps_count = m->pps_length ? 1 : 0;
          a->sps_length = m->sps_length;
          a->pps_length = m->pps_length;
          std::memcpy(a->params, m->sps, m->sps_length);
          std::memcpy(a->params + m->sps_length, m->pps, m->pps_length);
        });
      else if (e && t.sample_entry_type == T("mp4v"))
        child(e, sizeof(BoxDescriptor), T("esds"), [&](Mp4Box* b) {
          mp4_fill_video_esds(box_as<BoxDescriptor>(b)->es, m);
        });
    } else if (stsd && sound) {
      Mp4Box* e = child(stsd, sizeof(BoxSoundEntry), t.sample_entry_type, [&](Mp4Box* b) {
        auto* s = box_as<BoxSoundEntry>(b);
        s->data_reference_index = 1;
        s->channel_count = uint16_t(t.channels);
        s->sample_size = 16;
        s->sample_rate = t.sample_rate < 65536 ? t.sample_rate << 16 : 0;
      });
      if (e && t.sample_entry_type == T("mp4a"))
        child(e, sizeof(BoxDescriptor), T("esds"), [&](Mp4Box* b) {
          mp4_fill_audio_esds(box_as<BoxDescriptor>(b), t.mpeg1_audio, t.sample_rate, t.channels);
        });
    }
    child(stbl, sizeof(BoxTable), T("stts"), nofill);
    if (video)
      child(stbl, sizeof(BoxTable), T("stss"), nofill);
    child(stbl, sizeof(BoxTable), T("stsc"), nofill);
    child(stbl, sizeof(BoxTable), T("stsz"), nofill);
    child(stbl, sizeof(BoxTable), T("stco"), nofill);
  }
  if (!ok)
    mp4_set_error(m, MUXER_ERR_NOMEM);
}

// Writes the mdat size into the header at the current file(s) from a saved copy
// of the node, so each stream gets its own complete header.
void write_mdat_size(muxer* m, const Mp4Box& saved, uint64_t size) {
  Mp4Box* mdat = m->mdat;
  mdat->flags = saved.flags;
  mdat->size = size;
  updateBoxSize(m, mdat);
}

// Flushes a stream; false (and marked failed) when it cannot take its bytes.
bool flush_ok(muxer* m, int mirror) {
  FILE* f = mirror ? m->out.mirror : m->out.file;
  if (!f)
    return true;
  if (mp4_stream_failed(m, mirror))
    return false;
  if (fflush(f) != 0 || ferror(f)) {
    log_printf("%s: %s stream failed to flush\n", "mp4_finish", mirror ? "mirror" : "main");
    m->out.failed |= mirror ? kSinkMirror : kSinkMain;
    mp4_set_error(m, MUXER_ERR_WRITE);
    return false;
  }
  return true;
}

// Writes the moov at `pos` to the streams selected (main, mirror), after the
// mdat of `mdat_size`. With `place`, a moov reserve that cannot take it
// becomes a 'free' box in these streams first.
void write_moov_to(muxer* m, bool main, bool mirror, const Mp4Box& saved_mdat, uint64_t mdat_size, uint64_t pos,
                   bool place = false) {
  const MuxSink kept = m->out;
  m->out.file = main ? kept.file : kept.mirror;
  m->out.mirror = (main && mirror) ? kept.mirror : nullptr;
  m->out.failed = 0;
  if (place) {
    m->current_pos = pos;
    fseeko(m->out.file, off_t(pos), SEEK_SET);
    if (m->out.mirror)
      fseeko(m->out.mirror, off_t(pos), SEEK_SET);
    pos = mp4_moov_reserve_place(m, pos);
  }
  m->current_pos = pos;  // the streams are positioned below
  fseeko(m->out.file, off_t(pos), SEEK_SET);
  if (m->out.mirror)
    fseeko(m->out.mirror, off_t(pos), SEEK_SET);
  write_mdat_size(m, saved_mdat, mdat_size);
  rwBox(m, m->moov);
  FILE* a = m->out.file;
  FILE* b = m->out.mirror;
  bool a_failed = (m->out.failed & kSinkMain) || ferror(a) || fflush(a) != 0;
  bool b_failed = b && ((m->out.failed & kSinkMirror) || ferror(b) || fflush(b) != 0);
  // Put the streams back, with what failed now.
  bool main_now_failed = main ? a_failed : false;
  bool mirror_now_failed = mirror ? (main ? b_failed : a_failed) : false;
  m->out = kept;
  m->out.failed = uint8_t(kept.failed | (main_now_failed ? kSinkMain : 0) | (mirror_now_failed ? kSinkMirror : 0));
  const uint32_t named = mp4_video_samples(m);
  if (main && !main_now_failed)
    m->pictures_kept[0] = named;
  if (mirror && !mirror_now_failed)
    m->pictures_kept[1] = named;
  if (main_now_failed || mirror_now_failed) {
    log_printf("%s: the moov could not be written\n", "mp4_finish");
    mp4_set_error(m, MUXER_ERR_WRITE);
  }
}

// Where a failed stream really ends; false when that cannot be known.
bool real_end(FILE* f, uint64_t& end) {
  __fpurge(f);  // what stdio could not write is lost
  clearerr(f);
  if (fseeko(f, 0, SEEK_END) != 0) {
    log_printf("fseeko SEEK_END: %s\n", strerror(errno));
    return false;
  }
  off_t e = ftello(f);
  if (e < 0)
    return false;
  end = uint64_t(e);
  return true;
}

// A failed stream keeps the samples that lie wholly before end, and its
// tracks end together as a cut file's do: the sound held for the interleave
// behind the last pictures did not reach it, so the pictures past the end
// of its sound (up to a second of them) go too. false without memory.
bool trim_to_cut_end(muxer* m, uint64_t end) {
  std::vector<TrakCut> cuts;  // kept: the cut is for good
  return mp4_trim_samples(m->moov, end) == 0 && mp4_cut_to_common_end(m->moov, kMp4MostPicturesHeldMs, cuts) == 0 &&
         mp4_fix_durations(m->moov) == 0;
}

// A failed stream with a moov reserve: the samples past its real end are
// dropped, the moov goes into the reserve and the file ends with its data.
// false when the reserve cannot take the moov.
bool relocate_into_reserve(muxer* m, int mirror, const Mp4Box& saved_mdat, uint64_t end) {
  if (!mp4_moov_reserve_fit(m) || end < m->mdat->payload_offset)
    return false;
  m->out.failed &= uint8_t(~(mirror ? kSinkMirror : kSinkMain));  // real_end cleared its error state
  if (!trim_to_cut_end(m, end))
    mp4_set_error(m, MUXER_ERR_NOMEM);
  uint64_t at = mp4_moov_reserve_fit(m);
  if (!at)
    return false;
  log_printf("%s: moov into its reserve at %llu, data ends at %llu\n", "mp4_finish", (unsigned long long)at,
             (unsigned long long)end);
  if (mp4_moov_reserve_commit(m, mirror ? kSinkMirror : kSinkMain, end - (m->mdat->payload_offset - 8)) == -1)
    write_moov_to(m, !mirror, mirror, saved_mdat, end - (m->mdat->payload_offset - 8), at);
  if (mp4_stream_failed(m, mirror)) {
    log_printf("%s: the moov could not be written into its reserve\n", "mp4_finish");
    return true;
  }
  int fd = pf_fileno(mirror ? m->out.mirror : m->out.file);
  if (fd < 0 || pf_ftruncate(fd, off_t(end)) != 0)
    log_printf("%s: cannot truncate at %lld\n", "mp4_finish", (long long)end);
  return true;
}

// Cuts a failed stream back: moov placed at end - (moov + 1024), samples past it dropped, file truncated.
void relocate(muxer* m, int mirror, const Mp4Box& saved_mdat, uint64_t end) {
  if (relocate_into_reserve(m, mirror, saved_mdat, end))
    return;
  FILE* f = mirror ? m->out.mirror : m->out.file;
  uint64_t need = checkBoxSize(m->moov) + 1024;
  uint64_t mdat_start = m->mdat->payload_offset - 8;
  if (end < need || end - need < m->mdat->payload_offset) {
    log_printf("%s: no room for the moov (end %llu, moov needs %llu)\n", "mp4_finish", (unsigned long long)end,
               (unsigned long long)need);
    mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    return;
  }
  uint64_t pos = end - need;
  m->out.failed &= uint8_t(~(mirror ? kSinkMirror : kSinkMain));  // real_end cleared its error state
  log_printf("mdat_size=%llu moov_size=%llu pos=%llu fpos=%llu\n", (unsigned long long)m->mdat->size,
             (unsigned long long)(need - 1024), (unsigned long long)pos, (unsigned long long)end);
  if (!trim_to_cut_end(m, pos))
    mp4_set_error(m, MUXER_ERR_NOMEM);
  write_moov_to(m, !mirror, mirror, saved_mdat, pos - mdat_start, pos, true);
  if (mp4_stream_failed(m, mirror)) {
    log_printf("%s: the relocated moov could not be written either\n", "mp4_finish");
    return;
  }
  off_t cut = off_t(m->current_pos);
  int fd = pf_fileno(f);
  if (fd < 0 || pf_ftruncate(fd, cut) != 0)
    log_printf("%s: cannot truncate at %lld\n", "mp4_finish", (long long)cut);
}

}  // namespace

void mp4_finish(muxer* m) {
  if (!m)
    return;
  if (muxer_pos(m) == 0 && !mp4_is_reader(m))
    write_ftyp(m);
  if (m->linked) {
    mp4_finish_linked(m);
    return;
  }
  if (mp4_is_reader(m) || !m->moov) {
    if (!mp4_is_reader(m))
      write_fragment_moov(m);
    return;
  }
  if (m->interleave_window && m->track)
    for (uint32_t id = 1; id < m->next_track_id; id++)
      mp4_flush_interleave(m, id);

  if (!m->mdat) {
    if (mp4_fix_durations(m->moov) != 0)
      mp4_set_error(m, MUXER_ERR_NOMEM);
    const uint64_t at = mp4_moov_reserve_place(m, muxer_pos(m));
    if (at != kMoovPlaced) {
      muxer_seek(m, at);
      rwBox(m, m->moov);
      mp4_moov_reserve_release(m);
    }
    return;
  }
  uint64_t pos = muxer_pos(m);
  if (pos != m->mdat->payload_offset - 8 + m->mdat->size) {
    log_printf("inconsistent mdat size\n");
    log_printf("mdat_offset=%llu mdat_size=%llu pos=%llu\n", (unsigned long long)(m->mdat->payload_offset - 8),
               (unsigned long long)m->mdat->size, (unsigned long long)pos);
    mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    return;
  }
  Mp4Box saved_mdat = *m->mdat;
  uint64_t mdat_size = m->mdat->size;

  if (!m->out.file) {
    // Descriptor, window or nothing: the plain way.
    write_mdat_size(m, saved_mdat, mdat_size);
    if (mp4_fix_durations(m->moov) != 0)
      mp4_set_error(m, MUXER_ERR_NOMEM);
    const uint64_t at = mp4_moov_reserve_place(m, muxer_pos(m));
    if (at != kMoovPlaced) {
      muxer_seek(m, at);
      rwBox(m, m->moov);
      mp4_moov_reserve_release(m);
    } else {
      mp4_moov_reserve_give_back(m);
    }
    if (m->max_file_size && muxer_pos(m) > m->max_file_size)
      log_printf("max file size exceeded %llx > %llx\n", (unsigned long long)muxer_pos(m),
                 (unsigned long long)m->max_file_size);
    return;
  }

  // Streams that still take bytes get the whole recording.
  const uint32_t given = mp4_video_samples(m);
  bool main_ok = flush_ok(m, 0);
  bool mirror_ok = m->out.mirror && flush_ok(m, 1);
  if (mp4_fix_durations(m->moov) != 0)
    mp4_set_error(m, MUXER_ERR_NOMEM);
  bool placed = false;
  if (main_ok || mirror_ok) {
    const uint64_t at = mp4_moov_reserve_place(m, pos);
    placed = at == kMoovPlaced;
    if (!placed) {
      write_moov_to(m, main_ok, mirror_ok, saved_mdat, mdat_size, at);
      mp4_moov_reserve_release(m);
    }
    uint64_t end_pos = m->current_pos;
    if (m->max_file_size && end_pos > m->max_file_size)
      log_printf("max file size exceeded %llx > %llx\n", (unsigned long long)end_pos,
                 (unsigned long long)m->max_file_size);
  }
  // Failed streams, the longer one first (trimming only ever removes more).
  uint64_t end_main = 0, end_mirror = 0;
  bool cut_main = mp4_stream_failed(m, 0) && real_end(m->out.file, end_main);
  bool cut_mirror = m->out.mirror && mp4_stream_failed(m, 1) && real_end(m->out.mirror, end_mirror);
  if (mp4_stream_failed(m, 0) && !cut_main)
    log_printf("%s: the end of the main file is unknown; no moov written\n", __func__);
  if (m->out.mirror && mp4_stream_failed(m, 1) && !cut_mirror)
    log_printf("%s: the end of the mirror file is unknown; no moov written\n", __func__);
  if (cut_main && cut_mirror && end_mirror > end_main) {
    relocate(m, 1, saved_mdat, end_mirror);
    relocate(m, 0, saved_mdat, end_main);
  } else {
    if (cut_main)
      relocate(m, 0, saved_mdat, end_main);
    if (cut_mirror)
      relocate(m, 1, saved_mdat, end_mirror);
  }
  if (cut_main || cut_mirror)
    mp4_set_error(m, MUXER_ERR_WRITE);
  else if (placed)
    mp4_moov_reserve_give_back(m);
  // The pictures that reached neither medium under a moov that names them.
  const uint32_t kept = std::max(m->pictures_kept[0], m->out.mirror ? m->pictures_kept[1] : 0u);
  m->pictures_cut_off = given > kept ? given - kept : 0;
}
