// Track trees of a writer (one trak per track record) and the decoder
// configuration captured from the video stream's parameter sets.
#include <cstring>

#include "core/annexb.h"
#include "core/log.h"
#include "record/mux/mp4_internal.h"

namespace {

// Shortens the four-character box type literals used throughout; each literal must be exactly four
// characters plus the terminator.
constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }

const uint32_t identity_matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

// Builds a node and appends it to a parent; none on allocation failure.
template <typename R>
R* add(Mp4Box* parent, uint32_t type, bool& ok) {
  // Once any allocation has failed, `ok` stays false and every later call returns null. So a
  // parent that is null always comes with `ok` already false, and a chain of calls never reaches a
  // null parent.
  if (!ok)
    return nullptr;
  // The node is sized for the concrete record `R`; 8 is passed as the header size.
  Mp4Box* b = box_new(sizeof(R), type, 8);
  if (!b) {
    ok = false;
    return nullptr;
  }
  box_append_child(b, parent);
  return box_as<R>(b);
}

BoxTable* add_table(Mp4Box* stbl, uint32_t type, bool& ok) { return add<BoxTable>(stbl, type, ok); }

// Only the first two traks are searched, in moov order. For each, the inner loop picks the i-th
// trak, then the path mdia/minf/stbl/stsd leads to the entry and its child. The first match wins.
Mp4Box* find_entry_child(muxer* m, uint32_t entry_type, uint32_t child_type) {
  for (int i = 0; i < 2; i++) {
    Mp4Box* trak = nullptr;
    int n = 0;
    for (Mp4Box* c = m->moov ? m->moov->first_child : nullptr; c; c = c->next_sibling)
      if (c->type == T("trak") && n++ == i) {
        trak = c;
        break;
      }
    Mp4Box* stsd = box_find_path(trak, {T("mdia"), T("minf"), T("stbl"), T("stsd")});
    Mp4Box* entry = box_find_child(stsd, entry_type);
    if (Mp4Box* child = box_find_child(entry, child_type))
      return child;
  }
  return nullptr;
}

// Only the flags word is set. `create_track` passes 1, the standard flag for media held in the
// same file; the subpicture trak passes 0.
void fill_url(BoxUrl* url, uint32_t flags) {
  url->h.box_flags = flags;
}

}  // namespace

// Matches by the track_id stored in each trak's tkhd, not by position. Traks without a tkhd are
// skipped. A null moov or no match gives null.
Mp4Box* mp4_find_trak(const Mp4Box* moov, uint32_t track_id) {
  for (Mp4Box* c = moov ? moov->first_child : nullptr; c; c = c->next_sibling) {
    if (c->type != T("trak"))
      continue;
    Mp4Box* tkhd = box_find_child(c, T("tkhd"));
    if (tkhd && box_as<BoxTkhd>(tkhd)->track_id == track_id)
      return c;
  }
  return nullptr;
}

// Rescales with 128-bit arithmetic so the product cannot overflow, then clamps to UINT64_MAX.
// Example: t=900, movie 600, track 90000 gives 900*90000/600 = 135000. A zero scale on either side
// returns t unchanged, avoiding division by zero.
uint64_t mp4_movie_to_track_time(uint64_t t, uint32_t movie_scale, uint32_t track_scale) {
  if (movie_scale == track_scale || movie_scale == 0 || track_scale == 0)
    return t;
  const unsigned __int128 n = (unsigned __int128)t * track_scale / movie_scale;
  return n > UINT64_MAX ? UINT64_MAX : uint64_t(n);
}

// Only an edit list this writer owns or built counts. The delay is the duration of a leading empty
// edit, converted from movie ticks to track ticks. Otherwise it is 0.
uint64_t mp4_trak_start_delay(const Mp4Box* trak, uint32_t movie_scale, uint32_t track_scale) {
  const EditList l = edit_list_find(trak);
  if (!l.node || (l.node->record_kind != BOX_RECORD_OWN && l.node->record_kind != BOX_RECORD_BUILT))
    return 0;
  if (!edit_list_leads_empty(l))
    return 0;
  return mp4_movie_to_track_time(edit_list_entries(l)[0].segment_duration, movie_scale, track_scale);
}

// A new empty trak appended to the moov tree; none (error 2 set) without memory.
static Mp4Box* new_trak(muxer* m) {
  Mp4Box* trak = box_new(sizeof(Mp4Box), T("trak"), 8);
  if (!trak) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return nullptr;
  }
  box_append_child(trak, m->moov);
  return trak;
}

// The trak of a subpicture track: an 'mp4s' entry whose esds carries the palette.
int build_subpicture_trak(muxer* m, uint32_t id) {
  // Track ids are 1-based, so record id is at index id-1.
  const MuxerTrack& t = m->track[id - 1];
  uint32_t width = t.width, height = t.height, timescale = t.timescale;
  bool ok = true;
  Mp4Box* trak = new_trak(m);
  if (!trak)
    return -1;
  if (auto* tkhd = add<BoxTkhd>(trak, T("tkhd"), ok)) {
    tkhd->h.box_flags = 7;
    tkhd->track_id = id;
    std::memcpy(tkhd->matrix, identity_matrix, sizeof identity_matrix);
    // tkhd width and height are 16.16 fixed point. For example, 720 becomes 0x02D00000.
    tkhd->width = width << 16;
    tkhd->height = height << 16;
  }
  Mp4Box* mdia = add<Mp4Box>(trak, T("mdia"), ok);
  if (auto* mdhd = add<BoxMdhd>(mdia, T("mdhd"), ok)) {
    mdhd->timescale = timescale;
    mdhd->language = 0x41EC;
  }
  if (auto* hdlr = add<BoxHdlr>(mdia, T("hdlr"), ok)) {
    hdlr->handler_type = T("subp");
    snprintf(hdlr->name, sizeof hdlr->name, "%s", mp4_track_name(t));
  }
  Mp4Box* minf = add<Mp4Box>(mdia, T("minf"), ok);
  // A null media header, since the track is neither video nor sound.
  add<Mp4Box>(minf, T("nmhd"), ok);
  Mp4Box* dinf = add<Mp4Box>(minf, T("dinf"), ok);
  if (auto* dref = add<BoxEntryCount>(dinf, T("dref"), ok)) {
    dref->entry_count = 1;
    if (auto* url = add<BoxUrl>(&dref->h, T("url "), ok))
      fill_url(url, 0);
  }
  Mp4Box* stbl = add<Mp4Box>(minf, T("stbl"), ok);
  if (auto* stsd = add<BoxEntryCount>(stbl, T("stsd"), ok)) {
    stsd->entry_count = 1;
    if (auto* e = add<BoxHintEntry>(&stsd->h, T("mp4s"), ok)) {
      e->data_reference_index = 1;
      if (auto* esds = add<BoxDescriptor>(&e->h, T("esds"), ok)) {
        EsDescriptor& es = esds->es;
        es.tag = 3;
        es.has_dc = es.has_sl = 1;
        es.dc.tag = 4;
        es.dc.object_type = 0xE0;
        es.dc.stream_type = 0x38;
        es.dc.up_stream = 1;
        es.dc.buffer_size_db = 5454;
        es.dc.max_bitrate = 85376;
        es.dc.avg_bitrate = 4920;
        es.dc.has_dsi = 1;
        es.dc.dsi.tag = 5;
        es.dc.dsi.length = 64;
        // Packs the 16 palette words big-endian, 4 bytes each, filling exactly the 64 bytes of
        // dsi.length. For example, 0x00F0F0F0 becomes 00 F0 F0 F0.
        for (int i = 0; i < 16; i++)
          for (int k = 0; k < 4; k++)
            es.dc.dsi.data[4 * i + k] = uint8_t(t.palette[i] >> (24 - 8 * k));
        es.sl.tag = 6;
        es.sl.predefined = 2;
        es.sl.flags = 0x20;
      }
    }
  }
  // Sample tables start empty. They are filled as samples are written.
  add_table(stbl, T("stts"), ok);
  add_table(stbl, T("stsc"), ok);
  add_table(stbl, T("stsz"), ok);
  add_table(stbl, T("stco"), ok);
  // One check covers every add above, because `ok` latches the first failure. The partly built
  // trak stays in the moov.
  if (!ok) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return -1;
  }
  return 0;
}

namespace {

// Leads the trak's edit list with an empty edit of `ticks` (movie
// timescale), or changes the one there; 0 takes it away. false when the
// table cannot grow.
bool put_empty_edit(Mp4Box* trak, uint64_t ticks) {
  // There are four cases: update a leading empty edit, remove it when ticks is 0, insert one when
  // there is none, or do nothing. A trak without an edit list is left alone and counts as success.
  const EditList l = edit_list_find(trak);
  if (!l.node)
    return true;
  BoxTable* elst = l.table;
  const bool has = edit_list_leads_empty(l);
  if (has && ticks) {
    // An in-place change keeps the entry count, so the table is not marked dirty.
    edit_list_entries(l)[0].segment_duration = ticks;
    return true;
  }
  if (has) {
    ElstEntry* e = edit_list_entries(l);
    // Removal shifts the remaining count-1 entries down over entry 0.
    std::memmove(e, e + 1, (elst->count - 1) * sizeof(ElstEntry));
    elst->count--;
  } else if (ticks) {
    if (edit_list_grow(l, elst->count + 1) != 0)
      return false;
    ElstEntry* e = edit_list_entries(l);
    // The table is grown first, then every existing entry is shifted up one slot. Example: [A]
    // with ticks 300 becomes [{300, -1, 1, 0}, A] with count 2. A media time of -1 marks the edit
    // as empty.
    std::memmove(e + 1, e, elst->count * sizeof(ElstEntry));
    e[0] = {ticks, -1, 1, 0};
    elst->count++;
  } else {
    return true;
  }
  edit_list_mark_dirty(l);
  return true;
}

}  // namespace

// The delay is kept on the track record, so `create_track` applies it if the trak does not exist
// yet. Reader muxers and unknown ids are ignored.
void mp4_set_track_start(muxer* m, uint32_t track_id, uint64_t ticks) {
  MuxerTrack* t = mp4_track(m, track_id);
  if (!t || mp4_is_reader(m))
    return;
  t->start_delay = ticks;
  Mp4Box* trak = mp4_find_trak(m->moov, track_id);
  if (trak && !put_empty_edit(trak, ticks))
    mp4_set_error(m, MUXER_ERR_NOMEM);
}

int create_track(muxer* m, uint32_t track_id) {
  // Valid ids run from 1 to next_track_id-1, and the track table must exist.
  if (track_id == 0 || track_id >= m->next_track_id || !m->track) {
    log_printf("%s: bad track id %d\n", "create_track", int(track_id));
    return -1;
  }
  Mp4Box* mvhd_node = box_find_child(m->moov, T("mvhd"));
  if (!m->moov || !mvhd_node)
    return -1;
  // mvhd's next_track_id follows the muxer's counter on every track built. Clearing
  // moov_fixed_size forces the moov to be measured again.
  box_as<BoxMvhd>(mvhd_node)->next_track_id = m->next_track_id;
  m->moov_fixed_size = 0;
  const MuxerTrack& t = m->track[track_id - 1];
  // Subpicture tracks take their own builder and skip everything below.
  if (t.handler_type == T("subp"))
    return build_subpicture_trak(m, track_id);
  bool qt = (m->flags & MUXER_QUICKTIME) != 0;
  bool video = t.handler_type == T("vide");
  bool sound = t.handler_type == T("soun");
  bool pcm = t.sample_entry_type == T("twos") || t.sample_entry_type == T("sowt");
  bool ok = true;

  Mp4Box* trak = new_trak(m);
  if (!trak)
    return -1;

  auto* tkhd = add<BoxTkhd>(trak, T("tkhd"), ok);
  if (tkhd) {
    tkhd->h.box_flags = 3;
    tkhd->track_id = track_id;
    std::memcpy(tkhd->matrix, identity_matrix, sizeof identity_matrix);
    tkhd->width = t.width << 16;
    tkhd->height = t.height << 16;
    if (sound) {
      tkhd->alternate_group = 1;
      tkhd->volume = 0x0100;
    }
  }
  Mp4Box* edts = add<Mp4Box>(trak, T("edts"), ok);
  add<BoxTable>(edts, T("elst"), ok);
  // The elst is created empty. A start delay set before the trak existed is inserted here as the
  // leading empty edit.
  if (ok && t.start_delay)
    ok = put_empty_edit(trak, t.start_delay);
  Mp4Box* mdia = add<Mp4Box>(trak, T("mdia"), ok);
  auto* mdhd = add<BoxMdhd>(mdia, T("mdhd"), ok);
  if (mdhd) {
    // PCM media uses the sample rate as its timescale, so one tick is one sample.
    mdhd->timescale = pcm ? t.sample_rate : t.timescale;
    mdhd->language = 0x55C4;
  }
  auto* hdlr = add<BoxHdlr>(mdia, T("hdlr"), ok);
  if (hdlr) {
    hdlr->handler_type = t.handler_type;
    snprintf(hdlr->name, sizeof hdlr->name, "%s", mp4_track_name(t));
  }
  Mp4Box* minf = add<Mp4Box>(mdia, T("minf"), ok);
  if (video) {
    if (auto* vmhd = add<BoxVmhd>(minf, T("vmhd"), ok))
      vmhd->h.box_flags = 1;
  } else if (sound) {
    if (auto* smhd = add<BoxSmhd>(minf, T("smhd"), ok))
      smhd->h.box_flags = qt ? 1 : 0;
  } else {
    add<Mp4Box>(minf, T("nmhd"), ok);
  }
  // QuickTime output adds a data handler and uses an alis dref entry in place of url.
  if (qt) {
    if (auto* alis = add<BoxHdlr>(minf, T("hdlr"), ok)) {
      alis->handler_type = T("alis");
      snprintf(alis->name, sizeof alis->name, "%s", "Alias Data Handler");
    }
  }
  Mp4Box* dinf = add<Mp4Box>(minf, T("dinf"), ok);
  auto* dref = add<BoxEntryCount>(dinf, T("dref"), ok);
  if (dref) {
    dref->entry_count = 1;
    if (auto* url = add<BoxUrl>(&dref->h, qt ? T("alis") : T("url "), ok))
      fill_url(url, 1);
  }
  Mp4Box* stbl = add<Mp4Box>(minf, T("stbl"), ok);
  auto* stsd = add<BoxEntryCount>(stbl, T("stsd"), ok);
  if (stsd) {
    stsd->entry_count = 1;
    if (video) {
      auto* e = add<BoxVideoEntry>(&stsd->h, t.sample_entry_type, ok);
      if (e) {
        e->data_reference_index = 1;
        e->width = uint16_t(t.width);
        e->height = uint16_t(t.height);
        e->horiz_resolution = 0x00480000;
        e->vert_resolution = 0x00480000;
        e->frame_count = 1;
        mp4_get_compressor_name(e->compressor_name);
        e->depth = 24;
        if (t.sample_entry_type == T("avc1")) {
          if (auto* avcc = add<BoxAvcc>(&e->h, T("avcC"), ok)) {
            avcc->configuration_version = 1;
            avcc->profile = uint8_t(m->avc_profile);
            avcc->level = uint8_t(m->avc_level);
            // Four-byte NAL length prefixes are used. avcC holds the SPS followed directly by the
            // PPS in params; `mp4_update_decoder_config` later rewrites them from the stream.
            avcc->length_size_minus_one = 3;
            avcc->sps_count = 1;
            avcc->pps_count = 1;
            avcc->sps_length = m->sps_length;
            avcc->pps_length = m->pps_length;
            std::memcpy(avcc->params, m->sps, m->sps_length);
            std::memcpy(avcc->params + m->sps_length, m->pps, m->pps_length);
          }
          if (auto* pasp = add<BoxPasp>(&e->h, T("pasp"), ok))
            pasp->h_spacing = pasp->v_spacing = 1;
          add<BoxBtrt>(&e->h, T("btrt"), ok);
        } else if (t.sample_entry_type == T("mp4v")) {
          if (auto* esds = add<BoxDescriptor>(&e->h, T("esds"), ok)) {
            EsDescriptor& es = esds->es;
            mp4_fill_video_esds(es, m);
            es.stream_priority = 31;
            es.dc.tag = 4;
            es.dc.dsi.tag = 5;
            es.sl.tag = 6;
          }
        }
      }
    } else if (sound) {
      auto* e = add<BoxSoundEntry>(&stsd->h, t.sample_entry_type, ok);
      if (e) {
        e->data_reference_index = 1;
        // A channel count of 0 falls back to 2.
        e->channel_count = uint16_t(t.channels ? t.channels : 2);
        e->sample_size = 16;
        // The sample-entry rate is 16.16 fixed point. Rates of 65536 or more do not fit and are
        // written as 0. For example, 48000 becomes 48000<<16.
        e->sample_rate = t.sample_rate < 65536 ? t.sample_rate << 16 : 0;
        if (t.sample_entry_type == T("mp4a")) {
          if (auto* esds = add<BoxDescriptor>(&e->h, T("esds"), ok))
            mp4_fill_audio_esds(esds, t.mpeg1_audio, t.sample_rate, t.channels);
        } else if (pcm) {
          e->sound_version = 1;
          e->compression_id = 0xFFFF;
          e->samples_per_packet = 1;
          e->bytes_per_packet = 2;
          e->bytes_per_frame = 4;
          e->bytes_per_sample = 2;
          if (auto* chan = add<BoxChan>(&e->h, T("chan"), ok))
            chan->layout_tag = 0x00650002;
        }
        add<BoxBtrt>(&e->h, T("btrt"), ok);
      }
    }
  }
  add_table(stbl, T("stts"), ok);
  // Only video tracks get a sync-sample table.
  if (video)
    add_table(stbl, T("stss"), ok);
  add_table(stbl, T("stsc"), ok);
  if (BoxTable* stsz = add_table(stbl, T("stsz"), ok))
    stsz->sample_size = pcm ? 1 : 0;
  add_table(stbl, T("stco"), ok);
  if (sound) {
    if (BoxTable* sgpd = add_table(stbl, T("sgpd"), ok)) {
      sgpd->h.version = 1;
      sgpd->grouping_type = T("roll");
      sgpd->default_length = 2;
      // A single 4-byte group description holding a roll distance of -1.
      if (grow_table(sgpd, 1, 4) == 0) {
        static_cast<int32_t*>(sgpd->entries)[0] = -1;
        sgpd->count = 1;
      } else {
        ok = false;
      }
    }
    if (BoxTable* sbgp = add_table(stbl, T("sbgp"), ok)) {
      sbgp->grouping_type = T("roll");
      // A single 8-byte mapping entry of two 32-bit words: sample count 0 and group description
      // index 1.
      if (grow_table(sbgp, 1, 8) == 0) {
        static_cast<uint32_t*>(sbgp->entries)[0] = 0;
        static_cast<uint32_t*>(sbgp->entries)[1] = 1;
        sbgp->count = 1;
      } else {
        ok = false;
      }
    }
  }
  if (!ok) {
    log_printf("%s: out of memory building track %u\n", __func__, track_id);
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return -1;
  }
  return 0;
}

void mp4_set_parameter_data(muxer* m, const uint8_t* b, uint32_t length) {
  // A stream starting 00 00 01 B0 is MPEG-4 visual. Its whole header, up to the 0xB6 start code
  // and capped at MP4_MAX_PARAM, is kept in sps. Nothing goes into pps.
  if (length >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xB0) {
    // MPEG-4 visual: the VOL header is everything before the first VOP.
    uint32_t end = annexb_find_start_code(b, length, 0, 0xB6);
    if (end > MP4_MAX_PARAM)
      end = MP4_MAX_PARAM;
    std::memcpy(m->sps, b, end);
    m->sps_length = uint16_t(end);
    mp4_update_decoder_config(m);
    return;
  }
  // For AVC the buffer must begin with a 4-byte Annex B start code. Otherwise up to 8 leading
  // bytes are logged and nothing changes.
  if (!(length >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1)) {
    uint8_t h[8] = {};
    std::memcpy(h, b, length < 8 ? length : 8);
    log_printf("%s: no sync marker: %02x %02x %02x %02x %02x %02x %02x %02x\n", "mp4_set_parameter_data", h[0], h[1],
               h[2], h[3], h[4], h[5], h[6], h[7]);
    return;
  }
  // Every NAL unit with at least its header byte is visited: a short PPS
  // (4 bytes is common) may be all that is left before the picture.
  uint32_t pos = 4;
  // Each pass reads one NAL unit from its header byte up to the next start code, then steps past
  // that start code's length.
  while (pos < length) {
    uint8_t hdr = b[pos];
    uint32_t end = annexb_next_start_code(b, length, pos);
    uint32_t n = end - pos;
    // The SPS check counts the stored PPS too, because both must fit together in avcC params. On
    // overflow the SPS is dropped (length 0), and the message is logged once per muxer.
    if ((hdr & 0x1F) == 7) {
      if (n > MP4_MAX_PARAM || n + m->pps_length > MP4_MAX_PARAM) {
        if (!m->param_overflow_logged)
          log_printf("sequenceParameterDataLength overflow\n");
        m->param_overflow_logged = 1;
        m->sps_length = 0;
      } else {
        std::memcpy(m->sps, b + pos, n);
        m->sps_length = uint16_t(n);
      }
    } else if ((hdr & 0x9F) == 8) {
      if (n + m->sps_length > MP4_MAX_PARAM) {
        if (!m->param_overflow_logged)
          log_printf("pictureParameterDataLength overflow\n");
        m->param_overflow_logged = 1;
        m->pps_length = 0;
      } else {
        std::memcpy(m->pps, b + pos, n);
        m->pps_length = uint16_t(n);
      }
    } else if ((hdr & 0x9F) == 5 || (hdr & 0x9F) == 1) {
      break;
    }
    if (end >= length)
      break;
    pos = end + annexb_start_code_len(b, length, end);
  }
  // Reached after the loop whether or not an SPS or PPS was found, so the boxes always match the
  // stored lengths.
  mp4_update_decoder_config(m);
}

void mp4_update_decoder_config(muxer* m) {
  if (!m->moov)
    return;
  m->moov_fixed_size = 0;  // the moov's size is measured again
  // AVC is tried first. Its entry and the mp4v one are not both updated in one call.
  if (Mp4Box* node = find_entry_child(m, T("avc1"), T("avcC"))) {
    auto* avcc = box_as<BoxAvcc>(node);
    avcc->sps_length = m->sps_length;
    avcc->pps_length = m->pps_length;
    std::memcpy(avcc->params, m->sps, m->sps_length);
    std::memcpy(avcc->params + m->sps_length, m->pps, m->pps_length);
    // Byte 0 of the SPS is the NAL header. Bytes 1 to 3 are profile_idc, the constraint flags and
    // level_idc, which are copied into avcC and the muxer.
    if (m->sps_length >= 4) {
      avcc->profile = m->sps[1];
      avcc->profile_compatibility = m->sps[2];
      avcc->level = m->sps[3];
      m->avc_profile = m->sps[1];
      m->avc_level = m->sps[3];
    }
    // An empty parameter set is written with a count of 0, not as a zero-length entry.
    avcc->sps_count = m->sps_length ? 1 : 0;
    avcc->pps_count = m->pps_length ? 1 : 0;
    // Marks the node so its size is computed again.
    node->flags |= BOX_SIZE_DIRTY;
    return;
  }
  if (Mp4Box* node = find_entry_child(m, T("mp4v"), T("esds"))) {
    auto* esds = box_as<BoxDescriptor>(node);
    // The length is clamped to MP4_MAX_PARAM before being copied into the decoder-specific info.
    uint32_t n = m->sps_length > MP4_MAX_PARAM ? uint32_t(MP4_MAX_PARAM) : m->sps_length;
    std::memcpy(esds->es.dc.dsi.data, m->sps, n);
    esds->es.dc.dsi.length = n;
    esds->es.dc.has_dsi = 1;
    node->flags |= BOX_SIZE_DIRTY;
  }
}

uint32_t mp4_subpicture_track_create(muxer* m, uint32_t sample_entry_type, const char* name, uint32_t timescale,
                                     uint32_t default_duration, uint32_t edit_list, uint32_t width, uint32_t height,
                                     const uint32_t* palette) {
  if (!m)
    return 0;
  // A reader muxer redirects to its linked writer. With no writer linked, no track is made and 0
  // is returned.
  if (mp4_is_reader(m)) {
    m = m->linked;
    if (!m || mp4_is_reader(m))
      return 0;
  }
  // Appended as a video track, then turned into a subpicture one.
  muxer* saved_moov_owner = m;
  Mp4Box* moov = m->moov;
  m->moov = nullptr;  // build the trak below, not as a video trak
  uint32_t id = mp4_video_track_create(m, sample_entry_type, timescale, default_duration, edit_list, width, height,
                                       m->avc_profile, m->avc_level);
  // moov is put back on both the failure and the success path before anything else.
  saved_moov_owner->moov = moov;
  if (!id)
    return 0;
  MuxerTrack& t = m->track[id - 1];
  t.handler_type = T("subp");
  // A null name is stored as an empty string.
  snprintf(t.name_copy, sizeof t.name_copy, "%s", name ? name : "");
  t.name = nullptr;  // the record moves when the table grows: the copy is the name
  t.sample_rate = timescale;
  if (palette) {
    std::memcpy(t.palette, palette, sizeof t.palette);
  } else {
    // The default palette is all zero except entries 1 to 3, which are set to 0x00F0F0F0.
    std::memset(t.palette, 0, sizeof t.palette);
    t.palette[1] = t.palette[2] = t.palette[3] = 0x00F0F0F0;
  }
  t.has_palette = 1;
  // The trak is built only when a moov exists.
  if (m->moov)
    build_subpicture_trak(m, id);
  return id;
}
