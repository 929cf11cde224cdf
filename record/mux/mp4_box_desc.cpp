// The box descriptions: the fields of every box type this code knows, the
// body routines of the irregular parts and the table that names them
// (mp4_box_internal.h).
#include <cinttypes>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "record/mux/mp4_box_internal.h"
#include "record/mux/mp4_internal.h"

using namespace mp4_box;

namespace {

// With no per-sample fields a trun's entries take no bytes, so the box size cannot bound the
// count; body_trun then rejects counts above this cap (65536) instead.
constexpr uint32_t trun_empty_cap = 1u << 16;  // samples in a trun whose entries carry no fields

// ---------------------------------------------------------------------------
// Field descriptions

#define FLD(rec, name, kind, arg) FieldDesc{#name, kind, uint16_t(offsetof(rec, name)), arg, 0}
// FLD, above, records the member's offsetof so rw_fields and dump_fields can reach it from the
// node's base address. Its arg is the element count for F_U32S and F_U16S, and the byte count for
// F_BYTES. RES and FIX fields have no storage in the record (offset 0): rw_fields passes their bit
// width and value to rw_fixed, and dump_fields prints nothing for them.
#define RES(bits) FieldDesc{"reserved", F_FIXED, 0, bits, 0}
#define FIX(name, bits, value) FieldDesc{name, F_FIXED, 0, bits, value}

// rw_fields walks each array in order, so the order of entries is the order of the bytes in the
// box. F_VT entries take 64 bits when the node's version is 1 and 32 bits otherwise.
const FieldDesc mvhd_fields[] = {
    FLD(BoxMvhd, creation_time, F_VT, 0),
    FLD(BoxMvhd, modification_time, F_VT, 0),
    FLD(BoxMvhd, timescale, F_U32, 0),
    FLD(BoxMvhd, duration, F_VT, 0),
    FLD(BoxMvhd, rate, F_U32, 0),
    FLD(BoxMvhd, volume, F_U16, 0),
    RES(16),
    RES(32),
    RES(32),
    FLD(BoxMvhd, matrix, F_U32S, 9),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FLD(BoxMvhd, next_track_id, F_U32, 0),
};

// Same rule as mvhd: the entries follow file order, and creation_time, modification_time and
// duration change width with the version.
const FieldDesc tkhd_fields[] = {
    FLD(BoxTkhd, creation_time, F_VT, 0),
    FLD(BoxTkhd, modification_time, F_VT, 0),
    FLD(BoxTkhd, track_id, F_U32, 0),
    RES(32),
    FLD(BoxTkhd, duration, F_VT, 0),
    RES(32),
    RES(32),
    FLD(BoxTkhd, layer, F_U16, 0),
    FLD(BoxTkhd, alternate_group, F_U16, 0),
    FLD(BoxTkhd, volume, F_U16, 0),
    RES(16),
    FLD(BoxTkhd, matrix, F_U32S, 9),
    FLD(BoxTkhd, width, F_U32, 0),
    FLD(BoxTkhd, height, F_U32, 0),
};

// A version-0 mdhd body is 4+4+4+4+2+2 = 20 bytes; version 1 widens the three F_VT fields to 32
// bytes.
const FieldDesc mdhd_fields[] = {
    FLD(BoxMdhd, creation_time, F_VT, 0),
    FLD(BoxMdhd, modification_time, F_VT, 0),
    FLD(BoxMdhd, timescale, F_U32, 0),
    FLD(BoxMdhd, duration, F_VT, 0),
    FLD(BoxMdhd, language, F_U16, 0),
    FIX("pre_defined", 16, 0),
};

// The NUL-terminated name that follows these fields is handled by body_hdlr, not by this table.
const FieldDesc hdlr_fields[] = {
    FLD(BoxHdlr, pre_defined, F_U32, 0),
    FLD(BoxHdlr, handler_type, F_U32, 0),
    FLD(BoxHdlr, manufacturer, F_U32, 0),
    RES(32),
    RES(32),
};

// opcolor is three consecutive u16 values read or written as one F_U16S field.
const FieldDesc vmhd_fields[] = {
    FLD(BoxVmhd, graphicsmode, F_U16, 0),
    FLD(BoxVmhd, opcolor, F_U16S, 3),
};

// The trailing reserved 16 bits are left to body_smhd, because some files omit them.
const FieldDesc smhd_fields[] = {
    FLD(BoxSmhd, balance, F_U16, 0),
};

// Two u16 values, then two u32 values and a reserved u32.
const FieldDesc hmhd_fields[] = {
    FLD(BoxHmhd, max_pdu_size, F_U16, 0), FLD(BoxHmhd, avg_pdu_size, F_U16, 0), FLD(BoxHmhd, max_bitrate, F_U32, 0),
    FLD(BoxHmhd, avg_bitrate, F_U32, 0),  RES(32),
};

// Shared by dref and stsd: the entry count comes first, and the box's children follow it.
const FieldDesc entry_count_fields[] = {
    FLD(BoxEntryCount, entry_count, F_U32, 0),
};

// The list of compatible brands runs to the box end and is read or written by body_ftyp.
const FieldDesc ftyp_fields[] = {
    FLD(BoxFtyp, major_brand, F_U32, 0),
    FLD(BoxFtyp, minor_version, F_U32, 0),
};

// The fragment duration is 64 bits only in version 1.
const FieldDesc mehd_fields[] = {
    FLD(BoxMehd, fragment_duration, F_VT, 0),
};

// The one fixed field of mfhd.
const FieldDesc mfhd_fields[] = {
    FLD(BoxMfhd, sequence_number, F_U32, 0),
};

// Read before body_trex runs, which copies the three defaults into the track when reading.
const FieldDesc trex_fields[] = {
    FLD(BoxTrex, track_id, F_U32, 0),
    FLD(BoxTrex, default_sample_description_index, F_U32, 0),
    FLD(BoxTrex, default_sample_duration, F_U32, 0),
    FLD(BoxTrex, default_sample_size, F_U32, 0),
    FLD(BoxTrex, default_sample_flags, F_U32, 0),
};

// Only track_id is always present; body_tfhd handles the optional fields chosen by the box flags.
const FieldDesc tfhd_fields[] = {
    FLD(BoxTfhd, track_id, F_U32, 0),
};

// Three u32 values in file order.
const FieldDesc btrt_fields[] = {
    FLD(BoxBtrt, buffer_size_db, F_U32, 0),
    FLD(BoxBtrt, max_bitrate, F_U32, 0),
    FLD(BoxBtrt, avg_bitrate, F_U32, 0),
};

// Horizontal and vertical spacing, each a u32.
const FieldDesc pasp_fields[] = {
    FLD(BoxPasp, h_spacing, F_U32, 0),
    FLD(BoxPasp, v_spacing, F_U32, 0),
};

// Two single bytes.
const FieldDesc fiel_fields[] = {
    FLD(BoxFiel, field_count, F_U8, 0),
    FLD(BoxFiel, field_order, F_U8, 0),
};

// description_count is read here before body_chan, which uses it as the number of 20-byte
// descriptions to read.
const FieldDesc chan_fields[] = {
    FLD(BoxChan, layout_tag, F_U32, 0),
    FLD(BoxChan, bitmap, F_U32, 0),
    FLD(BoxChan, description_count, F_U32, 0),
};

// The four leading bytes of the configuration; the length size and the parameter sets follow in
// body_avcc.
const FieldDesc avcc_fields[] = {
    FLD(BoxAvcc, configuration_version, F_U8, 0),
    FLD(BoxAvcc, profile, F_U8, 0),
    FLD(BoxAvcc, profile_compatibility, F_U8, 0),
    FLD(BoxAvcc, level, F_U8, 0),
};

// Sample entries.
const FieldDesc video_entry_fields[] = {
    RES(32),
    RES(16),
    FLD(BoxVideoEntry, data_reference_index, F_U16, 0),
    FIX("pre_defined", 16, 0),
    RES(16),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FIX("pre_defined", 32, 0),
    FLD(BoxVideoEntry, width, F_U16, 0),
    FLD(BoxVideoEntry, height, F_U16, 0),
    FLD(BoxVideoEntry, horiz_resolution, F_U32, 0),
    FLD(BoxVideoEntry, vert_resolution, F_U32, 0),
    RES(32),
    FLD(BoxVideoEntry, frame_count, F_U16, 0),
    FLD(BoxVideoEntry, compressor_name, F_BYTES, 32),
    FLD(BoxVideoEntry, depth, F_U16, 0),
    FIX("pre_defined", 16, 0xFFFF),
};

// sound_version is read here, before body_sound_entry uses it to decide whether four more u32
// values follow.
const FieldDesc sound_entry_fields[] = {
    RES(32),
    RES(16),
    FLD(BoxSoundEntry, data_reference_index, F_U16, 0),
    FLD(BoxSoundEntry, sound_version, F_U16, 0),
    FIX("revision", 16, 0),
    FIX("vendor", 32, 0),
    FLD(BoxSoundEntry, channel_count, F_U16, 0),
    FLD(BoxSoundEntry, sample_size, F_U16, 0),
    FLD(BoxSoundEntry, compression_id, F_U16, 0),
    FIX("packet_size", 16, 0),
    FLD(BoxSoundEntry, sample_rate, F_U32, 0),
};

// Six reserved bytes and the data reference index, the prefix that every sample entry starts with.
const FieldDesc hint_entry_fields[] = {
    RES(32),
    RES(16),
    FLD(BoxHintEntry, data_reference_index, F_U16, 0),
};

// ---------------------------------------------------------------------------
// Helpers

uint64_t bytes_left(const BoxCtx& c) {
  // Returns 0 once the position is at or past the box end, so callers can compare counts against
  // it without unsigned underflow.
  uint64_t pos = c.m->current_pos;
  return pos < c.end ? c.end - pos : 0;
}

}  // namespace

namespace mp4_box {

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
void dump_printf(int depth, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Indents by four spaces per depth level, capped at 120 spaces so at least 136 bytes of the
// 256-byte line remain for text; vsnprintf truncates anything longer. For example, depth 3 gives
// 12 spaces.
void dump_printf(int depth, const char* fmt, ...) {
  char line[256];
  int ind = depth * 4;
  if (ind > 120)
    ind = 120;
  std::memset(line, ' ', size_t(ind));
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line + ind, sizeof line - size_t(ind), fmt, ap);
  va_end(ap);
  log_printf("%s", line);
}

}  // namespace mp4_box

namespace {

// True when the MUXER_DUMP flag is set; the body routines then print what they read or wrote.
bool dumping(const BoxCtx& c) { return (c.m->flags & MUXER_DUMP) != 0; }


// Precondition: c.node must be the record type the descriptors were built for, since each field is
// addressed as the node's base address plus its offset. The same loop serves reading and writing;
// only F_BYTES picks the direction explicitly.
void rw_fields(BoxCtx& c, const FieldDesc* f, int n) {
  muxer* m = c.m;
  auto* base = reinterpret_cast<uint8_t*>(c.node);
  bool v1 = c.node->version == 1;
  for (int i = 0; i < n; i++) {
    uint8_t* p = base + f[i].offset;
    switch (f[i].kind) {
      case F_U8:
        rw_u8(m, p);
        break;
      case F_U16:
        rw_u16(m, reinterpret_cast<uint16_t*>(p));
        break;
      case F_U24:
        rw_u24(m, reinterpret_cast<uint32_t*>(p));
        break;
      case F_U32:
        rw_u32(m, reinterpret_cast<uint32_t*>(p));
        break;
      case F_U64:
        rw_u64(m, reinterpret_cast<uint64_t*>(p));
        break;
      // Version 0 stores these as 32 bits; rw_u32_as_u64 moves them through a u64 member, so the
      // record always holds 64-bit values.
      case F_VT:
        if (v1)
          rw_u64(m, reinterpret_cast<uint64_t*>(p));
        else
          rw_u32_as_u64(m, reinterpret_cast<uint64_t*>(p));
        break;
      case F_FIXED:
        rw_fixed(m, f[i].arg, f[i].value);
        break;
      case F_U32S:
        for (int k = 0; k < f[i].arg; k++)
          rw_u32(m, reinterpret_cast<uint32_t*>(p) + k);
        break;
      case F_U16S:
        for (int k = 0; k < f[i].arg; k++)
          rw_u16(m, reinterpret_cast<uint16_t*>(p) + k);
        break;
      // F_BYTES copies arg raw bytes, such as the 32-byte compressor name, with no byte-order
      // conversion.
      case F_BYTES:
        if (mp4_is_reader(m))
          read_n(m, p, f[i].arg);
        else
          write_n(m, p, f[i].arg);
        break;
    }
  }
}

}  // namespace

namespace mp4_box {

// Prints each field one level deeper than the box. handler_type and any name containing "brand"
// are also shown as four characters. Fixed fields print nothing.
void dump_fields(const BoxCtx& c, const FieldDesc* f, int n) {
  auto* base = reinterpret_cast<const uint8_t*>(c.node);
  int d = c.depth + 1;
  for (int i = 0; i < n; i++) {
    const uint8_t* p = base + f[i].offset;
    switch (f[i].kind) {
      case F_U8:
        dump_printf(d, "%s: %u\n", f[i].name, *p);
        break;
      case F_U16:
        dump_printf(d, "%s: %u\n", f[i].name, *reinterpret_cast<const uint16_t*>(p));
        break;
      case F_U24:
      case F_U32:
        // Four-character codes are easier to read as text, so these names get both hex and
        // character output.
        if (std::strcmp(f[i].name, "handler_type") == 0 || std::strstr(f[i].name, "brand")) {
          uint32_t v = *reinterpret_cast<const uint32_t*>(p);
          dump_printf(d, "%s: 0x%0x (%c%c%c%c)\n", f[i].name, v, FCC(v));
        } else {
          dump_printf(d, "%s: %u\n", f[i].name, *reinterpret_cast<const uint32_t*>(p));
        }
        break;
      case F_U64:
      case F_VT:
        dump_printf(d, "%s: %llu\n", f[i].name, (unsigned long long)*reinterpret_cast<const uint64_t*>(p));
        break;
      case F_FIXED:
        break;
      case F_U32S:
        for (int k = 0; k < f[i].arg; k++)
          dump_printf(d, "%s[%d]: 0x%x\n", f[i].name, k, reinterpret_cast<const uint32_t*>(p)[k]);
        break;
      case F_U16S:
        for (int k = 0; k < f[i].arg; k++)
          dump_printf(d, "%s[%d]: %u\n", f[i].name, k, reinterpret_cast<const uint16_t*>(p)[k]);
        break;
      case F_BYTES: {
        char text[64] = {};
        // Shows at most 63 bytes so text stays NUL-terminated. Printable ASCII is shown as is,
        // other non-zero bytes as '.', and zero bytes as spaces.
        int len = f[i].arg < 63 ? f[i].arg : 63;
        for (int k = 0; k < len; k++)
          text[k] = p[k] >= 32 && p[k] < 127 ? char(p[k]) : (p[k] ? '.' : ' ');
        dump_printf(d, "%s: %s\n", f[i].name, text);
        break;
      }
    }
  }
}

}  // namespace mp4_box

namespace {

// Reads a NUL-terminated text of at most `cap - 1` characters, never past the box end.
void read_text(BoxCtx& c, char* out, size_t cap) {
  // cap must be at least 1. n never exceeds cap - 1, so the terminator at out[n] always fits.
  size_t n = 0;
  while (bytes_left(c) > 0) {
    uint8_t ch = 0;
    read_n(c.m, &ch, 1);
    if ((c.m->flags & MUXER_EOF) || ch == 0)
      break;
    // Characters past the cap are still read, so the position ends after the terminator. For
    // example, cap 4 and "abcdef" keeps "abc".
    if (n + 1 < cap)
      out[n++] = char(ch);
  }
  out[n] = 0;
}

// Writes at most cap - 1 characters and then one zero byte, the same bound read_text keeps, so a
// name written here reads back unchanged.
void write_text(muxer* m, const char* s, size_t cap) {
  write_n(m, s, int64_t(strnlen(s, cap - 1)));
  write_n(m, "", 1);
}

// ---------------------------------------------------------------------------
// Body routines

void body_ftyp(BoxCtx& c) {
  // Reading collects brands while four or more bytes remain in the box. Brands beyond
  // MP4_MAX_BRANDS are read and dropped, so brand_count never exceeds it. Writing clamps the count
  // the same way.
  auto* b = box_as<BoxFtyp>(c.node);
  if (mp4_is_reader(c.m)) {
    b->brand_count = 0;
    while (bytes_left(c) >= 4) {
      uint32_t brand = 0;
      rw_u32(c.m, &brand);
      if (c.m->flags & MUXER_EOF)
        break;
      if (b->brand_count < MP4_MAX_BRANDS)
        b->compatible_brands[b->brand_count++] = brand;
    }
  } else {
    uint32_t n = b->brand_count < MP4_MAX_BRANDS ? b->brand_count : MP4_MAX_BRANDS;
    for (uint32_t i = 0; i < n; i++)
      rw_u32(c.m, &b->compatible_brands[i]);
  }
  if (dumping(c))
    for (uint32_t i = 0; i < b->brand_count && i < MP4_MAX_BRANDS; i++)
      dump_printf(c.depth + 1, "compatible_brand: %c%c%c%c\n", FCC(b->compatible_brands[i]));
}

// Shared by free, skip, wide, mdat and data. Only data and, in a remux that writes to a memory
// destination, mdat are loaded into memory when reading.
void body_payload(BoxCtx& c) {
  auto* b = box_as<BoxPayload>(c.node);
  muxer* m = c.m;
  // A data box has two u32 values (type and reserved) before its payload; the header size below
  // counts them.
  if (c.node->type == T("data"))
    rw_u32(m, &b->data_type), rw_u32(m, &b->reserved);
  if (mp4_is_reader(m)) {
    // A remux source read from a stream reads its samples from there.
    bool load = c.node->type == T("data") || (c.node->type == T("mdat") && (m->flags & MUXER_REMUX) && m->out.dest);
    if (load) {
      // Metadata ('data') is kept up to 1 MiB; a remux source's mdat up to 2 GiB.
      uint64_t n = bytes_left(c);
      // A body that is empty or larger than its cap is not loaded, and payload keeps its previous
      // value.
      uint64_t cap = c.node->type == T("data") ? (1u << 20) : 0x7FFFFFFFu;
      if (n > 0 && n <= cap) {
        auto* p = static_cast<uint8_t*>(std::malloc(n));
        if (!p) {
          mp4_set_error(m, MUXER_ERR_NOMEM);
          return;
        }
        read_n(m, p, int64_t(n));
        b->payload = p;
        b->payload_size = n;
      }
    }
    if (dumping(c) && c.node->type == T("mdat"))
      dump_printf(c.depth + 1, "data (offset: %llu)\n", (unsigned long long)c.node->payload_offset);
    return;
  }
  // A box larger than 4 GiB needs a 16-byte header, otherwise 8 bytes. Subtracting it from the
  // node size gives the body length to emit when there is no payload.
  uint64_t header = c.node->size > 0xFFFFFFFFull ? 16 : 8;
  if (c.node->type == T("data"))
    header += 8;
  // An mdat is written only from a loaded payload; a node of header size only (8) writes no body
  // here.
  if (c.node->type == T("mdat")) {
    if (b->payload && c.node->size > 8)
      write_n(m, b->payload, int64_t(b->payload_size));
    return;
  }
  if (b->payload)
    write_n(m, b->payload, int64_t(b->payload_size));
  else if (c.node->size > header)
    write_n(m, nullptr, int64_t(c.node->size - header));
}

// Records the track id on the muxer; body_elst passes m->current_track_id to the track run
// callback.
void body_tkhd(BoxCtx& c) {
  if (mp4_is_reader(c.m))
    c.m->current_track_id = box_as<BoxTkhd>(c.node)->track_id;
}

// Runs for both reading and writing. The handler type is kept in m->current_handler unless it is
// 'alis' or 'url ', which leave the previous value.
void body_hdlr(BoxCtx& c) {
  auto* b = box_as<BoxHdlr>(c.node);
  if (mp4_is_reader(c.m))
    read_text(c, b->name, sizeof b->name);
  else
    write_text(c.m, b->name, sizeof b->name);
  if (b->handler_type != T("alis") && b->handler_type != T("url "))
    c.m->current_handler = b->handler_type;
  if (dumping(c))
    dump_printf(c.depth + 1, "name: %s\n", b->name);
}

void body_smhd(BoxCtx& c) {
  // A 14-byte smhd (seen in the wild) has no reserved field.
  if (!mp4_is_reader(c.m) || bytes_left(c) >= 2)
    rw_reserved(c.m, 16);
}

// When bit 0 of the box flags is set, no strings follow and nothing is read or written. A 'urn '
// box has a name before its location; the other types have only the location.
void body_url(BoxCtx& c) {
  auto* b = box_as<BoxUrl>(c.node);
  if (c.node->box_flags & 1)
    return;
  if (mp4_is_reader(c.m)) {
    if (c.node->type == T("urn "))
      read_text(c, b->name, sizeof b->name);
    read_text(c, b->location, sizeof b->location);
  } else {
    if (c.node->type == T("urn "))
      write_text(c.m, b->name, sizeof b->name);
    write_text(c.m, b->location, sizeof b->location);
  }
}

}  // namespace

namespace mp4_box {

// Gives the u32 words each entry takes in memory and the bytes it takes in the file. stts, ctts
// and sbgp hold pairs and stsc holds triples. co64 is read as two words and then combined into one
// u64. Every other type, stss, stsz and stco included, has one word per entry.
TableLayout table_layout(uint32_t type) {
  if (type == T("stts") || type == T("ctts") || type == T("sbgp"))
    return {2, 8};
  if (type == T("stsc"))
    return {3, 12};
  if (type == T("co64"))
    return {2, 8};
  return {1, 4};  // stss, stsz, stco
}

}  // namespace mp4_box

namespace {

// Reads `count` entries of a plain u32 table (co64: u64) from the file in blocks.
bool read_u32_entries(BoxCtx& c, BoxTable* t, uint32_t count, TableLayout lay) {
  // The count is checked against the bytes left before allocating, so an oversized count fails
  // with MUXER_ERR_BAD_INPUT instead of a large allocation. For example, 1000 stts entries need
  // 8000 bytes. Words are read through a 4096-byte buffer, 1024 words per pass, and converted from
  // big-endian.
  muxer* m = c.m;
  if (uint64_t(count) * lay.file_bytes > bytes_left(c)) {
    log_printf("%s: %c%c%c%c entry count %u exceeds the box\n", "rwBox", FCC(c.node->type), count);
    mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    t->count = 0;
    return false;
  }
  if (count && grow_table(t, count, lay.words * 4) != 0) {
    mp4_set_error(m, MUXER_ERR_NOMEM);
    t->count = 0;
    return false;
  }
  auto* out = static_cast<uint32_t*>(t->entries);
  uint8_t buf[4096];
  uint64_t total_words = uint64_t(count) * lay.words;
  uint64_t w = 0;
  bool is64 = c.node->type == T("co64");
  while (w < total_words) {
    uint64_t n = total_words - w;
    if (n > sizeof buf / 4)
      n = sizeof buf / 4;
    read_n(m, buf, int64_t(n * 4));
    for (uint64_t i = 0; i < n; i++) {
      const uint8_t* p = buf + 4 * i;
      out[w + i] = load_be32(p);
    }
    w += n;
  }
  // Each u64 takes exactly the two words it is built from, and both are loaded into hi and lo
  // before o64[i] overwrites them.
  if (is64) {
    // File order is high word first; keep host u64 values.
    auto* o64 = static_cast<uint64_t*>(t->entries);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t hi = out[2 * i], lo = out[2 * i + 1];
      o64[i] = (uint64_t(hi) << 32) | lo;
    }
  }
  t->count = count;
  return true;
}

// co64 writes count u64 values, and the other types write count × words u32 values. The buffer is
// flushed whenever the next 8 bytes would not fit, and once more at the end for the remainder.
void write_u32_entries(muxer* m, const BoxTable* t, TableLayout lay) {
  uint8_t buf[4096];
  size_t used = 0;
  bool is64 = t->h.type == T("co64");
  const auto* in32 = static_cast<const uint32_t*>(t->entries);
  const auto* in64 = static_cast<const uint64_t*>(t->entries);
  uint64_t total = is64 ? t->count : uint64_t(t->count) * lay.words;
  for (uint64_t i = 0; i < total; i++) {
    if (used + 8 > sizeof buf) {
      write_n(m, buf, int64_t(used));
      used = 0;
    }
    if (is64) {
      store_be64(buf + used, in64[i]);
      used += 8;
    } else {
      store_be32(buf + used, in32[i]);
      used += 4;
    }
  }
  if (used)
    write_n(m, buf, int64_t(used));
}

// A stsz with a constant sample_size has no entry array, so no entries are listed. Listing stops
// after 2000 entries.
void dump_table(const BoxCtx& c, const BoxTable* t) {
  int d = c.depth + 1;
  uint32_t type = t->h.type;
  dump_printf(d, "entry_count: %u\n", t->count);
  uint32_t n = t->count;
  if (type == T("stsz") && t->sample_size)
    n = 0;
  const auto* e = static_cast<const uint32_t*>(t->entries);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n && e; i++) {
    if (i == 2000) {
      dump_printf(d, "...\n");
      break;
    }
    if (type == T("stts")) {
      const char* mark = "";
      // After ten entries, each delta is compared with the sum of count × delta so far divided by
      // the number of entries so far. For example, avg 1000 marks deltas above 1250 or below 750.
      if (i >= 10 && total && i) {
        uint64_t avg = total / i;
        if (e[2 * i + 1] > avg + avg / 4)
          mark = " >avg";
        else if (e[2 * i + 1] + avg / 4 < avg)
          mark = " <avg";
      }
      dump_printf(d, "sample[%d] count: %u  delta: %u%s\n", i, e[2 * i], e[2 * i + 1], mark);
      total += uint64_t(e[2 * i]) * e[2 * i + 1];
    } else if (type == T("stsc")) {
      dump_printf(d, "chunk[%d] first: %u  samples: %u  index: %u\n", i, e[3 * i], e[3 * i + 1], e[3 * i + 2]);
    } else if (type == T("co64")) {
      dump_printf(d, "chunk[%d] offset: %llu\n", i, (unsigned long long)static_cast<const uint64_t*>(t->entries)[i]);
    } else if (table_layout(type).words == 2) {
      dump_printf(d, "entry[%d]: %u %u\n", i, e[2 * i], e[2 * i + 1]);
    } else {
      dump_printf(d, "entry[%d]: %u\n", i, e[i]);
    }
  }
  // The totals cover every entry, not only the 2000 listed: the summed duration, and the average
  // delta per sample, which is 0 when there are no samples.
  if (type == T("stts")) {
    uint64_t samples = 0;
    for (uint32_t i = 0; i < t->count && e; i++)
      samples += e[2 * i];
    uint64_t sum = 0;
    for (uint32_t i = 0; i < t->count && e; i++)
      sum += uint64_t(e[2 * i]) * e[2 * i + 1];
    dump_printf(d, "total: %llu avg: %llu\n", (unsigned long long)sum,
                (unsigned long long)(samples ? sum / samples : 0));
  }
}

// stts, ctts, stss, stsc, stco, co64
void body_table(BoxCtx& c) {
  // Handles stts, ctts, stss, stsc, stco, co64, and sbgp after its header. When reading, a count
  // that does not fit the box or cannot be allocated leaves the table with count 0.
  auto* t = box_as<BoxTable>(c.node);
  TableLayout lay = table_layout(c.node->type);
  if (mp4_is_reader(c.m)) {
    uint32_t count = 0;
    rw_u32(c.m, &count);
    read_u32_entries(c, t, count, lay);
  } else {
    rw_u32(c.m, &t->count);
    write_u32_entries(c.m, t, lay);
  }
  if (dumping(c))
    dump_table(c, t);
}

// A non-zero sample_size means every sample has that size and no table follows. The sample count
// is also kept in m->last_sample_count.
void body_stsz(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  rw_u32(c.m, &t->sample_size);
  if (mp4_is_reader(c.m)) {
    uint32_t count = 0;
    rw_u32(c.m, &count);
    c.m->last_sample_count = count;
    if (t->sample_size == 0)
      read_u32_entries(c, t, count, {1, 4});
    // With a constant size the count is kept without entries. With per-sample sizes, a count that
    // has no entry array is dropped to 0.
    t->count = (t->sample_size == 0 && !t->entries && count) ? 0 : count;
  } else {
    rw_u32(c.m, &t->count);
    if (t->sample_size == 0)
      write_u32_entries(c.m, t, {1, 4});
  }
  if (dumping(c))
    dump_table(c, t);
}

// The header is a 24-bit reserved value, an 8-bit field size and a count; the table then takes
// ceil(fs × count / 8) bytes. For example, fs 4 and count 5 give 20 bits, which is 3 bytes.
void body_stz2(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  muxer* m = c.m;
  uint32_t reserved = 0;
  rw_u24(m, &reserved);
  uint8_t fs = uint8_t(t->field_size);
  rw_u8(m, &fs);
  t->field_size = fs;
  uint32_t count = t->count;
  rw_u32(m, &count);
  uint64_t bytes = (uint64_t(fs) * count + 7) / 8;
  if (mp4_is_reader(m)) {
    // Only field sizes of 4, 8 and 16 are accepted when reading.
    if ((fs != 4 && fs != 8 && fs != 16) || bytes > bytes_left(c)) {
      log_printf("%s: stz2 field size %u count %u exceeds the box\n", "rwBox", fs, count);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      t->count = 0;
      return;
    }
    if (count && grow_table(t, count, 4) != 0) {
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return;
    }
    auto* out = static_cast<uint32_t*>(t->entries);
    for (uint32_t i = 0; i < count; i++) {
      if (fs == 16) {
        uint16_t v = 0;
        rw_u16(m, &v);
        out[i] = v;
      } else if (fs == 8) {
        uint8_t v = 0;
        rw_u8(m, &v);
        out[i] = v;
      } else {
        // With 4-bit fields each byte holds two entries, high nibble first. For an odd count, the
        // last byte's low nibble is ignored when reading and written as 0.
        uint8_t v = 0;
        if (!(i & 1))
          rw_u8(m, &v), out[i] = v >> 4, (i + 1 < count ? out[i + 1] = v & 15 : 0);
      }
    }
    t->count = count;
    return;
  }
  // Writing uses t->field_size and t->count. When there is no entry array, only the header is
  // written.
  const auto* in = static_cast<const uint32_t*>(t->entries);
  for (uint32_t i = 0; i < count && in; i++) {
    if (fs == 16) {
      uint16_t v = uint16_t(in[i]);
      rw_u16(m, &v);
    } else if (fs == 8) {
      uint8_t v = uint8_t(in[i]);
      rw_u8(m, &v);
    } else if (!(i & 1)) {
      uint8_t v = uint8_t((in[i] & 15) << 4 | (i + 1 < count ? in[i + 1] & 15 : 0));
      rw_u8(m, &v);
    }
  }
}

}  // namespace

namespace mp4_box {

// Version 1 is chosen when any segment_duration needs more than 32 bits or any media_time is above
// 0x7FFFFFFF. writer_version uses this for elst.
bool elst_version1(const BoxTable* t) {
  const auto* e = static_cast<const ElstEntry*>(t->entries);
  for (uint32_t i = 0; i < t->count && e; i++)
    if (e[i].segment_duration > 0xFFFFFFFFull || e[i].media_time > 0x7FFFFFFF)
      return true;
  return false;
}

}  // namespace mp4_box

namespace {

// Version-1 entries take 20 bytes (8+8+2+2) and version-0 entries 12 bytes (4+4+2+2); this is the
// bound checked against the box. A version-0 media_time is sign-extended, so 0xFFFFFFFF reads as
// -1.
void body_elst(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  muxer* m = c.m;
  bool v1 = c.node->version == 1;
  if (mp4_is_reader(m)) {
    uint32_t count = 0;
    rw_u32(m, &count);
    uint32_t each = v1 ? 20 : 12;
    if (uint64_t(count) * each > bytes_left(c)) {
      log_printf("%s: elst entry count %u exceeds the box\n", "rwBox", count);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      return;
    }
    if (count && grow_table(t, count, sizeof(ElstEntry)) != 0) {
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return;
    }
    auto* e = static_cast<ElstEntry*>(t->entries);
    for (uint32_t i = 0; i < count; i++) {
      if (v1) {
        uint64_t mt = 0;
        rw_u64(m, &e[i].segment_duration);
        rw_u64(m, &mt);
        e[i].media_time = int64_t(mt);
      } else {
        uint32_t mt = 0;
        rw_u32_as_u64(m, &e[i].segment_duration);
        rw_u32(m, &mt);
        e[i].media_time = int32_t(mt);
      }
      rw_u16(m, &e[i].media_rate_integer);
      rw_u16(m, &e[i].media_rate_fraction);
      // An entry with media_time -1 is reported to the track run callback with offset 0, size 0,
      // and the segment duration truncated to 32 bits.
      if (e[i].media_time == -1 && m->track_run_callback)
        m->track_run_callback(m, m->current_track_id, 0, 0, uint32_t(e[i].segment_duration));
    }
    t->count = count;
  } else {
    // Writing takes the count from t->count and converts media_time back to the width of the
    // version.
    rw_u32(m, &t->count);
    auto* e = static_cast<ElstEntry*>(t->entries);
    for (uint32_t i = 0; i < t->count && e; i++) {
      if (v1) {
        uint64_t mt = uint64_t(e[i].media_time);
        rw_u64(m, &e[i].segment_duration);
        rw_u64(m, &mt);
      } else {
        uint32_t mt = uint32_t(int32_t(e[i].media_time));
        rw_u32_as_u64(m, &e[i].segment_duration);
        rw_u32(m, &mt);
      }
      rw_u16(m, &e[i].media_rate_integer);
      rw_u16(m, &e[i].media_rate_fraction);
    }
  }
  if (dumping(c)) {
    const auto* e = static_cast<const ElstEntry*>(t->entries);
    for (uint32_t i = 0; i < t->count && e && i < 2000; i++)
      dump_printf(c.depth + 1, "entry[%u] duration: %llu  media_time: %lld  rate: %u.%u\n", i,
                  (unsigned long long)e[i].segment_duration, (long long)e[i].media_time, e[i].media_rate_integer,
                  e[i].media_rate_fraction);
  }
}

// In version 1 a u32 parameter follows grouping_type; it is read and dropped, and written as 0.
// The count and the pairs of entries are then handled by body_table.
void body_sbgp(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  rw_u32(c.m, &t->grouping_type);
  if (c.node->version == 1) {
    uint32_t param = 0;
    rw_u32(c.m, &param);
  }
  body_table(c);
}

// Only 16-bit roll distances are kept, one int32 per entry. Unless version 1 gives a non-zero
// default_length, each entry is preceded by its own length. When reading, the bound check assumes
// at least 4 bytes per entry.
void body_sgpd(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  muxer* m = c.m;
  bool v1 = c.node->version == 1;
  rw_u32(m, &t->grouping_type);
  if (v1)
    rw_u32(m, &t->default_length);
  if (mp4_is_reader(m)) {
    uint32_t count = 0;
    rw_u32(m, &count);
    uint32_t min_each = (v1 && t->default_length) ? t->default_length : 4;
    if (uint64_t(count) * min_each > bytes_left(c)) {
      log_printf("%s: sgpd entry count %u exceeds the box\n", "rwBox", count);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      return;
    }
    if (count && grow_table(t, count, 4) != 0) {
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return;
    }
    auto* e = static_cast<int32_t*>(t->entries);
    for (uint32_t i = 0; i < count; i++) {
      uint32_t len = t->default_length;
      if (!(v1 && t->default_length))
        rw_u32(m, &len);
      e[i] = 0;
      // A 2-byte entry is read as a signed roll distance. An entry of any other length is skipped,
      // but never past the box end, and is stored as 0.
      if (len == 2) {
        uint16_t roll = 0;
        rw_u16(m, &roll);
        e[i] = int16_t(roll);
      } else {
        uint64_t skip = len < bytes_left(c) ? len : bytes_left(c);
        muxer_seek(m, m->current_pos + skip);
      }
    }
    t->count = count;
    return;
  }
  // Writing always emits 2-byte entries, each preceded by the length 2 unless a version-1
  // default_length applies. The reader returns early, so only this path reaches the dump.
  rw_u32(m, &t->count);
  auto* e = static_cast<int32_t*>(t->entries);
  for (uint32_t i = 0; i < t->count && e; i++) {
    if (!(v1 && t->default_length))
      write_u32(m, 2);
    uint16_t roll = uint16_t(int16_t(e[i]));
    rw_u16(m, &roll);
  }
  if (dumping(c))
    for (uint32_t i = 0; i < t->count && e && i < 2000; i++)
      dump_printf(c.depth + 1, "roll_distance[%u]: %d\n", i, e[i]);
}

// Reading only. The trex fields have already been read, and their defaults are copied into the
// matching track when mp4_track finds it.
void body_trex(BoxCtx& c) {
  muxer* m = c.m;
  if (!mp4_is_reader(m))
    return;
  auto* b = box_as<BoxTrex>(c.node);
  if (MuxerTrack* t = mp4_track(m, b->track_id)) {
    t->default_duration = b->default_sample_duration;
    t->default_sample_size = b->default_sample_size;
    t->default_sample_flags = b->default_sample_flags;
  }
}

// The optional fields follow in flag order: 0x01 base offset, 0x02 description index, 0x08
// duration, 0x10 size, 0x20 flags. Reading also sets the current track id, and with a callback and
// a linked muxer it marks MUXER_NEW_CHUNK on the linked muxer.
void body_tfhd(BoxCtx& c) {
  auto* b = box_as<BoxTfhd>(c.node);
  muxer* m = c.m;
  uint32_t fl = c.node->box_flags;
  if (fl & 0x01)
    rw_u64(m, &b->base_data_offset);
  if (fl & 0x02)
    rw_u32(m, &b->sample_description_index);
  if (fl & 0x08)
    rw_u32(m, &b->default_sample_duration);
  if (fl & 0x10)
    rw_u32(m, &b->default_sample_size);
  if (fl & 0x20)
    rw_u32(m, &b->default_sample_flags);
  if (mp4_is_reader(m)) {
    m->current_track_id = b->track_id;
    if (m->track_run_callback && m->linked)
      m->linked->flags |= MUXER_NEW_CHUNK;
  }
}

// The tfhd of the traf being read, and the trex of its track.
const BoxTfhd* find_tfhd(const Mp4Box* parent) {
  // Only a tfhd read as its own record is returned, so the cast to BoxTfhd matches the memory
  // behind it.
  Mp4Box* b = box_find_child(parent, T("tfhd"));
  return b && b->record_kind == BOX_RECORD_OWN ? box_as<BoxTfhd>(b) : nullptr;
}

// Flag 0x01 adds a signed 32-bit data offset and 0x04 the first sample's flags. Each sample then
// carries 4 bytes for each of 0x100 duration, 0x200 size, 0x400 flags and 0x800 composition
// offset; for example, flags 0x301 give 8 bytes per sample.
void body_trun(BoxCtx& c) {
  auto* t = box_as<BoxTable>(c.node);
  muxer* m = c.m;
  uint32_t fl = c.node->box_flags;
  uint32_t count = t->count;
  rw_u32(m, &count);
  if (fl & 0x01) {
    uint32_t off = uint32_t(t->data_offset);
    rw_u32(m, &off);
    t->data_offset = int32_t(off);
  }
  if (fl & 0x04)
    rw_u32(m, &t->first_sample_flags);
  uint32_t each = ((fl & 0x100) ? 4 : 0) + ((fl & 0x200) ? 4 : 0) + ((fl & 0x400) ? 4 : 0) + ((fl & 0x800) ? 4 : 0);
  if (mp4_is_reader(m)) {
    if ((each && uint64_t(count) * each > bytes_left(c)) || (!each && count > trun_empty_cap)) {
      log_printf("%s: trun sample count %u exceeds the box\n", "rwBox", count);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      t->count = 0;
      return;
    }
    if (count && grow_table(t, count, sizeof(TrunEntry)) != 0) {
      mp4_set_error(m, MUXER_ERR_NOMEM);
      return;
    }
    // Defaults from the trex of the tfhd's track, then the tfhd's own.
    uint32_t def_dur = 0, def_size = 0, def_flags = 0;
    uint64_t data = 0;
    if (const BoxTfhd* tf = find_tfhd(m->current_parent)) {
      if (m->moov)
        if (Mp4Box* mvex = box_find_child(m->moov, T("mvex")))
          for (Mp4Box* x = mvex->first_child; x; x = x->next_sibling)
            if (x->type == T("trex") && x->record_kind == BOX_RECORD_OWN &&
                box_as<BoxTrex>(x)->track_id == tf->track_id) {
              def_dur = box_as<BoxTrex>(x)->default_sample_duration;
              def_size = box_as<BoxTrex>(x)->default_sample_size;
              def_flags = box_as<BoxTrex>(x)->default_sample_flags;
            }
      if (tf->h.box_flags & 0x08)
        def_dur = tf->default_sample_duration;
      if (tf->h.box_flags & 0x10)
        def_size = tf->default_sample_size;
      if (tf->h.box_flags & 0x20)
        def_flags = tf->default_sample_flags;
      if (tf->h.box_flags & 0x01)
        data = tf->base_data_offset;
    }
    // An offset that leaves the range of offsets names no data (0).
    if ((fl & 0x01) && data) {
      const uint64_t moved = data + uint64_t(int64_t(t->data_offset));
      const bool wraps = t->data_offset < 0 ? moved > data : moved < data;
      if (wraps)
        log_printf("%s: data offset %d from %llu is out of range\n", "trun", int(t->data_offset),
                   (unsigned long long)data);
      data = wraps ? 0 : moved;
    } else if (fl & 0x01) {
      data = t->data_offset > 0 ? uint64_t(t->data_offset) : 0;
    }
    auto* e = static_cast<TrunEntry*>(t->entries);
    for (uint32_t i = 0; i < count; i++) {
      // The flags: the sample's own, the first sample's, else the defaults.
      e[i] = {def_dur, def_size, (i == 0 && (fl & 0x04)) ? t->first_sample_flags : def_flags, 0};
      if (fl & 0x100)
        rw_u32(m, &e[i].duration);
      if (fl & 0x200)
        rw_u32(m, &e[i].size);
      if (fl & 0x400)
        rw_u32(m, &e[i].flags);
      if (fl & 0x800)
        rw_u32(m, &e[i].composition_offset);
      // The callback returns the sample's size and reports each sample at a running offset. A
      // differing size replaces a stored size only when 0x200 is set. The offset becomes 0 on
      // overflow, and stays 0 once it is 0.
      if (m->track_run_callback) {
        m->trun_sample_flags = e[i].flags;
        uint32_t size = m->track_run_callback(m, m->current_track_id, data, e[i].size, e[i].duration);
        if ((fl & 0x200) && size != e[i].size) {
          log_printf("WARNING: TRUN sample[%d] size %u should be %u\n", int(i), e[i].size, size);
          e[i].size = size;
        }
        data = data && data + e[i].size > data ? data + e[i].size : 0;
      }
    }
    t->count = count;
    return;
  }
  // Writing emits the count and header fields from the table, then only the per-sample fields its
  // flags select. With no entry array, no samples are written.
  auto* e = static_cast<TrunEntry*>(t->entries);
  for (uint32_t i = 0; i < count && e; i++) {
    if (fl & 0x100)
      rw_u32(m, &e[i].duration);
    if (fl & 0x200)
      rw_u32(m, &e[i].size);
    if (fl & 0x400)
      rw_u32(m, &e[i].flags);
    if (fl & 0x800)
      rw_u32(m, &e[i].composition_offset);
  }
}

// When reading, parsing is bounded by the box end; writing passes UINT64_MAX as no limit. esds
// uses tag 3; other types use the stored od tag, or 16 when that tag is 0.
void body_descriptor(BoxCtx& c) {
  auto* b = box_as<BoxDescriptor>(c.node);
  muxer* m = c.m;
  b->box_end = mp4_is_reader(m) ? c.end : UINT64_MAX;
  if (c.node->type == T("esds"))
    rwDescriptor(m, 3, &b->es, b->box_end);
  else
    rwDescriptor(m, b->od.tag ? b->od.tag : 16, &b->od, b->box_end);
  if (dumping(c)) {
    if (c.node->type == T("esds"))
      dump_descriptor(3, &b->es, c.depth + 1);
    else
      dump_descriptor(b->od.tag, &b->od, c.depth + 1);
  }
}

// After the four fixed bytes come a byte with the top six bits set over the 2-bit
// length_size_minus_one, and a byte with the top three bits set over the 5-bit SPS count.
void body_avcc(BoxCtx& c) {
  auto* b = box_as<BoxAvcc>(c.node);
  muxer* m = c.m;
  uint8_t lsm = uint8_t(0xFC | (b->length_size_minus_one & 3));
  uint8_t nsps = uint8_t(0xE0 | (b->sps_count & 0x1F));
  rw_u8(m, &lsm);
  rw_u8(m, &nsps);
  if (mp4_is_reader(m)) {
    b->length_size_minus_one = lsm & 3;
    b->sps_count = nsps & 0x1F;
    b->sps_length = 0;
    b->pps_length = 0;
    // One SPS and one PPS are kept (together at most 128 bytes); more are skipped.
    for (uint32_t i = 0; i < b->sps_count; i++) {
      uint16_t len = 0;
      rw_u16(m, &len);
      // Lengths are clamped to the bytes left, so a bad length cannot read or seek past the box
      // end.
      if (len > bytes_left(c))
        len = uint16_t(bytes_left(c));
      if (i == 0 && len <= MP4_MAX_PARAM) {
        read_n(m, b->params, len);
        b->sps_length = len;
      } else {
        muxer_seek(m, m->current_pos + len);
      }
    }
    rw_u8(m, &b->pps_count);
    for (uint32_t i = 0; i < b->pps_count; i++) {
      uint16_t len = 0;
      rw_u16(m, &len);
      if (len > bytes_left(c))
        len = uint16_t(bytes_left(c));
      // The first PPS is stored directly after the SPS in params, but only if both fit in
      // MP4_MAX_PARAM.
      if (i == 0 && uint32_t(b->sps_length) + len <= MP4_MAX_PARAM) {
        read_n(m, b->params + b->sps_length, len);
        b->pps_length = len;
      } else {
        muxer_seek(m, m->current_pos + len);
      }
    }
  } else {
    // Writing emits one SPS and one PPS. sl is capped at MP4_MAX_PARAM and pl at what remains
    // after sl, so both reads from params stay within it.
    uint16_t sl = b->sps_length, pl = b->pps_length;
    if (sl > MP4_MAX_PARAM)
      sl = MP4_MAX_PARAM;
    if (pl > MP4_MAX_PARAM - sl)
      pl = uint16_t(MP4_MAX_PARAM - sl);
    rw_u16(m, &sl);
    write_n(m, b->params, sl);
    rw_u8(m, &b->pps_count);
    rw_u16(m, &pl);
    write_n(m, b->params + sl, pl);
  }
  if (dumping(c)) {
    // Each byte takes three characters (" %02x"). Output stops when fewer than four bytes of the
    // buffer remain.
    char hex[3 * MP4_MAX_PARAM + 1];
    for (int which = 0; which < 2; which++) {
      size_t len = which ? b->pps_length : b->sps_length;
      const uint8_t* p = b->params + (which ? b->sps_length : 0);
      size_t k = 0;
      for (size_t i = 0; i < len && k + 4 < sizeof hex; i++)
        k += size_t(snprintf(hex + k, sizeof hex - k, " %02x", p[i]));
      hex[k] = 0;
      dump_printf(c.depth + 1, "%s:%s\n", which ? "pps" : "sps", hex);
    }
  }
}

// description_count was read by chan_fields just before this body. Each description is five u32
// values (20 bytes), and the count is checked against the box before calloc. It stays 0 on
// failure.
void body_chan(BoxCtx& c) {
  auto* b = box_as<BoxChan>(c.node);
  muxer* m = c.m;
  if (mp4_is_reader(m)) {
    uint32_t n = b->description_count;
    b->description_count = 0;
    if (uint64_t(n) * 20 > bytes_left(c)) {
      log_printf("%s: chan description count %u exceeds the box\n", "rwBox", n);
      mp4_set_error(m, MUXER_ERR_BAD_INPUT);
      return;
    }
    if (n) {
      b->descriptions = static_cast<uint32_t(*)[5]>(std::calloc(n, sizeof *b->descriptions));
      if (!b->descriptions) {
        mp4_set_error(m, MUXER_ERR_NOMEM);
        return;
      }
    }
    for (uint32_t i = 0; i < n; i++)
      for (int k = 0; k < 5; k++)
        rw_u32(m, &b->descriptions[i][k]);
    b->description_count = n;
    return;
  }
  // Writing emits description_count × 5 u32 values, or none when there is no array.
  for (uint32_t i = 0; i < b->description_count && b->descriptions; i++)
    for (int k = 0; k < 5; k++)
      rw_u32(m, &b->descriptions[i][k]);
}

// sound_version was read by sound_entry_fields; version 1 adds four u32 values after them.
void body_sound_entry(BoxCtx& c) {
  auto* b = box_as<BoxSoundEntry>(c.node);
  if (b->sound_version == 1) {
    rw_u32(c.m, &b->samples_per_packet);
    rw_u32(c.m, &b->bytes_per_packet);
    rw_u32(c.m, &b->bytes_per_frame);
    rw_u32(c.m, &b->bytes_per_sample);
  }
}

// Only logs the data reference index already read by hint_entry_fields.
void body_meta_entry(BoxCtx& c) {
  log_printf("checking meta %d\n", box_as<BoxHintEntry>(c.node)->data_reference_index);
}

// The count is stored as uint8_t, so each field array must have fewer than 256 entries.
#define FIELDS(a) a, uint8_t(sizeof(a) / sizeof(a[0]))
#define NOFIELDS nullptr, 0

// find_desc scans this table in order. Containers have A_CHILDREN and no fields. A_FULL makes
// rw_content handle version and flags first. A_VERSION_RULE lets writer_version choose the version
// from the F_VT values.
const BoxDesc box_table[] = {
    {T("moov"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("trak"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("mdia"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("minf"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("dinf"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("stbl"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("edts"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("udta"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {0xA9746F6F /* (c)too */, sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("ilst"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("mvex"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("moof"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("traf"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("rmra"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("rmda"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("covr"), sizeof(Mp4Box), A_CHILDREN, NOFIELDS, nullptr},
    {T("meta"), sizeof(Mp4Box), A_FULL | A_CHILDREN, NOFIELDS, nullptr},
    {T("ftyp"), sizeof(BoxFtyp), 0, FIELDS(ftyp_fields), body_ftyp},
    {T("free"), sizeof(BoxPayload), 0, NOFIELDS, body_payload},
    {T("skip"), sizeof(BoxPayload), 0, NOFIELDS, body_payload},
    {T("wide"), sizeof(BoxPayload), 0, NOFIELDS, body_payload},
    {T("mdat"), sizeof(BoxPayload), 0, NOFIELDS, body_payload},
    {T("data"), sizeof(BoxPayload), 0, NOFIELDS, body_payload},
    {T("mvhd"), sizeof(BoxMvhd), A_FULL | A_VERSION_RULE, FIELDS(mvhd_fields), nullptr},
    {T("tkhd"), sizeof(BoxTkhd), A_FULL | A_VERSION_RULE, FIELDS(tkhd_fields), body_tkhd},
    {T("mdhd"), sizeof(BoxMdhd), A_FULL | A_VERSION_RULE, FIELDS(mdhd_fields), nullptr},
    {T("hdlr"), sizeof(BoxHdlr), A_FULL, FIELDS(hdlr_fields), body_hdlr},
    {T("vmhd"), sizeof(BoxVmhd), A_FULL, FIELDS(vmhd_fields), nullptr},
    {T("smhd"), sizeof(BoxSmhd), A_FULL, FIELDS(smhd_fields), body_smhd},
    {T("hmhd"), sizeof(BoxHmhd), A_FULL, FIELDS(hmhd_fields), nullptr},
    {T("nmhd"), sizeof(Mp4Box), A_FULL, NOFIELDS, nullptr},
    {T("dref"), sizeof(BoxEntryCount), A_FULL | A_CHILDREN, FIELDS(entry_count_fields), nullptr},
    {T("url "), sizeof(BoxUrl), A_FULL, NOFIELDS, body_url},
    {T("alis"), sizeof(BoxUrl), A_FULL, NOFIELDS, body_url},
    {T("urn "), sizeof(BoxUrl), A_FULL, NOFIELDS, body_url},
    {T("stsd"), sizeof(BoxEntryCount), A_FULL | A_CHILDREN, FIELDS(entry_count_fields), nullptr},
    {T("stts"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("ctts"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("stss"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("stsc"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("stsz"), sizeof(BoxTable), A_FULL, NOFIELDS, body_stsz},
    {T("stz2"), sizeof(BoxTable), A_FULL, NOFIELDS, body_stz2},
    {T("stco"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("co64"), sizeof(BoxTable), A_FULL, NOFIELDS, body_table},
    {T("elst"), sizeof(BoxTable), A_FULL, NOFIELDS, body_elst},
    {T("sbgp"), sizeof(BoxTable), A_FULL, NOFIELDS, body_sbgp},
    {T("sgpd"), sizeof(BoxTable), A_FULL, NOFIELDS, body_sgpd},
    {T("mehd"), sizeof(BoxMehd), A_FULL | A_VERSION_RULE, FIELDS(mehd_fields), nullptr},
    {T("mfhd"), sizeof(BoxMfhd), A_FULL, FIELDS(mfhd_fields), nullptr},
    {T("trex"), sizeof(BoxTrex), A_FULL, FIELDS(trex_fields), body_trex},
    {T("tfhd"), sizeof(BoxTfhd), A_FULL, FIELDS(tfhd_fields), body_tfhd},
    {T("trun"), sizeof(BoxTable), A_FULL, NOFIELDS, body_trun},
    {T("esds"), sizeof(BoxDescriptor), A_FULL, NOFIELDS, body_descriptor},
    {T("iods"), sizeof(BoxDescriptor), A_FULL, NOFIELDS, body_descriptor},
    {T("avcC"), sizeof(BoxAvcc), 0, FIELDS(avcc_fields), body_avcc},
    {T("btrt"), sizeof(BoxBtrt), 0, FIELDS(btrt_fields), nullptr},
    {T("pasp"), sizeof(BoxPasp), 0, FIELDS(pasp_fields), nullptr},
    {T("fiel"), sizeof(BoxFiel), 0, FIELDS(fiel_fields), nullptr},
    {T("chan"), sizeof(BoxChan), A_FULL, FIELDS(chan_fields), body_chan},
};

// The sample entry descriptions have type 0, so find_desc never returns them; sample_entry_desc
// and node_desc choose them by handler or record kind.
const BoxDesc video_entry_desc = {0, sizeof(BoxVideoEntry), A_CHILDREN, FIELDS(video_entry_fields), nullptr};
const BoxDesc sound_entry_desc = {0, sizeof(BoxSoundEntry), A_CHILDREN, FIELDS(sound_entry_fields),
                                  body_sound_entry};
const BoxDesc hint_entry_desc = {0, sizeof(BoxHintEntry), A_CHILDREN, FIELDS(hint_entry_fields), nullptr};
// Uses the hint entry's fields but adds a body that logs the data reference index.
const BoxDesc meta_entry_desc = {0, sizeof(BoxHintEntry), A_CHILDREN, FIELDS(hint_entry_fields), body_meta_entry};

}  // namespace

namespace mp4_box {

// Returns the first row of box_table whose type matches, or null for an unknown type.
const BoxDesc* find_desc(uint32_t type) {
  for (const BoxDesc& d : box_table)
    if (d.type == type)
      return &d;
  return nullptr;
}

// The layout of a sample entry under a handler; none when the handler is unknown.
const BoxDesc* sample_entry_desc(uint32_t type, uint32_t handler) {
  // mett and metx take the hint layout whatever the handler is.
  if (type == T("mett") || type == T("metx"))
    return &hint_entry_desc;
  if (handler == T("vide"))
    return &video_entry_desc;
  if (handler == T("soun"))
    return &sound_entry_desc;
  if (handler == T("hint") || handler == T("subp"))
    return &hint_entry_desc;
  if (handler == T("meta"))
    return &meta_entry_desc;
  return nullptr;
}

// The handler of the trak that holds a box (from its mdia's hdlr).
uint32_t trak_handler(const Mp4Box* b) {
  // Walks up from b itself to the nearest mdia. It returns 0 when there is no mdia, no hdlr, or an
  // hdlr not held as an OWN or BUILT record.
  while (b && b->type != T("mdia"))
    b = b->parent;
  if (!b)
    return 0;
  Mp4Box* h = box_find_child(b, T("hdlr"));
  bool own = h && (h->record_kind == BOX_RECORD_OWN || h->record_kind == BOX_RECORD_BUILT);
  return own ? box_as<BoxHdlr>(h)->handler_type : 0;
}

// The description a node is read, written or measured by: a node read from a
// file keeps the record it was grown to, whatever its type says.
const BoxDesc* node_desc(const Mp4Box* b, bool in_stsd, uint32_t handler) {
  // Plain, own and sample entry records return the description matching how they were grown. Other
  // kinds, BUILT among them, are chosen by whether they sit in stsd.
  switch (b->record_kind) {
    case BOX_RECORD_PLAIN:
      return nullptr;
    case BOX_RECORD_OWN:
      return find_desc(b->type);
    case BOX_RECORD_VIDEO_ENTRY:
      return &video_entry_desc;
    case BOX_RECORD_SOUND_ENTRY:
      return b->type == T("mett") || b->type == T("metx") ? &hint_entry_desc : &sound_entry_desc;
    case BOX_RECORD_HINT_ENTRY:
      return &hint_entry_desc;
    default:
      return in_stsd ? sample_entry_desc(b->type, handler) : find_desc(b->type);
  }
}

// Maps a description back to a record kind. Every other description, meta_entry_desc included,
// maps to BOX_RECORD_HINT_ENTRY, which node_desc turns into hint_entry_desc.
uint8_t kind_of(const BoxDesc* d, bool in_stsd) {
  if (!d)
    return BOX_RECORD_PLAIN;
  if (!in_stsd)
    return BOX_RECORD_OWN;
  if (d == &video_entry_desc)
    return BOX_RECORD_VIDEO_ENTRY;
  if (d == &sound_entry_desc)
    return BOX_RECORD_SOUND_ENTRY;
  return BOX_RECORD_HINT_ENTRY;
}

// Writer: picks version 1 when a version-rule field needs 64 bits.
uint8_t writer_version(const BoxDesc* d, const Mp4Box* node) {
  // elst picks its version from its entries. Other types without A_VERSION_RULE keep their
  // version. With the rule, the result is 0 unless an F_VT value exceeds 32 bits, even if the node
  // had version 1.
  if (d->type == T("elst"))  // by the description: a sample entry may carry any type
    return elst_version1(box_as<BoxTable>(node)) ? 1 : 0;
  if (!(d->attrs & A_VERSION_RULE))
    return node->version;
  auto* base = reinterpret_cast<const uint8_t*>(node);
  for (int i = 0; i < d->field_count; i++)
    if (d->fields[i].kind == F_VT && *reinterpret_cast<const uint64_t*>(base + d->fields[i].offset) > 0xFFFFFFFFull)
      return 1;
  return 0;
}

// A memory destination ends at window_base + cap. Otherwise the cached value is used, or the size
// of a regular file descriptor, or the end of a FILE found by seeking there and back. UINT64_MAX
// means unknown. A 0 in the cache counts as not yet computed.
uint64_t input_end(muxer* m) {
  if (m->out.dest)
    return m->window_base + m->out.cap;
  if (m->input_end)
    return m->input_end;
  uint64_t end = UINT64_MAX;
  if (m->out.fd != -1) {
    struct stat st;
    if (fstat(m->out.fd, &st) == 0 && S_ISREG(st.st_mode))
      end = uint64_t(st.st_size);
  } else if (m->out.file) {
    FILE* f = m->out.file;
    off_t here = ftello(f);
    if (here >= 0 && fseeko(f, 0, SEEK_END) == 0) {
      off_t e = ftello(f);
      if (e >= 0)
        end = uint64_t(e);
      fseeko(f, here, SEEK_SET);
    }
  }
  m->input_end = end;
  return end;
}

// The part of rwBox after the header: fields, body, children (writer).
void rw_content(BoxCtx& c, const BoxDesc* d) {
  // The order matters: the version and flags must be known before F_VT fields and flag-driven
  // bodies, and bodies such as body_chan and body_sound_entry use fields read just before them.
  muxer* m = c.m;
  if (d->attrs & A_FULL)
    rw_version_flags(m, &c.node->version, &c.node->box_flags);
  if (d->fields)
    rw_fields(c, d->fields, d->field_count);
  if (d->body)
    d->body(c);
}

// A scratch writer that only counts bytes.
uint64_t dry_run_size(const Mp4Box* node, const BoxDesc* d, uint32_t handler) {
  // With no sink, the writes only advance current_pos, which gives the content size without the
  // box header. The version is set as the real writer would set it and restored afterward. For
  // example, mdhd content measures 24 bytes at version 0 and 36 bytes at version 1.
  muxer scratch{};
  scratch.out = MuxSink{nullptr, 0, 0};  // no output: bytes are only counted
  scratch.current_handler = handler;
  Mp4Box* n = const_cast<Mp4Box*>(node);
  uint8_t saved_version = n->version;
  n->version = writer_version(d, n);
  BoxCtx c{&scratch, n, 0, UINT64_MAX, 0};
  rw_content(c, d);
  n->version = saved_version;
  return scratch.current_pos;
}

Mp4Box* heap_copy_header(Mp4Box* node) {
  // Copies only the Mp4Box header, not a larger record, and returns null when allocation fails.
  auto* h = static_cast<Mp4Box*>(std::calloc(1, sizeof(Mp4Box)));
  if (!h)
    return nullptr;
  *h = *node;
  // The copy is marked as allocated and owning its tables, and no longer as caller memory or
  // growable.
  h->flags = uint8_t((h->flags | BOX_ALLOCATED | BOX_OWNS_TABLES) & ~(BOX_CALLER_MEMORY | BOX_GROWABLE));
  return h;
}

void free_tables(Mp4Box* b) {
  // The handler is passed as 0: only whether the description is the box's own type's matters here.
  bool in_stsd = b->parent && b->parent->type == T("stsd");
  const BoxDesc* d = node_desc(b, in_stsd, 0);
  // Only a node whose description is its own type's row in box_table has these pointer members.
  // Sample entries and built records in stsd have a different layout.
  if (!d || d != find_desc(b->type) || (b->record_kind == BOX_RECORD_BUILT && in_stsd))
    return;  // not the record of its own type: nothing of a table's to free
  switch (b->type) {
    case T("stts"):
    case T("ctts"):
    case T("stss"):
    case T("stsc"):
    case T("stsz"):
    case T("stz2"):
    case T("stco"):
    case T("co64"):
    case T("elst"):
    case T("sbgp"):
    case T("sgpd"):
    case T("trun"):
      // Each pointer is reset after freeing, so a second call on the same node frees nothing
      // again.
      std::free(box_as<BoxTable>(b)->entries);
      box_as<BoxTable>(b)->entries = nullptr;
      break;
    case T("free"):
    case T("skip"):
    case T("wide"):
    case T("mdat"):
    case T("data"):
      std::free(box_as<BoxPayload>(b)->payload);
      box_as<BoxPayload>(b)->payload = nullptr;
      break;
    case T("chan"):
      std::free(box_as<BoxChan>(b)->descriptions);
      box_as<BoxChan>(b)->descriptions = nullptr;
      break;
    default:
      break;
  }
}

}  // namespace mp4_box
