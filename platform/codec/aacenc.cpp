// "aacenc" on libavcodec's native AAC-LC encoder.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/codec/aac_rates.h"
#include "platform/codec/aenc1.h"
#include "platform/codec/av_lib.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/xdm.h"
#include "platform/platform_log.h"

// Stereo 16-bit interleaved input, 128 kbit/s CBR capped at 512 kbit/s, AAC-LC in ADTS. Its
// sampleRate and channelMode go unread, since create takes those from the dynamic params.
const AUDENC1_Params Aenc1_Params_DEFAULT = {
    sizeof(AUDENC1_Params), 44100, 128000, IAUDIO_2_0, IAUDIO_INTERLEAVED, 16, IAUDIO_CBR, 512000, IAAC_LC,
    IAAC_ADTS,
};
const AUDENC1_DynamicParams Aenc1_DynamicParams_DEFAULT = {sizeof(AUDENC1_DynamicParams), 128000, 44100,
                                                            IAUDIO_2_0, 16};

namespace {

// open_encoder refuses an encoder with any other frame size, since the input size and fill_frame
// assume this one.
constexpr int kFrameSamples = 1024;
constexpr int kAdtsHeader = 7;
// The most one AAC frame can take: 6144 bits per channel.
constexpr int kMaxFrameBytes = 768 * 2 + kAdtsHeader;

}  // namespace

// channels and rate_index fix both the input frame size and every ADTS header for the encoder's
// life.
struct Aenc1_Object {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* pkt = nullptr;
  int channels = 0;
  int rate_index = 0;
  bool adts = false;
};

namespace {

void close_encoder(Aenc1_Object* e) {
  av().av_packet_free(&e->pkt);
  av().av_frame_free(&e->frame);
  av().avcodec_free_context(&e->ctx);
}

// Rate, channel mode, sample width and bit rate are checked in the dynamic params. The static
// params supply only the input layout, object type and framing.
bool params_ok(const AUDENC1_Params& p, const AUDENC1_DynamicParams& d) {
  return aac_rate_index(d.sampleRate) < kAacRateCount && (d.channelMode == IAUDIO_1_0 || d.channelMode == IAUDIO_2_0) &&
         p.inputFormat == IAUDIO_INTERLEAVED && d.inputBitsPerSample == 16 && p.outObjectType == IAAC_LC &&
         (p.outFileFormat == IAAC_ADTS || p.outFileFormat == IAAC_RAW) && d.bitRate > 0;
}

bool open_encoder(Aenc1_Object* e, const AUDENC1_Params& p, const AUDENC1_DynamicParams& d) {
  const AVCodec* codec = av().avcodec_find_encoder(AV_CODEC_ID_AAC);
  e->ctx = codec ? av().avcodec_alloc_context3(codec) : nullptr;
  if (!e->ctx)
    return false;
  e->channels = d.channelMode == IAUDIO_1_0 ? 1 : 2;
  e->rate_index = aac_rate_index(d.sampleRate);
  e->adts = p.outFileFormat == IAAC_ADTS;
  e->ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
  e->ctx->sample_rate = d.sampleRate;
  av().av_channel_layout_default(&e->ctx->ch_layout, e->channels);
  // The dynamic bit rate, capped by maxBitRate when that is positive: 320000 with a cap of 256000
  // gives 256000; with a cap of 0 it stays 320000.
  e->ctx->bit_rate = std::min(d.bitRate, p.maxBitRate > 0 ? p.maxBitRate : d.bitRate);
  e->ctx->profile = FF_PROFILE_AAC_LOW;
  if (av().avcodec_open2(e->ctx, codec, nullptr) < 0 || e->ctx->frame_size != kFrameSamples)
    return false;
  e->frame = av().av_frame_alloc();
  e->pkt = av().av_packet_alloc();
  if (!e->frame || !e->pkt)
    return false;
  // One frame buffer is set up here and refilled by every process call.
  e->frame->nb_samples = kFrameSamples;
  e->frame->format = AV_SAMPLE_FMT_FLTP;
  e->frame->sample_rate = d.sampleRate;
  return av().av_channel_layout_copy(&e->frame->ch_layout, &e->ctx->ch_layout) == 0 &&
         av().av_frame_get_buffer(e->frame, 0) == 0;
}

// Interleaved 16-bit samples into the frame's float planes.
void fill_frame(Aenc1_Object* e, const uint8_t* in) {
  for (int c = 0; c < e->channels; ++c) {
    auto* plane = reinterpret_cast<float*>(e->frame->data[c]);
    for (int i = 0; i < kFrameSamples; ++i) {
      int16_t s;
      // Sample i of channel c sits at byte (i x channels + c) x 2; in stereo, the right sample of
      // index 10 starts at byte 42. Dividing by 32768 gives -1 to just under 1.
      std::memcpy(&s, in + (size_t(i) * size_t(e->channels) + size_t(c)) * 2, 2);
      plane[i] = float(s) / 32768.0f;
    }
  }
}

void write_adts_header(const Aenc1_Object* e, uint8_t* h, int frame_bytes) {
  h[0] = 0xFF;
  h[1] = 0xF1;  // MPEG-4, layer 0, no CRC
  // Profile is object type minus 1, followed by the 4-bit rate index, a private bit and the top
  // channel bit. At 48000 (index 3) in stereo: (1<<6)|(3<<2) = 0x4C.
  h[2] = uint8_t(((IAAC_LC - 1) << 6) | (e->rate_index << 2) | (e->channels >> 2));
  // frame_bytes includes the header. Its 13 bits span the low two bits here, all of h[4] and the
  // top three of h[5]; for 371 bytes: h[3] = 0x80, h[4] = 46, h[5] = 0x7F.
  h[3] = uint8_t(((e->channels & 3) << 6) | (frame_bytes >> 11));
  h[4] = uint8_t(frame_bytes >> 3);
  h[5] = uint8_t(((frame_bytes & 7) << 5) | 0x1F);  // buffer fullness 0x7FF: variable rate
  // The remaining six fullness bits, then 0 for one raw data block in the frame.
  h[6] = 0xFC;
}

}  // namespace

// Nothing is allocated until the fault hook, the name, the parameters and the library load have
// passed; each failure leaves its error on the engine.
Aenc1_Handle Aenc1_create(Engine_Handle engine, const char* codecName, const AUDENC1_Params* params,
                          const AUDENC1_DynamicParams* dynParams) {
  const AUDENC1_Params& p = params ? *params : Aenc1_Params_DEFAULT;
  const AUDENC1_DynamicParams& d = dynParams ? *dynParams : Aenc1_DynamicParams_DEFAULT;
  if (codec_fault_hit(CodecCall::aenc_create)) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (engine == nullptr || engine_alg_kind(codecName) != Engine_AlgKind::aacenc) {
    platform_logf("[codec] Aenc1_create: no audio encoder \"%s\"\n", codecName ? codecName : "(null)");
    engine_set_last_error(engine, Engine_ENOTAVAIL);
    return nullptr;
  }
  if (!params_ok(p, d)) {
    platform_logf("[codec] Aenc1_create: AAC-LC of 1 or 2 interleaved 16-bit channels at a table rate only\n");
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  if (!av_lib_load()) {
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  auto* e = new (std::nothrow) Aenc1_Object;
  if (e == nullptr || !open_encoder(e, p, d)) {
    platform_logf("[codec] Aenc1_create: the AAC encoder did not open\n");
    if (e)
      close_encoder(e);
    delete e;
    engine_set_last_error(engine, Engine_ECODECCREATE);
    return nullptr;
  }
  engine_set_last_error(engine, Engine_EOK);
  return e;
}

int Aenc1_process(Aenc1_Handle e, Buffer_Handle inBuf, Buffer_Handle outBuf) {
  if (e == nullptr || inBuf == nullptr || outBuf == nullptr)
    return Dmai_EINVAL;
  Buffer_setNumBytesUsed(outBuf, 0);
  // The input must hold exactly one frame. The output is only checked for minimal room here; its
  // fit to the real frame is checked after encoding.
  if (Buffer_getNumBytesUsed(inBuf) != Aenc1_getInBufSize(e) || Buffer_getSize(outBuf) < kAdtsHeader + 1)
    return Dmai_EINVAL;
  if (codec_fault_hit(CodecCall::aenc_process))
    return Dmai_EFAIL;
  if (av().av_frame_make_writable(e->frame) < 0)
    return Dmai_EFAIL;
  fill_frame(e, Buffer_getUserPtr(inBuf));
  if (av().avcodec_send_frame(e->ctx, e->frame) < 0)
    return Dmai_EFAIL;
  const int rc = av().avcodec_receive_packet(e->ctx, e->pkt);
  if (rc == AVERROR(EAGAIN))
    return Dmai_EOK;  // the look-ahead is still filling
  if (rc < 0)
    return Dmai_EFAIL;
  const int head = e->adts ? kAdtsHeader : 0;
  const int total = head + e->pkt->size;
  int result = Dmai_EOK;
  // The ADTS length has 13 bits, so at most 8191 bytes; raw output keeps the same limit. A frame
  // that does not fit is dropped, and its audio with it.
  if (total > Buffer_getSize(outBuf) || total >= (1 << 13)) {
    result = Dmai_EINVAL;
  } else {
    uint8_t* out = Buffer_getUserPtr(outBuf);
    if (e->adts)
      write_adts_header(e, out, total);
    std::memcpy(out + head, e->pkt->data, size_t(e->pkt->size));
    Buffer_setNumBytesUsed(outBuf, total);
  }
  av().av_packet_unref(e->pkt);
  return result;
}

int Aenc1_control(Aenc1_Handle e, int32_t cmd, const AUDENC1_DynamicParams* d) {
  if (e == nullptr || d == nullptr || cmd != XDM_SETPARAMS)
    return Dmai_EFAIL;
  if (codec_fault_hit(CodecCall::aenc_control))
    return Dmai_EFAIL;
  // Only the bit rate may change, and here it is taken without the maxBitRate cap that
  // open_encoder applies.
  if (d->sampleRate != e->ctx->sample_rate || (d->channelMode == IAUDIO_1_0 ? 1 : 2) != e->channels ||
      d->bitRate <= 0)
    return Dmai_EFAIL;
  // The encoder's rate control reads the bit rate at every frame.
  e->ctx->bit_rate = d->bitRate;
  return Dmai_EOK;
}

// 4096 bytes for stereo, 2048 for mono.
int32_t Aenc1_getInBufSize(Aenc1_Handle e) { return e ? kFrameSamples * e->channels * 2 : 0; }

// One bound for mono and raw output too: 768 bytes per channel for two channels plus the header,
// 1543.
int32_t Aenc1_getOutBufSize(Aenc1_Handle e) { return e ? kMaxFrameBytes : 0; }

// initial_padding is the encoder's priming; with 1024 of it the delay is 2048 samples, which is
// two calls.
int32_t Aenc1_getDelay(Aenc1_Handle e) { return e ? e->ctx->initial_padding + kFrameSamples : 0; }

int Aenc1_delete(Aenc1_Handle e) {
  if (e) {
    close_encoder(e);
    delete e;
  }
  return Dmai_EOK;
}
