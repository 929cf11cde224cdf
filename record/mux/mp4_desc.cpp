// MPEG-4 descriptors (ISO/IEC 14496-1) inside esds and iods boxes: one
// routine reads or writes each descriptor with what it contains. A writer
// always writes the true content length; a reader never passes the end of
// the descriptor or of the enclosing box.
#include <cstring>

#include "core/log.h"
#include "record/mux/mp4_internal.h"

namespace {

// Deepest descriptor nesting a reader accepts. It is counted in m->sl_depth; a deeper descriptor
// is logged, flagged as bad input and skipped to its end.
constexpr int max_descriptor_depth = 8;

enum DescClass { D_OTHER, D_OD, D_ES, D_DC, D_DSI, D_SL };

// Groups tags into the record kinds the routines below fill. rwDescriptor fills a record only when
// the tag it reads has the same class as the one it expects; D_OTHER tags are never filled.
DescClass desc_class(uint8_t tag) {
  switch (tag) {
    case 1:
    case 2:
    case 16:
      return D_OD;
    case 3:
    case 14:
      return D_ES;
    case 4:
      return D_DC;
    case 5:
      return D_DSI;
    case 6:
      return D_SL;
    default:
      return D_OTHER;
  }
}

// Position in this table is the sampling frequency index that goes into the 2-byte AAC config. For
// example, 48000 is index 3 and 44100 is index 4. The table has 13 entries.
const uint32_t aac_rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

// The descriptor's end, clamped to the enclosing end. For example, start 100, length 50 and outer
// 120 give 120, so a length that overstates its content cannot carry reads past the box.
uint64_t end_of(muxer* m, uint64_t start, uint32_t length, uint64_t outer) {
  uint64_t e = start + length;
  return e > outer ? outer : e;
}

// Only a reader moves, and only forward, so a writer's position always follows the bytes it emits.
void skip_to(muxer* m, uint64_t pos) {
  if (mp4_is_reader(m) && pos > m->current_pos)
    muxer_seek(m, pos);
}

void rw_od(muxer* m, ObjectDescriptor* od, uint64_t end) {
  // One 16-bit word packs a 10-bit id, the URL flag, the inline flag and four low bits set to 1.
  // For tag 1 the writer always sets the inline bit.
  uint16_t w = uint16_t((od->od_id & 0x3FF) << 6 | (od->url_flag & 1) << 5 |
                        (od->tag == 1 ? 1 : (od->include_inline & 1)) << 4 | 0xF);
  rw_u16(m, &w);
  if (mp4_is_reader(m)) {
    od->od_id = w >> 6;
    od->url_flag = (w >> 5) & 1;
    od->include_inline = (w >> 4) & 1;
  }
  // The reader skips the URL bytes (clamped to end) without storing them. A URL-flagged descriptor
  // has no profile-level bytes.
  if (od->url_flag) {
    rw_u8(m, &od->url_length);
    if (mp4_is_reader(m))
      skip_to(m, m->current_pos + od->url_length < end ? m->current_pos + od->url_length : end);
    else
      write_n(m, nullptr, od->url_length);
  } else {
    rw_u8(m, &od->pl_od);
    rw_u8(m, &od->pl_scene);
    rw_u8(m, &od->pl_audio);
    rw_u8(m, &od->pl_visual);
    rw_u8(m, &od->pl_graphics);
  }
  // Peeks at the next tag and seeks back, so rwDescriptor reads the tag itself. Only an ES-class
  // child is taken, and at most one.
  if (mp4_is_reader(m)) {
    if (m->current_pos < end) {
      uint8_t tag = 0;
      uint64_t here = m->current_pos;
      rw_u8(m, &tag);
      muxer_seek(m, here);
      if (desc_class(tag) == D_ES) {
        rwDescriptor(m, tag, &od->es, end);
        od->has_es = 1;
      }
    }
  } else if (od->has_es) {
    // A record with no stored tag is written as tag 3.
    rwDescriptor(m, od->es.tag ? od->es.tag : 3, &od->es, end);
  }
}

void rw_es(muxer* m, EsDescriptor* es, uint64_t end) {
  rw_u16(m, &es->es_id);
  uint8_t b = uint8_t((es->stream_dependence & 1) << 7 | (es->url_flag & 1) << 6 | (es->ocr_stream & 1) << 5 |
                      (es->stream_priority & 0x1F));
  rw_u8(m, &b);
  if (mp4_is_reader(m)) {
    es->stream_dependence = b >> 7;
    es->url_flag = (b >> 6) & 1;
    es->ocr_stream = (b >> 5) & 1;
    es->stream_priority = b & 0x1F;
  }
  // The optional fields follow in this fixed order, each present only when its flag is set; reader
  // and writer use the same flags.
  if (es->stream_dependence)
    rw_u16(m, &es->depends_on_es_id);
  if (es->url_flag) {
    rw_u8(m, &es->url_length);
    if (mp4_is_reader(m))
      skip_to(m, m->current_pos + es->url_length < end ? m->current_pos + es->url_length : end);
    else
      write_n(m, nullptr, es->url_length);
  }
  if (es->ocr_stream)
    rw_u16(m, &es->ocr_es_id);
  // A writer emits the decoder config, then the SL config. A reader instead walks every child
  // until end, because children may come in any order or be unknown.
  if (!mp4_is_reader(m)) {
    if (es->has_dc)
      rwDescriptor(m, 4, &es->dc, end);
    if (es->has_sl)
      rwDescriptor(m, 6, &es->sl, end);
    return;
  }
  // Stops when fewer than 3 bytes remain before end. Unknown tags are read with a null record, so
  // rwDescriptor just skips them.
  while (!(m->flags & MUXER_EOF) && m->current_pos + 3 <= end) {
    uint8_t tag = 0;
    uint64_t here = m->current_pos;
    rw_u8(m, &tag);
    muxer_seek(m, here);
    if (tag == 4) {
      rwDescriptor(m, 4, &es->dc, end);
      es->has_dc = 1;
    } else if (tag == 6) {
      rwDescriptor(m, 6, &es->sl, end);
      es->has_sl = 1;
    } else {
      rwDescriptor(m, tag, nullptr, end);
    }
    // A child that did not advance the position would repeat forever, so the loop ends.
    if (m->current_pos <= here)
      break;
  }
}

void rw_dc(muxer* m, DecoderConfig* dc, uint64_t content_start, uint64_t end) {
  rw_u8(m, &dc->object_type);
  // The second byte packs a 6-bit stream type, the upstream bit and a low bit that is always 1.
  // With the 24-bit buffer size and two 32-bit rates, this header takes 13 bytes.
  uint8_t b = uint8_t((dc->stream_type & 0x3F) << 2 | (dc->up_stream & 1) << 1 | 1);
  rw_u8(m, &b);
  if (mp4_is_reader(m)) {
    dc->stream_type = b >> 2;
    dc->up_stream = (b >> 1) & 1;
  }
  rw_u24(m, &dc->buffer_size_db);
  rw_u32(m, &dc->max_bitrate);
  rw_u32(m, &dc->avg_bitrate);
  if (mp4_is_reader(m)) {
    // A decoder-specific info child is looked for only when at least 2 bytes remain. Any other tag
    // is left for the caller's skip to end.
    if (m->current_pos + 2 <= end) {
      uint8_t tag = 0;
      uint64_t here = m->current_pos;
      rw_u8(m, &tag);
      muxer_seek(m, here);
      if (tag == 5) {
        rwDescriptor(m, 5, &dc->dsi, end);
        dc->has_dsi = 1;
      }
    }
  } else if (dc->has_dsi) {
    rwDescriptor(m, 5, &dc->dsi, end);
  }
  (void)content_start;
}

// The reader keeps at most MP4_MAX_PARAM bytes and never more than remain before end, and stores
// the count it kept. The writer applies the same cap, so content_size and the header length agree
// with the bytes written.
void rw_dsi(muxer* m, DecSpecificInfo* dsi, uint32_t length, uint64_t start, uint64_t end) {
  if (mp4_is_reader(m)) {
    uint64_t avail = end > start ? end - start : 0;
    uint32_t n = length;
    if (n > MP4_MAX_PARAM) {
      log_printf("%s: decSpecificInfo size %u truncated\n", "rwDescriptor", n);
      n = MP4_MAX_PARAM;
    }
    if (n > avail)
      n = uint32_t(avail);
    read_n(m, dsi->data, n);
    dsi->length = n;
    return;
  }
  uint32_t n = dsi->length > MP4_MAX_PARAM ? uint32_t(MP4_MAX_PARAM) : dsi->length;
  write_n(m, dsi->data, n);
}

void rw_sl(muxer* m, SLConfig* sl) {
  rw_u8(m, &sl->predefined);
  // A nonzero predefined value sets flag bit 0x20 and clears bit 0x80 in sl->flags. No other SL
  // field is read or written.
  if (mp4_is_reader(m) && sl->predefined != 0) {
    sl->flags |= 0x20;
    sl->flags &= uint8_t(~0x80);
  }
}

// Contents of a descriptor of the given tag into a record of its class.
void rw_contents(muxer* m, uint8_t tag, void* record, uint64_t start, uint32_t length, uint64_t end) {
  switch (desc_class(tag)) {
    case D_OD:
      rw_od(m, static_cast<ObjectDescriptor*>(record), end);
      break;
    case D_ES:
      rw_es(m, static_cast<EsDescriptor*>(record), end);
      break;
    case D_DC:
      rw_dc(m, static_cast<DecoderConfig*>(record), start, end);
      break;
    case D_DSI:
      rw_dsi(m, static_cast<DecSpecificInfo*>(record), length, start, end);
      break;
    case D_SL:
      rw_sl(m, static_cast<SLConfig*>(record));
      break;
    case D_OTHER:
      break;
  }
}

// The content size a writer emits for a record.
uint32_t content_size(uint8_t tag, void* record) {
  // The position a scratch muxer reaches is the size. Start is 0 and there is no end limit. Nested
  // children are counted with their own tag and length bytes, because rw_contents writes them
  // through rwDescriptor.
  muxer scratch{};
  scratch.out = MuxSink{nullptr, 0, 0};  // no output: bytes are only counted
  rw_contents(&scratch, tag, record, 0, 0, UINT64_MAX);
  return uint32_t(scratch.current_pos);
}

// A DSI record takes only the tag here. Its length is the data length, which the reader sets
// separately after checking the class.
void set_record_tag(uint8_t tag, void* record, uint32_t length) {
  switch (desc_class(tag)) {
    case D_OD:
      static_cast<ObjectDescriptor*>(record)->tag = tag, static_cast<ObjectDescriptor*>(record)->length = length;
      break;
    case D_ES:
      static_cast<EsDescriptor*>(record)->tag = tag, static_cast<EsDescriptor*>(record)->length = length;
      break;
    case D_DC:
      static_cast<DecoderConfig*>(record)->tag = tag, static_cast<DecoderConfig*>(record)->length = length;
      break;
    case D_DSI:
      static_cast<DecSpecificInfo*>(record)->tag = tag;
      break;
    case D_SL:
      static_cast<SLConfig*>(record)->tag = tag, static_cast<SLConfig*>(record)->length = length;
      break;
    case D_OTHER:
      break;
  }
}

}  // namespace

void rwDescriptor(muxer* m, uint8_t tag, void* record, uint64_t end) {
  // A writer first measures the contents, stores tag and length in the record, then writes tag,
  // length and contents. A null record writes nothing at all.
  if (!mp4_is_reader(m)) {
    if (!record)
      return;
    uint32_t length = content_size(tag, record);
    set_record_tag(tag, record, length);
    rw_u8(m, &tag);
    rw_descriptor_length(m, &length);
    uint64_t start = m->current_pos;
    rw_contents(m, tag, record, start, length, UINT64_MAX);
    return;
  }
  if (m->sl_depth >= max_descriptor_depth) {
    log_printf("%s: descriptors nested too deep\n", __func__);
    mp4_set_error(m, MUXER_ERR_BAD_INPUT);
    muxer_seek(m, end > m->current_pos ? end : m->current_pos);
    return;
  }
  // The depth is raised before any nested call and lowered on the one return path that passes the
  // guard, so siblings share a depth.
  m->sl_depth++;
  uint8_t got = 0;
  uint32_t length = 0;
  rw_u8(m, &got);
  rw_descriptor_length(m, &length);
  uint64_t start = m->current_pos;
  uint64_t stop = end_of(m, start, length, end);
  // When the classes differ, the tag is unknown, or the stream hit EOF, the record is left
  // untouched and the whole descriptor is skipped.
  if (!(m->flags & MUXER_EOF) && record && desc_class(got) == desc_class(tag) && desc_class(tag) != D_OTHER) {
    set_record_tag(got, record, length);
    if (desc_class(tag) == D_DSI)
      static_cast<DecSpecificInfo*>(record)->length = length;
    rw_contents(m, got, record, start, length, stop);
  }
  // Skip what was not read, never past the enclosing end.
  uint64_t next = start + length;
  if (next > end)
    next = end;
  // Seeks whether the contents were read short or not read at all. The next >= start test keeps an
  // end lying before start from moving the reader backwards.
  if (!(m->flags & MUXER_EOF) && next != m->current_pos && next >= start)
    muxer_seek(m, next);
  m->sl_depth--;
}

int aac_sampling_index(uint32_t rate) {
  for (int i = 0; i < int(sizeof aac_rates / sizeof aac_rates[0]); i++)
    if (aac_rates[i] == rate)
      return i;
  // 15 when the rate is not in the table. For example, 22000 gives 15.
  return 15;
}

void mp4_fill_audio_esds(BoxDescriptor* esds, uint32_t mpeg1, uint32_t sample_rate, uint32_t channels) {
  EsDescriptor& es = esds->es;
  // The whole ES record is cleared first. An MPEG-1 stream (object type 0x6B) therefore keeps a
  // DSI of length 0 and writes no config bytes.
  std::memset(&es, 0, sizeof es);
  es.tag = 3;
  es.es_id = 1;
  es.has_dc = 1;
  es.has_sl = 1;
  es.dc.tag = 4;
  es.dc.object_type = mpeg1 ? 0x6B : 0x40;
  es.dc.stream_type = 5;
  es.dc.buffer_size_db = 15000;
  es.dc.max_bitrate = 1500000;
  es.dc.avg_bitrate = 0;
  es.dc.has_dsi = 1;
  es.dc.dsi.tag = 5;
  if (!mpeg1) {
    int idx = aac_sampling_index(sample_rate);
    es.dc.dsi.length = 2;
    // Object type 2, the 4-bit frequency index and the channel count in bits 6 to 3 of the second
    // byte. For example, 48000 Hz stereo gives index 3, data[0] = 0x11 and data[1] = 0x90.
    es.dc.dsi.data[0] = uint8_t(2 << 3 | (idx >> 1));
    es.dc.dsi.data[1] = uint8_t((idx & 1) << 7 | (channels & 0xF) << 3);
  }
  es.sl.tag = 6;
  es.sl.predefined = 2;
}

void dump_descriptor(uint8_t tag, const void* record, int indent) {
  if (!record)
    return;
  // Prints one line indented 4 spaces per level, with the indent capped at 100 spaces so a
  // 300-byte line always has room. Children are dumped one level deeper.
  auto pr = [indent](const char* fmt, auto... args) {
    char line[300];
    int ind = indent * 4 > 100 ? 100 : indent * 4;
    std::memset(line, ' ', size_t(ind));
    snprintf(line + ind, sizeof line - size_t(ind), fmt, args...);
    log_printf("%s", line);
  };
  switch (desc_class(tag)) {
    case D_OD: {
      auto* od = static_cast<const ObjectDescriptor*>(record);
      pr("tag: 0x%x  length: %u\n", od->tag, od->length);
      pr("ObjectDescriptorID: %u\n", od->od_id);
      pr("URL_Flag: %u\n", od->url_flag);
      pr("includeInlineProfileLevelFlag: %u\n", od->include_inline);
      pr("ODProfileLevelIndication: 0x%x\n", od->pl_od);
      pr("sceneProfileLevelIndication: 0x%x\n", od->pl_scene);
      pr("audioProfileLevelIndication: 0x%x\n", od->pl_audio);
      pr("visualProfileLevelIndication: 0x%x\n", od->pl_visual);
      pr("graphicsProfileLevelIndication: 0x%x\n", od->pl_graphics);
      if (od->has_es)
        dump_descriptor(od->es.tag, &od->es, indent + 1);
      break;
    }
    case D_ES: {
      auto* es = static_cast<const EsDescriptor*>(record);
      pr("tag: 0x%x  length: %u\n", es->tag, es->length);
      pr("ES_ID: %u\n", es->es_id);
      pr("streamDependenceFlag: %u\n", es->stream_dependence);
      pr("URL_Flag: %u\n", es->url_flag);
      pr("OCRstreamFlag: %u\n", es->ocr_stream);
      pr("streamPriority: %u\n", es->stream_priority);
      if (es->has_dc)
        dump_descriptor(4, &es->dc, indent + 1);
      if (es->has_sl)
        dump_descriptor(6, &es->sl, indent + 1);
      break;
    }
    case D_DC: {
      auto* dc = static_cast<const DecoderConfig*>(record);
      pr("tag: 0x%x  length: %u\n", dc->tag, dc->length);
      pr("objectTypeIndication: 0x%x\n", dc->object_type);
      pr("streamType: 0x%x\n", dc->stream_type);
      pr("upStream: %u\n", dc->up_stream);
      pr("bufferSizeDB: %u\n", dc->buffer_size_db);
      pr("maxBitrate: %u\n", dc->max_bitrate);
      pr("avgBitrate: %u\n", dc->avg_bitrate);
      if (dc->has_dsi)
        dump_descriptor(5, &dc->dsi, indent + 1);
      break;
    }
    case D_DSI: {
      auto* dsi = static_cast<const DecSpecificInfo*>(record);
      uint32_t n = dsi->length > MP4_MAX_PARAM ? uint32_t(MP4_MAX_PARAM) : dsi->length;
      pr("tag: 0x%x  length: %u\n", dsi->tag, dsi->length);
      char hex[3 * MP4_MAX_PARAM + 8] = "data:";
      size_t k = 5;
      for (uint32_t i = 0; i < n; i++)
        k += size_t(snprintf(hex + k, sizeof hex - k, " %02x", dsi->data[i]));
      pr("%s\n", hex);
      // Exactly 2 bytes are decoded as the AAC config that mp4_fill_audio_esds writes. An index of
      // 13 or more prints its rate as 0.
      if (n == 2) {
        int ot = dsi->data[0] >> 3;
        int fi = ((dsi->data[0] & 7) << 1) | (dsi->data[1] >> 7);
        int cc = (dsi->data[1] >> 3) & 0xF;
        int fl = (dsi->data[1] >> 2) & 1;
        pr("object type: %d\n", ot);
        pr("frequency index: %d (%d)\n", fi, fi < 13 ? int(aac_rates[fi]) : 0);
        pr("channel config: %d\n", cc);
        pr("frame length flag: %d (%d)\n", fl, fl ? 960 : 1024);
        pr("dependsOnCoreCoder: %d\n", (dsi->data[1] >> 1) & 1);
        pr("extensionFlag: %d\n", dsi->data[1] & 1);
      }
      break;
    }
    case D_SL: {
      auto* sl = static_cast<const SLConfig*>(record);
      pr("tag: 0x%x  length: %u\n", sl->tag, sl->length);
      pr("predefined: %u\n", sl->predefined);
      break;
    }
    case D_OTHER:
      break;
  }
}

void mp4_fill_video_esds(EsDescriptor& es, const muxer* m) {
  // Unlike the audio fill, this does not clear the record, so fields not set here keep what the
  // caller had. The DSI carries the SPS bytes as they are.
  es.tag = 3;
  es.has_dc = es.has_sl = 1;
  es.dc.object_type = 0x20;
  es.dc.stream_type = 4;
  es.dc.up_stream = 1;
  es.dc.buffer_size_db = 192000;
  es.dc.max_bitrate = es.dc.avg_bitrate = 2000000;
  es.dc.has_dsi = 1;
  es.dc.dsi.length = m->sps_length;
  std::memcpy(es.dc.dsi.data, m->sps, m->sps_length);
  es.sl.predefined = 2;
}
