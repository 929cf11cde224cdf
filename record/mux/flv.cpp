// FLV writer, and its table behind the container interface.
#include "record/mux/flv.h"

#include <cstring>
#include <new>

#include "core/annexb.h"
#include "core/byte_order.h"
#include "core/log.h"
#include "core/stream.h"
#include "core/stream_mux_internal.h"
#include "record/mux/container.h"

namespace {

constexpr uint32_t kTagHeader = 11;
constexpr uint32_t kPrevSize = 4;
constexpr uint8_t kTagAudio = 8;
constexpr uint8_t kTagVideo = 9;
constexpr uint8_t kTagScript = 18;
constexpr uint32_t kCodecAac = 10;
constexpr uint32_t kCodecAvc = 7;
constexpr uint32_t kAvcRecordMax = 256;

void put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}

// The 11-byte tag header: type, data size, time stamp (24 bits and the high 8), stream id 0.
void put_tag_header(uint8_t* p, uint8_t type, uint32_t data_size, uint32_t ms) {
  p[0] = type & 0x1F;
  put24(p + 1, data_size);
  put24(p + 4, ms & 0xFFFFFF);
  p[7] = uint8_t(ms >> 24);
  put24(p + 8, 0);
}

// The ADTS header's length when the frame begins with one (7, or 9 with its CRC), else 0.
uint32_t adts_header_len(const uint8_t* d, uint32_t len) {
  if (len < 7 || d[0] != 0xFF || (d[1] & 0xF6) != 0xF0)
    return 0;
  const uint32_t n = (d[1] & 0x01) ? 7 : 9;
  return len > n ? n : 0;
}

// AudioSpecificConfig from an ADTS header: object type, rate index, channels.
void asc_from_adts(const uint8_t* d, uint8_t asc[2]) {
  const uint32_t object = (d[2] >> 6) + 1u;
  const uint32_t rate = (d[2] >> 2) & 0x0F;
  const uint32_t channels = ((d[2] & 0x01u) << 2) | (d[3] >> 6);
  asc[0] = uint8_t((object << 3) | (rate >> 1));
  asc[1] = uint8_t(((rate & 1) << 7) | (channels << 3));
}

// The NAL units of an Annex B unit, each [begin, end) without its start code;
// f returns false to stop. Returns where the walk stopped (the start code
// of the unit f refused, or len).
template <typename F>
uint32_t each_nal(const uint8_t* d, uint32_t len, F f) {
  uint32_t pos = 0;
  while (pos < len) {
    const uint32_t sc = annexb_start_code_len(d, len, pos);
    if (sc == 0)
      return pos;
    const uint32_t begin = pos + sc;
    const uint32_t end = begin < len ? annexb_next_start_code(d, len, begin) : len;
    if (!f(begin, end))
      return pos;
    pos = end;
  }
  return len;
}

// Bytes a picture takes in its tag: each NAL unit behind a 4-byte length,
// or the data as it is when it does not begin with a start code.
uint32_t picture_bytes(const uint8_t* d, uint32_t len) {
  if (annexb_start_code_len(d, len, 0) == 0)
    return len;
  uint32_t n = 0;
  each_nal(d, len, [&](uint32_t b, uint32_t e) {
    n += 4 + (e - b);
    return true;
  });
  return n;
}

uint8_t* put_picture(uint8_t* p, const uint8_t* d, uint32_t len) {
  if (annexb_start_code_len(d, len, 0) == 0) {
    std::memcpy(p, d, len);
    return p + len;
  }
  each_nal(d, len, [&](uint32_t b, uint32_t e) {
    store_be32(p, e - b);
    std::memcpy(p + 4, d + b, e - b);
    p += 4 + (e - b);
    return true;
  });
  return p;
}

// One tag: header, the codec bytes, the body, the previous-tag size. The
// caller has checked that it fits.
uint32_t put_tag(FlvMuxState* s, uint8_t type, uint8_t* p, const uint8_t* data, uint32_t len, bool picture) {
  uint8_t* q = p + kTagHeader;
  if (type == kTagVideo) {
    *q++ = uint8_t((s->video_frame_type << 4) | (s->video_codec_id & 0x0F));
    if (s->video_codec_id == kCodecAvc) {
      *q++ = uint8_t(s->avc_packet_type);
      put24(q, s->avc_packet_type == 1 ? uint32_t(s->composition_time) & 0xFFFFFF : 0);
      q += 3;
    }
  } else if (type == kTagAudio) {
    *q++ = s->audio_tag_header;
    if (s->audio_codec_id == kCodecAac)
      *q++ = s->aac_packet_type;
  }
  q = picture ? put_picture(q, data, len) : (std::memcpy(q, data, len), q + len);
  const uint32_t tag = uint32_t(q - p);
  put_tag_header(p, type, tag - kTagHeader, type == kTagVideo ? s->video_timestamp : s->audio_timestamp);
  store_be32(q, tag);
  return tag + kPrevSize;
}

uint32_t codec_bytes(const FlvMuxState* s, uint8_t type) {
  if (type == kTagVideo)
    return s->video_codec_id == kCodecAvc ? 5 : 1;
  if (type == kTagAudio)
    return s->audio_codec_id == kCodecAac ? 2 : 1;
  return 0;
}

}  // namespace

uint32_t amf_write_number(uint8_t* dest, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  dest[0] = 0x00;
  store_be64(dest + 1, bits);
  return 9;
}

uint32_t amf_write_string(uint8_t* dest, const char* text) {
  const auto n = uint16_t(std::strlen(text));
  store_be16(dest, n);
  std::memcpy(dest + 2, text, n);
  return n + 2u;
}

FlvMuxState* flvmux_alloc() { return new (std::nothrow) FlvMuxState{}; }

void flvmux_free(FlvMuxState* s) { delete s; }

int flvmux_write_header(FlvMuxState* s, std::span<uint8_t> dest) {
  if (dest.size() < kFlvHeaderBytes)
    return -1;
  uint8_t* p = dest.data();
  const bool audio = s->audio_codec_id != 0 || s->audio_data_rate != 0;
  const bool video = s->video_codec_id != 0 || s->video_data_rate != 0;
  const uint8_t head[13] = {'F', 'L', 'V', 1, uint8_t((audio ? 0x04 : 0) | (video ? 0x01 : 0)), 0, 0, 0, 9, 0, 0, 0, 0};
  std::memcpy(p, head, sizeof head);
  uint8_t* tag = p + sizeof head;
  uint8_t* q = tag + kTagHeader;
  *q++ = 0x02;
  q += amf_write_string(q, "onMetaData");
  *q++ = 0x08;
  store_be32(q, 11);
  q += 4;
  const auto number = [&q](const char* name, double v) {
    q += amf_write_string(q, name);
    q += amf_write_number(q, v);
  };
  number("width", s->width);
  number("height", s->height);
  number("videodatarate", s->video_data_rate);
  number("framerate", s->frame_rate);
  number("videocodecid", s->video_codec_id);
  number("audiodatarate", s->audio_data_rate);
  number("audiosamplerate", s->audio_sample_rate);
  number("audiosamplesize", s->audio_sample_size);
  q += amf_write_string(q, "stereo");
  *q++ = 0x01;
  *q++ = s->stereo ? 1 : 0;
  number("audiocodecid", s->audio_codec_id);
  number("duration", -1.0);
  *q++ = 0;
  *q++ = 0;
  *q++ = 9;
  const uint32_t data_size = uint32_t(q - (tag + kTagHeader));
  put_tag_header(tag, kTagScript, data_size, 0);
  store_be32(q, data_size + kTagHeader);
  q += kPrevSize;
  s->audio_tag_header = uint8_t(s->audio_codec_id << 4);
  if (s->audio_codec_id == kCodecAac)
    s->audio_tag_header |= 0x0F;
  return int(q - p);
}

int flvmux_write_tag(FlvMuxState* s, uint8_t type, std::span<uint8_t> dest, const uint8_t* data, uint32_t len) {
  const bool picture = type == kTagVideo && s->video_codec_id == kCodecAvc && s->avc_packet_type == 1;
  const bool aac = type == kTagAudio && s->audio_codec_id == kCodecAac;
  // Sound frames go out raw; the first one's ADTS header gives the
  // AudioSpecificConfig unless the caller sent one.
  const uint32_t adts = aac && s->aac_packet_type == 1 ? adts_header_len(data, len) : 0;
  const bool config_first = adts && !s->aac_config_sent;
  if (aac && s->aac_packet_type == 0)
    s->aac_config_sent = 1;
  const uint32_t body = picture ? picture_bytes(data, len) : len - adts;
  const uint64_t need = kTagHeader + codec_bytes(s, type) + uint64_t(body) + kPrevSize + (config_first ? kFlvAacConfigBytes : 0);
  if (need > dest.size())
    return -1;
  uint8_t* p = dest.data();
  if (config_first) {
    uint8_t asc[2];
    asc_from_adts(data, asc);
    s->aac_packet_type = 0;
    p += put_tag(s, kTagAudio, p, asc, sizeof asc, false);
    s->aac_packet_type = 1;
    s->aac_config_sent = 1;
  }
  p += put_tag(s, type, p, data + adts, len - adts, picture);
  return int(p - dest.data());
}

int flvmux_write_avc_config(FlvMuxState* s, std::span<uint8_t> dest, const uint8_t** data, uint32_t* len) {
  uint8_t rec[kAvcRecordMax] = {0x01, 100, 0x00, 40, 0xFF, 0xE1};
  uint32_t n = 6;
  bool sps = false, pps = false, room = true;
  const uint8_t* d = *data;
  // The parameter sets (and a delimiter) that lead the picture; the walk
  // stops at its first other unit.
  const uint32_t stop = each_nal(d, *len, [&](uint32_t b, uint32_t e) {
    if (b >= e)
      return false;
    const int type = d[b] & 0x1F;
    const uint32_t size = e - b;
    if (type == 7 && !sps) {
      room = room && n + 2 + size <= kAvcRecordMax;
      if (room) {
        store_be16(rec + n, uint16_t(size));
        std::memcpy(rec + n + 2, d + b, size);
        n += 2 + size;
      }
      sps = true;
    } else if (type == 8 && !pps && sps) {
      room = room && n + 3 + size <= kAvcRecordMax;
      if (room) {
        rec[n] = 1;
        store_be16(rec + n + 1, uint16_t(size));
        std::memcpy(rec + n + 3, d + b, size);
        n += 3 + size;
      }
      pps = true;
    } else if (type != 7 && type != 8 && type != 9) {
      return false;
    }
    return true;
  });
  if (!sps || !pps || !room) {
    log_printf("%s: no parameter sets that fit the record (sps=%d pps=%d)\n", "flvmux_write_avc_config", sps, pps);
    return 0;
  }
  const uint32_t saved_type = s->avc_packet_type;
  const uint32_t saved_frame = s->video_frame_type;
  const int32_t saved_cts = s->composition_time;
  if (kTagHeader + 5 + n + kPrevSize > dest.size())
    return -1;
  s->avc_packet_type = 0;
  s->video_frame_type = 1;
  s->composition_time = 0;
  const uint32_t written = put_tag(s, kTagVideo, dest.data(), rec, n, false);
  s->avc_packet_type = saved_type;
  s->video_frame_type = saved_frame;
  s->composition_time = saved_cts;
  *data = d + stop;
  *len -= stop;
  return int(written);
}

// ---- Behind the container interface ----

namespace {

void* flv_open(const MuxStreamParams& streams) {
  const FlvMuxSetup f = flv_mux_setup(streams);
  FlvMuxState* s = flvmux_alloc();
  if (!s)
    return nullptr;
  s->audio_codec_id = f.audio_codec_id;
  s->audio_data_rate = f.audio_data_rate;
  s->audio_sample_rate = f.audio_sample_rate;
  s->audio_sample_size = f.audio_sample_size;
  s->stereo = f.stereo;
  s->aac_packet_type = f.aac_packet_type;
  s->video_codec_id = f.video_codec_id;
  s->video_data_rate = f.video_data_rate;
  s->frame_rate = f.frame_rate;
  s->width = f.width;
  s->height = f.height;
  s->avc_packet_type = f.avc_packet_type;
  return s;
}

// The sample as its kind says: the file header, the AVC sequence header
// (which moves the sample past the parameter sets) or a tag.
int flv_write(void* ctx, MuxSample& sample, MuxSink& sink) {
  auto* s = static_cast<FlvMuxState*>(ctx);
  if (!sink.dest || sink.used > sink.cap)
    return -1;
  const std::span<uint8_t> room(sink.dest + sink.used, sink.cap - sink.used);
  int n;
  switch (sample.kind) {
    case kMuxStreamHeader:
      n = flvmux_write_header(s, room);
      break;
    case kMuxCodecConfig:
      s->video_timestamp = sample.pts;
      n = flvmux_write_avc_config(s, room, &sample.data, &sample.len);
      break;
    default:
      if (sample.track == kTagVideo) {
        s->video_timestamp = sample.pts;
        s->video_frame_type = sample.key ? 1 : 2;
      } else {
        s->audio_timestamp = sample.pts;
        s->aac_packet_type = sample.aac_packet_type;
      }
      n = flvmux_write_tag(s, uint8_t(sample.track), room, sample.data, sample.len);
      break;
  }
  if (n < 0)
    return -1;
  sink.used += uint32_t(n);
  return 0;
}

void flv_close(void* ctx) { flvmux_free(static_cast<FlvMuxState*>(ctx)); }
int flv_error(void*) { return 0; }
void flv_set_error(void*, int) {}

}  // namespace

FlvMuxSetup flv_mux_setup(const MuxStreamParams& streams) {
  FlvMuxSetup s{};
  if (streams.audio == kAudioAac) {
    s.audio_codec_id = 10;
    s.audio_data_rate = 200.0;
    s.audio_sample_rate = 48000.0;
    s.audio_sample_size = 16;
    s.stereo = 1;
    s.aac_packet_type = 1;
  }
  s.video_codec_id = 7;
  s.video_data_rate = 2500000.0;
  s.frame_rate = 29.97;
  s.width = 640;
  s.height = 480;
  s.avc_packet_type = 1;
  return s;
}

const MuxContainerOps kFlvContainer = {
    .open = flv_open,
    .write = flv_write,
    .flush = nullptr,
    .finish = nullptr,
    .close = flv_close,
    .max_output = nullptr,
    .error = flv_error,
    .set_error = flv_set_error,
};

// ---------------------------------------------------------------------------
// The reader's rules
//
// A reader's FLV output: the file header before the first picture, the AVC
// sequence header before each key frame, tag times in milliseconds from the
// start. The writer sends the AAC configuration in front of the first sound
// frame, from that frame's ADTS header.

namespace {

// The first picture's worst case: the file header, the AAC and AVC
// sequence headers and the picture's tag (a sound frame takes less).
uint32_t flv_bound(uint32_t len, bool) {
  return kFlvHeaderBytes + kFlvAacConfigBytes + kFlvAvcConfigBytes + len + kFlvVideoTagFraming;
}

// The file header goes before the first picture.
void flv_stream_set(StreamState* st, const MuxStreamParams&) { st->flags |= kStateFlvHeader; }

int flv_tag(StreamState* st, MuxSink& out, uint8_t type, uint32_t ms, bool key, uint8_t aac_type,
            const uint8_t* data, uint32_t len) {
  MuxSample s{.kind = kMuxMedia, .track = type, .pts = ms, .key = key, .aac_packet_type = aac_type, .data = data,
              .len = len};
  return stream_mux_write(st, s, out);
}

// Header, sequence header and picture, or nothing: a picture that does not
// fit is a loss (the header goes out with the next one).
WriteResult flv_write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool&) {
  const bool key = (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg);
  const uint32_t used = out.used;
  const bool header = st->flags & kStateFlvHeader;
  st->flags &= uint8_t(~kStateFlvHeader);
  MuxSample file_header{.kind = kMuxStreamHeader};
  const uint32_t ms = (vt - st->startTS) / 90;
  MuxSample picture{.kind = kMuxCodecConfig, .track = 9, .pts = ms, .key = key, .data = en.data,
                    .len = en.e.length};
  // The sequence header moves the picture past its parameter sets.
  const bool ok = (!header || stream_mux_write(st, file_header, out) == 0) &&
                  (!key || stream_mux_write(st, picture, out) == 0) &&
                  flv_tag(st, out, 9, ms, key, 1, picture.data, picture.len) == 0;
  if (ok)
    return kWritten;
  out.used = used;
  if (header)
    st->flags |= kStateFlvHeader;
  return kWriteSkip;
}

bool flv_write_audio(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out) {
  const int32_t rel = int32_t(at - st->startTS);
  if (flv_tag(st, out, 8, rel > 0 ? uint32_t(rel) / 90 : 0, false, 1, en.data, en.e.length) == 0)
    return true;
  log_printf("%s: seq %u of %u bytes does not fit the container buffer\n", stream_queue_name(st->audioq), en.seq,
             en.e.length);
  st->losses += 1;
  return false;
}

}  // namespace

const StreamMuxRules kFlvMuxRules = {
    .bound = flv_bound,
    .stream_set = flv_stream_set,
    .write_video = flv_write_video,
    .write_audio = flv_write_audio,
    .holds_on_file = false,
    .pcm_as_s302m = false,
    .end = nullptr,
};

// One mode: H.264 with or without sound asked for, the stream carries video only.
constexpr StreamModeRow kFlvModes[] = {
    {StreamMode_H264_AAC_FLV, "StreamMode_H264_AAC_FLV", StreamMode_H264_ES, kAudioNone, true},
};

// No file: FLV is only a reader's stream.
extern const MuxFormat kFlvFormat = {
    .id = 2,
    .name = "FLV",
    .extensions = nullptr,
    .writer = &kFlvContainer,
    .rules = &kFlvMuxRules,
    .recording = {-1, -1},
    .file_has_frame = nullptr,
    .modes = kFlvModes,
};
