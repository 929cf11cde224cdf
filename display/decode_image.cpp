// The JPEG side of playback decoding: "jpegdec" decodes each picture into
// an output buffer of its own, UYVY for 4:2:2 pictures and NV12 for 4:2:0
// ones, which is put on an output made for the picture's size. Until the
// output streams (it starts after its third buffer) the newest picture is
// queued again, so that a file of one or two pictures shows them.
#include <algorithm>
#include <initializer_list>
#include <mutex>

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
#include "platform/codec/jpegdec.h"

namespace {

struct ImageDecoder {
  DisplayEnv* env = nullptr;
  IMGDEC1_Handle dec = nullptr;
  BufTab_Handle table = nullptr;
  XDM_AlgBufInfo info{};
  // The geometry of the output now made.
  int32_t image_width = 0, out_height = 0, format = 0;
  int32_t line = 0, bytes = 0, chroma = 0;
  // The newest picture put on the output (queued again until it streams).
  uint8_t* last = nullptr;
  int shown = 0;   // pictures of the file put on the output
  int failed = 0;  // pictures of the file that did not decode
  bool over = false;  // the display left Stream mode while a picture waited for a buffer
};

bool quitting() { return quit_code_get() != 0; }

// Codec lock first, then the DMA-copy lock.
class CodecDmaLock {
public:
  CodecDmaLock() : codec_(codec_lock()), dma_(Framecopy_dmaLock()) {}

private:
  std::lock_guard<std::mutex> codec_;
  std::lock_guard<std::mutex> dma_;
};

int32_t control(ImageDecoder& v, int32_t cmd, IIMGDEC1_Status* st) {
  IJPEGDEC_DynamicParams dyn{};
  dyn.imgdecDynamicParams.size = sizeof dyn;
  dyn.chromaFollowsImage = 1;
  *st = IIMGDEC1_Status{};
  st->size = sizeof *st;
  std::lock_guard<std::mutex> lock(codec_lock());
  return IMGDEC1_control(v.dec, cmd, &dyn.imgdecDynamicParams, st);
}

bool create_decoder(ImageDecoder& v) {
  IJPEGDEC_Params p{};
  p.imgdecParams.size = sizeof p;
  p.imgdecParams.maxHeight = 1088;
  p.imgdecParams.maxWidth = 1920;
  p.imgdecParams.maxScans = 0;
  p.imgdecParams.dataEndianness = XDM_BYTE;
  p.imgdecParams.forceChromaFormat = XDM_YUV_422ILE;
  {
    CodecDmaLock lock;
    v.dec = IMGDEC1_create(playback_control().engine, "jpegdec", &p.imgdecParams);
  }
  if (!v.dec) {
    log_printf("[output_hd] Failed to open image decode algorithm\n");
    return false;
  }
  log_printf("[output_hd] Image decoder instance created\n");
  IIMGDEC1_Status st{};
  if (control(v, XDM_SETPARAMS, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_SETPARAMS control failed\n");
    return false;
  }
  if (control(v, XDM_GETBUFINFO, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_GETBUFINFO control failed\n");
    return false;
  }
  v.info = st.bufInfo;
  return true;
}

bool set_up(ImageDecoder& v) {
  if (!create_decoder(v))
    return false;
  log_printf("%s started, buffer sizes: in %ld size %ld, out %ld sizes %ld %ld\n", "decodeImageThread",
             long(v.info.minNumInBufs), long(v.info.minInBufSize[0]), long(v.info.minNumOutBufs),
             long(v.info.minOutBufSize[0]), long(v.info.minOutBufSize[1]));
  log_printf("Fifos in=%d out=%d\n", int(Fifo_getNumEntries(v.env->hFifo[2])),
             int(Fifo_getNumEntries(v.env->hFifo[0])));
  v.table = bigbuf_buftab_create(v.info.minOutBufSize[0]);
  if (!v.table) {
    log_printf("Failed to create output buftab\n");
    return false;
  }
  return true;
}

// Makes the output for the decoded picture's geometry when it changed. False when decoding must stop.
bool follow_geometry(ImageDecoder& v, Buffer_Handle buf) {
  IIMGDEC1_Status st{};
  if (control(v, XDM_GETSTATUS, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_GETBUFINFO control failed\n");
    return false;
  }
  if (st.imageWidth == v.image_width && st.outputHeight == v.out_height && st.outChromaFormat == v.format && v.bytes)
    return true;
  if (st.outChromaFormat == XDM_YUV_422ILE) {
    v.line = st.outputWidth * 2;
    v.bytes = v.line * st.outputHeight;
    v.chroma = 0;
  } else if (st.outChromaFormat == XDM_YUV_420SP) {
    v.line = st.outputWidth;
    v.chroma = st.outputWidth * st.outputHeight;
    v.bytes = v.chroma * 3 / 2;
  } else {
    log_printf("unsupported chroma format %ld %ldx%ld(%ld)\n", long(st.outChromaFormat), long(st.imageWidth),
               long(st.outputHeight), long(st.outputWidth));
    return false;
  }
  decode_release_display_bits(v.table, buf);
  v.last = nullptr;
  if (display_hd_set_resolution(st.imageWidth, st.outputHeight, v.line, 30, v.table, v.chroma) != 0) {
    playback_control().pause.store(kPlaybackUnsupported);
    v.bytes = 0;
    return false;
  }
  v.image_width = st.imageWidth;
  v.out_height = st.outputHeight;
  v.format = st.outChromaFormat;
  return true;
}

void put(ImageDecoder& v, Buffer_Handle buf, uint8_t* picture) {
  Buffer_setNumBytesUsed(buf, v.bytes);
  Display_Handle d = display_open_get();
  if (!d || display_hd_put(d, buf, picture) != 0)
    Buffer_freeUseMask(buf, kUseDisplay);
}

// Decodes one picture and puts it on the output. False when decoding must stop.
bool decode_picture(ImageDecoder& v, CompressedBufDesc* d) {
  Buffer_Handle dst = decoder_get_out_buffer(v.table, v.env);
  if (!dst) {
    v.over = true;
    return false;
  }
  Buffer_setUseMask(dst, kUseDisplay);
  XDM1_BufDesc in{};
  in.numBufs = 1;
  in.descs[0].buf = Buffer_getUserPtr(d->buf);
  in.descs[0].bufSize = Buffer_getSize(d->buf);
  XDM1_BufDesc out{};
  out.numBufs = 1;
  out.descs[0].buf = Buffer_getUserPtr(dst);
  out.descs[0].bufSize = Buffer_getSize(dst);
  IIMGDEC1_InArgs args{sizeof(IIMGDEC1_InArgs), Buffer_getNumBytesUsed(d->buf)};
  IIMGDEC1_OutArgs res{};
  res.size = sizeof res;
  int32_t rc;
  {
    CodecDmaLock lock;
    rc = IMGDEC1_process(v.dec, &in, &out, &args, &res);
  }
  if (rc != XDM_EOK) {
    log_printf("IMGDEC1_process failed %lx\n", static_cast<unsigned long>(uint32_t(res.extendedError)));
    // Nothing to show from this buffer.
    Buffer_freeUseMask(dst, kUseDisplay);
    v.failed++;
    return (res.extendedError & int32_t(XDM_FATALERROR)) == 0;
  }
  if (res.bytesConsumed != args.numBytes)
    log_printf("%s in=%ld consumed=%ld currentAU=%ld currentScan=%ld\n", "jpegdec", long(args.numBytes),
               long(res.bytesConsumed), long(res.currentAU), long(res.currentScan));
  if (!follow_geometry(v, dst))
    return false;
  put(v, dst, Buffer_getUserPtr(dst));
  v.last = Buffer_getUserPtr(dst);
  v.shown++;
  return true;
}

// Pause 3 in place of pause: the file's playback ended in a failure.
void fail_from(std::initializer_list<int32_t> states) {
  PlaybackControl& pc = playback_control();
  int32_t pause = pc.pause.load();
  while (std::find(states.begin(), states.end(), pause) != states.end() &&
         !pc.pause.compare_exchange_weak(pause, kPlaybackStopped)) {
  }
}

// A file none of whose pictures decodes cannot be viewed: once the reader
// has reached its end (pause 2) and nothing is left to decode, that end
// becomes a failure (pause 3), which the viewer reports. Without this the
// screen would stay black with no word.
void refuse_undecodable(const ImageDecoder& v) {
  if (v.shown || !v.failed || decode_input_pending(v.env) ||
      playback_control().pause.load() != kPlaybackEndOfFile)
    return;
  log_printf("no picture of the file decodes\n");
  fail_from({kPlaybackEndOfFile});
}

bool reset_decoder(ImageDecoder& v) {
  IIMGDEC1_Status st{};
  if (control(v, XDM_RESET, &st) != XDM_EOK) {
    log_printf("[output_hd] XDM_RESET control failed\n");
    return false;
  }
  return true;
}

// With nothing more to decode, the newest picture goes again through another
// buffer until the output has the buffers it starts streaming with.
void repeat_until_streaming(ImageDecoder& v) {
  Display_Handle d = display_open_get();
  if (!v.last || !d || d->queued >= d->numBufs || v.env->mode.load() != kDisplayStream)
    return;
  if (Buffer_Handle b = BufTab_getFreeBuf(v.table)) {
    Buffer_setUseMask(b, kUseDisplay);
    put(v, b, v.last);
  }
}

bool keep_decoding(const ImageDecoder& v) {
  return !quitting() && (v.env->mode.load() == kDisplayStream || playback_control().playing.load() != 0);
}

// True when the playback is over, false when decoding failed.
bool run(ImageDecoder& v) {
  while (keep_decoding(v)) {
    if (display_wait_event(v.env) != 1) {
      repeat_until_streaming(v);
      refuse_undecodable(v);
      continue;
    }
    CompressedBufDesc* d = decode_take_input(v.env);
    if (!d)
      continue;
    const bool ok = decode_picture(v, d);
    decode_return_input(v.env, d);
    if (!ok || !reset_decoder(v))
      return v.over;
  }
  return true;
}

// Decoding that fails while the file is shown ends its playback with a
// failure; so does the failure of a file of which no picture was shown. Once
// the playback was over, Stream mode is the next reader's.
void tear_down(ImageDecoder& v, bool over) {
  if (!over && v.env->mode.load() == kDisplayStream) {
    if (v.shown)
      fail_from({kPlaybackPlaying, kPlaybackPaused});
    else
      fail_from({kPlaybackPlaying, kPlaybackPaused, kPlaybackEndOfFile});
  }
  if (v.dec) {
    CodecDmaLock lock;
    IMGDEC1_delete(v.dec);
  }
  BufTab_delete(v.table);
}

}  // namespace

bool decodeImageThread() {
  ImageDecoder v;
  v.env = getDisplayEnv();
  const bool over = set_up(v) && run(v);
  tear_down(v, over);
  return over;
}
