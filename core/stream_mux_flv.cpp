// A reader's FLV output: the file header and the AAC configuration before
// the first picture, the AVC sequence header before each key frame, tag
// times in milliseconds from the start.
#include "core/stream_mux_internal.h"

namespace {

uint32_t flv_bound(uint32_t len, bool) { return len + 512; }

void flv_stream_set(StreamState* st, MuxStreamSet& set) {
  FlvMuxSetup& s = set.flv;
  if (st->audio_kind == kAudioAac && st->audioq) {
    s.audio_codec_id = 10;
    s.audio_data_rate = 200.0;
    s.audio_sample_rate = 48000.0;
    s.audio_sample_size = 16;
    s.stereo = 1;
    s.aac_packet_type = 1;
    st->flv_audio = true;
  }
  s.video_codec_id = 7;
  s.video_data_rate = 2500000.0;
  s.frame_rate = 29.97;
  s.width = 640;
  s.height = 480;
  s.avc_packet_type = 1;
  st->flags |= kStateFlvHeader;
}

void flv_tag(StreamState* st, MuxSink& out, uint8_t type, uint32_t ms, bool key, uint8_t aac_type,
             const uint8_t* data, uint32_t len) {
  MuxSample s{.kind = kMuxMedia, .track = type, .pts = ms, .key = key, .aac_packet_type = aac_type, .data = data,
              .len = len};
  stream_mux_write(st, s, out);
}

void write_file_header(StreamState* st, MuxSink& out) {
  st->flags &= uint8_t(~kStateFlvHeader);
  MuxSample header{.kind = kMuxStreamHeader};
  stream_mux_write(st, header, out);
  if (st->flv_audio) {
    // AudioSpecificConfig: AAC LC, 48 kHz, channel count stereo + 1.
    const uint8_t asc[2] = {0x11, uint8_t(0x80 | ((1 + 1) << 3))};
    flv_tag(st, out, 8, 0, false, 0, asc, sizeof asc);
  }
}

WriteResult flv_write_video(StreamState* st, const StreamEntry& en, uint32_t& vt, MuxSink& out, bool&) {
  const bool key = (en.e.flags & kEntryKeyFrame) && !(en.e.flags & kEntryJpeg);
  if (st->flags & kStateFlvHeader)
    write_file_header(st, out);
  const uint32_t ms = (vt - st->startTS) / 90;
  MuxSample picture{.kind = kMuxCodecConfig, .track = 9, .pts = ms, .key = key, .data = en.data,
                    .len = en.e.length};
  if (key)
    stream_mux_write(st, picture, out);  // moves the picture past its parameter sets
  flv_tag(st, out, 9, ms, key, 1, picture.data, picture.len);
  return kWritten;
}

bool flv_write_audio(StreamState* st, const StreamEntry& en, uint32_t at, MuxSink& out) {
  const int32_t rel = int32_t(at - st->startTS);
  flv_tag(st, out, 8, rel > 0 ? uint32_t(rel) / 90 : 0, false, 1, en.data, en.e.length);
  return true;
}

}  // namespace

const StreamMuxRules kFlvMuxRules = {
    .bound = flv_bound,
    .stream_set = flv_stream_set,
    .write_video = flv_write_video,
    .write_audio = flv_write_audio,
    .writes_own_file = false,
    .pcm_as_s302m = false,
};
