// Playback decoding: while the display is in Stream mode the display thread
// takes the compressed pictures that the file reader queues on the filled
// FIFO, decodes them into buffers of the playback output buffer and queues
// those buffers on the output without a copy. H.264 goes through "h264dec",
// JPEG through "jpegdec".
#include "display/decode.h"

#include "core/board.h"
#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "core/util.h"
#include "display/decode_internal.h"
#include "display/display_env.h"
#include "display/display_thread.h"
#include "display/output_env.h"
#include "display/playback_control.h"

namespace {

constexpr int kFilled = 0;
constexpr int kFree = 2;

bool quitting() { return quit_code_get() != 0; }
bool in_stream_mode(const DisplayEnv* env) { return env->mode.load() == kDisplayStream; }
bool reader_plays() { return playback_control().playing.load() != 0; }

// The stream mode of the file the reader plays: JPEG or H.264.
bool playing_jpeg() { return getOutputEnv()->streamMode.load() == StreamMode_JPEG; }

}  // namespace

// ---- shared by both decoders ------------------------------------------------------

int decode_video_rate() {
  const PlaybackControl& pc = playback_control();
  return pc.count25.load() > pc.count30.load() ? 25 : 30;
}

CompressedBufDesc* decode_take_input(DisplayEnv* env) {
  void* ptr = nullptr;
  if (Fifo_get_nonblocking(env->hFifo[kFilled], &ptr) != 0) {
    log_printf("Fifo_get failed\n");
    return nullptr;
  }
  auto* d = static_cast<CompressedBufDesc*>(ptr);
  if (!d)
    return nullptr;  // nothing waiting after all
  if (!d->buf) {
    log_printf("tsBuf empty\n");
    decode_return_input(env, d);
    return nullptr;
  }
  return d;
}

bool decode_input_pending(DisplayEnv* env) { return Fifo_getNumEntries(env->hFifo[kFilled]) > 0; }

void decode_return_input(DisplayEnv* env, CompressedBufDesc* d) {
  if (d)
    Fifo_put(env->hFifo[kFree], d);
}

void decode_release_display_bits(BufTab_Handle table, Buffer_Handle keep) {
  const int32_t n = BufTab_getNumBufs(table);
  for (int32_t i = 0; i < n; i++) {
    Buffer_Handle b = BufTab_getBuf(table, i);
    if (b != keep)
      Buffer_freeUseMask(b, kUseDisplay);
  }
}

BufTab_Handle bigbuf_buftab_create(int32_t size) {
  Buffer_Handle big = playback_control().output_buffer;
  if (!big || size <= 0 || size > Buffer_getSize(big))
    return nullptr;
  const int32_t count = Buffer_getSize(big) / size;
  Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
  attrs.reference = true;
  BufTab_Handle table = BufTab_create(count, size, &attrs);
  if (!table)
    return nullptr;
  uint8_t* base = Buffer_getUserPtr(big);
  for (int32_t i = 0; i < count; i++) {
    Buffer_Handle b = BufTab_getBuf(table, i);
    Buffer_setUserPtr(b, base + size_t(i) * size_t(size));
    Buffer_setSize(b, size);
    Buffer_setNumBytesUsed(b, size);
  }
  BufTab_freeAll(table);
  return table;
}

Buffer_Handle decoder_get_out_buffer(BufTab_Handle table, DisplayEnv* env) {
  for (;;) {
    if (Buffer_Handle b = BufTab_getFreeBuf(table))
      return b;
    if (quitting() || !in_stream_mode(env))
      return nullptr;
    msleep(33);
    display_wait_event(env);
  }
}

// ---- the decoders' frame ----------------------------------------------------------

void decodeMain() {
  DisplayEnv* env = getDisplayEnv();
  const bool jpeg = playing_jpeg();
  log_printf("%s: out=%d in=%d format=%s mode=%d\n", "decodeMain", int(Fifo_getNumEntries(env->hFifo[kFree])),
             int(Fifo_getNumEntries(env->hFifo[kFilled])), jpeg ? "JPEG" : "H264", int(env->mode.load()));
  const bool over = jpeg ? decodeImageThread() : decodeVideoThread();
  log_printf("%s: shutting down  mode=%d\n", "decodeMain", int(env->mode.load()));
  // A failed file stays on the display until its playback ends. After a
  // playback that was over, Stream mode is the next reader's: the display
  // thread's next pass decodes its pictures.
  while (!over && !quitting() && in_stream_mode(env))
    msleep(100);
  // A reader that plays on outside Stream mode gets its descriptors straight
  // back, until Stream mode is set again for the next reader.
  while (reader_plays() && !in_stream_mode(env) && !quitting()) {
    void* ptr = nullptr;
    if (Fifo_get_nonblocking(env->hFifo[kFilled], &ptr) == 0 && ptr) {
      log_printf("moving buf to output fifo, display state=%d mode=%d output_playing=%d\n", int(env->error.load()),
                 int(env->mode.load()), int(playback_control().playing.load()));
      Fifo_put(env->hFifo[kFree], ptr);
    } else {
      msleep(100);
    }
  }
  log_printf("%s: exit\n", "decodeMain");
}
