// JPEG stills: the still-image loop of the JPEG mode, channel B's snapshots
// taken by channel A, and the snapshot metadata.
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/video_channel.h"
#include "capture/video_env.h"
#include "core/codec_lock.h"
#include "core/log.h"
#include "core/metadata.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "platform/dmai/dmai.h"

namespace {

bool jpeg_markers_ok(const uint8_t* p, int32_t n) {
  return n >= 4 && p[0] == 0xFF && p[1] == 0xD8 && p[n - 2] == 0xFF && p[n - 1] == 0xD9;
}

// One image with the channel's JPEG encoder into out (capacity out_size),
// with the codec and DMA-copy locks held. Over-size images are encoded again
// at a lower quality, images without their markers again as they are, at
// most kJpegMaxTries times. 0 with the length, or -1 after logging.
int jpeg_encode_locked(EncoderCodec& c, const char* chan_name, const char* who, XDM1_BufDesc* in, uint8_t* out,
                       int32_t out_size, int32_t* len) {
  XDM1_BufDesc ob{};
  ob.numBufs = 1;
  ob.descs[0].buf = out;
  ob.descs[0].bufSize = out_size;
  IIMGENC1_InArgs ia{};
  ia.size = sizeof ia;
  IIMGENC1_OutArgs oa{};
  oa.size = sizeof oa;
  IIMGENC1_DynamicParams& dp = c.jpeg_params->imgencDynamicParams;
  for (int tries = 1;; ++tries) {
    const int32_t r = IMGENC1_process(c.image, in, &ob, &ia, &oa);
    if (r != XDM_EOK) {
      log_printf("IMGENC1_process() failed with error (%d ext: 0x%x)\n", int(r), unsigned(oa.extendedError));
      return -1;
    }
    const int32_t n = oa.bytesGenerated;
    if (n > out_size) {
      if (encoder_quit_requested() != 0)
        return -1;
      if (tries >= kJpegMaxTries || dp.qValue <= kJpegMinQuality) {
        log_printf("%s: jpeg still %d bytes (more than %d) at quality %d after %d tries: giving up\n", who, int(n),
                   int(out_size), int(dp.qValue), tries);
        return -1;
      }
      dp.qValue = dp.qValue - 3 < kJpegMinQuality ? kJpegMinQuality : dp.qValue - 3;
      log_printf("%s: jpeg bytesGenerated=%d new JPEGQuality=%d ext=0x%x\n", who, int(n), int(dp.qValue),
                 unsigned(oa.extendedError));
      if (jpegApplyParams(c, chan_name) != 0)
        return -1;
      continue;
    }
    if (!jpeg_markers_ok(out, n)) {
      log_printf("%s: jpeg bytesGenerated=%d  %02x %02x  %02x %02x qValue=%d ext=0x%x\n", who, int(n),
                 n > 0 ? out[0] : 0, n > 1 ? out[1] : 0, n > 1 ? out[n - 2] : 0, n > 0 ? out[n - 1] : 0,
                 int(dp.qValue), unsigned(oa.extendedError));
      if (tries >= kJpegMaxTries) {
        log_printf("%s: no good image after %d tries: giving up\n", who, tries);
        return -1;
      }
      continue;
    }
    *len = n;
    return 0;
  }
}

// The input of an NV12 (two buffers) or UYVY (one) picture at data.
void jpeg_input(const EncoderCodec& c, uint8_t* data, XDM1_BufDesc* in) {
  *in = XDM1_BufDesc{};
  in->numBufs = 1;
  in->descs[0].buf = data;
  in->descs[0].bufSize = c.in_size[0];
  if (c.jpeg_params->imgencDynamicParams.inputChromaFormat == XDM_YUV_420SP) {
    in->numBufs = 2;
    in->descs[1].buf = data + c.in_size[0];
    in->descs[1].bufSize = c.in_size[1];
  }
}

void log_jpeg_input(const EncoderCodec& c) {
  const IIMGENC1_DynamicParams& dp = c.jpeg_params->imgencDynamicParams;
  log_printf("%ldx%ld %s q=%ld in %ld %ld out %ld\n", long(dp.inputWidth), long(dp.inputHeight),
             dp.inputChromaFormat == XDM_YUV_420SP ? "420SP" : "UYVY", long(dp.qValue), long(c.in_size[0]),
             long(c.in_size[1]), long(c.out_size));
}

const char* aspect_name(int a) {
  switch (a) {
    case 0: return "None";
    case 1: return "4:3";
    case 2: return "16:9";
    default: return "err";
  }
}

bool still_should_end(VideoEnv* env) {
  return encoder_quit_requested() != 0 || stream_stop_requested(&env->control);
}

}  // namespace

void snapshotAppendMetadata(uint8_t* image, int32_t* len, int32_t capacity) {
  std::lock_guard<std::mutex> lock(metadata_mutex());
  const MetadataBlock& b = metadata_block(kMetadataSnapshot);
  const int64_t n = int64_t(b.data.size());
  log_printf("snapshot metadata ptr=%p len=%d en=%d\n", static_cast<const void*>(b.data.data()), int(n),
             int(b.enabled));
  if (b.enabled == 0 || n <= 0 || *len < 2 || int64_t(*len) + n > capacity)
    return;
  uint8_t* at = image + *len - 2;
  std::memcpy(at, b.data.data(), size_t(n));
  at[n] = 0xFF;
  at[n + 1] = 0xD9;
  *len += int32_t(n);
}

void image_encoder_main_loop(VideoEnv* env) {
  const VideoParams& vp = env->vp;
  const int colour = vp.enc.uyvy ? 5 : 6;
  env->snapshot.store(1);
  log_printf("%s attached to %s  %dx%d\n", env->name, "CAPTURE_STREAM1", vp.enc.width, vp.enc.height);
  capture_setformat(env, colour);
  env->reader = StreamState{};
  if (stream_state_attach(CAPTURE_STREAM1, uint8_t(colour), &env->reader) != 0) {
    env->snapshot.store(0);
    stream_set_state(&env->control, 0);
    return;
  }

  int32_t in0, in1, out_size;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    log_jpeg_input(env->codec);
    in0 = env->codec.in_size[0];
    in1 = env->codec.jpeg_params->imgencDynamicParams.inputChromaFormat == XDM_YUV_420SP ? env->codec.in_size[1] : 0;
    out_size = env->codec.out_size;
  }
  log_printf("%s: start idx=%d %s\n", "image_encoder_main_loop", env->channel, aspect_name(vp.enc.aspect_ratio));

  // The decimation-th frame with data; again when the capture wrote over it
  // while it was encoded.
  bool ok = false;
  bool ended = false;
  int32_t len = 0;
  uint8_t* image = nullptr;
  uint32_t timestamp = 0;
  std::vector<uint8_t> frame;
  for (int attempt = 0; attempt < kJpegMaxTries && !ok && !ended; ++attempt) {
    StreamBuffer* sb = nullptr;
    int counted = 0;
    while (!(ended = still_should_end(env))) {
      sb = stream_state_dequeue_timeout(&env->reader, kEntryWaitMs);
      if (sb == nullptr)
        continue;
      const uint32_t n = uint32_t(Buffer_getNumBytesUsed(sb->buf));
      if (n == 0 || Buffer_getUserPtr(sb->buf) == nullptr || (sb->flags & 0x40) != 0) {
        sb = nullptr;
        continue;
      }
      // A frame of the capture output's earlier mode (another reader, such
      // as the display, had it at another size) is no picture of this one;
      // a frame of this size is longer only by its rows' padding.
      const int64_t want = int64_t(in0) + in1;
      if (int64_t(n) < want || int64_t(n) - want > 64 * int64_t(vp.capture_height)) {
        log_printf("Buffer size %ld, expected %ld\n", long(n), long(in0 + in1));
        sb = nullptr;
        continue;
      }
      if (++counted >= vp.enc.decimation)
        break;
      sb = nullptr;
    }
    if (sb == nullptr)
      break;
    const std::optional<uint32_t> off = ringbuffer_preallocate(&env->queue, uint32_t(out_size));
    image = off ? Buffer_getUserPtr(env->ring) + *off : nullptr;
    if (image == nullptr)
      break;
    // The picture is copied out of the capture's slot first: the capture
    // turns its ring over faster than a loaded host codes a still, and only
    // the copy has to beat it.
    {
      const StreamRacyReads racy;  // checked just below
      frame.assign(Buffer_getUserPtr(sb->buf), Buffer_getUserPtr(sb->buf) + size_t(in0) + size_t(in1));
    }
    timestamp = sb->timestamp;
    if (stream_state_check_current(&env->reader) != 0) {
      log_printf("%s: capture frame overwritten while encoding, taking the next\n", env->name);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(codec_lock());
      std::lock_guard<std::mutex> dma(Framecopy_dmaLock());
      XDM1_BufDesc in;
      jpeg_input(env->codec, frame.data(), &in);
      if (jpeg_encode_locked(env->codec, env->name, "image_encoder_main_loop", &in, image, out_size, &len) != 0)
        break;
    }
    ok = true;
  }
  if (ended) {
    env->snapshot.store(0);
    stream_state_detach(&env->reader);
    return;
  }
  if (ok) {
    snapshotAppendMetadata(image, &len, out_size);
    if (ringbuffer_commit(&env->queue, uint32_t(len), timestamp, kEntryKeyFrame) == 0) {
      env->bytes.fetch_add(uint64_t(len));
      env->frames.fetch_add(1);
    }
  } else {
    // Readers waiting for the image see the stream end instead.
    stream_set_state(&env->control, 0);
  }

  env->snapshot.store(0);
  log_printf("%s: one done (%d bytes)\n", env->name, int(ok ? len : 0));
  while (!still_should_end(env))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  log_printf("%s: exiting\n", env->name);
  stream_state_detach(&env->reader);
}

void image_encoder_single_shot(VideoEnv* a, uint8_t* data, uint32_t n, uint32_t timestamp) {
  a->snapshot.store(0);
  log_printf("\n\ntaking snapshot\n");
  const VideoParams& vp = a->vp;
  VideoEnv* b = nullptr;
  bool ok = false;
  int32_t len = 0;
  int32_t out_size = 0;
  uint8_t* image = nullptr;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    b = video_env_published(1);
    EncoderCodec* c = b != nullptr ? &b->codec : nullptr;
    if (c == nullptr || c->image == nullptr || c->jpeg_params == nullptr || c->alg_name == nullptr ||
        std::strcmp(c->alg_name, "jpegenc") != 0) {
      log_printf("%s: not configured\n", "image_encoder_single_shot");
    } else {
      IIMGENC1_DynamicParams& dp = c->jpeg_params->imgencDynamicParams;
      dp.inputChromaFormat = XDM_YUV_420SP;
      // Channel A's whole picture (of an input captured field by field, the
      // frame its two fields make).
      dp.inputHeight = vp.enc.height;
      dp.captureWidth = vp.enc.pitch;
      dp.inputWidth = vp.enc.width;
      EncoderSettings quality_of_a = vp.enc;
      jpegSetQuality(quality_of_a, vp.enc.jpeg_quality, c->jpeg_params.get());
      std::lock_guard<std::mutex> dma(Framecopy_dmaLock());
      if (jpegApplyParams(*c, b->name) == 0) {
        out_size = c->out_size;
        const std::optional<uint32_t> off = ringbuffer_preallocate(&b->queue, uint32_t(out_size));
        image = off ? Buffer_getUserPtr(b->ring) + *off : nullptr;
        if (int64_t(n) < int64_t(c->in_size[0]) + c->in_size[1]) {
          log_printf("%s: entry of %ld bytes is smaller than the picture\n", __func__, long(n));
          image = nullptr;
        }
        if (image != nullptr) {
          XDM1_BufDesc in;
          jpeg_input(*c, data, &in);
          log_jpeg_input(*c);
          ok = jpeg_encode_locked(*c, b->name, "image_encoder_single_shot", &in, image, out_size, &len) == 0;
        }
      }
    }
    if (ok) {
      // Committed before the lock goes: channel B stops waiting only under it.
      log_printf("%s: jpeg bytesGenerated=%d ext=0x%x\n", "image_encoder_single_shot", int(len), 0u);
      snapshotAppendMetadata(image, &len, out_size);
      if (ringbuffer_commit(&b->queue, uint32_t(len), timestamp, kEntryJpeg) == 0) {
        b->bytes.fetch_add(uint64_t(len));
        b->frames.fetch_add(1);
      }
    }
  }
  if (b == nullptr || ok)
    return;
  // Channel B's readers would wait for an image that will not come.
  log_printf("%s: snapshot failed, stopping %s\n", __func__, stream_name(VIDEO_STREAM2));
  stream_set_state(&b->control, 0);
}
