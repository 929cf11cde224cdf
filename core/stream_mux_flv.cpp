// A reader's FLV output: the file header before the first picture, the AVC
// sequence header before each key frame, tag times in milliseconds from the
// start. The writer sends the AAC configuration in front of the first sound
// frame, from that frame's ADTS header.
#include "core/log.h"
#include "core/stream_mux_internal.h"
#include "record/mux/flv.h"

namespace {

// The first picture's worst case: the file header, the AAC and AVC
// sequence headers and the picture's tag (a sound frame takes less).
uint32_t flv_bound(uint32_t len, bool) {
  return kFlvHeaderBytes + kFlvAacConfigBytes + kFlvAvcConfigBytes + len + kFlvVideoTagFraming;
}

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
    .writes_own_file = false,
    .pcm_as_s302m = false,
};
