// The H.264 side of playback decoding: "h264dec" on the playback engine,
// one access unit per process call into an output buffer of its own, the
// pictures it lists put on the output (twice when the output runs at twice
// the video's rate; while the player winds, each key frame for its share of
// the recording's time at the wind's speed), and the pictures held back for
// reordering drained at the end of the file.
#include <algorithm>
#include <mutex>
#include <vector>

#include "core/codec_lock.h"
#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "display/decode.h"
#include "display/decode_internal.h"
#include "display/display_env.h"
#include "display/display_std.h"
#include "display/display_thread.h"
#include "display/playback_control.h"
#include "platform/clock.h"
#include "platform/codec/h264vdec.h"

namespace {

constexpr int kMaxIds = IVIDEO2_MAX_IO_BUFFERS;
// Bytes from a picture's luma to its chroma.
constexpr int32_t kChromaFromLuma = kH264ChromaOffset - kH264LumaOffset;
// Pictures a decoder can hold back for reordering: the end of a file never
// needs more process calls than this to drain.
constexpr int kMaxDrainCalls = 32;
// A continuous wind moves through the recording at this many times its
// playing speed: each key frame stays on the output for its share.
constexpr int kWindSpeed = 8;

struct VideoDecoder {
  DisplayEnv* env = nullptr;
  VIDDEC2_Handle dec = nullptr;
  BufTab_Handle table = nullptr;
  XDM_AlgBufInfo info{};
  // Per output buffer: taken for a process call and not yet listed for output.
  std::vector<uint8_t> awaiting;
  int32_t width = 0, height = 0, pitch = 0;
  bool doubled = false;
  // While winding: the previous key frame's time, and how many output frames
  // the pictures of the current unit take.
  bool wind_seen = false;
  uint32_t wind_ts = 0;
  int hold = 1;
  bool started = false;  // a picture was decoded since the start or the last drain
  bool drained = true;   // nothing can be held back since the last drain
  uint64_t pictures = 0;
  int64_t start_ms = 0;
  IVIDDEC2_OutArgs out{};
  bool over = false;  // the display left Stream mode while a unit waited for a buffer
};

bool quitting() { return quit_code_get() != 0; }

Buffer_Handle buffer_of_id(const VideoDecoder& v, int32_t id) {
  if (id <= 0 || id > BufTab_getNumBufs(v.table))
    return nullptr;
  return BufTab_getBuf(v.table, id - 1);
}

// ---- set-up ---------------------------------------------------------------------

IH264VDEC_Params creation_record() {
  IH264VDEC_Params p{};
  p.viddecParams.size = sizeof(IH264VDEC_Params);
  p.viddecParams.maxHeight = 1088;
  p.viddecParams.maxWidth = 1920;
  p.viddecParams.maxFrameRate = 60000;
  p.viddecParams.maxBitRate = 50000000;
  p.viddecParams.dataEndianness = XDM_BYTE;
  p.viddecParams.forceChromaFormat = XDM_YUV_420SP;
  p.displayDelay = 0;
  p.hdvicpHandle = 0;
  p.resetHDVICPeveryFrame = 0;
  p.levelLimit = 42;
  p.frameOrder = 1;
  p.inputDataMode = 1;
  p.sliceFormat = 1;
  return p;
}

int32_t control(VideoDecoder& v, int32_t cmd, IVIDDEC2_Status* st) {
  IH264VDEC_DynamicParams dyn{};
  dyn.viddecDynamicParams.size = sizeof dyn;
  *st = IVIDDEC2_Status{};
  st->size = sizeof *st;
  std::lock_guard<std::mutex> lock(codec_lock());
  return VIDDEC2_control(v.dec, cmd, &dyn.viddecDynamicParams, st);
}

bool create_decoder(VideoDecoder& v) {
  PlaybackControl& pc = playback_control();
  const IH264VDEC_Params params = creation_record();
  v.dec = VIDDEC2_create(pc.engine, "h264dec", &params.viddecParams);
  if (!v.dec) {
    log_printf("[output_hd] Failed to open video decode algorithm\n");
    return false;
  }
  IVIDDEC2_Status st{};
  st.size = sizeof st;
  st.data.buf = reinterpret_cast<uint8_t*>(pc.decoder_version);
  st.data.bufSize = int32_t(sizeof pc.decoder_version);
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    VIDDEC2_control(v.dec, XDM_GETVERSION, nullptr, &st);
  }
  pc.decoder_version[sizeof pc.decoder_version - 1] = 0;
  log_printf("decoder library version: %s\n", pc.decoder_version);
  log_printf("[output_hd] Video decoder instance created\n");
  return true;
}

// The planes' sizes from the decoder, checked against the output buffers.
bool read_buffer_info(VideoDecoder& v) {
  IVIDDEC2_Status st{};
  if (control(v, XDM_SETPARAMS, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_SETPARAMS control failed\n");
    return false;
  }
  if (control(v, XDM_GETBUFINFO, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_GETBUFINFO control failed\n");
    return false;
  }
  v.info = st.bufInfo;
  const int64_t luma = v.info.minOutBufSize[0], chroma = v.info.minOutBufSize[1];
  if (v.info.minNumOutBufs != 2 || luma <= 0 || chroma <= 0 || kH264LumaOffset + luma > kH264ChromaOffset ||
      kH264ChromaOffset + chroma > kH264OutputBytes) {
    log_printf("[output_hd] decoder output planes %ld %ld do not fit the %ld-byte buffers\n", long(luma),
               long(chroma), long(kH264OutputBytes));
    return false;
  }
  return true;
}

bool set_up(VideoDecoder& v) {
  if (!create_decoder(v) || !read_buffer_info(v))
    return false;
  v.table = bigbuf_buftab_create(kH264OutputBytes);
  if (!v.table) {
    log_printf("Failed to create output buftab\n");
    return false;
  }
  v.awaiting.assign(size_t(BufTab_getNumBufs(v.table)), 0);
  log_printf("%s started, buffer sizes: in %ld size %ld, out %ld sizes %ld %ld\n", "decodeVideoThread",
             long(v.info.minNumInBufs), long(v.info.minInBufSize[0]), long(v.info.minNumOutBufs),
             long(v.info.minOutBufSize[0]), long(v.info.minOutBufSize[1]));
  log_printf("Fifos out=%d in=%d cap=%d \n", int(Fifo_getNumEntries(v.env->hFifo[2])),
             int(Fifo_getNumEntries(v.env->hFifo[0])), int(Fifo_getNumEntries(v.env->hFifo[1])));
  v.start_ms = clock_mono_ms();
  return true;
}

// ---- one process call -----------------------------------------------------------

int32_t process(VideoDecoder& v, Buffer_Handle dst, uint8_t* data, int32_t bytes, int32_t size) {
  XDM1_BufDesc in{};
  in.numBufs = 1;
  in.descs[0].buf = data;
  in.descs[0].bufSize = size;
  uint8_t* base = Buffer_getUserPtr(dst);
  uint8_t* planes[2] = {base + kH264LumaOffset, base + kH264ChromaOffset};
  int32_t sizes[2] = {v.info.minOutBufSize[0], v.info.minOutBufSize[1]};
  XDM_BufDesc out{planes, 2, sizes};
  IVIDDEC2_InArgs args{sizeof(IVIDDEC2_InArgs), bytes, Buffer_getId(dst) + 1};
  v.out = IVIDDEC2_OutArgs{};
  v.out.size = sizeof v.out;
  std::lock_guard<std::mutex> lock(codec_lock());
  return VIDDEC2_process(v.dec, &in, &out, &args, &v.out);
}

// The output is made for a picture of a new geometry; the doubling follows its rate.
bool follow_geometry(VideoDecoder& v, Buffer_Handle buf, const IVIDEO1_BufDesc& p) {
  if (p.frameWidth == v.width && p.frameHeight == v.height && p.framePitch == v.pitch)
    return true;
  // What the previous output still held never comes back from it.
  for (int32_t i = 0; i < BufTab_getNumBufs(v.table); i++)
    if (BufTab_getBuf(v.table, i) != buf && !v.awaiting[size_t(i)])
      Buffer_freeUseMask(BufTab_getBuf(v.table, i), kUseDisplay);
  const int rate = decode_video_rate();
  const int chroma = int(p.bufDesc[1].buf - p.bufDesc[0].buf);
  if (display_hd_set_resolution(p.frameWidth, p.frameHeight, p.framePitch, rate, v.table, chroma) != 0) {
    log_printf("display doesn't support video resolution %ldx%ldp%d (%ld)\n", long(p.frameWidth),
               long(p.frameHeight), 30, long(p.framePitch));
    playback_control().pause.store(kPlaybackUnsupported);
    return false;
  }
  v.width = p.frameWidth;
  v.height = p.frameHeight;
  v.pitch = p.framePitch;
  v.doubled = display_current_fps() >= 2 * rate;
  return true;
}

// Queues a picture at luma through buf (its display bit already set).
void put(Buffer_Handle buf, uint8_t* luma, int32_t bytes, const char* failure) {
  Buffer_setNumBytesUsed(buf, bytes);
  Display_Handle d = display_open_get();
  if (!d || display_hd_put(d, buf, luma) != 0) {
    log_printf("%s", failure);
    Buffer_freeUseMask(buf, kUseDisplay);
  }
}

// Output frames for a unit with time stamp ts: while the player winds
// through key frames, the distance to the previous one at kWindSpeed (so
// what the user sees moves on at that pace, however fast the decoder is),
// at most a second; otherwise one.
int wind_hold(VideoDecoder& v, uint32_t ts) {
  const int32_t seek = playback_control().seek.load();
  if (seek != kPlaybackFastForward && seek != kPlaybackFastRewind) {
    v.wind_seen = false;
    return 1;
  }
  const bool seen = v.wind_seen;
  const uint32_t gap = ts >= v.wind_ts ? ts - v.wind_ts : v.wind_ts - ts;
  v.wind_seen = true;
  v.wind_ts = ts;
  const int64_t fps = display_current_fps();
  if (!seen || fps <= 0)
    return 1;
  const int64_t frames = (int64_t(gap) * fps + 45000 * kWindSpeed) / (int64_t(90000) * kWindSpeed);
  return int(std::clamp<int64_t>(frames, 1, fps));
}

bool show_picture(VideoDecoder& v, Buffer_Handle buf, const IVIDEO1_BufDesc& p) {
  if (!follow_geometry(v, buf, p))
    return false;
  v.pictures++;
  uint8_t* luma = p.bufDesc[0].buf;
  const int32_t bytes = kChromaFromLuma + v.info.minOutBufSize[1];
  // The same picture again through buffers that only carry the display's
  // use bit: twice at twice the video's rate, longer while winding.
  const int copies = std::max(v.doubled ? 2 : 1, v.hold);
  for (int i = 1; i < copies; i++) {
    Buffer_Handle twin = decoder_get_out_buffer(v.table, v.env);
    if (!twin)
      break;
    Buffer_setUseMask(twin, kUseDisplay);
    put(twin, luma, bytes, "display_hd_put failed (double_fps)\n");
  }
  put(buf, luma, bytes, "display_hd_put failed\n");
  return true;
}

// The ids the decoder lists, up to the first that is not positive.
template <typename F>
void for_each_id(const int32_t (&ids)[kMaxIds], F f) {
  for (int i = 0; i < kMaxIds && ids[i] > 0; i++)
    f(i, ids[i]);
}

// After a process call: pictures out, buffers the decoder let go back.
bool after_process(VideoDecoder& v, Buffer_Handle dst, int32_t rc, bool draining) {
  const IVIDDEC2_OutArgs& o = v.out;
  const int32_t ext = o.extendedError;
  const bool fatal = (ext & int32_t(XDM_FATALERROR)) != 0;
  if (rc != XDM_EOK && !(draining && ext == 0))
    log_printf("decode failed %lx, %s fatal=%ld\n", static_cast<unsigned long>(uint32_t(ext)),
               h264vdec_error_text(ext & 0x7F), long(fatal ? 1 : 0));
  if (rc != XDM_EOK) {
    // This call's buffer holds no picture to show.
    v.awaiting[size_t(Buffer_getId(dst))] = 0;
    Buffer_freeUseMask(dst, kUseDisplay);
  } else {
    for_each_id(o.outputID, [&](int, int32_t id) {
      if (buffer_of_id(v, id))
        v.awaiting[size_t(id - 1)] = 0;
    });
  }
  // A buffer let go without a picture in it is not going to the display either.
  for_each_id(o.freeBufID, [&](int, int32_t id) {
    Buffer_Handle b = buffer_of_id(v, id);
    if (!b)
      return;
    Buffer_freeUseMask(b, kUseDecoder);
    if (v.awaiting[size_t(id - 1)]) {
      v.awaiting[size_t(id - 1)] = 0;
      Buffer_freeUseMask(b, kUseDisplay);
    }
  });
  if (rc != XDM_EOK)
    return !fatal;
  bool ok = true;
  for_each_id(o.outputID, [&](int i, int32_t id) {
    Buffer_Handle b = buffer_of_id(v, id);
    if (ok && b)
      ok = show_picture(v, b, o.displayBufs[i]);
  });
  return ok;
}

// Decodes one access unit. False when decoding must stop.
bool decode_unit(VideoDecoder& v, CompressedBufDesc* d) {
  Buffer_Handle dst = decoder_get_out_buffer(v.table, v.env);
  if (!dst) {
    log_printf("hDstBuf null\n");
    v.over = true;
    return false;
  }
  Buffer_setUseMask(dst, kUseDecoder | kUseDisplay);
  v.awaiting[size_t(Buffer_getId(dst))] = 1;
  v.hold = wind_hold(v, d->timestamp);
  const int32_t rc =
      process(v, dst, Buffer_getUserPtr(d->buf), Buffer_getNumBytesUsed(d->buf), Buffer_getSize(d->buf));
  v.started = v.started || rc == XDM_EOK;
  v.drained = false;
  return after_process(v, dst, rc, false);
}

// At the end of the file the decoder hands out what it holds back for
// reordering, one picture per call; then it starts a new stream, which must
// begin with a key picture again.
bool drain_at_end(VideoDecoder& v) {
  if (v.drained || !v.started || playback_control().pause.load() != kPlaybackEndOfFile ||
      Fifo_getNumEntries(v.env->hFifo[0]) != 0)
    return true;
  v.drained = true;
  v.started = false;
  v.hold = 1;
  IVIDDEC2_Status st{};
  control(v, XDM_FLUSH, &st);
  for (int i = 0; i < kMaxDrainCalls; i++) {
    Buffer_Handle dst = decoder_get_out_buffer(v.table, v.env);
    if (!dst) {
      v.over = true;
      return false;
    }
    Buffer_setUseMask(dst, kUseDecoder | kUseDisplay);
    v.awaiting[size_t(Buffer_getId(dst))] = 1;
    const int32_t rc = process(v, dst, Buffer_getUserPtr(dst), 0, 0);
    if (!after_process(v, dst, rc, true))
      return false;
    if (rc != XDM_EOK)
      break;
  }
  return true;
}

bool keep_decoding(const VideoDecoder& v) {
  return !quitting() && (v.env->mode.load() == kDisplayStream || playback_control().playing.load() != 0);
}

// True when the playback is over, false when decoding failed.
bool run(VideoDecoder& v) {
  while (keep_decoding(v)) {
    if (display_wait_event(v.env) != 1) {
      if (!drain_at_end(v))
        return v.over;
      continue;
    }
    CompressedBufDesc* d = decode_take_input(v.env);
    if (!d)
      continue;
    if (!v.started && !(d->flags & kCompressedKeyFrame)) {
      log_printf("decode missing keyframe\n");
      decode_return_input(v.env, d);
      continue;
    }
    const bool ok = decode_unit(v, d);
    decode_return_input(v.env, d);
    if (!ok)
      return v.over;
  }
  return true;
}

// Decoding that fails while the file is shown stops its playback. Once the
// playback was over, Stream mode is the next reader's.
void tear_down(VideoDecoder& v, bool over) {
  PlaybackControl& pc = playback_control();
  if (!over && v.env->mode.load() == kDisplayStream && pc.pause.load() != kPlaybackUnsupported)
    pc.pause.store(kPlaybackStopped);
  if (v.pictures) {
    const double secs = double(clock_mono_ms() - v.start_ms) / 1000.0;
    log_printf("%s: %f fps\n", "decodeVideoThread", secs > 0 ? double(v.pictures) / secs : 0.0);
  }
  if (v.dec) {
    std::lock_guard<std::mutex> lock(codec_lock());
    VIDDEC2_delete(v.dec);
  }
  BufTab_delete(v.table);
}

}  // namespace

bool decodeVideoThread() {
  VideoDecoder v;
  v.env = getDisplayEnv();
  const bool over = set_up(v) && run(v);
  tear_down(v, over);
  return over;
}
