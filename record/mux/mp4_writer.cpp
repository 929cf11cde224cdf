// The per-sample writer: the file header on the first sample, one growing
// mdat, the sample tables of the moov tree kept in memory, the audio
// interleave, and the memory-window (fragment) mode.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/annexb.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr uint32_t T(const char (&s)[5]) { return mp4_fourcc(s); }
constexpr uint64_t four_gib = 1ull << 32;

// Calls fn(nal, size) for every non-empty NAL unit of an Annex B sample (which
// begins with a start code); returns the bytes they take as length-prefixed
// units. Every start code ends the unit before it: 00 00 00 01, else 00 00 01.
template <typename Fn>
uint64_t for_each_nal(const uint8_t* b, uint32_t length, Fn fn) {
  uint64_t out = 0;
  uint32_t nal_start = annexb_start_code_len(b, length, 0);
  for (;;) {
    uint32_t q = annexb_find_001(b, length, nal_start);
    if (q >= length)
      break;
    uint32_t code = (q > nal_start && b[q - 1] == 0) ? q - 1 : q;
    if (code > nal_start) {
      fn(b + nal_start, code - nal_start);
      out += 4 + uint64_t(code - nal_start);
    }
    nal_start = q + 3;
  }
  if (length > nal_start) {
    fn(b + nal_start, length - nal_start);
    out += 4 + uint64_t(length - nal_start);
  }
  return out;
}

// The trak of a track id and its tables; false when there is no such trak.
bool find_tables(muxer* m, uint32_t track_id, TrakTables& t) {
  Mp4Box* trak = mp4_find_trak(m->moov, track_id);
  trak_tables(trak, t);
  return trak != nullptr;
}

uint32_t* u32s(BoxTable* t) { return static_cast<uint32_t*>(t->entries); }

// The written size of the moov as samples arrive. Everything but the sample
// tables is measured once (again after the tree changes); the tables are
// added by their entry counts on every call.
uint64_t tables_size(const Mp4Box* moov) {
  uint64_t sum = 0;
  for (const Mp4Box* trak = moov->first_child; trak; trak = trak->next_sibling) {
    if (trak->type != T("trak"))
      continue;
    const Mp4Box* stbl = box_find_path(trak, {T("mdia"), T("minf"), T("stbl")});
    for (const Mp4Box* t = stbl ? stbl->first_child : nullptr; t; t = t->next_sibling)
      if (t->type == T("stts") || t->type == T("stss") || t->type == T("stsc") || t->type == T("stsz") ||
          t->type == T("stco") || t->type == T("co64"))
        sum += checkBoxSize(t);
  }
  return sum;
}

uint64_t moov_size(muxer* m) {
  if (!m->moov_fixed_size)
    m->moov_fixed_size = checkBoxSize(m->moov) - tables_size(m->moov);
  return m->moov_fixed_size + tables_size(m->moov);
}

int build_moov(muxer* m) {
  Mp4Box* moov = box_new(sizeof(Mp4Box), T("moov"), 8);
  Mp4Box* mvhd_node = box_new(sizeof(BoxMvhd), T("mvhd"), 108);
  if (!moov || !mvhd_node) {
    box_free(moov);
    box_free(mvhd_node);
    return -1;
  }
  auto* mvhd = box_as<BoxMvhd>(mvhd_node);
  mvhd->timescale = 90000;
  mvhd->rate = 0x00010000;
  mvhd->volume = 0x0100;
  const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  std::memcpy(mvhd->matrix, matrix, sizeof matrix);
  mvhd->next_track_id = m->next_track_id;
  box_append_child(mvhd_node, moov);
  m->moov = moov;
  for (uint32_t id = 1; id < m->next_track_id; id++) {
    if (create_track(m, id) != 0) {
      box_free(m->moov);
      m->moov = nullptr;
      return -1;
    }
  }
  return 0;
}

void write_box_header(muxer* m, uint32_t size, uint32_t type) {
  write_u32(m, size);
  write_u32(m, type);
}

// Whether a sample is a key sample: as given by the caller (a remux knows it
// from its source), else from its bytes.
int sample_key(const muxer* m, const uint8_t* bytes, uint32_t length) {
  if (m->next_sample_key & SAMPLE_KEY_GIVEN)
    return m->next_sample_key & 1;
  return mp4_is_key_frame(bytes, length);
}

// Memory-window mode: each sample becomes its own mdat box in the window and a
// held entry for the fragment writer. The caller's bytes are never modified.
void write_window_sample(muxer* m, MuxerTrack* t, const uint8_t* bytes, uint32_t length, uint32_t duration) {
  if (t->held_count >= t->held_capacity) {
    uint32_t cap = t->held_capacity ? t->held_capacity * 2 : 16;
    auto* h = static_cast<HeldSample*>(std::realloc(t->held, sizeof(HeldSample) * cap));
    if (!h) {
      log_printf("%s: failed to reallocate fragment buffer\n", "mp4_write_track");
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return;
    }
    t->held = h;
    t->held_capacity = cap;
  }
  const bool video = t->handler_type == T("vide");
  const bool annexb = video && !t->length_prefixed;
  if (annexb) {
    uint32_t skip = mp4_picture_offset(bytes, length);
    if (skip >= length && skip)
      return;
    bytes += skip;
    length -= skip;
  }
  const uint32_t flags = !video || sample_key(m, bytes, length) ? HELD_SYNC : 0;
  write_box_header(m, length + 8, T("mdat"));
  uint64_t payload = muxer_pos(m);
  if (annexb && length >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1) {
    write_u32(m, length - 4);
    write_n(m, bytes + 4, length - 4);
  } else {
    write_n(m, bytes, length);
  }
  t->held[t->held_count++] = {payload, length, duration, flags};
}

// Holds a sound sample for the interleave; false when it could not be held.
bool hold_sound(muxer* m, MuxerTrack* t, const uint8_t* bytes, uint32_t length, uint32_t duration) {
  uint64_t off = 0;
  if (t->held_count)
    off = t->held[t->held_count - 1].offset + t->held[t->held_count - 1].size;
  uint64_t need = off + length;
  if (need > 0xFFFFFFFFull) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return false;
  }
  if (need > m->interleave_capacity) {
    uint64_t cap = m->interleave_capacity;
    while (cap < need)
      cap += 65536;
    auto* buf = static_cast<uint8_t*>(std::realloc(m->interleave_buffer, cap));
    if (!buf) {
      log_printf("%s: failed to reallocate interleave buffer\n", "track_interleave");
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return false;
    }
    m->interleave_buffer = buf;
    m->interleave_capacity = uint32_t(cap);
  }
  if (t->held_count >= t->held_capacity) {
    uint32_t cap = t->held_capacity ? t->held_capacity * 2 : 64;
    auto* h = static_cast<HeldSample*>(std::realloc(t->held, sizeof(HeldSample) * cap));
    if (!h) {
      log_printf("%s: failed to reallocate fragment buffer\n", "track_interleave");
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return false;
    }
    t->held = h;
    t->held_capacity = cap;
  }
  std::memcpy(m->interleave_buffer + off, bytes, length);
  t->held[t->held_count++] = {off, length, duration, HELD_SYNC};
  return true;
}

bool inside_interleave_buffer(const muxer* m, const uint8_t* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(m->interleave_buffer);
  return m->interleave_buffer && a >= b && a < b + m->interleave_capacity;
}

}  // namespace

uint32_t mp4_picture_offset(const uint8_t* b, uint32_t length) {
  if (!b || length < 5 || b[0] != 0 || b[1] != 0)
    return 0;
  if (b[2] == 1) {
    if (b[3] != 0xB0)
      return 0;
    // The first VOP within the headers' 128 bytes.
    const uint32_t vop = annexb_find_start_code(b, length, 0, 0xB6);
    return vop < 128 && vop < length ? vop : 0;
  }
  if (b[2] != 0 || b[3] != 1)
    return 0;
  uint8_t first = b[4] & 0x9F;
  if (first == 1)
    return 0;
  for (uint32_t i = 0; i < length - 4; i++) {
    uint32_t sc = annexb_start_code_len(b, length, i);
    if (!sc || i + sc >= length)
      continue;
    uint8_t type = b[i + sc] & 0x9F;
    if (type == 5 || type == 1)
      return i;
    i += sc - 1;
  }
  return length;
}

int mp4_is_key_frame(const uint8_t* b, uint32_t length) {
  if (!b || length < 3)
    return 0;
  // MPEG-4 visual begins with a 3-byte start code, H.264 with a 4-byte one.
  const bool mpeg4 = b[0] == 0 && b[1] == 0 && b[2] == 1;
  const KeyFrameRule rule{.skip_delimiter = false, .need_start_code = false, .walk_mpeg4_headers = true};
  return annexb_is_key_frame(b, length, mpeg4 ? KeyFrameCodec::kMpeg4 : KeyFrameCodec::kH264, rule) ? 1 : 0;
}

void write_ftyp(muxer* m) {
  if (muxer_pos(m) != 0)
    log_printf("%s: warning: FTYP needs to be first in file\n", "write_ftyp");
  BoxFtyp f{};
  f.h.type = T("ftyp");
  if (m->flags & MUXER_QUICKTIME) {
    f.h.size = 24;
    f.major_brand = T("qt  ");
    f.minor_version = 0x20050300;
    f.compatible_brands[0] = T("qt  ");
    f.compatible_brands[1] = 0;
    f.brand_count = 2;
  } else {
    f.h.size = 32;
    f.major_brand = T("mp42");
    f.minor_version = 0x00000200;
    bool mpeg4_visual = (m->next_track_id > 1 && m->track && m->track[0].sample_entry_type == T("mp4v")) ||
                        (m->next_track_id == 3 && m->track && m->track[1].sample_entry_type == T("mp4v"));
    f.compatible_brands[0] = mpeg4_visual ? T("mp41") : T("mp42");
    f.compatible_brands[1] = T("iso2");
    f.compatible_brands[2] = T("avc1");
    f.compatible_brands[3] = T("mp41");
    f.brand_count = 4;
  }
  rwBox(m, &f.h);
}

void mp4_write_user_data(muxer* m, const uint8_t* bytes, uint32_t length) {
  if (!m)
    return;
  const bool first = muxer_pos(m) == 0;
  if (first)
    write_ftyp(m);
  if (length && bytes) {
    write_box_header(m, length + 8, T("skip"));
    write_n(m, bytes, length);
  }
  // The file's head so far: the first sample can still reserve the moov after it.
  if (first)
    m->user_data_end = muxer_pos(m);
}

void mp4_flush_interleave(muxer* m, uint32_t track_id) {
  MuxerTrack* t = mp4_track(m, track_id);
  if (!t || !t->held_count)
    return;
  uint32_t n = t->held_count;
  t->held_count = 0;
  for (uint32_t i = 0; i < n; i++)
    mp4_write_track(m, track_id, m->interleave_buffer + t->held[i].offset, t->held[i].size, t->held[i].duration);
}

namespace {

// Steps of mp4_write_track.

// The file header and the moov tree on the first sample, then the mdat
// (behind an 8-byte free box) that grows with every sample. false when the
// writer failed (its error is set).
bool begin_file(muxer* m, uint64_t& pos) {
  if (!m->moov) {
    const bool at_start = pos == 0;
    // Only ftyp (and a user-data box) so far: the moov can still be reserved.
    const bool head_only = at_start || (m->user_data_end && pos == m->user_data_end);
    if (at_start)
      write_ftyp(m);
    if (build_moov(m) != 0) {
      log_printf("%s: cannot build the moov tree\n", "mp4_write_track");
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return false;
    }
    if (head_only)
      mp4_moov_reserve_setup(m);
    pos = muxer_pos(m);
  }
  if (!m->mdat) {
    Mp4Box* mdat = box_new(sizeof(BoxPayload), T("mdat"), 8);
    if (!mdat) {
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return false;
    }
    write_box_header(m, 8, (m->flags & MUXER_QUICKTIME) ? T("wide") : T("free"));
    write_box_header(m, 8, T("mdat"));
    mdat->payload_offset = muxer_pos(m);
    mdat->flags = uint8_t((mdat->flags | BOX_FREE_BEFORE) & ~BOX_SIZE_DIRTY);
    m->mdat = mdat;
    m->flags |= MUXER_NEW_CHUNK;
    pos = mdat->payload_offset;
  }
  return true;
}

// The bytes before the sample proper, which the file does not keep: the
// parameter sets and headers of a picture (kept as the decoder
// configuration) or an ADTS header.
uint32_t dropped_prefix(muxer* m, const MuxerTrack* t, const uint8_t* bytes, uint32_t length) {
  const uint32_t entry = t->sample_entry_type;
  uint32_t skip = 0;
  if (t->length_prefixed)
    return 0;
  if (entry == T("avc1") || entry == T("mp4v")) {
    skip = mp4_picture_offset(bytes, length);
    if (skip && (m->sps_length == 0 || m->pps_length == 0 || entry == T("mp4v")) &&
        !(entry == T("mp4v") && m->sps_length))
      mp4_set_parameter_data(m, bytes, skip);
  } else if (entry == T("mp4a") && !t->mpeg1_audio) {
    if (length >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF0) == 0xF0)
      skip = (bytes[1] & 1) ? 7 : 9;
  }
  return skip;
}

// Sound waits in the interleave buffer until the window's deadline; true
// when the sample was taken there.
bool hold_for_interleave(muxer* m, MuxerTrack* t, uint32_t track_id, const uint8_t* bytes, uint32_t length,
                         uint32_t duration) {
  if (!(m->interleave_window && t->handler_type == T("soun") && !inside_interleave_buffer(m, bytes)))
    return false;
  while (t->running_time >= m->interleave_deadline) {
    mp4_flush_interleave(m, track_id);
    m->interleave_deadline += m->interleave_window;
  }
  t->running_time += duration;
  hold_sound(m, t, bytes, length, duration);
  return true;
}

// What will be written: Annex B video becomes length-prefixed NAL units (the
// units are remembered on the way: most pictures have a few, so the bytes
// are scanned once). false for a length-prefixed picture whose lengths do
// not add up.
bool measure_sample(muxer* m, const MuxerTrack* t, const uint8_t* bytes, uint32_t length, bool& annexb,
                    uint64_t& written) {
  const uint32_t entry = t->sample_entry_type;
  annexb = false;
  written = length;
  if (t->length_prefixed)
    return true;  // as its file stored it
  annexb = entry == T("avc1") && length >= 3 && annexb_start_code_len(bytes, length, 0) != 0;
  if (annexb) {
    m->nal_count = 0;
    written = for_each_nal(bytes, length, [m, bytes](const uint8_t* nal, uint32_t n) {
      if (m->nal_count < MP4_MAX_NALS)
        m->nals[m->nal_count] = {uint32_t(nal - bytes), n};
      m->nal_count++;
    });
  } else if (entry == T("avc1")) {
    uint32_t off = 0;
    while (off < length) {
      if (length - off < 4 || load_be32(bytes + off) > length - off - 4) {
        log_printf("invalid NAL length %u at offset %u\n", length - off < 4 ? 0u : load_be32(bytes + off), off);
        return false;
      }
      off += 4 + load_be32(bytes + off);
    }
  }
  return true;
}

// Room in every sample table first, so a failure leaves them all as they
// were; a chunk offset beyond 4 GiB turns the stco into a co64. false when
// the writer failed (error 2).
bool reserve_table_room(muxer* m, TrakTables& tt, uint64_t pos, uint32_t delta, bool new_chunk, int key) {
  bool stts_new = tt.stts->count == 0 || u32s(tt.stts)[2 * tt.stts->count - 1] != delta;
  bool to64 = new_chunk && pos >= four_gib && tt.stco;
  int r = 0;
  r |= grow_table(tt.stts, tt.stts->count + (stts_new ? 1 : 0), 8);
  if (tt.stsz->sample_size == 0)
    r |= grow_table(tt.stsz, tt.stsz->count + 1, 4);
  if (key)
    r |= grow_table(tt.stss, tt.stss->count + 1, 4);
  r |= grow_table(tt.stsc, tt.stsc->count + 1, 12);
  if (new_chunk && !to64)
    r |= tt.co64 ? grow_table(tt.co64, tt.co64->count + 1, 8) : grow_table(tt.stco, tt.stco->count + 1, 4);
  if (r != 0) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    return false;
  }
  if (to64) {
    Mp4Box* node = box_new(sizeof(BoxTable), T("co64"), 16);
    auto* co64 = node ? box_as<BoxTable>(node) : nullptr;
    if (!co64 || grow_table(co64, tt.stco->count + 1, 8) != 0) {
      box_free(node);
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return false;
    }
    auto* dst = static_cast<uint64_t*>(co64->entries);
    for (uint32_t i = 0; i < tt.stco->count; i++)
      dst[i] = u32s(tt.stco)[i];
    co64->count = tt.stco->count;
    box_free(&tt.stco->h);
    box_append_child(node, tt.stbl);
    m->moov_fixed_size = 0;
    tt.stco = nullptr;
    tt.co64 = co64;
  }
  return true;
}

// The sample's bytes into the mdat, which must end where the writer is.
void write_sample_bytes(muxer* m, const uint8_t* bytes, uint32_t length, bool annexb, uint64_t written,
                        uint64_t pos) {
  if (annexb) {
    if (m->nal_count <= MP4_MAX_NALS) {
      for (uint32_t i = 0; i < m->nal_count; i++) {
        write_u32(m, m->nals[i].size);
        write_n(m, bytes + m->nals[i].offset, m->nals[i].size);
      }
    } else {
      for_each_nal(bytes, length, [m](const uint8_t* nal, uint32_t n) {
        write_u32(m, n);
        write_n(m, nal, n);
      });
    }
  } else {
    write_n(m, bytes, length);
  }
  m->mdat->size += written;
  if (muxer_pos(m) != m->mdat->payload_offset - 8 + m->mdat->size) {
    uint32_t fcc = m->mdat->type;
    log_printf("inconsistent mdat size fourcc=%c%c%c%c\n", char(fcc >> 24), char(fcc >> 16), char(fcc >> 8), char(fcc));
    log_printf("mdat_offset=%llu mdat_size=%llu pos=%llu\n", (unsigned long long)(m->mdat->payload_offset - 8),
               (unsigned long long)m->mdat->size, (unsigned long long)muxer_pos(m));
    log_printf("offset=%llu len=%u pos=%llu\n", (unsigned long long)pos, unsigned(written),
               (unsigned long long)muxer_pos(m));
    mp4_set_error(m, MUXER_ERR_WRITE);
  }
}

// The sample in stts, stsz and stss, reported to the sample callback.
void add_sample_entries(muxer* m, TrakTables& tt, uint64_t pos, uint64_t written, uint32_t duration, uint32_t count,
                        uint32_t delta, int key) {
  // stts
  if (tt.stts->count == 0 || u32s(tt.stts)[2 * tt.stts->count - 1] != delta) {
    u32s(tt.stts)[2 * tt.stts->count] = 0;
    u32s(tt.stts)[2 * tt.stts->count + 1] = delta;
    tt.stts->count++;
  }
  u32s(tt.stts)[2 * tt.stts->count - 2] += count;
  // stsz
  if (tt.stsz->sample_size == 0)
    u32s(tt.stsz)[tt.stsz->count++] = uint32_t(written);
  else
    tt.stsz->count += count;
  // stss
  if (key)
    u32s(tt.stss)[tt.stss->count++] = tt.stsz->count;

  if (m->sample_callback && tt.mdhd) {
    if (m->out.file)
      fflush(m->out.file);
    m->sample_callback(pos, tt.mdhd->duration - duration, uint32_t(written), tt.stss ? uint32_t(key) : 2u);
  }
}

// The sample's chunk: a new chunk gets its offset; stsc runs of equal chunks stay merged.
void add_to_chunk(muxer* m, TrakTables& tt, uint64_t pos, uint64_t written, uint32_t count, bool new_chunk) {
  if (new_chunk) {
    if (tt.co64)
      static_cast<uint64_t*>(tt.co64->entries)[tt.co64->count++] = pos;
    else
      u32s(tt.stco)[tt.stco->count++] = uint32_t(pos);
    tt.stsc->chunk_count++;
  }
  uint32_t* sc = u32s(tt.stsc);
  if (tt.stsc->count == 0 || sc[3 * (tt.stsc->count - 1)] != tt.stsc->chunk_count) {
    uint32_t prev = tt.stsc->count ? sc[3 * (tt.stsc->count - 1) + 1] : 0;
    sc[3 * tt.stsc->count] = tt.stsc->chunk_count;
    sc[3 * tt.stsc->count + 1] = new_chunk ? 0 : prev;
    sc[3 * tt.stsc->count + 2] = 1;
    tt.stsc->count++;
  }
  sc[3 * (tt.stsc->count - 1) + 1] += count;
  if (tt.stsc->count >= 2 && sc[3 * (tt.stsc->count - 1) + 1] == sc[3 * (tt.stsc->count - 2) + 1])
    tt.stsc->count--;
  tt.stsc->next_offset = pos + written;
  m->flags &= uint8_t(~MUXER_NEW_CHUNK);
}

// The writer of a sample: a reader passes its samples to its linked writer.
muxer* sample_writer(muxer* m) {
  if (m && mp4_is_reader(m)) {
    m = m->linked;
    if (m && mp4_is_reader(m))
      return nullptr;
  }
  return m;
}

}  // namespace

void mp4_write_track(muxer* m, uint32_t track_id, const uint8_t* bytes, uint32_t length, uint32_t duration) {
  m = sample_writer(m);
  if (!m || track_id == 0 || !bytes || track_id >= m->next_track_id || !m->track)
    return;
  MuxerTrack* t = &m->track[track_id - 1];
  m->window_paused = 0;
  uint64_t pos = muxer_pos(m);
  if (mp4_window_attached(m)) {
    write_window_sample(m, t, bytes, length, duration);
    m->next_sample_key = 0;
    return;
  }
  const uint8_t given_key = m->next_sample_key;
  m->next_sample_key = 0;
  // A recording's reserve is made with its first picture: sound held for
  // the interleave before it writes nothing, so the file's head does not
  // reach the card long before the first moov that names a picture.
  if (m->moov_halves && !m->moov && hold_for_interleave(m, t, track_id, bytes, length, duration))
    return;
  if (!begin_file(m, pos))
    return;
  const uint32_t entry = t->sample_entry_type;
  const uint32_t skip = dropped_prefix(m, t, bytes, length);
  if (hold_for_interleave(m, t, track_id, bytes, length, duration))
    return;
  if (skip) {
    if (length <= skip)
      return;
    bytes += skip;
    length -= skip;
  }
  bool annexb = false;
  uint64_t written = 0;
  if (!measure_sample(m, t, bytes, length, annexb, written))
    return;
  if (written > 0xFFFFFFFFull) {
    mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    return;
  }
  // Size limit: room for this sample and the moov, with 1024 bytes to spare.
  if (m->max_file_size && pos + moov_size(m) + written + 1024 > m->max_file_size) {
    mp4_set_error(m, MUXER_ERR_MAX_SIZE);
    return;
  }

  TrakTables tt;
  const bool have_trak = find_tables(m, track_id, tt);
  const bool tables = have_trak && tt.stbl && written && tt.stts && tt.stsc && tt.stsz && (tt.stco || tt.co64);
  // Uncompressed sound counts one sample per tick.
  const bool pcm = entry == T("twos") || entry == T("sowt");
  const uint32_t count = pcm ? duration : 1, delta = pcm ? 1 : duration;
  const bool new_chunk =
      tables && ((m->flags & MUXER_NEW_CHUNK) || tt.stsc->chunk_count == 0 || tt.stsc->next_offset != pos);
  m->next_sample_key = given_key;
  const int key = tables && tt.stss ? sample_key(m, bytes, length) : 0;
  m->next_sample_key = 0;
  if (tables && !reserve_table_room(m, tt, pos, delta, new_chunk, key))
    return;

  write_sample_bytes(m, bytes, length, annexb, written, pos);
  if (!have_trak)
    return;
  if (tt.mdhd)
    tt.mdhd->duration += duration;
  if (!tables)
    return;
  add_sample_entries(m, tt, pos, written, duration, count, delta, key);
  add_to_chunk(m, tt, pos, written, count, new_chunk);
  if (tt.stss)
    mp4_moov_reserve_tick(m, duration);
}

uint64_t mp4_room_left(muxer* m) {
  if (!m || !m->max_file_size)
    return UINT64_MAX;
  uint64_t used = muxer_pos(m) + 1024 + (m->moov ? moov_size(m) : 0);
  for (uint32_t id = 1; id < m->next_track_id; id++) {
    const MuxerTrack* t = mp4_track(m, id);
    if (t && t->held_count)
      used += t->held[t->held_count - 1].offset + t->held[t->held_count - 1].size;
  }
  return used >= m->max_file_size ? 0 : m->max_file_size - used;
}
