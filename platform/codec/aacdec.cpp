// "aacdec" on libavcodec's AAC decoder.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "platform/codec/aac_rates.h"
#include "platform/codec/adec1.h"
#include "platform/codec/av_lib.h"
#include "platform/codec/codec_fault.h"
#include "platform/platform_log.h"

// Used when params is null: 16-bit interleaved output, raw frames taken as 48 kHz stereo, and both
// channels kept.
const AUDDEC1_Params Adec1_Params_DEFAULT = {sizeof(AUDDEC1_Params), 16, IAUDIO_INTERLEAVED, 48000, 2, 0};
const AUDDEC1_DynamicParams Adec1_DynamicParams_DEFAULT = {sizeof(AUDDEC1_DynamicParams), 0};

namespace {

// Frames with more samples are refused. At 4 bytes per stereo output sample, 1024 gives exactly
// Adec1_MaxOutBytes (4096), the size Adec1_process demands of its output buffer.
constexpr int kMaxSamples = 1024;
constexpr int kAdtsHeader = 7;

}  // namespace

// Owns the three libav objects. rate starts at the made-for rate and then follows each decoded
// frame; left_only is outputSelect == 1.
struct Adec1_Object {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int32_t rate = 0;
  bool left_only = false;
};

namespace {

// Shared by the failed-create path and Adec1_delete, so it may meet fields that open_decoder never
// reached; each free call also nulls its field.
void close_decoder(Adec1_Object* d) {
  av().av_frame_free(&d->frame);
  av().av_packet_free(&d->pkt);
  av().avcodec_free_context(&d->ctx);
}

// AudioSpecificConfig of raw AAC-LC frames: object type, rate index, channels.
bool set_config(AVCodecContext* ctx, int rate_index, int channels) {
  // The context owns extradata and frees it along with itself; libavcodec expects the padding
  // bytes after it, which av_mallocz zeroes.
  ctx->extradata = static_cast<uint8_t*>(av().av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ctx->extradata)
    return false;
  ctx->extradata_size = 2;
  // The bits are 5 of object type, 4 of rate index and 4 of channels. For LC at 48000 (index 3) in
  // stereo: 0x10|0x01 = 0x11, then 0x80|0x10 = 0x90.
  ctx->extradata[0] = uint8_t((IAAC_LC << 3) | (rate_index >> 1));
  ctx->extradata[1] = uint8_t(((rate_index & 1) << 7) | (channels << 3));
  return true;
}

bool open_decoder(Adec1_Object* d, const AUDDEC1_Params& p) {
  const AVCodec* codec = av().avcodec_find_decoder(AV_CODEC_ID_AAC);
  d->ctx = codec ? av().avcodec_alloc_context3(codec) : nullptr;
  if (!d->ctx || !set_config(d->ctx, aac_rate_index(p.sampleRate), p.channels))
    return false;
  // Only a request: sample_of also reads the other three formats the decoder may give.
  d->ctx->request_sample_fmt = AV_SAMPLE_FMT_FLTP;
  if (av().avcodec_open2(d->ctx, codec, nullptr) < 0)
    return false;
  d->pkt = av().av_packet_alloc();
  d->frame = av().av_frame_alloc();
  d->rate = p.sampleRate;
  d->left_only = p.outputSelect == 1;
  return d->pkt && d->frame;
}

// The bytes of the frame at the window: an ADTS frame's own length, else the whole window.
int frame_bytes(const uint8_t* in, int len) {
  // Mask 0xF6 keeps the sync nibble and the layer bits and ignores the MPEG version and CRC bits.
  // The 13-bit length spans bytes 3 to 5: 0x00 0x2E 0x60 give (0<<11)|(46<<3)|3 = 371. A length
  // below the header or past the window yields -1.
  if (len >= kAdtsHeader && in[0] == 0xFF && (in[1] & 0xF6) == 0xF0) {
    const int n = ((in[3] & 3) << 11) | (in[4] << 3) | (in[5] >> 5);
    return n >= kAdtsHeader && n <= len ? n : -1;
  }
  return len;
}

// Clamped first so loud float samples saturate instead of wrapping; -1.0 maps to -32767.
int16_t to_s16(float v) { return int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f)); }

// Reads sample i of channel ch from planar or interleaved float or 16-bit data; any other format
// reads as silence.
float sample_of(const AVFrame* f, int ch, int i) {
  switch (f->format) {
    case AV_SAMPLE_FMT_FLTP: return reinterpret_cast<const float*>(f->extended_data[ch])[i];
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(f->data[0])[i * f->ch_layout.nb_channels + ch];
    case AV_SAMPLE_FMT_S16P: return reinterpret_cast<const int16_t*>(f->extended_data[ch])[i] / 32768.0f;
    case AV_SAMPLE_FMT_S16: return reinterpret_cast<const int16_t*>(f->data[0])[i * f->ch_layout.nb_channels + ch] / 32768.0f;
    default: return 0.0f;
  }
}

// The frame as interleaved 16-bit stereo; the bytes written.
int32_t write_stereo(const Adec1_Object* d, uint8_t* out) {
  const AVFrame* f = d->frame;
  const int channels = f->ch_layout.nb_channels;
  for (int i = 0; i < f->nb_samples; ++i) {
    const int16_t l = to_s16(sample_of(f, 0, i));
    // Mono streams and left_only copy the left sample to the right; channels past the second are
    // never read.
    const int16_t r = channels > 1 && !d->left_only ? to_s16(sample_of(f, 1, i)) : l;
    std::memcpy(out + i * 4, &l, 2);
    std::memcpy(out + i * 4 + 2, &r, 2);
  }
  return f->nb_samples * 4;
}

}  // namespace

// Checks run in this order: the fault hook, the name, the parameters, then the library load. Each
// one fails before anything is allocated and leaves its own error on the engine.
Adec1_Handle Adec1_create(Engine_Handle engine, const char* codecName, const AUDDEC1_Params* params,
                          const AUDDEC1_DynamicParams* dynParams) {
  (void)dynParams;
  const AUDDEC1_Params& p = params ? *params : Adec1_Params_DEFAULT;
  if (codec_fault_hit(CodecCall::adec_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (engine == nullptr || engine_alg_kind(codecName) != Engine_AlgKind::aacdec) {
    platform_logf("[codec] Adec1_create: no audio decoder \"%s\"\n", codecName ? codecName : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  if (p.outputPCMWidth != 16 || p.pcmFormat != IAUDIO_INTERLEAVED || aac_rate_index(p.sampleRate) >= kAacRateCount ||
      p.channels < 1 || p.channels > 2) {
    platform_logf("[codec] Adec1_create: interleaved 16-bit output of 1 or 2 channels at a table rate only\n");
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (!av_lib_load()) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* d = new (std::nothrow) Adec1_Object;
  if (d == nullptr || !open_decoder(d, p)) {
    platform_logf("[codec] Adec1_create: the AAC decoder did not open\n");
    if (d)
      close_decoder(d);
    delete d;
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  engine_set_last_error(engine, Engine_EOK);
  return d;
}

int Adec1_process(Adec1_Handle d, Buffer_Handle inBuf, Buffer_Handle outBuf) {
  if (d == nullptr || inBuf == nullptr || outBuf == nullptr)
    return Dmai_EINVAL;
  // Emptied first so that every failure below leaves no output.
  Buffer_setNumBytesUsed(outBuf, 0);
  if (Buffer_getSize(outBuf) < Adec1_MaxOutBytes)
    return Dmai_EINVAL;
  const uint8_t* in = Buffer_getUserPtr(inBuf);
  const int len = frame_bytes(in, Buffer_getNumBytesUsed(inBuf));
  // Stays zero until the frame decodes, so a failed call reports nothing consumed.
  Buffer_setNumBytesUsed(inBuf, 0);
  if (len <= 0 || in == nullptr || codec_fault_hit(CodecCall::adec_process))
    return Dmai_EFAIL;
  // libavcodec reads a little past the end of a packet: decode from a padded copy.
  if (av().av_new_packet(d->pkt, len) < 0)
    return Dmai_EFAIL;
  std::memcpy(d->pkt->data, in, size_t(len));
  int rc = av().avcodec_send_packet(d->ctx, d->pkt);
  av().av_packet_unref(d->pkt);
  // This call still fails with nothing consumed, so the caller sends the same frame again.
  if (rc == AVERROR(EAGAIN)) {
    // A frame of the last packet was never taken: drop it and go on.
    av().avcodec_receive_frame(d->ctx, d->frame);
    av().av_frame_unref(d->frame);
    return Dmai_EFAIL;
  }
  if (rc < 0)
    return Dmai_EFAIL;
  rc = av().avcodec_receive_frame(d->ctx, d->frame);
  if (rc < 0)
    return Dmai_EFAIL;
  int result = Dmai_EOK;
  if (d->frame->nb_samples > kMaxSamples || d->frame->ch_layout.nb_channels < 1) {
    platform_logf("[codec] Adec1_process: %d samples a frame (HE-AAC) not supported\n", d->frame->nb_samples);
    result = Dmai_EFAIL;
  } else {
    Buffer_setNumBytesUsed(outBuf, write_stereo(d, Buffer_getUserPtr(outBuf)));
    Buffer_setNumBytesUsed(inBuf, len);
    // Taken from the frame, so an ADTS stream at another rate is reported at its own rate.
    d->rate = d->frame->sample_rate;
  }
  // Frames that one packet may still hold are not wanted.
  while (av().avcodec_receive_frame(d->ctx, d->frame) == 0) {
  }
  // Releases the frame's buffers between calls; with the drain above, the next send starts from an
  // empty decoder.
  av().av_frame_unref(d->frame);
  return result;
}

int32_t Adec1_getSampleRate(Adec1_Handle d) { return d ? d->rate : 0; }

// Accepts null and always returns Dmai_EOK.
int Adec1_delete(Adec1_Handle d) {
  if (d) {
    close_decoder(d);
    delete d;
  }
  return Dmai_EOK;
}
